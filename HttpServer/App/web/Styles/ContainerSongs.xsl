<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- The songs of one list, with its playlists. -->
  <xsl:template match="/Songs">
    <xsl:call-template name="setPage">
      <xsl:with-param name="kind" select="'Container'"/>
      <xsl:with-param name="heading" select="'List'"/>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
