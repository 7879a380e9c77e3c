<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="Common.xsl"/>
  <!-- One buddy's library: the five fixed containers, then its music lists. The fixed ones
       have fixed paths; a list's path is the fixed prefix and its encoded name. -->
  <xsl:template match="/Containers">
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="'Library'"/>
      <xsl:with-param name="here" select="'library'"/>
      <xsl:with-param name="content">
        <table class="list" id="containers">
          <tr><th>Name</th><th>Count</th></tr>
          <xsl:for-each select="Container">
            <xsl:variable name="page">
              <xsl:call-template name="firstPage"/>
            </xsl:variable>
            <tr class="container">
              <td>
                <a class="container">
                  <xsl:attribute name="href">
                    <xsl:choose>
                      <xsl:when test="position() = 1">/Browse/Container/All%20Albums?peerId=<xsl:value-of select="/Containers/@PeerId"/></xsl:when>
                      <xsl:when test="position() = 2">/Browse/Container/All%20Artists?peerId=<xsl:value-of select="/Containers/@PeerId"/></xsl:when>
                      <xsl:when test="position() = 3">/Browse/Container/All%20Genres?peerId=<xsl:value-of select="/Containers/@PeerId"/></xsl:when>
                      <xsl:when test="position() = 4">/Browse/Container/All%20Songs<xsl:value-of select="$page"/></xsl:when>
                      <xsl:when test="position() = 5">/Browse/Container/All%20Photos?peerId=<xsl:value-of select="/Containers/@PeerId"/></xsl:when>
                      <xsl:otherwise><xsl:value-of select="concat('/Browse/Container/', Name, $page)"/></xsl:otherwise>
                    </xsl:choose>
                  </xsl:attribute>
                  <xsl:value-of select="DisplayName"/>
                </a>
              </td>
              <td class="number"><xsl:value-of select="Count"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
