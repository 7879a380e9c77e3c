// The catalogue store on real files: its schema, the identity of peers, the peer-row
// operations, the start-up maintenance and the deletion of a peer across both databases.
#include "Core/Client/ClientCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Client/ClientContentCache.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/MediaStats.h"
#include "Xml/XFile.h"

namespace {

using clientcachetest::kNow;
using clientcachetest::kStartMs;

std::string SeedCatalogueSql(int32_t peerId, int32_t firstLocalId);

class ClientCacheTest : public clientcachetest::ClientCacheTest {
 protected:
  // The cache opened on bob's seeded catalogue once SQL (an earlier build's) changed it.
  std::unique_ptr<ClientCache> OpenedAfter(const std::string& earlier) {
    NewCache().reset();
    InsertPeer("bob", "den", 42);
    Seed(SeedCatalogueSql(42, 1) + earlier);
    return NewCache();
  }
};

// The statements as the shell shows them (SQLite keeps the text after the name as
// written); sqlite_sequence is SQLite's own table for XFILES' autoincrement.
const char* const kSchema[] = {
    "CREATE TABLE SCHEMA ( SchemaVersion integer primary key not null, Signature integer, CreationDate integer, "
    "MaintenanceDate integer )",
    "CREATE TABLE PEERS ( Id integer primary key not null, Name text not null collate nocase, Location text not "
    "null collate nocase, DatabaseSignature integer, DatabaseRevision integer, DatabaseRevisionAtFirstDelta "
    "integer, DateLastAliveConnection integer not null, DateLastSeenOnConnectionServer integer, "
    "DateLastUpdateRequest integer, DateLastUpdate integer, DateLastUse integer, XmppPresence integer, "
    "XmppPresenceDate integer, NeedMoreDelta integer, AdvertisedDatabaseSignature integer, "
    "AdvertisedDatabaseRevision integer, PeerLoad integer, ConnectionServerIP integer, ConnectionServerTCPPort "
    "integer, ConnectionServerUDPPort integer, MediaTypes integer default 1, MusicFiles integer default 0, "
    "MusicCollectionFiles integer default 0, PhotoFiles integer default 0, PhotoCollectionFiles integer default "
    "0, VideoFiles integer default 0, VideoCollectionFiles integer default 0, UUID text, UPnPPort integer "
    "default 0, unique( Name, Location ) )",
    "CREATE TABLE REVISIONS ( Id integer primary key not null, PeerId integer not null references PEERS, Revision "
    "integer not null, Additions integer not null, Deletions integer not null, Date integer not null, unique( "
    "PeerId, Revision ) )",
    "CREATE TABLE XFILES ( Id integer primary key autoincrement not null, PeerId integer not null references "
    "PEERS, RemoteId integer not null, RevisionAdded integer not null, RevisionDeleted integer, DisplayName text "
    "not null, DisplayPath text not null, IsFolder integer not null, Size integer not null, FileType integer not "
    "null, Usage integer not null, DateCreated integer not null, DateModified integer not null, unique( PeerId, "
    "RemoteId) )",
    "CREATE TABLE sqlite_sequence(name,seq)",
    "CREATE TABLE XFILESMUSIC ( Id integer primary key not null references XFILES, TranscodingType integer, "
    "MusicChannels integer, MusicName text, MusicAlbum text, MusicArtist text, MusicAlbumArtist text collate "
    "nocase, MusicComposer text collate nocase, MusicComment text, MusicGenre text collate nocase, MusicYear "
    "integer, MusicDuration integer, MusicTrackCount integer, MusicTrackNumber integer, MusicDiscCount integer, "
    "MusicDiscNumber integer, MusicCompilation integer, MusicBitRate integer, MusicSampleRate integer, MusicBpm "
    "integer, MusicAlbumArtSize integer, MusicAlbumArtType integer )",
    "CREATE TABLE XFILESPHOTO ( Id integer primary key not null references XFILES, PhotoColors integer not null, "
    "PhotoDepth integer not null, PhotoWidth integer not null, PhotoHeight integer not null, PhotoHorizontalDPI "
    "integer, PhotoVerticalDPI integer, PhotoTitle text, PhotoSubject text, PhotoTags text, PhotoComments text, "
    "PhotoAuthor text, PhotoDateTaken integer not null, PhotoCameraMaker text, PhotoCameraModel text, "
    "PhotoLocation text, PhotoLatitude integer, PhotoLongitude integer )",
    "CREATE TABLE XFILESVIDEO ( Id integer primary key not null references XFILES, TranscodingType integer, "
    "VideoTitle text, VideoDateTaken integer, VideoWidth integer, VideoHeight integer, VideoAspectRatio real, "
    "VideoDuration integer, VideoAudioChannels integer, VideoAudioSampleRate integer, VideoBitRate integer, "
    "Chapters integer, ChapterOffsets text )",
    "CREATE TRIGGER XFILES_MUSIC_CASCADE_DELETE BEFORE DELETE on XFILES FOR EACH ROW BEGIN    DELETE from "
    "XFILESMUSIC where XFILESMUSIC.Id = OLD.Id;    DELETE from XFILESPHOTO where XFILESPHOTO.Id = OLD.Id;    "
    "DELETE from XFILESVIDEO where XFILESVIDEO.Id = OLD.Id; END",
    "CREATE TABLE LISTS ( Id integer primary key not null, ListRemoteId integer not null, PeerId integer not null "
    "references PEERS, Name text not null collate nocase, MediaType integer not null, CollectionType integer not "
    "null, RevisionAdded integer not null, RevisionDeleted integer, unique( PeerId, ListRemoteId ) )",
    "CREATE TABLE LISTITEMS ( Id integer primary key not null, PeerId integer not null references PEERS, RemoteId "
    "integer not null, ListRemoteId integer not null, XFileRemoteId integer not null, RevisionAdded integer not "
    "null, RevisionDeleted integer )",
    "CREATE INDEX XFILES_PEERID_REMOTEID_INDEX on XFILES( PeerId, RemoteId )",
    "CREATE INDEX PEERS_NAME_LOCATION_INDEX on PEERS( Name, Location )",
    "CREATE INDEX XFILES_PEERID_REVISIONADDED_REVISIONDELETED_INDEX on XFILES( PeerId, RevisionAdded, "
    "RevisionDeleted )",
    "CREATE INDEX LISTITEMS_PEERID_REMOTEID on LISTITEMS(PeerId, RemoteId)",
    "CREATE INDEX LISTITEMS_PEERID_LISTREMOTEID on LISTITEMS(PeerId, ListRemoteId)",
    "CREATE INDEX LISTITEMS_PEERID_XFILEREMOTEID on LISTITEMS(PeerId, XFileRemoteId)",
    "CREATE INDEX LISTS_PEERID_LISTREMOTEID on LISTS(PeerId, ListRemoteId)",
    // The browse indexes, made at every open.
    "CREATE INDEX XFILESMUSIC_ALBUM_TRACK_INDEX on XFILESMUSIC( MusicAlbum, MusicTrackNumber, Id, MusicName, "
    "MusicBitRate, TranscodingType )",
    "CREATE INDEX XFILESMUSIC_ALBUM_LUMIVAST_INDEX on XFILESMUSIC( MusicAlbum collate LUMIVAST )",
    "CREATE INDEX XFILESMUSIC_ARTIST_LUMIVAST_INDEX on XFILESMUSIC( MusicArtist collate LUMIVAST )",
    "CREATE INDEX XFILESMUSIC_GENRE_LUMIVAST_INDEX on XFILESMUSIC( MusicGenre collate LUMIVAST )",
    "CREATE INDEX XFILESMUSIC_COMPOSER_LUMIVAST_INDEX on XFILESMUSIC( MusicComposer collate LUMIVAST )",
    "CREATE INDEX XFILESMUSIC_NAME_INDEX on XFILESMUSIC( MusicName, Id, MusicBitRate, TranscodingType )",
    "CREATE INDEX XFILESMUSIC_ARTIST_INDEX on XFILESMUSIC( MusicArtist, Id, MusicName, MusicBitRate, "
    "TranscodingType )",
    "CREATE INDEX XFILESMUSIC_GENRE_INDEX on XFILESMUSIC( MusicGenre, Id, MusicName, MusicBitRate, "
    "TranscodingType )",
    "CREATE INDEX XFILESMUSIC_COMPOSER_INDEX on XFILESMUSIC( MusicComposer, Id, MusicName, MusicBitRate, "
    "TranscodingType )",
    "CREATE INDEX XFILESPHOTO_DATETAKEN_INDEX on XFILESPHOTO( PhotoDateTaken, Id )",
    "CREATE INDEX XFILES_WINDOW_INDEX on XFILES( Id, PeerId, RevisionDeleted, RevisionAdded, FileType, RemoteId )",
    "CREATE INDEX XFILES_FOLDER_INDEX on XFILES( PeerId, FileType, RevisionDeleted, RevisionAdded, DisplayPath ) "
    "where DisplayPath != ''",
    "CREATE INDEX XFILES_DELETED_INDEX on XFILES( PeerId, RevisionDeleted, RevisionAdded ) where RevisionDeleted "
    "is not null",
    "CREATE INDEX XFILES_PHOTO_INDEX on XFILES( PeerId, RevisionDeleted, RevisionAdded, Id, RemoteId, FileType ) "
    "where FileType > 100 and FileType < 200",
    // The search indexes, made at every open, and the triggers that keep them.
    "CREATE VIRTUAL TABLE MUSICSEARCH using fts5( MusicName, MusicArtist, tokenize = 'trigram', columnsize = 0 )",
    "CREATE TABLE 'MUSICSEARCH_data'(id INTEGER PRIMARY KEY, block BLOB)",
    "CREATE TABLE 'MUSICSEARCH_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID",
    "CREATE TABLE 'MUSICSEARCH_content'(id INTEGER PRIMARY KEY, c0, c1)",
    "CREATE TABLE 'MUSICSEARCH_config'(k PRIMARY KEY, v) WITHOUT ROWID",
    "CREATE TRIGGER MUSICSEARCH_ADD after insert on XFILESMUSIC begin insert into MUSICSEARCH( rowid, MusicName, "
    "MusicArtist ) values( new.Id, FOLDSEARCH(new.MusicName), FOLDSEARCH(new.MusicArtist) ); end",
    "CREATE TRIGGER MUSICSEARCH_REMOVE after delete on XFILESMUSIC begin delete from MUSICSEARCH where rowid = "
    "old.Id; end",
    "CREATE TRIGGER MUSICSEARCH_CHANGE after update of Id, MusicName, MusicArtist on XFILESMUSIC begin delete from "
    "MUSICSEARCH where rowid = old.Id; insert into MUSICSEARCH( rowid, MusicName, MusicArtist ) values( new.Id, "
    "FOLDSEARCH(new.MusicName), FOLDSEARCH(new.MusicArtist) ); end",
    "CREATE VIRTUAL TABLE PHOTOSEARCH using fts5( PhotoTitle, PhotoSubject, PhotoTags, PhotoComments, "
    "PhotoLocation, tokenize = 'trigram', columnsize = 0 )",
    "CREATE TABLE 'PHOTOSEARCH_data'(id INTEGER PRIMARY KEY, block BLOB)",
    "CREATE TABLE 'PHOTOSEARCH_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID",
    "CREATE TABLE 'PHOTOSEARCH_content'(id INTEGER PRIMARY KEY, c0, c1, c2, c3, c4)",
    "CREATE TABLE 'PHOTOSEARCH_config'(k PRIMARY KEY, v) WITHOUT ROWID",
    "CREATE TRIGGER PHOTOSEARCH_ADD after insert on XFILESPHOTO begin insert into PHOTOSEARCH( rowid, PhotoTitle, "
    "PhotoSubject, PhotoTags, PhotoComments, PhotoLocation ) values( new.Id, FOLDSEARCH(new.PhotoTitle), "
    "FOLDSEARCH(new.PhotoSubject), FOLDSEARCH(new.PhotoTags), FOLDSEARCH(new.PhotoComments), "
    "FOLDSEARCH(new.PhotoLocation) ); end",
    "CREATE TRIGGER PHOTOSEARCH_REMOVE after delete on XFILESPHOTO begin delete from PHOTOSEARCH where rowid = "
    "old.Id; end",
    "CREATE TRIGGER PHOTOSEARCH_CHANGE after update of Id, PhotoTitle, PhotoSubject, PhotoTags, PhotoComments, "
    "PhotoLocation on XFILESPHOTO begin delete from PHOTOSEARCH where rowid = old.Id; insert into PHOTOSEARCH( "
    "rowid, PhotoTitle, PhotoSubject, PhotoTags, PhotoComments, PhotoLocation ) values( new.Id, "
    "FOLDSEARCH(new.PhotoTitle), FOLDSEARCH(new.PhotoSubject), FOLDSEARCH(new.PhotoTags), "
    "FOLDSEARCH(new.PhotoComments), FOLDSEARCH(new.PhotoLocation) ); end",
    // The music groupings' summary, made at every open.
    "CREATE TABLE MUSICGROUPING ( Id integer primary key not null, PeerId integer not null, RevisionAdded "
    "integer not null, FileType integer not null, TranscodingType integer, MusicBitRate integer, MusicAlbum "
    "text, MusicArtist text, ArtistKey text, MusicComposer text collate nocase, MusicGenre text collate "
    "nocase, RemoteId integer not null, MusicName text, MusicTrackNumber integer )",
    "CREATE TABLE MUSICSUMMARIZED ( PeerId integer primary key not null, Revision integer not null )",
    "CREATE TRIGGER MUSICSUMMARIZED_RESET after delete on REVISIONS begin delete from MUSICSUMMARIZED where PeerId = "
    "old.PeerId; end",
    "CREATE TABLE MUSICTYPES ( PeerId integer not null, FileType integer not null, MaxBitRate integer, primary "
    "key( PeerId, FileType ) ) without rowid",
    "CREATE TRIGGER MUSICTYPES_ADD after insert on MUSICGROUPING when new.TranscodingType is not 10 begin insert "
    "into MUSICTYPES values( new.PeerId, new.FileType, new.MusicBitRate ) on conflict( PeerId, FileType ) do "
    "update set MaxBitRate = max( MaxBitRate, excluded.MaxBitRate ); end",
    "CREATE INDEX MUSICGROUPING_GENRE_INDEX on MUSICGROUPING( PeerId, MusicGenre, Id, RevisionAdded, "
    "FileType, MusicBitRate, TranscodingType )",
    "CREATE INDEX MUSICGROUPING_ALBUM_INDEX on MUSICGROUPING( PeerId, MusicAlbum, MusicTrackNumber, Id, "
    "RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicArtist )",
    "CREATE INDEX MUSICGROUPING_ARTIST_GROUP_INDEX on MUSICGROUPING( PeerId, MusicArtist collate LUMIVAST, "
    "RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicAlbum, MusicGenre )",
    "CREATE INDEX MUSICGROUPING_ALBUM_GROUP_INDEX on MUSICGROUPING( PeerId, MusicAlbum collate LUMIVAST, "
    "MusicAlbum, RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicArtist )",
    "CREATE INDEX MUSICGROUPING_COMPOSER_INDEX on MUSICGROUPING( PeerId, MusicComposer, Id, RevisionAdded, "
    "FileType, MusicBitRate, TranscodingType, MusicAlbum, MusicGenre )",
    "CREATE INDEX MUSICGROUPING_REVISION_INDEX on MUSICGROUPING( PeerId, RevisionAdded, Id, FileType, "
    "MusicBitRate, TranscodingType, RemoteId )",
    "CREATE INDEX MUSICGROUPING_NAME_INDEX on MUSICGROUPING( PeerId, MusicName, Id, RevisionAdded, FileType, "
    "MusicBitRate, TranscodingType )",
    "CREATE INDEX MUSICGROUPING_ARTIST_ORDER_INDEX on MUSICGROUPING( PeerId, MusicArtist, Id, RevisionAdded, "
    "FileType, MusicBitRate, TranscodingType )",
    "CREATE TRIGGER MUSICGROUPING_MUSIC_DELETE after delete on XFILESMUSIC begin delete from MUSICGROUPING "
    "where Id = old.Id; end",
    "CREATE TRIGGER MUSICGROUPING_MUSIC_UPDATE after update on XFILESMUSIC begin delete from MUSICGROUPING "
    "where Id = old.Id; insert into MUSICGROUPING select XFILES.Id, XFILES.PeerId, XFILES.RevisionAdded, "
    "XFILES.FileType, new.TranscodingType, new.MusicBitRate, new.MusicAlbum, new.MusicArtist, case when "
    "new.MusicArtist is null then null else CANONIZE(new.MusicArtist) end, new.MusicComposer, new.MusicGenre, "
    "XFILES.RemoteId, new.MusicName, new.MusicTrackNumber from XFILES where XFILES.Id = new.Id and "
    "XFILES.RevisionDeleted is null and new.MusicName is not null; end",
    "CREATE TRIGGER MUSICGROUPING_FILE_UPDATE after update of PeerId, RevisionAdded, RevisionDeleted, "
    "FileType on XFILES begin delete from MUSICGROUPING where Id = old.Id; insert into MUSICGROUPING select "
    "XFILES.Id, XFILES.PeerId, XFILES.RevisionAdded, XFILES.FileType, XFILESMUSIC.TranscodingType, "
    "XFILESMUSIC.MusicBitRate, XFILESMUSIC.MusicAlbum, XFILESMUSIC.MusicArtist, case when "
    "XFILESMUSIC.MusicArtist is null then null else CANONIZE(XFILESMUSIC.MusicArtist) end, "
    "XFILESMUSIC.MusicComposer, XFILESMUSIC.MusicGenre, XFILES.RemoteId, XFILESMUSIC.MusicName, "
    "XFILESMUSIC.MusicTrackNumber from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where XFILES.Id "
    "= new.Id and new.RevisionDeleted is null and XFILESMUSIC.MusicName is not null; end",
    "CREATE TABLE MUSICGROUPFILTERS ( Id integer primary key not null, Mask integer not null, Threshold integer not "
    "null, unique( Mask, Threshold ) )",
    "CREATE TABLE MUSICGROUPARTISTS ( PeerId integer not null, FilterId integer not null, Name text not null "
    "collate LUMIVAST, Other text not null, Tracks integer not null, Albums integer not null, primary key( PeerId, "
    "FilterId, Name ) ) without rowid",
    "CREATE TABLE MUSICGROUPALBUMS ( PeerId integer not null, FilterId integer not null, Name text not null "
    "collate BINARY, Other text not null, Tracks integer not null, Albums integer not null, primary key( PeerId, "
    "FilterId, Name ) ) without rowid",
    "CREATE INDEX MUSICGROUPALBUMS_ORDER_INDEX on MUSICGROUPALBUMS( PeerId, FilterId, Name collate LUMIVAST, Name, "
    "Other, Tracks, Albums )",
    "CREATE TABLE MUSICGROUPGENRES ( PeerId integer not null, FilterId integer not null, Name text not null "
    "collate NOCASE, Other text not null, Tracks integer not null, Albums integer not null, primary key( PeerId, "
    "FilterId, Name ) ) without rowid",
    "CREATE TABLE MUSICGROUPCOMPOSERS ( PeerId integer not null, FilterId integer not null, Name text not null "
    "collate NOCASE, Other text not null, Tracks integer not null, Albums integer not null, primary key( PeerId, "
    "FilterId, Name ) ) without rowid",
    "CREATE TABLE MUSICGROUPCHANGES ( PeerId integer not null, MusicArtist text, MusicAlbum text, MusicGenre text, "
    "MusicComposer text )",
    "CREATE TRIGGER MUSICGROUPCHANGES_ADD after insert on MUSICGROUPING begin insert into MUSICGROUPCHANGES values( "
    "new.PeerId, new.MusicArtist, new.MusicAlbum, new.MusicGenre, new.MusicComposer ); end",
    "CREATE TRIGGER MUSICGROUPCHANGES_REMOVE after delete on MUSICGROUPING begin insert into MUSICGROUPCHANGES "
    "values( old.PeerId, old.MusicArtist, old.MusicAlbum, old.MusicGenre, old.MusicComposer ); end",
};

// The browse indexes are no part of a version's schema: a file of the version without
// them gets them back at the next open, with its rows and version as they were; an
// earlier build's window index without the remote id goes.
TEST_F(ClientCacheTest, BrowseIndexesAreMadeAgainAtOpen) {
  NewCache().reset();
  Seed("drop index XFILESMUSIC_NAME_INDEX; drop index XFILES_WINDOW_INDEX; create index XFILES_ID_WINDOW_INDEX on "
       "XFILES( Id, PeerId, RevisionDeleted, RevisionAdded, FileType );");
  InsertPeer("bob", "home", 7);
  auto cache = NewCache();
  EXPECT_FALSE(cache->IsNewDatabase());
  EXPECT_EQ(Sql("select name from sqlite_master where name in ('XFILESMUSIC_NAME_INDEX', 'XFILES_WINDOW_INDEX', "
                "'XFILES_ID_WINDOW_INDEX') order by name; select Name from PEERS; select SchemaVersion from SCHEMA;"),
            "XFILESMUSIC_NAME_INDEX\nXFILES_WINDOW_INDEX\nbob\n16644\n");
}

TEST_F(ClientCacheTest, SchemaIsTheTablesTriggerAndIndexesInOrder) {
  auto cache = NewCache();
  std::string expected;
  for (const char* sql : kSchema) expected += std::string(sql) + "\n";
  EXPECT_EQ(Sql("select sql from sqlite_master where sql is not null order by rowid;"), expected);
  EXPECT_EQ(Sql("select SchemaVersion from SCHEMA; pragma journal_mode;"), "16644\nwal\n");
  EXPECT_TRUE(cache->IsNewDatabase());
  ASSERT_NE(cache->GetClientContentCache(), nullptr);
  EXPECT_TRUE(cache->GetClientContentCache()->IsInitialized());
}

TEST_F(ClientCacheTest, FileOfTheLastVersionIsRecreatedEmpty) {
  Seed("create table SCHEMA ( SchemaVersion integer primary key not null, Signature integer, CreationDate "
       "integer, MaintenanceDate integer ); insert into SCHEMA values (16643, 5, 1, 1); create table PEERS "
       "(Id integer, Name text); insert into PEERS values (7, 'bob');");
  auto cache = NewCache();
  EXPECT_TRUE(cache->IsNewDatabase());
  EXPECT_EQ(Sql("select SchemaVersion from SCHEMA; select count(*) from PEERS;"), "16644\n0\n");
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("bob", "")), 0);
}

