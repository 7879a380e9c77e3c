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
          <xsl:if test="$peerId">
            <xsl:call-template name="searchForm">
              <xsl:with-param name="peerId" select="$peerId"/>
            </xsl:call-template>
          </xsl:if>
        </div>
        <div class="content">
          <xsl:copy-of select="$content"/>
        </div>
      </body>
    </html>
  </xsl:template>

  <!-- Songs of one buddy by title, artist or album; an empty box is no search term. -->
  <xsl:template name="searchForm">
    <xsl:param name="peerId"/>
    <form class="search" id="search" method="get" action="/Search">
      <input type="hidden" name="peerId" value="{$peerId}"/>
      <input type="text" name="song" placeholder="Song"/>
      <input type="text" name="artist" placeholder="Artist"/>
      <input type="text" name="album" placeholder="Album"/>
      <input type="hidden" name="count" value="{$pageSize}"/>
      <input type="hidden" name="start" value="0"/>
      <button type="submit">Search</button>
    </form>
  </xsl:template>

  <!-- The path of one of this server's own URLs (http://host:port/path...): a page's link
       never leaves the server, whatever host the document names. -->
  <xsl:template name="ownPath">
    <xsl:param name="url"/>
    <xsl:value-of select="concat('/', substring-after(substring-after($url, 'http://'), '/'))"/>
  </xsl:template>

  <!-- The photos of a Photos page as thumbnails, each linking to its large image. -->
  <xsl:template name="photos">
    <xsl:choose>
      <xsl:when test="Photo">
        <div class="photos" id="photos">
          <xsl:for-each select="Photo">
            <div class="photo">
              <a class="photo">
                <xsl:attribute name="href">
                  <xsl:call-template name="ownPath">
                    <xsl:with-param name="url" select="LargeImageURL"/>
                  </xsl:call-template>
                </xsl:attribute>
                <img class="thumbnail" alt="">
                  <xsl:attribute name="src">
                    <xsl:call-template name="ownPath">
                      <xsl:with-param name="url" select="SmallImageURL"/>
                    </xsl:call-template>
                  </xsl:attribute>
                </img>
              </a>
              <div class="name"><xsl:value-of select="DisplayName"/></div>
              <xsl:if test="Title">
                <div class="name caption"><xsl:value-of select="Title"/></div>
              </xsl:if>
            </div>
          </xsl:for-each>
        </div>
      </xsl:when>
      <xsl:otherwise>
        <p class="empty">No photos.</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- Previous and next page of photos; with here, paging.js takes this page's own path
       (a folder page does not know its path). -->
  <xsl:template name="photoPaging">
    <xsl:param name="base"/>
    <xsl:param name="here" select="false()"/>
    <div class="paging">
      <xsl:for-each select="/Photos">
        <a id="previous" data-base="{$base}" href="{concat($base, '&amp;count=', $pageSize, '&amp;start=0')}">
          <xsl:if test="$here"><xsl:attribute name="data-here"><xsl:value-of select="@PeerId"/></xsl:attribute></xsl:if>
          <xsl:text>Previous</xsl:text>
        </a>
        <xsl:text> </xsl:text>
        <a id="next" data-base="{$base}" href="{concat($base, '&amp;count=', $pageSize, '&amp;start=', $pageSize)}">
          <xsl:if test="$here"><xsl:attribute name="data-here"><xsl:value-of select="@PeerId"/></xsl:attribute></xsl:if>
          <xsl:text>Next</xsl:text>
        </a>
      </xsl:for-each>
    </div>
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
    <xsl:param name="search" select="false()"/>
    <div class="playlists">
      <xsl:text>Play: </xsl:text>
      <xsl:call-template name="playlistLink">
        <xsl:with-param name="path" select="$path"/>
        <xsl:with-param name="paged" select="$paged"/>
        <xsl:with-param name="search" select="$search"/>
        <xsl:with-param name="format" select="'m3u'"/>
        <xsl:with-param name="label" select="'M3U'"/>
      </xsl:call-template>
      <xsl:call-template name="playlistLink">
        <xsl:with-param name="path" select="$path"/>
        <xsl:with-param name="paged" select="$paged"/>
        <xsl:with-param name="search" select="$search"/>
        <xsl:with-param name="format" select="'pls'"/>
        <xsl:with-param name="label" select="'PLS'"/>
      </xsl:call-template>
      <xsl:call-template name="playlistLink">
        <xsl:with-param name="path" select="$path"/>
        <xsl:with-param name="paged" select="$paged"/>
        <xsl:with-param name="search" select="$search"/>
        <xsl:with-param name="format" select="'xspf'"/>
        <xsl:with-param name="label" select="'XSPF'"/>
      </xsl:call-template>
    </div>
  </xsl:template>

  <xsl:template name="playlistLink">
    <xsl:param name="path"/>
    <xsl:param name="paged"/>
    <xsl:param name="search" select="false()"/>
    <xsl:param name="format"/>
    <xsl:param name="label"/>
    <a class="playlist" data-base="{concat($path, '?peerId=', /*/@PeerId, '&amp;format=', $format)}">
      <xsl:if test="$paged">
        <xsl:attribute name="data-paged">1</xsl:attribute>
      </xsl:if>
      <!-- A search's playlist is this page's query with its format (paging.js). -->
      <xsl:if test="$search">
        <xsl:attribute name="data-search">1</xsl:attribute>
        <xsl:attribute name="data-format"><xsl:value-of select="$format"/></xsl:attribute>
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

  <!-- A link to the first page of one artist's, album's or genre's songs (kind: the path
       word) by its encoded name; a song without that tag belongs to no such set, so its
       label stays text. -->
  <xsl:template name="setLink">
    <xsl:param name="kind"/>
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:choose>
      <xsl:when test="string($name) != ''">
        <a class="{translate($kind, 'AG', 'ag')}">
          <xsl:attribute name="href">
            <xsl:value-of select="concat('/Browse/', $kind, '/', $name)"/>
            <xsl:call-template name="firstPage"/>
          </xsl:attribute>
          <xsl:value-of select="$label"/>
        </a>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$label"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The songs of a Songs page; base is the page's own path (encoded) for the paging links. -->
  <xsl:template name="songs">
    <xsl:param name="base"/>
    <xsl:param name="search" select="false()"/>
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
                <xsl:call-template name="setLink">
                  <xsl:with-param name="kind" select="'Artist'"/>
                  <xsl:with-param name="name" select="Artist"/>
                  <xsl:with-param name="label" select="DisplayArtist"/>
                </xsl:call-template>
              </td>
              <td>
                <xsl:call-template name="setLink">
                  <xsl:with-param name="kind" select="'Album'"/>
                  <xsl:with-param name="name" select="Album"/>
                  <xsl:with-param name="label" select="DisplayAlbum"/>
                </xsl:call-template>
              </td>
              <td>
                <xsl:call-template name="setLink">
                  <xsl:with-param name="kind" select="'Genre'"/>
                  <xsl:with-param name="name" select="Genre"/>
                  <xsl:with-param name="label" select="DisplayGenre"/>
                </xsl:call-template>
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
         href="{concat($base, '?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=0')}">
        <xsl:if test="$search"><xsl:attribute name="data-search">1</xsl:attribute></xsl:if>
        <xsl:text>Previous</xsl:text>
      </a>
      <xsl:text> </xsl:text>
      <a id="next" data-base="{concat($base, '?peerId=', /*/@PeerId)}"
         href="{concat($base, '?peerId=', /*/@PeerId, '&amp;count=', $pageSize, '&amp;start=', $pageSize)}">
        <xsl:if test="$search"><xsl:attribute name="data-search">1</xsl:attribute></xsl:if>
        <xsl:text>Next</xsl:text>
      </a>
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
