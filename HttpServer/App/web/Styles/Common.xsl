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

  <!-- What the server passes when it renders a page itself (a browser's XSLT passes
       nothing): the terms of a search as typed, and the user's own library. -->
  <xsl:param name="searchSong" select="''"/>
  <xsl:param name="searchArtist" select="''"/>
  <xsl:param name="searchAlbum" select="''"/>
  <xsl:param name="ownScreenName" select="''"/>
  <xsl:param name="ownLocation" select="''"/>

  <!-- here: "buddies" or "library" when the page is that step of the way back, which then
       shows as the page's title instead of a link to itself. -->
  <xsl:template name="page">
    <xsl:param name="heading"/>
    <xsl:param name="here" select="''"/>
    <xsl:param name="peerId" select="/*/@PeerId"/>
    <xsl:param name="content"/>
    <html>
      <head>
        <title>Lumivast Media</title>
        <link rel="icon" href="/favicon.ico"/>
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
          <xsl:if test="$here != 'buddies'">
            <a id="buddies" href="/Browse">Buddies</a>
          </xsl:if>
          <xsl:if test="$peerId and $here != 'library'">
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

  <!-- Songs of one buddy by title, artist or album; an empty box is no search term. After
       a search the boxes hold what was searched for. -->
  <xsl:template name="searchForm">
    <xsl:param name="peerId"/>
    <form class="search" id="search" method="get" action="/Search">
      <input type="hidden" name="peerId" value="{$peerId}"/>
      <input type="text" name="song" placeholder="Song" value="{$searchSong}"/>
      <input type="text" name="artist" placeholder="Artist" value="{$searchArtist}"/>
      <input type="text" name="album" placeholder="Album" value="{$searchAlbum}"/>
      <input type="hidden" name="count" value="{$pageSize}"/>
      <input type="hidden" name="start" value="0"/>
      <button type="submit">Search</button>
    </form>
  </xsl:template>

  <!-- A search's title: what was searched in which field ("Artist: night"), or, without
       the terms, the page's own title and term. -->
  <xsl:template name="searchHeading">
    <xsl:choose>
      <xsl:when test="$searchSong != '' or $searchArtist != '' or $searchAlbum != ''">
        <xsl:text>Search</xsl:text>
        <xsl:if test="$searchSong != ''"><xsl:value-of select="concat(' Song: ', $searchSong)"/></xsl:if>
        <xsl:if test="$searchSong != '' and $searchArtist != ''"><xsl:text>,</xsl:text></xsl:if>
        <xsl:if test="$searchArtist != ''"><xsl:value-of select="concat(' Artist: ', $searchArtist)"/></xsl:if>
        <xsl:if test="($searchSong != '' or $searchArtist != '') and $searchAlbum != ''"><xsl:text>,</xsl:text></xsl:if>
        <xsl:if test="$searchAlbum != ''"><xsl:value-of select="concat(' Album: ', $searchAlbum)"/></xsl:if>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="concat(/Songs/@DisplayContainer, ': ', /Songs/@SearchTerm)"/>
      </xsl:otherwise>
    </xsl:choose>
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
              <!-- A photo without a title of its own has its file name as title. -->
              <xsl:if test="Title and Title != DisplayName">
                <div class="name caption"><xsl:value-of select="Title"/></div>
              </xsl:if>
              <xsl:if test="DateTaken &gt; 0">
                <div class="date">
                  <xsl:call-template name="date">
                    <xsl:with-param name="seconds" select="DateTaken"/>
                  </xsl:call-template>
                </div>
              </xsl:if>
              <xsl:choose>
                <xsl:when test="Location">
                  <div class="place"><xsl:value-of select="Location"/></div>
                </xsl:when>
                <xsl:when test="Latitude and Longitude">
                  <div class="place">
                    <xsl:value-of select="concat(format-number(Latitude div 1000000, '0.0000'), ', ',
                                                 format-number(Longitude div 1000000, '0.0000'))"/>
                  </div>
                </xsl:when>
              </xsl:choose>
            </div>
          </xsl:for-each>
        </div>
      </xsl:when>
      <xsl:otherwise>
        <p class="empty">No photos.</p>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- Seconds since 1970 (UTC) as YYYY-MM-DD: the civil date of the day number. -->
  <xsl:template name="date">
    <xsl:param name="seconds"/>
    <xsl:variable name="z" select="floor($seconds div 86400) + 719468"/>
    <xsl:variable name="era" select="floor($z div 146097)"/>
    <xsl:variable name="doe" select="$z - $era * 146097"/>
    <xsl:variable name="yoe" select="floor(($doe - floor($doe div 1460) + floor($doe div 36524) - floor($doe div 146096)) div 365)"/>
    <xsl:variable name="doy" select="$doe - (365 * $yoe + floor($yoe div 4) - floor($yoe div 100))"/>
    <xsl:variable name="mp" select="floor((5 * $doy + 2) div 153)"/>
    <xsl:variable name="day" select="$doy - floor((153 * $mp + 2) div 5) + 1"/>
    <xsl:variable name="month" select="$mp + 3 - 12 * number($mp &gt;= 10)"/>
    <xsl:variable name="year" select="$yoe + $era * 400 + number($month &lt;= 2)"/>
    <xsl:value-of select="concat(format-number($year, '0000'), '-', format-number($month, '00'), '-', format-number($day, '00'))"/>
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
        <xsl:if test="$search and /*/@SearchQuery">
          <xsl:value-of select="concat('&amp;', /*/@SearchQuery)"/>
        </xsl:if>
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
    <!-- A search's own fields, encoded by the server ("song=a%20b&artist=c"). -->
    <xsl:variable name="searchFields">
      <xsl:if test="$search and /*/@SearchQuery"><xsl:value-of select="concat('&amp;', /*/@SearchQuery)"/></xsl:if>
    </xsl:variable>
    <div class="paging">
      <a id="previous" data-base="{concat($base, '?peerId=', /*/@PeerId)}"
         href="{concat($base, '?peerId=', /*/@PeerId, $searchFields, '&amp;count=', $pageSize, '&amp;start=0')}">
        <xsl:if test="$search"><xsl:attribute name="data-search">1</xsl:attribute></xsl:if>
        <xsl:text>Previous</xsl:text>
      </a>
      <xsl:text> </xsl:text>
      <a id="next" data-base="{concat($base, '?peerId=', /*/@PeerId)}"
         href="{concat($base, '?peerId=', /*/@PeerId, $searchFields, '&amp;count=', $pageSize, '&amp;start=', $pageSize)}">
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