// The local peer and the intervals come from the configuration at construction.
TEST_F(ClientCacheTest, ConstructionReadsTheConfiguration) {
  const struct {
    bool runServer;
    const char* location;
    uint32_t listInterval;
    const char* localName;
    int32_t threshold;
    bool locationMissing;
  } cases[] = {
      {true, "desk", 60, "me", 185, false},
      {true, "", 10, "me", 185, true},  // the loop's minute, not three short intervals
      {false, "desk", 120, "", 365, false},
  };
  ASSERT_TRUE(_config.SetAccountName(KivUtf8String(std::string("me"))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    _config._xmlDefaults.CommonConfig.RunServer = c.runServer;
    _config._xmlDefaults.ClientConfig.PeerListUpdateInterval = c.listInterval;
    ASSERT_TRUE(_config.SetPeerLocation(KivUtf8String(std::string(c.location))));
    kivtest::LogCapture log;
    auto cache = NewCache(false);
    EXPECT_EQ(cache->GetLocalPeer().screenName, c.localName);
    EXPECT_EQ(cache->GetPeerOnlineThreshold(), c.threshold);
    EXPECT_EQ(log.Contains("Local Peer Name not set!!!"), c.locationMissing);
    EXPECT_TRUE(log.Contains("ClientCache using peerOnlineThreshold = " + std::to_string(c.threshold) +
                             " sec. - Alive maintenance interval = 15 sec.  - Db req. interval = 60 - max update "
                             "request = 5"));
  }
}

// A content cache that cannot open its file fails the initialisation.
TEST_F(ClientCacheTest, ContentCacheFailureFailsInitialize) {
  ASSERT_EQ(mkdir(_dir.File(ClientContentCache::DATABASE_NAME).c_str(), 0700), 0);
  auto cache = NewCache(false);
  EXPECT_FALSE(cache->Initialize());
  EXPECT_FALSE(cache->IsInitialized());
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("bob", "den")), 0);
}

