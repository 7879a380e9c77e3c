<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- The buddies: each opens its library. -->
  <xsl:template match="/Peers">
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'Buddies'"/>
      <xsl:with-param name="here" select="'buddies'"/>
      <xsl:with-param name="peerId" select="''"/>
      <xsl:with-param name="content">
        <xsl:choose>
          <xsl:when test="Peer">
            <table class="list" id="peers">
              <tr><th>Library</th><th>Location</th><th>Songs</th><th>Photos</th><th>Arrived</th></tr>
              <xsl:for-each select="Peer">
                <tr class="peer">
                  <td>
                    <a class="library" href="{concat('/Browse/Containers?peerId=', Id)}"><xsl:value-of select="ScreenName"/></a>
                    <xsl:if test="$ownScreenName != '' and ScreenName = $ownScreenName and Location = $ownLocation">
                      <span class="own"> (your library)</span>
                    </xsl:if>
                  </td>
                  <td><xsl:value-of select="Location"/></td>
                  <td class="number"><xsl:value-of select="SongCount"/></td>
                  <td class="number"><xsl:value-of select="PhotoCount"/></td>
                  <td class="number"><xsl:if test="Completion"><xsl:value-of select="concat(Completion, '%')"/></xsl:if></td>
                </tr>
              </xsl:for-each>
            </table>
          </xsl:when>
          <xsl:otherwise><p class="empty">No buddy is online.</p></xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
