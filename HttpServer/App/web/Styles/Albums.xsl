<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- Every album of the buddy with one of its artists and its track count. -->
  <xsl:template match="/Albums">
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'Albums'"/>
      <xsl:with-param name="content">
        <xsl:call-template name="playlists">
          <xsl:with-param name="path" select="'/Playlist/Container/All%20Albums'"/>
        </xsl:call-template>
        <table class="list" id="albums">
          <tr><th>Album</th><th>Artist</th><th>Songs</th></tr>
          <xsl:for-each select="Album">
            <xsl:variable name="page">
              <xsl:call-template name="firstPage"/>
            </xsl:variable>
            <tr class="album">
              <td><a class="album" href="{concat('/Browse/Album/', Title, $page)}"><xsl:value-of select="DisplayTitle"/></a></td>
              <td>
                <xsl:call-template name="setLink">
                  <xsl:with-param name="kind" select="'Artist'"/>
                  <xsl:with-param name="name" select="Artist"/>
                  <xsl:with-param name="label" select="DisplayArtist"/>
                </xsl:call-template>
              </td>
              <td class="number"><xsl:value-of select="Count"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