TEST_F(ClientCacheTest, RestartKeepsTheFile) {
  NewCache();
  InsertPeer("bob", "den", 42);
  auto cache = NewCache();
  EXPECT_FALSE(cache->IsNewDatabase());
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("bob", "den")), 42);
  EXPECT_TRUE(cache->Initialize());  // a second call does nothing
}

// The ids agree with a Python reading of lookup3 over the same key bytes.
TEST_F(ClientCacheTest, PeerIdIsLookup3OfTheKeyText) {
  const std::vector<Peer> peers = {
      Peer("alice", "home"),
      Peer("Émile Zoë", "Salon café"),
      Peer("", "laptop"),
      Peer("bob", ""),
      Peer("a much longer screen name than twelve bytes", "and a location of the same kind"),
      Peer("x", "y"),
  };
  // Input lines of the reference: "<key bytes in hex or -> <initial value> <second seed>";
  // its first output column is hashlittle, unsigned.
  std::string input;
  for (const Peer& peer : peers) {
    std::string key;
    peer.GetKey(key);
    std::string hex;
    for (unsigned char c : key) {
      char byte[3];
      snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    input += (hex.empty() ? std::string("-") : hex) + " 2166136261 0\n";
  }
  ASSERT_TRUE(kivtest::WriteFile(_dir.File("keys"), input));
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() + "/Shared/KivOpt/tests/lookup3_reference.py < " +
                                    _dir.File("keys"),
                                &output),
            0)
      << output;
  std::istringstream lines(output);
  bool negative = false;
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.screenName + " - " + peer.location);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const int32_t reference = static_cast<int32_t>(std::stoul(line.substr(0, line.find(' '))));
    const int32_t id = ClientCache::makePeerId(peer);
    EXPECT_EQ(id, reference);
    negative = negative || id < 0;
  }
  EXPECT_TRUE(negative);
  EXPECT_EQ(ClientCache::makePeerId(Peer("alice", "home")), -999944796);
}

