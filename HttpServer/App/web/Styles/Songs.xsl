<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- The whole library by title, a page at a time; its playlists follow the page. -->
  <xsl:template match="/Songs">
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'All Songs'"/>
      <xsl:with-param name="content">
        <xsl:call-template name="playlists">
          <xsl:with-param name="path" select="'/Playlist/Container/All%20Songs'"/>
          <xsl:with-param name="paged" select="true()"/>
        </xsl:call-template>
        <xsl:call-template name="songs">
          <xsl:with-param name="base" select="'/Browse/Container/All%20Songs'"/>
        </xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- A search's songs: its playlists and pages keep the page's own query. -->
  <xsl:template match="/Songs[@SearchTerm]">
    <xsl:call-template name="page">
      <xsl:with-param name="heading">
        <xsl:call-template name="searchHeading"/>
      </xsl:with-param>
      <xsl:with-param name="content">
        <xsl:call-template name="playlists">
          <xsl:with-param name="path" select="'/Search'"/>
          <xsl:with-param name="search" select="true()"/>
        </xsl:call-template>
        <xsl:call-template name="songs">
          <xsl:with-param name="base" select="'/Search'"/>
          <xsl:with-param name="search" select="true()"/>
        </xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
