// Songs as DIDL-Lite items: whole items against their expected text, the resource against
// what the senders will stream (size, rate), album-art reuse along an album, the URL host
// and port, players' protocol information, and hostile tags read back by expat.
#include "HttpServer/UPnP/UPnPMusicItems.h"

#include <arpa/inet.h>
#include <expat.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <map>
#include <string>
#include <vector>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/MediaReplyPlan.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

namespace {

// Builds a fully tagged song in memory. The media type is set before GetMusic() is dereferenced,
// because a plain XFile has no media part. Bitrate is in kbit/s and stoptime in milliseconds. The
// default size of 3000000 bytes tells a raw file, which reports it, from a transcoded one, which
// reports an estimate.
XFile Song(uint32_t id, XFileType type, uint16_t bitrate, uint32_t stoptime, const char* name = "Blue",
           const char* artist = "Ann", const char* album = "Sky", uint32_t size = 3000000) {
  XFile file;
  file.id = id;
  file.fileType = type;
  file.size = size;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic& music = *file.GetMusic();
  music.name = name;
  music.artist = artist;
  music.album = album;
  music.genre = "Pop";
  music.year = 1999;
  music.tracknumber = 3;
  music.bitrate = bitrate;
  music.stoptime = stoptime;
  music.albumartsize = 1500;
  return file;
}

// Plays MP3 up to 128 kbit/s; anything else is transcoded at 128. Takes album art up to
// 64 KiB.
XMusicProfile Mp3Player(int32_t fudge = 0) {
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.requestedBitRate = 128;
  profile.bitRateThreshold = 320;
  profile.transcodeFudgeFactor = fudge;
  // This limit is in KiB while a song's albumartsize is in bytes, so 64 admits 65536 bytes and the
  // 1500 that Song() sets pass.
  profile.maxAlbumArtSize = 64;
  return profile;
}

// The request points at the profile and headers of the same Fixture, so a test changes those
// members in place and the next Write sees it. A copied Fixture would still point into the one it
// was copied from.
struct Fixture {
  XMusicProfile profile = Mp3Player();
  KivHttpHeaders headers;
  UPnPMusicUrls urls;
  UPnPMusicRequest request;

  Fixture() {
    urls.peerServerId = 77;
    urls.port = 8200;
    request.profile = &profile;
    request.headers = &headers;
    request.host = "192.0.2.7";
  }

  // Returns the items alone, without the header and footer that ParseDidl puts around them. With
  // append the song id is added to idBase, giving AllMusicSong/42; without it idBase is already
  // the whole id. A new writer is made from the current settings, so these must be changed before
  // the call.
  std::string Write(const std::vector<XFile>& files, const char* filter = "*", const char* parent = "4",
                    const char* idBase = "AllMusicSong", bool append = true, bool ref = false,
                    uint32_t* counted = nullptr) {
    UPnPMusicItemWriter writer(urls, request, filter);
    std::string didl;
    uint32_t count = 0;
    EXPECT_EQ(writer.Add(files, parent, idBase, append, ref, didl, count), 0);
    if (counted != nullptr) *counted = count;
    return didl;
  }
};

// The elements of a DIDL-Lite text as expat reads them: name → attributes of each.
struct Parsed {
  bool ok = false;
  // Both lists grow by one at each start tag, so the text of elements[i] is texts[i], empty if it
  // has none. Entry 0 is the root element and entry 1 the first item.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> elements;
  std::vector<std::string> texts;
};

Parsed ParseDidl(const std::string& items) {
  const std::string document = std::string(KivDidlWriter::kHeader) + items + KivDidlWriter::kFooter;
  Parsed parsed;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &parsed);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* p = static_cast<Parsed*>(data);
        std::map<std::string, std::string> values;
        for (int i = 0; attributes[i] != nullptr; i += 2) values[attributes[i]] = attributes[i + 1];
        p->elements.emplace_back(name, std::move(values));
        p->texts.emplace_back();
      },
      [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* p = static_cast<Parsed*>(data);
    // expat may hand over one text in several pieces, for instance around an escaped character,
    // and the pieces are not null-terminated, so each is appended by its length. The text goes to
    // the element opened last.
    if (!p->texts.empty()) p->texts.back().append(text, static_cast<size_t>(length));
  });
  // The final argument 1 marks the end of input, so an element left open makes the parse fail
  // instead of waiting for more.
  parsed.ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed;
}