TEST_F(ClientCacheTest, UuidFields) {
  const struct {
    int64_t seconds, microseconds;
    uint16_t counter;
    const char* arp;
    const char* uuid;
  } cases[] = {
      {1700000000, 123000, 1, "00:1A:2b:3C:4d:5E", "0754d4c0-f100-1553-8001-001a2b3c4d5e"},
      {1700000000, 123000, 1, nullptr, "0754d4c0-f100-1553-8001-"},
      {1700000000, 123000, 1, "", "0754d4c0-f100-1553-8001-"},
      {0, 0, 0x3FFF, "AA", "00000000-0000-1000-bfff-aa"},
      {0, 0, 0x4000, "", "00000000-0000-1000-8000-"},  // bits above the 14th are dropped
      {0, 0, 0xFFFF, "", "00000000-0000-1000-bfff-"},
      {0x12345678, 1999999, 0x0102, "", "3b9ac618-5679-1234-8102-"},  // microseconds carried
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientCache::FormatPeerUuid(c.seconds, c.microseconds, c.counter, c.arp), c.uuid);
  }
}

TEST_F(ClientCacheTest, UuidFromTheClockArpAndCounter) {
  ASSERT_TRUE(_config.SetArpAddress(KivUtf8String(std::string("00:1A:2b:3C:4d:5E"))));
  const std::string withArp = ClientCache::makePeerUuid();
  EXPECT_EQ(withArp.substr(0, 19), "0754d4c0-f100-1553-");
  EXPECT_EQ(withArp.substr(23), "-001a2b3c4d5e");

  ThePeerConfig = nullptr;  // no preference: the UUID ends with "-"; the loop stays fast
  const unsigned start = std::stoul(withArp.substr(19, 4), nullptr, 16) & 0x3FFF;
  for (unsigned i = 1; i <= 65536 + 2; ++i) {
    const std::string uuid = ClientCache::makePeerUuid();
    ASSERT_EQ(uuid.size(), 24u);
    ASSERT_EQ(uuid.back(), '-');
    char expected[8];
    snprintf(expected, sizeof expected, "%4.4x", ((start + i) & 0x3FFF) | 0x8000);
    ASSERT_EQ(uuid.substr(19, 4), expected) << i;
  }
}

