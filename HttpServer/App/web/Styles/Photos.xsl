<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- Every photo of a buddy as thumbnails, with the date windows and the folder walk. -->
  <xsl:template match="/Photos">
    <xsl:variable name="all" select="concat('/Browse/Container/All%20Photos?peerId=', @PeerId)"/>
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'All Photos'"/>
      <xsl:with-param name="content">
        <div class="windows">
          <a class="window" id="all" href="{concat($all, '&amp;count=', $pageSize, '&amp;start=0')}">All</a>
          <a class="window" id="week" href="{concat($all, '&amp;LastWeek=1&amp;count=', $pageSize, '&amp;start=0')}">Last week</a>
          <a class="window" id="month" href="{concat($all, '&amp;LastMonth=1&amp;count=', $pageSize, '&amp;start=0')}">Last month</a>
          <a class="window" id="year" href="{concat($all, '&amp;LastYear=1&amp;count=', $pageSize, '&amp;start=0')}">Last year</a>
          <a class="folders" id="folders" href="{concat('/Browse/Photos?peerId=', @PeerId)}">Folders</a>
        </div>
        <xsl:call-template name="photos"/>
        <xsl:call-template name="photoPaging">
          <xsl:with-param name="base" select="$all"/>
        </xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
