<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- Every artist of the buddy with its track count; each opens its songs. -->
  <xsl:template match="/Artists">
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'Artists'"/>
      <xsl:with-param name="content">
        <xsl:call-template name="playlists">
          <xsl:with-param name="path" select="'/Playlist/Container/All%20Artists'"/>
        </xsl:call-template>
        <table class="list" id="artists">
          <tr><th>Artist</th><th>Songs</th></tr>
          <xsl:for-each select="Artist">
            <xsl:variable name="page">
              <xsl:call-template name="firstPage"/>
            </xsl:variable>
            <tr class="artist">
              <td><a class="artist" href="{concat('/Browse/Artist/', Name, $page)}"><xsl:value-of select="DisplayName"/></a></td>
              <td class="number"><xsl:value-of select="Count"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