TEST_F(ClientCacheTest, ConnectionServerAddressInNetworkOrder) {
  auto cache = NewCache();
  InsertPeer("bob", "den", 42);
  Seed("update PEERS set ConnectionServerIP = 167772161, ConnectionServerTCPPort = 4000, "
       "ConnectionServerUDPPort = 74565 where Id = 42;");
  uint32_t ip = 0, tcp = 0, udp = 0;
  ASSERT_TRUE(cache->GetConnectionServerAddress(Peer("BOB", "Den"), ip, tcp, udp));
  EXPECT_EQ(ip, 16777226u);
  EXPECT_EQ(tcp, 0xA00Fu);  // 4000 = 0x0FA0
  EXPECT_EQ(udp, 0x4523u);  // low 16 bits of 0x12345
  EXPECT_FALSE(cache->GetConnectionServerAddress(Peer("bob", "attic"), ip, tcp, udp));
}

// Every operation refuses work before Initialize, with its own message.
TEST_F(ClientCacheTest, OperationsBeforeInitialize) {
  auto cache = NewCache(false);
  Peer peer("bob", "den");
  std::string uuid;
  int32_t port = 0, types = 0;
  uint32_t ip = 0, tcp = 0, udp = 0;
  const struct {
    const char* message;
    std::function<bool()> call;  // true when it refused
  } cases[] = {
      {"ClientCache::GetPeerServerNameById() before initialization of ClientCache",
       [&] { return !cache->GetPeerServerNameById(1, peer); }},
      {"ClientCache::GetPeerProperties() before initialization of ClientCache",
       [&] { return !cache->GetPeerProperties(1, uuid, port, types); }},
      {"CatalogueWriter::SetUPnPPort() before initialization of ClientCache",
       [&] { return !cache->SetUPnPPort(1, 9); }},
      {"GetConnectionServerAddress invoked before initialization of ClientCache",
       [&] { return !cache->GetConnectionServerAddress(peer, ip, tcp, udp); }},
      {"GetPeerServerIdByName invoked before initialization of ClientCache",
       [&] { return cache->GetPeerServerIdByName(peer) == 0; }},
      {"GetPreviousRevisionByPeerId invoked before initialization of ClientCache",
       [&] { return cache->GetPreviousRevisionByPeerId(1) == 0; }},
      {"ClientCache::GetDatabaseSignatureByPeerId() invoked before initialization of ClientCache",
       [&] { return cache->GetDatabaseSignatureByPeerId(1) == 0; }},
      {"ClientCache::GetRevisionByPeerId() invoked before initialization of ClientCache",
       [&] { return cache->GetRevisionByPeerId(1) == 0; }},
      {"ClientCache::UpdateDateLastUse() invoked before initialization of ClientCache",
       [&] {
         cache->UpdateDateLastUse(1);
         return true;
       }},
      {"CatalogueWriter::UpdateXmppPresence() invoked before initialization of ClientCache",
       [&] {
         return !cache->UpdateXmppPresence(peer, true) && !cache->UpdateXmppPresence(1, true);
       }},
      {"CatalogueWriter::deletePeer() before initialization of ClientCache",
       [&] { return !cache->deletePeer(1); }},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture log;
    EXPECT_TRUE(c.call()) << c.message;
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
  EXPECT_EQ(cache->GetClientContentCache(), nullptr);
}

TEST_F(ClientCacheTest, PeerRowGettersAndSetters) {
  ASSERT_TRUE(_config.SetAccountName(KivUtf8String(std::string("me"))));
  ASSERT_TRUE(_config.SetPeerLocation(KivUtf8String(std::string("desk"))));
  auto cache = NewCache();
  EXPECT_EQ(cache->GetLocalPeer().screenName, "me");
  EXPECT_EQ(cache->GetLocalPeer().location, "desk");
  EXPECT_EQ(cache->GetPeerOnlineThreshold(), 185);
  InsertPeer("bob", "den", -7);
  InsertPeer("me", "attic", 8);
  InsertPeer("ME", "cellar", 9);
  Seed("update PEERS set DatabaseSignature = -5, DatabaseRevision = 12, PeerLoad = 77, MediaTypes = 3, "
       "MusicFiles = 10, MusicCollectionFiles = 11, PhotoFiles = 20, PhotoCollectionFiles = 21, VideoFiles = 30, "
       "VideoCollectionFiles = 31, UUID = 'u-1' where Id = -7;"
       "insert into REVISIONS (PeerId, Revision, Additions, Deletions, Date) values (-7, 3, 0, 0, 0), "
       "(-7, 9, 0, 0, 0), (-7, 12, 0, 0, 0), (8, 40, 0, 0, 0);");

  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("bob", "den")), -7);
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("BoB", "DEN")), -7);
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("bob", "den ")), 0);
  EXPECT_EQ(cache->GetDatabaseSignatureByPeerId(-7), -5);
  EXPECT_EQ(cache->GetRevisionByPeerId(-7), 12);
  EXPECT_EQ(cache->GetRevisionByPeerId(8), 0);  // NULL
  EXPECT_EQ(cache->GetRevisionByPeerId(1234), 0);
  EXPECT_EQ(cache->GetPreviousRevisionByPeerId(-7), 9);
  EXPECT_EQ(cache->GetPreviousRevisionByPeerId(8), 40);  // no current revision
  EXPECT_EQ(cache->GetPreviousRevisionByPeerId(9), 0);

  Peer peer("", "");
  ASSERT_TRUE(cache->GetPeerServerNameById(-7, peer));
  EXPECT_EQ(peer.screenName, "bob");
  EXPECT_EQ(peer.location, "den");
  EXPECT_FALSE(cache->GetPeerServerNameById(1234, peer));
  {
    KivMutexLock lock(cache->GetDatabaseMutex());
    DatabaseHandle handle(*cache->GetDatabase());
    uint32_t load = 0;
    MediaStats stats;
    ASSERT_TRUE(cache->getPeerServerNameByIdWithoutLocking(handle, -7, peer, &load, &stats));
    EXPECT_EQ(load, 77u);
    EXPECT_EQ(stats.mediaTypes, 3u);
    EXPECT_EQ(stats.musicFiles + stats.musicCollectionFiles, 21u);
    EXPECT_EQ(stats.photoFiles + stats.photoCollectionFiles, 41u);
    EXPECT_EQ(stats.videoFiles * 100 + stats.videoCollectionFiles, 3031u);
    // The screen name as stored, bytes compared: "ME" is not this installation's.
    EXPECT_TRUE(cache->isLocalPeerName(handle, 8));
    EXPECT_FALSE(cache->isLocalPeerName(handle, 9));
    EXPECT_FALSE(cache->isLocalPeerName(handle, -7));
    EXPECT_FALSE(cache->isLocalPeerName(handle, 1234));
  }

  std::string uuid;
  int32_t port = -1, types = -1;
  ASSERT_TRUE(cache->GetPeerProperties(-7, uuid, port, types));
  EXPECT_EQ(uuid, "u-1");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(types, 3);
  EXPECT_TRUE(cache->SetUPnPPort(-7, 50123));
  ASSERT_TRUE(cache->GetPeerProperties(-7, uuid, port, types));
  EXPECT_EQ(port, 50123);
  EXPECT_FALSE(cache->GetPeerProperties(1234, uuid, port, types));

  _clock.Advance(3000);
  EXPECT_TRUE(cache->UpdateXmppPresence(Peer("BOB", "den"), true));
  EXPECT_TRUE(cache->UpdateXmppPresence(8, true));
  _clock.Advance(1000);
  EXPECT_TRUE(cache->UpdateXmppPresence(8, false));
  EXPECT_EQ(Sql("select Id, XmppPresence, XmppPresenceDate from PEERS order by Id;"),
            "-7|1|" + std::to_string(kNow + 3) + "\n8|0|" + std::to_string(kNow + 4) + "\n9||\n");
}

