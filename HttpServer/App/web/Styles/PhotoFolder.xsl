<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- One photo folder: its sub-folders (paths of this server taken from their URLs), its
       photos a page at a time, and the way up (paging.js makes it this folder's parent). -->
  <xsl:template match="/Photos">
    <xsl:variable name="top" select="concat('/Browse/Photos?peerId=', @PeerId)"/>
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'Photo Folders'"/>
      <xsl:with-param name="content">
        <div class="folders">
          <a class="parent" id="parent" data-peer="{@PeerId}" href="{$top}">Up</a>
          <xsl:text> </xsl:text>
          <a class="window" id="all" href="{concat('/Browse/Container/All%20Photos?peerId=', @PeerId, '&amp;count=', $pageSize, '&amp;start=0')}">All Photos</a>
        </div>
        <xsl:for-each select="PhotoFolder">
          <div class="folder">
            <a class="folder">
              <xsl:attribute name="href">
                <xsl:call-template name="ownPath">
                  <xsl:with-param name="url" select="URL"/>
                </xsl:call-template>
                <xsl:value-of select="concat('?peerId=', /Photos/@PeerId, '&amp;count=', $pageSize, '&amp;start=0')"/>
              </xsl:attribute>
              <xsl:value-of select="DisplayName"/>
            </a>
          </div>
        </xsl:for-each>
        <xsl:if test="Photo or not(PhotoFolder)">
          <xsl:call-template name="photos"/>
        </xsl:if>
        <xsl:call-template name="photoPaging">
          <xsl:with-param name="base" select="$top"/>
          <xsl:with-param name="here" select="true()"/>
        </xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
