<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- Every genre of the buddy with its track count; each opens its songs. -->
  <xsl:template match="/Genres">
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'Genres'"/>
      <xsl:with-param name="content">
        <xsl:call-template name="playlists">
          <xsl:with-param name="path" select="'/Playlist/Container/All%20Genres'"/>
        </xsl:call-template>
        <table class="list" id="genres">
          <tr><th>Genre</th><th>Songs</th></tr>
          <xsl:for-each select="Genre">
            <xsl:variable name="page">
              <xsl:call-template name="firstPage"/>
            </xsl:variable>
            <tr class="genre">
              <td><a class="genre" href="{concat('/Browse/Genre/', Name, $page)}"><xsl:value-of select="DisplayName"/></a></td>
              <td class="number"><xsl:value-of select="Count"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