TEST(UPnPMusicItemsTest, ItemsAsWritten) {
  Fixture f;
  XFile bare = Song(43, FILETYPE_M4A, 256, 61000, "", "", "");
  bare.GetMusic()->genre.clear();
  bare.GetMusic()->year = 0;
  bare.GetMusic()->tracknumber = 0;
  bare.GetMusic()->albumartsize = 0;
  const std::vector<XFile> songs = {Song(42, FILETYPE_MP3, 128, 149000), bare};
  // Song 42 goes out raw, since an MP3 at 128 is within what the player takes, and keeps its
  // stored size; song 43 is transcoded. The bitrate attribute is in bytes per second: 128000 / 8 =
  // 16000. The art address uses the song id plus 1073741824, so 42 gives 1073741866.
  const std::string expected =
      "<item id=\"AllMusicSong/42\" parentID=\"4\" restricted=\"1\"><dc:title>Blue</dc:title>"
      "<dc:creator>Ann</dc:creator><dc:date>1999-01-01</dc:date><upnp:artist>Ann</upnp:artist>"
      "<upnp:album>Sky</upnp:album><upnp:genre>Pop</upnp:genre>"
      "<upnp:albumArtURI>http://192.0.2.7:8200/AlbumArt/77/1073741866.jpg</upnp:albumArtURI>"
      "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>"
      "<res duration=\"00:02:29.000\" size=\"3000000\" bitrate=\"16000\" "
      "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0\">"
      "http://192.0.2.7:8200/Play/77/42.mp3</res><upnp:class>object.item.audioItem.musicTrack</upnp:class></item>"
      // No tags: "Unknown" everywhere, no date, no track number, no art URI; an M4A at 256
      // is transcoded at 128: (128 / 8) × 61000.
      "<item id=\"AllMusicSong/43\" parentID=\"4\" restricted=\"1\"><dc:title>Unknown</dc:title>"
      "<dc:creator>Unknown</dc:creator><upnp:artist>Unknown</upnp:artist><upnp:album>Unknown</upnp:album>"
      "<upnp:genre>Unknown</upnp:genre>"
      "<res duration=\"00:01:01.000\" size=\"976000\" bitrate=\"16000\" "
      "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=1;"
      "DLNA.ORG_FLAGS=21100000000000000000000000000000\">http://192.0.2.7:8200/Play/77/43.mp3</res>"
      "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>";
  uint32_t count = 0;
  EXPECT_EQ(f.Write(songs, "*", "4", "AllMusicSong", true, false, &count), expected);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(f.Write(songs, ""), expected);  // an empty Filter selects all too

  // A Filter names what is written beyond id, parentID, restricted, title and class.
  const std::string narrow = f.Write({songs[0]}, "upnp:album,res@size", "Album/Sky", "AlbumSong", true, true);
  EXPECT_EQ(narrow,
            "<item id=\"AlbumSong/42\" parentID=\"Album/Sky\" restricted=\"1\" refID=\"AllMusicSong/42\">"
            "<dc:title>Blue</dc:title><upnp:album>Sky</upnp:album><res size=\"3000000\" "
            "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0\">"
            "http://192.0.2.7:8200/Play/77/42.mp3</res><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "</item>");
  // The metadata of one song: the requested id as given, nothing appended.
  EXPECT_NE(f.Write({songs[0]}, "dc:title", "Genre/Pop", "GenreSong/42", false)
                .find("<item id=\"GenreSong/42\" parentID=\"Genre/Pop\" restricted=\"1\">"),
            std::string::npos);
}

// Add passes over entries without a music part and still returns 0, which Write checks. Three
// files go in, one is counted.
TEST(UPnPMusicItemsTest, SkippedEntriesAreNotCounted) {
  Fixture f;
  XFile photo;
  photo.id = 9;
  photo.SetMediaType(XMEDIA_TYPE_PHOTO);
  XFile none;  // no media part at all
  uint32_t count = 0;
  const std::string didl =
      f.Write({photo, none, Song(5, FILETYPE_MP3, 128, 1000)}, "*", "4", "AllMusicSong", true, false, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_NE(didl.find("id=\"AllMusicSong/5\""), std::string::npos);
  EXPECT_EQ(didl.find("AllMusicSong/9"), std::string::npos);
}

// The resource is what the senders stream: a transcoded song's size is their
// estimate (Content-Length), its rate the smaller of the recorded and the asked one, brought
// down to one MP3 carries.
TEST(UPnPMusicItemsTest, ResourceAgreesWithTheSenders) {
  // Sizes are rate / 8 × milliseconds: 16 × 149000 = 2384000. In the rows with a fudge factor, a
  // source that is not MP3 grows by twice the factor in percent: f 5 gives 2384000 × 1.10 =
  // 2622400, f 3 gives 840000 × 1.06 = 890400. The MP3 source with f 5 shrinks by one percent:
  // 2384000 × 0.99 = 2360160. Size -1 stands for unknown.
  struct Case {
    const char* what;
    XFileType type;
    uint16_t bitrate;
    uint32_t stoptime;
    int32_t fudge;
    bool isThisPeer;
    bool transcode;
    int64_t size;
    int64_t bytesPerSecond;
    const char* extension;
  } cases[] = {
      {"320 MP3 at 128", FILETYPE_MP3, 320, 149000, 0, false, true, 2384000, 16000, ".mp3"},
      {"320 M4A at 128, f 5", FILETYPE_M4A, 320, 149000, 5, false, true, 2622400, 16000, ".mp3"},
      {"320 MP3 at 128, f 5", FILETYPE_MP3, 320, 149000, 5, false, true, 2360160, 16000, ".mp3"},
      {"320 ALAC at 128, f 5", FILETYPE_ALAC, 320, 149000, 5, false, true, 2622400, 16000, ".mp3"},
      {"FLAC at 128", FILETYPE_FLAC, 900, 149000, 0, false, true, 2384000, 16000, ".mp3"},
      {"96 M4A: its own rate", FILETYPE_M4A, 96, 149000, 0, false, true, 1788000, 12000, ".mp3"},
      {"122 M4A: the MP3 rate below, 112", FILETYPE_M4A, 122, 60000, 0, false, true, 840000, 14000, ".mp3"},
      {"122 M4A at 112, f 3", FILETYPE_M4A, 122, 60000, 3, false, true, 890400, 14000, ".mp3"},
      {"no recorded rate: the asked one", FILETYPE_M4A, 0, 1000, 0, false, true, 16000, 16000, ".mp3"},
      {"no duration: no size", FILETYPE_M4A, 320, 0, 0, false, true, -1, 16000, ".mp3"},
      {"raw 128 MP3", FILETYPE_MP3, 128, 149000, 0, false, false, 3000000, 16000, ".mp3"},
      {"raw 320 MP3 of this peer", FILETYPE_MP3, 320, 149000, 0, true, false, 3000000, 40000, ".mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const XMusicProfile profile = Mp3Player(c.fudge);
    const XFile song = Song(1, c.type, c.bitrate, c.stoptime);
    const UPnPSongResource res = UPnPMusicItemWriter::ResourceFor(song, profile, c.isThisPeer);
    EXPECT_EQ(res.transcode, c.transcode);
    EXPECT_EQ(res.size, c.size);
    EXPECT_EQ(res.bytesPerSecond, c.bytesPerSecond);
    EXPECT_EQ(res.durationSeconds, c.stoptime / 1000);
    EXPECT_EQ(res.extension, c.extension);
    // The table pins the figure itself; this comparison ties it to the estimate function, which is
    // given the recorded rate and not the reduced one, so 122 and not 112. The row without a
    // duration has size -1 and is left out.
    if (c.transcode && c.size > 0) {
      EXPECT_EQ(res.size, EstimateTranscodedSize(c.bitrate, profile.requestedBitRate, c.stoptime, c.fudge, c.type));
    }
  }
  // A raw file of a type the protocol table does not know: its own extension.
  XMusicProfile flacPlayer = Mp3Player();
  // Listing FLAC is not enough for a raw file, as the listed MP3 at 320 shows: the rate must fit
  // too. 2000 is above the song's 900, so the file stays as it is.
  flacPlayer.fileFormatsSupported = {FILETYPE_FLAC};
  flacPlayer.requestedBitRate = 2000;
  EXPECT_EQ(UPnPMusicItemWriter::ResourceFor(Song(1, FILETYPE_FLAC, 900, 1000), flacPlayer, false).extension, ".flac");
  Fixture f;
  f.profile = flacPlayer;
  const std::string didl = f.Write({Song(6, FILETYPE_FLAC, 900, 1000)}, "res");
  EXPECT_NE(didl.find("protocolInfo=\"http-get:*:application/unknown:*\">http://192.0.2.7:8200/Play/77/6.flac<"),
            std::string::npos)
      << didl;
}

// The writer compares with the song before and reuses its art address while album and artist both
// stay the same. Songs 1 and 2 share 1073741825, which is 1073741824 + 1. Song 3 breaks the run,
// so song 4 gets its own 1073741828 although it matches song 1, and song 5 reuses that.
TEST(UPnPMusicItemsTest, AlbumArtIsReusedAlongAnAlbum) {
  Fixture f;
  const std::vector<XFile> songs = {
      Song(1, FILETYPE_MP3, 128, 1000, "a", "Ann", "Sky"),
      Song(2, FILETYPE_MP3, 128, 1000, "b", "Ann", "Sky"),   // same album and artist: the first's
      Song(3, FILETYPE_MP3, 128, 1000, "c", "Bob", "Sky"),   // same album, other artist: new
      Song(4, FILETYPE_MP3, 128, 1000, "d", "Ann", "Sky"),   // back to the first album: new
      Song(5, FILETYPE_MP3, 128, 1000, "e", "Ann", "Sky"),
  };
  const Parsed parsed = ParseDidl(f.Write(songs, "upnp:albumArtURI"));
  ASSERT_TRUE(parsed.ok);
  std::vector<std::string> urls;
  for (size_t i = 0; i < parsed.elements.size(); ++i) {
    if (parsed.elements[i].first == "urn:schemas-upnp-org:metadata-1-0/upnp/:albumArtURI" ||
        parsed.elements[i].first == "upnp:albumArtURI") {
      urls.push_back(parsed.texts[i]);
    }
  }
  const std::string base = "http://192.0.2.7:8200/AlbumArt/77/";
  EXPECT_EQ(urls, (std::vector<std::string>{base + "1073741825.jpg", base + "1073741825.jpg", base + "1073741827.jpg",
                                            base + "1073741828.jpg", base + "1073741828.jpg"}));
  // Each call starts afresh.
  EXPECT_NE(f.Write({songs[1]}, "upnp:albumArtURI").find(base + "1073741826.jpg"), std::string::npos);
}

// Art is offered only where the art request gives it to that player: the player takes art
// and the art is within its limit.
TEST(UPnPMusicItemsTest, AlbumArtOnlyForAPlayerThatIsGivenIt) {
  // The limit is inclusive and compared in bytes: a player of 64 KiB takes 64 × 1024 = 65536 bytes
  // and not 65537. Zero on either side means no art.
  const struct {
    uint32_t playerKiB;
    uint32_t artBytes;
    bool offered;
  } cases[] = {
      {0, 1500, false},            // a player that takes no art (the default profile)
      {64, 0, false},              // no art
      {64, 1500, true},            //
      {64, 64 * 1024, true},       // at the limit
      {64, 64 * 1024 + 1, false},  // above: the buddy drops it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.playerKiB) + " KiB player, " + std::to_string(c.artBytes) + " bytes of art");
    Fixture f;
    f.profile.maxAlbumArtSize = c.playerKiB;
    XFile song = Song(42, FILETYPE_MP3, 128, 1000);
    song.GetMusic()->albumartsize = c.artBytes;
    EXPECT_EQ(f.Write({song}, "upnp:albumArtURI").find("upnp:albumArtURI") != std::string::npos, c.offered);
    EXPECT_EQ(f.profile.TakesAlbumArt(c.artBytes), c.offered);
  }
}

// The flag changes both port and path of the song, to 10243 and /WMPNSSv4/, while the art stays on
// urls.port under /AlbumArt/.
TEST(UPnPMusicItemsTest, MediaConnectEmulationMovesOnlyTheSongsPort) {
  Fixture f;
  f.urls.emulateMediaConnect = true;
  const std::string didl = f.Write({Song(42, FILETYPE_MP3, 128, 1000)}, "res,upnp:albumArtURI");
  EXPECT_NE(didl.find(">http://192.0.2.7:10243/WMPNSSv4/77/42.mp3</res>"), std::string::npos) << didl;
  EXPECT_NE(didl.find(">http://192.0.2.7:8200/AlbumArt/77/1073741866.jpg<"), std::string::npos) << didl;
}

// Under emulation the songs go to the web server's play handler, which must read back the
// buddy the writer meant; half of all peer ids are negative.
TEST(UPnPMusicItemsTest, SongUrlsNameTheBuddyThePlayHandlerReads) {
  // INT32_MIN and -1 are the two ends of the negative range. They have the same bits as the
  // unsigned numbers 2147483648 and 4294967295, which is why the id read back is cast to int32_t
  // before it is compared.
  for (const int32_t peer : {77, -999944796, INT32_MIN, -1}) {
    Fixture f;
    f.urls.emulateMediaConnect = true;
    f.urls.peerServerId = peer;
    const std::string didl = f.Write({Song(42, FILETYPE_MP3, 128, 1000)}, "res");
    const std::string prefix = "http://192.0.2.7:10243";
    const size_t at = didl.find(">" + prefix);
    ASSERT_NE(at, std::string::npos) << didl;
    // The match begins at the bracket that closes the res tag, so one step more plus the prefix
    // leads to the slash that begins the path. The path ends at the next opening bracket.
    const size_t pathAt = at + 1 + prefix.size();
    HttpPlayPath play;
    // The server's own reader takes the path, so a change of format on one side alone fails here.
    ASSERT_EQ(HttpReadPlayPath(didl.substr(pathAt, didl.find('<', pathAt) - pathAt), play), HttpPlayPathStatus::kOk);
    EXPECT_EQ(play.kind, "WMPNSSv4");
    EXPECT_EQ(static_cast<int32_t>(play.peerId), peer) << didl;
    EXPECT_EQ(play.fileId, 42u);
  }
}

// One request header decides the form a player gets, such as the plain * for the Xbox. In each row
// the transcoded song has DLNA.ORG_CI=1 and the flags, which the raw one lacks.
TEST(UPnPMusicItemsTest, PlayersGetTheirProtocolInformation) {
  struct Case {
    const char* header;
    const char* value;
    const char* raw;         // a raw MP3
    const char* transcoded;  // an M4A made MP3
  } cases[] = {
      {"User-Agent", "VLC/3.0", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
       "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=1;"
       "DLNA.ORG_FLAGS=21100000000000000000000000000000"},
      {"User-Agent", "xbox/2.0", "http-get:*:audio/mpeg:*",
       "http-get:*:audio/mpeg:*;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=21100000000000000000000000000000"},
      {"X-AV-Client-Info", "av=5.0; cn=\"Sony\"; mn=\"PLAYSTATION 3\"", "http-get:*:audio/mpeg:DLNA.ORG_OP=01",
       "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=21100000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Fixture f;
    f.headers.Set(c.header, c.value);
    const Parsed parsed =
        ParseDidl(f.Write({Song(1, FILETYPE_MP3, 128, 1000), Song(2, FILETYPE_M4A, 128, 1000)}, "res"));
    ASSERT_TRUE(parsed.ok);
    std::vector<std::string> infos;
    for (const auto& [name, attributes] : parsed.elements) {
      if (attributes.count("protocolInfo") != 0) infos.push_back(attributes.at("protocolInfo"));
    }
    EXPECT_EQ(infos, (std::vector<std::string>{c.raw, c.transcoded}));
  }
}

TEST(UPnPMusicItemsTest, UrlHost) {
  auto address = [](const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a;
  };
  auto entry = [&](const char* name, const char* dotted, unsigned flags = IFF_UP) {
    KivInterfaceAddress a;
    a.name = name;
    a.address = address(dotted);
    a.flags = flags;
    return a;
  };
  const std::vector<KivInterfaceAddress> lan = {entry("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK),
                                                entry("eth0", "0.0.0.0"), entry("eth1", "10.0.0.9", 0),
                                                entry("eth2", "192.168.1.20"), entry("eth3", "192.168.2.20")};
  struct Case {
    std::vector<KivInterfaceAddress> interfaces;
    const char* local;
    const char* host;
  } cases[] = {
      {lan, "127.0.0.1", "192.168.1.20"},   // loopback request: the first usable interface (down skipped)
      {lan, "0.0.0.0", "192.168.1.20"},
      {lan, "192.168.2.20", "192.168.2.20"},  // the address the request came in on
      {lan, "127.0.1.5", "127.0.1.5"},        // another loopback address is the player's own choice
      {{entry("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK)}, "127.0.0.1", "127.0.0.1"},
      {{}, "127.0.0.1", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(UPnPMusicRequest::ChooseHost(c.interfaces, address(c.local)), c.host);
  }
}

// Tags reach text and ids raw: whatever they hold, expat reads the page, and the ids and
// titles come back as safe text.
TEST(UPnPMusicItemsTest, HostileTagsStayReadable) {
  // The texts cover markup, quotes, the slash that separates id parts, characters XML 1.0 does not
  // allow, broken UTF-8 and sheer length. The one with a NUL is given its length, 10, because a
  // plain literal would end at the NUL.
  const std::string hostile[] = {
      "<item id=\"x\">", "a & b", "\"quoted\" 'single'", "AC/DC", std::string("nul\0inside", 10),
      "\x01\x02\x1f control", "bad \xff\xfe utf-8 \xc3", "]]> cdata end", std::string(65536, '<'),
  };
  Fixture f;
  for (const std::string& text : hostile) {
    XFile song = Song(7, FILETYPE_M4A, 320, 5000, text.c_str(), text.c_str(), text.c_str());
    // Song() took the texts as C strings, which end at a NUL, so the tags are set again from the
    // full strings; otherwise the writer would see three of the ten bytes.
    song.GetMusic()->name = text;
    song.GetMusic()->artist = text;
    song.GetMusic()->album = text;
    song.GetMusic()->genre = text;
    // The text also goes into the parent id and the id base, so attribute values are tried as well
    // as element text.
    const Parsed parsed = ParseDidl(f.Write({song}, "*", text.c_str(), ("PlaylistSong/" + text).c_str()));
    EXPECT_TRUE(parsed.ok) << text.substr(0, 40);
    ASSERT_GE(parsed.elements.size(), 2u);
    EXPECT_EQ(parsed.elements[1].second.count("id"), 1u);
  }
}

// An id with nothing after the slash and one without a slash both give an empty key, so a caller
// cannot tell them apart by it.
TEST(UPnPMusicItemsTest, KeysOfRequestedIds) {
  struct Key {
    const char* id;
    const char* object;
    const char* key;
  } keys[] = {
      {"Artist/AC/DC", "Artist", "AC/DC"},  // the whole rest, "/" included
      {"Playlist/AC/DC", "Playlist", "AC/DC"},
      {"Genre/", "Genre", ""},
      {"Genre", "Genre", ""},
      {"AllMusicSong/42", "AllMusicSong", "42"},
  };
  for (const Key& k : keys) EXPECT_EQ(UPnPIdKey(k.id, k.object), k.key) << k.id;

  // Inside this test the name Song now means this struct and hides the builder function above. A
  // key is read up to its first character that is no digit, and one without leading digits gives 0
  // and still succeeds. Failure is kept for numbers beyond 4294967295.
  struct Song {
    const char* key;
    bool ok;
    uint32_t id;
  } songs[] = {
      {"42", true, 42},           {"42.mp3", true, 42},        {"", true, 0},   {"x", true, 0},
      {"4294967295", true, UINT32_MAX}, {"4294967296", false, 0},  // wider than 32 bits: no song, no wrap
      {"99999999999999999999999", false, 0}, {"-1", true, 0},  {"0042", true, 42},
  };
  for (const Song& c : songs) {
    // Starting from 7 shows that a result of 0 was really written. After a failure the id is not
    // looked at.
    uint32_t id = 7;
    EXPECT_EQ(ReadUPnPSongKey(c.key, id), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.key;
    }
  }

  // The split does not judge the parts: either may be empty. A key without a slash is what fails.
  struct PlaylistSong {
    const char* key;
    bool ok;
    const char* playlist;
    const char* file;
  } playlistSongs[] = {
      {"Road Trip/77", true, "Road Trip", "77"},
      {"AC/DC/12", true, "AC/DC", "12"},  // the file id follows the last "/"
      {"/5", true, "", "5"},
      {"Road Trip/", true, "Road Trip", ""},
      {"Road Trip", false, "", ""},
  };
  for (const PlaylistSong& c : playlistSongs) {
    std::string_view playlist, file;
    EXPECT_EQ(SplitPlaylistSongKey(c.key, playlist, file), c.ok) << c.key;
    if (!c.ok) continue;
    EXPECT_EQ(playlist, c.playlist);
    EXPECT_EQ(file, c.file);
  }
}

}  // namespace