TEST_F(ClientCacheTest, WriteFailuresAreReported) {
  auto cache = NewCache();
  InsertPeer("bob", "den", 42);
  Seed("create trigger NoUpdate before update on PEERS begin select raise(abort, 'refused'); end;");
  const struct {
    const char* message;
    std::function<bool()> call;
  } cases[] = {
      {"CatalogueWriter::SetUPnPPort(): SQL error on updating UPnPPort for PeerId=42",
       [&] { return cache->SetUPnPPort(42, 1); }},
      {"CatalogueWriter::UpdateXmppPresence(): SQL error on updating XmppPresence for Peer= bob-den",
       [&] { return cache->UpdateXmppPresence(Peer("bob", "den"), true); }},
      {"CatalogueWriter::UpdateXmppPresence(): SQL error on updating XmppPresence for PeerId=42",
       [&] { return cache->UpdateXmppPresence(42, true); }},
  };
  for (const auto& c : cases) {
    kivtest::LogCapture log;
    EXPECT_FALSE(c.call()) << c.message;
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

// Names and locations from the connection server are bound: each is stored and found
// exactly, and none changes what a statement does.
TEST_F(ClientCacheTest, HostileNamesAreFoundExactly) {
  auto cache = NewCache();
  const std::vector<Peer> peers = {
      Peer("o'brien", "it's \"home\""),
      Peer("50%", "%"),
      Peer("a_c", "_"),
      Peer("abc", "x"),  // what "a_c" would match as a LIKE pattern
      Peer("x' or '1'='1", "y'; delete from PEERS; --"),
      Peer(std::string(5000, 'n').c_str(), std::string(3000, 'l').c_str()),
      Peer("Ωμέγα 日本", "Zürich \xF0\x9F\x8E\xB5"),
      Peer("back\\slash", "tab\there"),
  };
  int32_t id = 100;
  for (const Peer& peer : peers) InsertPeer(peer.screenName, peer.location, id++);
  Seed("update PEERS set ConnectionServerIP = Id;");

  id = 100;
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.screenName.substr(0, 20));
    EXPECT_EQ(cache->GetPeerServerIdByName(peer), id);
    Peer read("", "");
    ASSERT_TRUE(cache->GetPeerServerNameById(id, read));
    EXPECT_EQ(read.screenName, peer.screenName);
    EXPECT_EQ(read.location, peer.location);
    uint32_t ip = 0, tcp = 0, udp = 0;
    ASSERT_TRUE(cache->GetConnectionServerAddress(peer, ip, tcp, udp));
    EXPECT_EQ(ip, __builtin_bswap32(static_cast<uint32_t>(id)));
    ++id;
  }
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("a%", "%")), 0);
  EXPECT_EQ(cache->GetPeerServerIdByName(Peer("x' or '1'='1", "x")), 0);

  // Presence by peer touches that one row only.
  EXPECT_TRUE(cache->UpdateXmppPresence(peers[4], true));
  EXPECT_TRUE(cache->UpdateXmppPresence(peers[2], true));
  EXPECT_EQ(Sql("select Id from PEERS where XmppPresence = 1 order by Id; select count(*) from PEERS;"),
            "102\n104\n8\n");
}

TEST_F(ClientCacheTest, DateLastUseIsWrittenOnceWithinFiveSeconds) {
  auto cache = NewCache();
  InsertPeer("bob", "den", 42);
  auto lastUse = [&] { return Sql("select DateLastUse from PEERS where Id = 42;"); };
  cache->UpdateDateLastUse(42);
  EXPECT_EQ(lastUse(), std::to_string(kNow) + "\n");
  _clock.Advance(5000);
  cache->UpdateDateLastUse(42);
  EXPECT_EQ(lastUse(), std::to_string(kNow) + "\n");
  _clock.Advance(1000);
  cache->UpdateDateLastUse(42);
  EXPECT_EQ(lastUse(), std::to_string(kNow + 6) + "\n");

  // A refused write leaves no memory of itself: the next call writes.
  _clock.Advance(6000);
  Seed("create trigger NoUse before update of DateLastUse on PEERS begin select raise(abort, 'refused'); end;");
  {
    kivtest::LogCapture log;
    cache->UpdateDateLastUse(42);
    EXPECT_TRUE(log.Contains("ClientCache::updateDateLastUse(): SQL error on updating DateLastUse for PeerId=42"));
  }
  Seed("drop trigger NoUse;");
  cache->UpdateDateLastUse(42);
  EXPECT_EQ(lastUse(), std::to_string(kNow + 12) + "\n");
}

