<?xml version="1.0" encoding="UTF-8"?>
<!-- What every browse page shares: the frame (title, style, header with the buddy, the way
     back), the song table and the playlist links. Every link is a fixed path of this server
     followed by a name the page already carries encoded; no catalogue text is ever a whole
     link, and no text is written unescaped. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"
              doctype-system="about:legacy-compat"/>

  <!-- The page size of song lists; paging.js moves through the pages. -->
  <xsl:variable name="pageSize" select="100"/>

  <xsl:template name="page">
    <xsl:param name="heading"/>
    <xsl:param name="peerId" select="/*/@PeerId"/>
    <xsl:param name="content"/>
    <html>
      <head>
        <title>Lumivast Media</title>
        <link rel="stylesheet" type="text/css" href="/Styles/Lumivast.css"/>
        <script type="text/javascript" src="/Scripts/paging.js"></script>
      </head>
      <body>
        <div class="header">
          <xsl:text>Lumivast Media </xsl:text>
          <span class="peer">
            <xsl:value-of select="/*/@ScreenName"/>
            <xsl:if test="/*/@Location != ''">
              <xsl:text> - </xsl:text>
              <xsl:value-of select="/*/@Location"/>
            </xsl:if>
          </span>
        </div>
        <div class="navigation">
          <a id="buddies" href="/Browse">Buddies</a>
          <xsl:if test="$peerId">
            <a id="containers" href="{concat('/Browse/Containers?peerId=', $peerId)}">Library</a>
          </xsl:if>
          <span class="title"><xsl:value-of select="$heading"/></span>
        </div>
        <div class="content">
          <xsl:copy-of select="$content"/>
        </div>
      </body>
    </html>
  </xsl:template>

  <!-- The query every link to one buddy's song list carries. -->
  <xsl:template name="firstPage">
    <xsl:value-of select="concat('?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=0')"/>
  </xsl:template>

  <!-- M3U, PLS and XSPF of a set: path is the playlist path with its encoded name; paged
       links (the whole library) start at the first page, and paging.js follows the page. -->
  <xsl:template name="playlists">
    <xsl:param name="path"/>
    <xsl:param name="paged" select="false()"/>
    <div class="playlists">
      <xsl:text>Play: </xsl:text>
      <xsl:call-template name="playlistLink">
        <xsl:with-param name="path" select="$path"/>
        <xsl:with-param name="paged" select="$paged"/>
        <xsl:with-param name="format" select="'m3u'"/>
        <xsl:with-param name="label" select="'M3U'"/>
      </xsl:call-template>
      <xsl:call-template name="playlistLink">
        <xsl:with-param name="path" select="$path"/>
        <xsl:with-param name="paged" select="$paged"/>
        <xsl:with-param name="format" select="'pls'"/>
        <xsl:with-param name="label" select="'PLS'"/>
      </xsl:call-template>
      <xsl:call-template name="playlistLink">
        <xsl:with-param name="path" select="$path"/>
        <xsl:with-param name="paged" select="$paged"/>
        <xsl:with-param name="format" select="'xspf'"/>
        <xsl:with-param name="label" select="'XSPF'"/>
      </xsl:call-template>
    </div>
  </xsl:template>

  <xsl:template name="playlistLink">
    <xsl:param name="path"/>
    <xsl:param name="paged"/>
    <xsl:param name="format"/>
    <xsl:param name="label"/>
    <a class="playlist" data-base="{concat($path, '?peerId=', /*/@PeerId, '&amp;format=', $format)}">
      <xsl:if test="$paged">
        <xsl:attribute name="data-paged">1</xsl:attribute>
      </xsl:if>
      <xsl:attribute name="href">
        <xsl:value-of select="concat($path, '?peerId=', /*/@PeerId, '&amp;format=', $format)"/>
        <xsl:if test="$paged">
          <xsl:value-of select="concat('&amp;count=', $pageSize, '&amp;start=0')"/>
        </xsl:if>
      </xsl:attribute>
      <xsl:value-of select="$label"/>
    </a>
  </xsl:template>

  <!-- The songs of a Songs page; base is the page's own path (encoded) for the paging links. -->
  <xsl:template name="songs">
    <xsl:param name="base"/>
    <xsl:choose>
      <xsl:when test="Song">
        <table class="list" id="songs">
          <tr><th>#</th><th>Title</th><th>Artist</th><th>Album</th><th>Genre</th></tr>
          <xsl:for-each select="Song">
            <tr class="song">
              <td class="number"><xsl:value-of select="TrackNumber"/></td>
              <td>
                <a class="play" href="{concat('/Play/', /*/@PeerId, '/', Id)}">
                  <xsl:value-of select="DisplayTitle"/>
                </a>
              </td>
              <td>
                <a class="artist" href="{concat('/Browse/Artist/', Artist, '?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=0')}">
                  <xsl:value-of select="DisplayArtist"/>
                </a>
              </td>
              <td>
                <a class="album" href="{concat('/Browse/Album/', Album, '?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=0')}">
                  <xsl:value-of select="DisplayAlbum"/>
                </a>
              </td>
              <td>
                <a class="genre" href="{concat('/Browse/Genre/', Genre, '?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=0')}">
                  <xsl:value-of select="DisplayGenre"/>
                </a>
              </td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise>
        <p class="empty">No songs.</p>
      </xsl:otherwise>
    </xsl:choose>
    <div class="paging">
      <a id="previous" data-base="{concat($base, '?peerId=', /*/@PeerId)}"
         href="{concat($base, '?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=0')}">Previous</a>
      <xsl:text> </xsl:text>
      <a id="next" data-base="{concat($base, '?peerId=', /*/@PeerId)}"
         href="{concat($base, '?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=', $pageSize)}">Next</a>
    </div>
  </xsl:template>

  <!-- A Songs page of one set: kind is the set's path word ("Album", "Artist", "Genre",
       "Container"). -->
  <xsl:template name="setPage">
    <xsl:param name="kind"/>
    <xsl:param name="heading"/>
    <xsl:call-template name="page">
      <xsl:with-param name="heading" select="concat($heading, ': ', /Songs/@DisplayContainer)"/>
      <xsl:with-param name="content">
        <xsl:call-template name="playlists">
          <xsl:with-param name="path" select="concat('/Playlist/', $kind, '/', /Songs/@Container)"/>
        </xsl:call-template>
        <xsl:for-each select="/Songs">
          <xsl:call-template name="songs">
            <xsl:with-param name="base" select="concat('/Browse/', $kind, '/', /Songs/@Container)"/>
          </xsl:call-template>
        </xsl:for-each>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