// The memory holds at most 256 peers beyond which it starts again: with 258 peers used in
// turn, the first is written again a second later, the last is not.
TEST_F(ClientCacheTest, LastUseMemoryIsClearedBeyond256Peers) {
  auto cache = NewCache();
  std::string values;
  for (int32_t id = 1; id <= 258; ++id) values += (id > 1 ? "," : "") + ("(" + std::to_string(id) + ", 'p" +
                                                                         std::to_string(id) + "', 'l', 0)");
  Seed("insert into PEERS (Id, Name, Location, DateLastAliveConnection) values " + values + ";");
  for (int32_t id = 1; id <= 258; ++id) cache->UpdateDateLastUse(id);
  EXPECT_EQ(Sql("select count(*) from PEERS where DateLastUse = " + std::to_string(kNow) + ";"), "258\n");
  _clock.Advance(1000);
  cache->UpdateDateLastUse(1);
  cache->UpdateDateLastUse(258);
  EXPECT_EQ(Sql("select Id, DateLastUse - " + std::to_string(kNow) + " from PEERS where Id in (1, 258);"),
            "1|1\n258|0\n");
}

// The catalogue of one peer: a live and a deleted file with their music rows, lists and
// list items alike, and two revisions.
std::string SeedCatalogueSql(int32_t peerId, int32_t firstLocalId) {
  const std::string p = std::to_string(peerId);
  const std::string a = std::to_string(firstLocalId), b = std::to_string(firstLocalId + 1);
  return "insert into XFILES (Id, PeerId, RemoteId, RevisionAdded, RevisionDeleted, DisplayName, DisplayPath, "
            "IsFolder, Size, FileType, Usage, DateCreated, DateModified) values (" + a + ", " + p +
            ", 1, 1, null, 'live', '', 0, 1, 5, 0, 0, 0), (" + b + ", " + p +
            ", 2, 1, 2, 'gone', '', 0, 1, 5, 0, 0, 0);"
            "insert into XFILESMUSIC (Id, MusicName) values (" + a + ", 'live'), (" + b + ", 'gone');"
            "insert into LISTS (ListRemoteId, PeerId, Name, MediaType, CollectionType, RevisionAdded, "
            "RevisionDeleted) values (1, " + p + ", 'kept', 1, 256, 1, null), (2, " + p +
            ", 'dropped', 1, 256, 1, 2);"
            "insert into LISTITEMS (PeerId, RemoteId, ListRemoteId, XFileRemoteId, RevisionAdded, "
            "RevisionDeleted) values (" + p + ", 1, 1, 1, 1, null), (" + p + ", 2, 1, 2, 1, 2);"
            "insert into REVISIONS (PeerId, Revision, Additions, Deletions, Date) values (" + p +
            ", 1, 2, 0, 0), (" + p + ", 2, 0, 1, 0);";
}

const char kCatalogueCounts[] =
    "select (select count(*) from XFILES) || ',' || (select count(*) from XFILESMUSIC) || ',' || "
    "(select count(*) from LISTS) || ',' || (select count(*) from LISTITEMS) || ',' || "
    "(select count(*) from REVISIONS) || ',' || (select count(*) from PEERS);";

// A music summary of an earlier build, without the listings' columns and indexes, is made
// again at open from the rows the file holds; the version and the rows stay.
TEST_F(ClientCacheTest, EarlierSummaryIsMadeAgainAtOpen) {
  auto cache = OpenedAfter(
      "drop table MUSICGROUPING; create table MUSICGROUPING ( Id integer primary key not null, PeerId integer not "
      "null, RevisionAdded integer not null, FileType integer not null, TranscodingType integer, MusicBitRate "
      "integer, MusicAlbum text, MusicArtist text, ArtistKey text, MusicComposer text collate nocase, MusicGenre "
      "text collate nocase ); create index MUSICGROUPING_ALBUM_INDEX on MUSICGROUPING( PeerId, MusicAlbum, "
      "RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicArtist );");
  EXPECT_FALSE(cache->IsNewDatabase());
  EXPECT_EQ(Sql("select Id, PeerId, RemoteId, MusicName from MUSICGROUPING; select count(*) from sqlite_master "
                "where name in ('MUSICGROUPING_REVISION_INDEX', 'MUSICGROUPING_NAME_INDEX') or sql like "
                "'%MUSICGROUPING( PeerId, MusicAlbum, MusicTrackNumber, Id,%'; select SchemaVersion from SCHEMA;"),
            "1|42|1|live\n3\n16644\n");
  cache.reset();
  // Made once: a later open keeps it.
  Seed("update MUSICGROUPING set MusicName = 'kept';");
  cache = NewCache();
  EXPECT_EQ(Sql("select MusicName from MUSICGROUPING;"), "kept\n");
}

// A summary indexed by an earlier build (the artists by canonical key, no group order, no
// tombstone index) gets this build's indexes at open, its rows kept, and its groups walk them.
TEST_F(ClientCacheTest, EarlierSummaryIndexesAreReplacedAtOpen) {
  auto cache = OpenedAfter(
      "drop index MUSICGROUPING_ARTIST_GROUP_INDEX; drop index MUSICGROUPING_ALBUM_GROUP_INDEX; drop index "
      "XFILES_DELETED_INDEX; create index MUSICGROUPING_ARTIST_INDEX on MUSICGROUPING( PeerId, ArtistKey, "
      "RevisionAdded, FileType, MusicBitRate, TranscodingType, MusicArtist, MusicAlbum, MusicGenre ); update "
      "XFILESMUSIC set MusicArtist = 'The Band', MusicAlbum = 'Live', MusicBitRate = 128; insert or replace into "
      "MUSICSUMMARIZED values (42, 2); update PEERS set DatabaseRevision = 2 where Id = 42;");
  EXPECT_EQ(Sql("select name from sqlite_master where name like 'MUSICGROUPING_A%' or name = "
                "'XFILES_DELETED_INDEX' order by name; select Id, MusicArtist from MUSICGROUPING;"),
            "MUSICGROUPING_ALBUM_GROUP_INDEX\nMUSICGROUPING_ALBUM_INDEX\nMUSICGROUPING_ARTIST_GROUP_INDEX\n"
            "MUSICGROUPING_ARTIST_ORDER_INDEX\nXFILES_DELETED_INDEX\n1|The Band\n");
  XMusicProfile profile;
  profile.fileFormatsSupported = {static_cast<XFileType>(5)};
  profile.bitRateThreshold = 320;
  const auto artists =
      cache->GetMusicGroups(CatalogueField::kMusicArtist, 42, {}, 2, profile, nullptr);
  ASSERT_EQ(artists->size(), 1u);
  EXPECT_EQ((*artists)[0].name, "The Band");
  EXPECT_EQ(cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, 42, {}, 2, profile), 1);
}

TEST_F(ClientCacheTest, TombstonesArePurgedOnceADay) {
  NewCache();
  InsertPeer("bob", "den", 42);
  Seed(SeedCatalogueSql(42, 1));
  _clock.Advance(86400 * 1000LL);
  {
    auto cache = NewCache();
    EXPECT_EQ(Sql(kCatalogueCounts), "2,2,2,2,2,1\n");
    EXPECT_EQ(Sql("select MaintenanceDate from SCHEMA;"), std::to_string(kNow) + "\n");
  }
  _clock.Advance(1000);
  {
    kivtest::LogCapture log;
    auto cache = NewCache();
    EXPECT_EQ(Sql(kCatalogueCounts), "1,1,1,1,2,1\n");
    EXPECT_EQ(Sql("select DisplayName from XFILES; select MusicName from XFILESMUSIC; select Name from LISTS;"),
              "live\nlive\nkept\n");
    EXPECT_EQ(Sql("select MaintenanceDate from SCHEMA;"), std::to_string(kNow + 86401) + "\n");
    EXPECT_EQ(cache->GetMaintenanceDate(), kNow + 86401);
    EXPECT_TRUE(log.Contains("ClientCache::PostInitializationProcessing(): starting maintenance..."));
  }
  // A failing purge fails the start and keeps the file.
  _clock.Advance(86401 * 1000LL);
  Seed("create trigger NoPurge before delete on LISTS begin select raise(abort, 'refused'); end;"
       "update LISTS set RevisionDeleted = 3;");
  kivtest::LogCapture log;
  auto cache = NewCache(false);
  EXPECT_FALSE(cache->Initialize());
  EXPECT_TRUE(log.Contains("ClientCache::PostInitializationProcessing(): SQL error"));
  EXPECT_EQ(Sql("select count(*) from PEERS;"), "1\n");
}

class DeletePeerTest : public ClientCacheTest {
 protected:
  void SetUp() override {
    _cache = NewCache();
    InsertPeer("bob", "den", 42);
    InsertPeer("eve", "lab", -9);
    Seed(SeedCatalogueSql(42, 1));
    Seed(SeedCatalogueSql(-9, 10));
    Seed("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size) values "
         "(42, 1, 0, 0, 10, 0, 10), (-9, 1, 0, 0, 10, 0, 10);",
         ClientContentCache::DATABASE_NAME);
  }
  std::unique_ptr<ClientCache> _cache;
};

TEST_F(DeletePeerTest, RemovesThePeersRowsFromBothDatabases) {
  ASSERT_TRUE(_cache->deletePeer(42));
  EXPECT_EQ(Sql(kCatalogueCounts), "2,2,2,2,2,1\n");
  EXPECT_EQ(Sql("select distinct PeerId from XFILES union select distinct PeerId from LISTS union select "
                "distinct PeerId from LISTITEMS union select PeerId from REVISIONS union select Id from PEERS;"),
            "-9\n");
  EXPECT_EQ(Sql("select PeerId from SEGMENTS;", ClientContentCache::DATABASE_NAME), "-9\n");
  EXPECT_EQ(_cache->GetPeerServerIdByName(Peer("bob", "den")), 0);
}

// A buddy's name is read once and then kept: asked again it runs one statement, the look
// for commits. It goes with its row, deleted here or by another program.
TEST_F(DeletePeerTest, KeptNamesGoWithTheirRows) {
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  Peer peer("", "");
  // The pool hands its connections out in turn; each looks on the stamp connection too at
  // its first read of a generation.
  for (int i = 0; i < 4; ++i) {
    for (const int32_t id : {42, -9}) ASSERT_TRUE(_cache->GetPeerServerNameById(id, peer));
  }
  EXPECT_EQ(peer.screenName, "eve");
  const uint64_t start = database.GetStatementCount();
  ASSERT_TRUE(_cache->GetPeerServerNameById(42, peer));
  EXPECT_EQ(peer.screenName, "bob");
  EXPECT_EQ(peer.location, "den");
  EXPECT_EQ(database.GetStatementCount(), start + 1);

  ASSERT_TRUE(_cache->deletePeer(42));
  EXPECT_FALSE(_cache->GetPeerServerNameById(42, peer));
  Seed("delete from PEERS where Id = -9;");
  EXPECT_FALSE(_cache->GetPeerServerNameById(-9, peer));
}

TEST_F(DeletePeerTest, ContentCacheFailureLeavesTheCatalogue) {
  Seed("create trigger NoDelete before delete on SEGMENTS begin select raise(abort, 'refused'); end;",
       ClientContentCache::DATABASE_NAME);
  EXPECT_FALSE(_cache->deletePeer(42));
  EXPECT_EQ(Sql(kCatalogueCounts), "4,4,4,4,4,2\n");
}

// A failure inside the transaction takes back the deletions made before it.
TEST_F(DeletePeerTest, CatalogueFailureRollsBackTheWholeDeletion) {
  Seed("create trigger NoDelete before delete on LISTS begin select raise(abort, 'refused'); end;");
  kivtest::LogCapture log;
  EXPECT_FALSE(_cache->deletePeer(42));
  EXPECT_TRUE(log.Contains("CatalogueWriter::deletePeer(): failed to delete from LISTS"));
  EXPECT_EQ(Sql(kCatalogueCounts), "4,4,4,4,4,2\n");
  Seed("drop trigger NoDelete;");
  EXPECT_TRUE(_cache->deletePeer(42));  // the handle left no transaction open
  EXPECT_EQ(Sql(kCatalogueCounts), "2,2,2,2,2,1\n");
}

TEST_F(DeletePeerTest, EntriesOfOnePeerGoInTheCallersTransaction) {
  {
    KivMutexLock lock(_cache->GetDatabaseMutex());
    DatabaseHandle handle(*_cache->GetDatabase());
    ASSERT_TRUE(handle.BeginTransaction());
    ASSERT_TRUE(_cache->deletePeerEntries(handle, -9));
    handle.RollbackTransaction();
  }
  EXPECT_EQ(Sql(kCatalogueCounts), "4,4,4,4,4,2\n");
  Seed("create trigger NoDelete before delete on REVISIONS begin select raise(abort, 'refused'); end;");
  kivtest::LogCapture log;
  {
    KivMutexLock lock(_cache->GetDatabaseMutex());
    DatabaseHandle handle(*_cache->GetDatabase());
    EXPECT_FALSE(_cache->deletePeerEntries(handle, -9));
  }
  EXPECT_TRUE(log.Contains(
      "CatalogueWriter::verifyOrChangeDatabaseSignature(): failed to delete from REVISION"));
  EXPECT_EQ(Sql("select count(*) from XFILES where PeerId = -9; select count(*) from PEERS;"), "0\n2\n");
}

TEST_F(DeletePeerTest, OldPeersGoOneAtATime) {
  Seed("update PEERS set DateLastSeenOnConnectionServer = " + std::to_string(kNow - 2592000) + " where Id = 42;");
  kivtest::LogCapture log;
  _cache->checkOldPeers();
  EXPECT_TRUE(log.Contains("ClientCache::checkOldPeers() no peer to delete"));
  _clock.Advance(1000);
  _cache->checkOldPeers();
  EXPECT_TRUE(log.Contains("ClientCache::checkOldPeers() going to delete peer 42"));
  EXPECT_EQ(Sql("select Id from PEERS;"), "-9\n");
}

}  // namespace
