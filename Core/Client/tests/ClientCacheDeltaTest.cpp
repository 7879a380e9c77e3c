// Catalogue deltas written into the copy held here, on real files: revisions and stamps,
// the column mapping, signature changes, atomicity and hostile deltas. Rows are read back
// with the sqlite3 shell.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XFileColumnTable.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

using clientcachetest::kNow;

// Runs catalogue deltas through a ClientCache and checks what ends up in its database tables, in
// the cached file content and in the log. The helpers build files and deltas; the fixture
// registers the sending peer, hands it deltas and reads rows back as text through Sql. Many tests
// start from the same first delta, 0 -> 12, so their next one has to start at 12 or it would not
// fit the copy. The expectations share one stamping rule: added rows carry the delta's toRevision,
// while deleted rows carry fromRevision + 1. Other tests make a write fail, change the signature
// or replay a generated history.
constexpr int32_t kPeerId = 4242;
// MakeDelta uses this signature unless told otherwise, so successive deltas belong to the same
// database. A different value makes the cache drop the copy it holds.
constexpr int32_t kSignature = 77;

// The id is the peer's own and lands in RemoteId, not in the local key Id. The start time is 0 and
// the stop time 149000, so a duration taken from the wrong field shows up in the rows.
XFile MakeMusic(uint32_t id, const std::string& name) {
  XFile file({"Music", "Album"}, name + ".mp3", 1000, 2000, 4096, false);
  file.id = id;
  file.fileType = FILETYPE_MP3;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic* music = file.GetMusic();
  music->name = name;
  music->artist = "Artist";
  music->time = 0;
  music->stoptime = 149000;
  return file;
}

XFile MakePhoto(uint32_t id, const std::string& title) {
  XFile file({"Photos"}, title + ".jpg", 1000, 2000, 8192, false);
  file.id = id;
  file.fileType = FILETYPE_JPEG;
  file.SetMediaType(XMEDIA_TYPE_PHOTO);
  file.GetPhoto()->title = title;
  file.GetPhoto()->width = 640;
  return file;
}

// The chapter count and the offsets are passed separately so that a test can make them disagree.
// No fileType is set here, unlike in the music and photo helpers.
XFile MakeVideo(uint32_t id, uint32_t chapters, std::vector<uint32_t> offsets) {
  XFile file({"Video"}, "clip.mp4", 1000, 2000, 1 << 20, false);
  file.id = id;
  file.SetMediaType(XMEDIA_TYPE_VIDEO);
  file.GetVideo()->numChapters = chapters;
  file.GetVideo()->chapterOffsets = std::move(offsets);
  return file;
}

// An empty path puts the folder at the top level. The final true marks it as a folder, and
// SetMediaType is not called, so it adds a row to XFILES but none to the music or photo tables.
XFile MakeFolder(uint32_t id, const std::string& name) {
  XFile file({}, name, 1000, 2000, 0, true);
  file.id = id;
  return file;
}

// currentRevision equals toRevision, which describes a peer with nothing newer to send. Tests
// about a longer history set hasMoreDelta themselves. The change lists stay unset until a test
// fills them.
std::unique_ptr<XFileSetDelta> MakeDelta(uint32_t from, uint32_t to, int32_t signature = kSignature) {
  auto delta = std::make_unique<XFileSetDelta>();
  delta->server = Peer("bob", "home");
  delta->databaseSignature = signature;
  delta->fromRevision = from;
  delta->toRevision = to;
  delta->currentRevision = to;
  return delta;
}

// Fixture with one cache and one known peer. The cache is given the sender as a Peer, while the
// rows are keyed by the numeric id, so _bob and kPeerId must go on naming the same PEERS row.
class ClientCacheDeltaTest : public clientcachetest::ClientCacheTest {
 protected:
  void SetUp() override {
    _cache = NewCache();
    // The sender needs a row in PEERS before a delta arrives: one from a peer that is not in the
    // database is logged and writes nothing, as the "carol" case below shows.
    InsertPeer("bob", "home", kPeerId);
  }

  // Takes ownership, so the delta is gone afterwards and a test that sends the same changes twice
  // has to build them twice. Nothing is returned; tests judge the outcome by the rows, the
  // revision and the log.
  void Receive(std::unique_ptr<XFileSetDelta> delta) { _cache->ReceiveXFileSetDelta(_bob, std::move(delta)); }

  // 0 -> 12: ten songs (1..10), a folder (11), a photo (12); list 1 holds songs 7 and 8.
  void ApplyFirstDelta() {
    auto delta = MakeDelta(0, 12);
    delta->currentRevision = 12;
    // The change lists are optional vectors. This creates an empty one, which the push_back calls
    // below need, since reaching through an unset optional is undefined.
    delta->addedFiles.emplace();
    for (uint32_t id = 1; id <= 10; ++id) delta->addedFiles->push_back(MakeMusic(id, "Song " + std::to_string(id)));
    delta->addedFiles->push_back(MakeFolder(11, "Album"));
    delta->addedFiles->push_back(MakePhoto(12, "Beach"));
    XPlaylist list;
    list.id = 1;
    list.name = "Mix";
    // The 1 is a count, not the list's id: the vector is built with one copy of the list.
    delta->addedPlaylists.emplace(1, list);
    // The three numbers are the item's id, its list and its file, so item 1 puts file 7 in list 1.
    // Deleting file 7 later therefore also touches item 1.
    delta->addedPlaylistItems = std::vector<XPlaylistItem>{{1, 1, 7}, {2, 1, 8}};
    Receive(std::move(delta));
  }

  // Reads the sender's bookkeeping in one line: signature, revision, the mark set by the first
  // delta, whether more is wanted, and the last update. A missing date prints as null, so it can't
  // be mistaken for an empty text.
  std::string PeerRow() {
    return Sql("select DatabaseSignature, DatabaseRevision, DatabaseRevisionAtFirstDelta, NeedMoreDelta, "
               "ifnull(DateLastUpdate, 'null') from PEERS where Id = 4242;");
  }

  Peer _bob{"bob", "home"};
  std::unique_ptr<ClientCache> _cache;
};

// All twelve files are stamped 12, the end of the range, though the delta spans 0 -> 12. The
// folder and the photo count as additions, hence 12 in REVISIONS against 10 music rows. The list
// and its items are not counted there.
TEST_F(ClientCacheDeltaTest, FirstDeltaWritesFilesListsRevisionAndPeer) {
  ApplyFirstDelta();
  EXPECT_EQ(Sql("select count(*), min(RevisionAdded), max(RevisionAdded), count(RevisionDeleted) from XFILES;"),
            "12|12|12|0\n");
  EXPECT_EQ(Sql("select count(*) from XFILESMUSIC; select count(*) from XFILESPHOTO;"), "10\n1\n");
  EXPECT_EQ(Sql("select PeerId, Revision, Additions, Deletions, Date from REVISIONS;"),
            "4242|12|12|0|" + std::to_string(kNow) + "\n");
  EXPECT_EQ(PeerRow(), "77|12|12|0|" + std::to_string(kNow) + "\n");
  EXPECT_EQ(Sql("select ListRemoteId, Name, MediaType, CollectionType, RevisionAdded from LISTS;"),
            "1|Mix|1|257|12\n");
  EXPECT_EQ(Sql("select RemoteId, ListRemoteId, XFileRemoteId, RevisionAdded from LISTITEMS order by RemoteId;"),
            "1|1|7|12\n2|1|8|12\n");
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 12);
}

// The range is 12 -> 15, so the deletion is stamped 12 + 1 = 13, while REVISIONS records the delta
// under 15. Item 1 points at file 7 and gets the same stamp although the delta doesn't list it;
// item 2 points at file 8 and stays live.
TEST_F(ClientCacheDeltaTest, DeletionStampsFileAndItemsAndDropsContentAfterCommit) {
  ApplyFirstDelta();
  // Content for two files, one of which is about to be deleted. Segment 8 has to survive, which
  // shows that the removal goes by file and not by peer.
  Seed("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size) values "
       "(4242, 7, 1, 1, 10, 0, 10), (4242, 8, 1, 1, 10, 0, 10);",
       ClientContentCache::DATABASE_NAME);
  auto delta = MakeDelta(12, 15);
  delta->deletedFileIds = std::vector<uint32_t>{7};
  delta->hasMoreDelta = true;
  Receive(std::move(delta));
  EXPECT_EQ(Sql("select RemoteId, RevisionDeleted from XFILES where RevisionDeleted is not null;"), "7|13\n");
  EXPECT_EQ(Sql("select RemoteId, ifnull(RevisionDeleted, '-') from LISTITEMS order by RemoteId;"), "1|13\n2|-\n");
  EXPECT_EQ(Sql("select Revision, Additions, Deletions from REVISIONS where Revision = 15;"), "15|0|1\n");
  // The first delta's mark stays; the scheduler asks for more.
  EXPECT_EQ(PeerRow(), "77|15|12|1|" + std::to_string(kNow) + "\n");
  EXPECT_EQ(Sql("select RemoteId from SEGMENTS;", ClientContentCache::DATABASE_NAME), "8\n");
}

// A delta whose write fails keeps the cached content of the files it would delete.
TEST_F(ClientCacheDeltaTest, FailedDeletionKeepsContent) {
  ApplyFirstDelta();
  Seed("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size) values "
       "(4242, 7, 1, 1, 10, 0, 10);",
       ClientContentCache::DATABASE_NAME);
  // Deleting a file is an update that sets RevisionDeleted, so refusing updates makes just that
  // step fail. It is created after the first delta has been applied and leaves inserts alone.
  Seed("create trigger NoStamp before update on XFILES begin select raise(abort, 'refused'); end;");
  auto delta = MakeDelta(12, 15);
  delta->deletedFileIds = std::vector<uint32_t>{7};
  Receive(std::move(delta));
  EXPECT_EQ(Sql("select count(RevisionDeleted) from XFILES;"), "0\n");
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 12);
  EXPECT_EQ(Sql("select RemoteId from SEGMENTS;", ClientContentCache::DATABASE_NAME), "7\n");
}

// The copy stands at 3 and the delta starts at 5, so applying it would leave revisions 4 and 5 out
// without a trace. It is skipped with a log line, and neither a file nor a revision row is added.
TEST_F(ClientCacheDeltaTest, DeltaNotStartingAtTheCopyIsReportedHandled) {
  auto first = MakeDelta(0, 3);
  first->addedFiles = std::vector<XFile>{MakeMusic(1, "One")};
  Receive(std::move(first));
  kivtest::LogCapture log;
  auto late = MakeDelta(5, 9);
  late->addedFiles = std::vector<XFile>{MakeMusic(2, "Two")};
  // Goes to the writer directly because the return value matters here: true means the delta was
  // dealt with, not that it was written.
  EXPECT_TRUE(_cache->GetWriter().writeXFileSetDelta(kPeerId, _bob, *late, 0));
  EXPECT_TRUE(log.Contains("Receives unusable XFileSetDelta from revision 5 while client is on revision 3"));
  EXPECT_EQ(Sql("select count(*) from XFILES; select count(*) from REVISIONS;"), "1\n1\n");
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 3);
}

// Nothing is written for empty, inverted or contradictory ranges, nor for unknown senders.
TEST_F(ClientCacheDeltaTest, RangesThatWriteNothing) {
  ApplyFirstDelta();
  const std::string before = Sql("select * from XFILES; select * from REVISIONS; select * from PEERS;");
  // Moves the clock on so that a stray write of the update date would differ from the snapshot.
  // With the clock standing still it would go unnoticed.
  _clock.Advance(10000);
  const struct {
    uint32_t from;
    uint32_t to;
    bool withChanges;
    const char* sender;
    // The text the log must hold, or null where no message is asked for. The empty range 12 -> 12
    // without changes is such a case; the same range with changes must be reported.
    const char* logged;
  } cases[] = {
      {12, 12, false, "bob", nullptr},
      {12, 12, true, "bob", "bob - home sent changes within revision 12; ignored"},
      {0xFFFFFFF0u, 12, true, "bob", "bob - home sent a delta from revision 4294967280 back to 12; ignored"},
      {12, 20, true, "carol", "from peerserver carol - home which is not in database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    kivtest::LogCapture log;
    auto delta = MakeDelta(c.from, c.to);
    if (c.withChanges) {
      // One addition and one deletion of a file the copy really holds, so that applying either
      // half would alter the snapshot.
      delta->addedFiles = std::vector<XFile>{MakeMusic(99, "New")};
      delta->deletedFileIds = std::vector<uint32_t>{1};
    }
    _cache->ReceiveXFileSetDelta(Peer(c.sender, "home"), std::move(delta));
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    EXPECT_FALSE(log.Contains("Assertion failure")) << log.Text();
    EXPECT_EQ(Sql("select * from XFILES; select * from REVISIONS; select * from PEERS;"), before);
  }
}

// The first delta with signature 6 starts at 40, the very revision the copy has, yet it isn't
// applied: the old rows go, the revision falls back to 0, and only a range starting there fits.
// The delta 0 -> 3 then does. The signature is stored at the first step, so the second delta isn't
// taken for another change.
TEST_F(ClientCacheDeltaTest, NewSignatureDropsTheCopyAndAcceptsOnlyAFirstDelta) {
  // Peer 9 also owns a file with RemoteId 1. Its row 'kept' must survive, which proves that the
  // wipe is limited to the sender and that remote ids are unique per peer at most.
  Seed("update PEERS set DatabaseSignature = 5, DatabaseRevision = 40 where Id = 4242; insert into XFILES "
       "(PeerId, RemoteId, RevisionAdded, DisplayName, DisplayPath, IsFolder, Size, FileType, Usage, DateCreated, "
       "DateModified) values (4242, 1, 40, 'old', '', 0, 1, 1, 0, 0, 0); insert into REVISIONS (PeerId, Revision, "
       "Additions, Deletions, Date) values (4242, 40, 1, 0, 0); insert into PEERS (Id, Name, Location, "
       "DateLastAliveConnection) values (9, 'other', 'x', 0); insert into XFILES (PeerId, RemoteId, RevisionAdded, "
       "DisplayName, DisplayPath, IsFolder, Size, FileType, Usage, DateCreated, DateModified) values (9, 1, 1, "
       "'kept', '', 0, 1, 1, 0, 0, 0);");
  // The content database has its own PEERS table with a signature. It must move from 5 to 6 along
  // with the catalogue, and the segment cached under the old signature must go.
  Seed("insert into PEERS (PeerId, DatabaseSignature) values (4242, 5); insert into SEGMENTS (PeerId, RemoteId, "
       "DateAdded, DateUsed, FileSize, Offset, Size) values (4242, 1, 1, 1, 10, 0, 10);",
       ClientContentCache::DATABASE_NAME);
  auto stale = MakeDelta(40, 41, 6);
  stale->addedFiles = std::vector<XFile>{MakeMusic(2, "Two")};
  Receive(std::move(stale));
  EXPECT_EQ(Sql("select DisplayName from XFILES; select count(*) from REVISIONS;"), "kept\n0\n");
  EXPECT_EQ(Sql("select DatabaseSignature, DatabaseRevision from PEERS where Id = 4242;"), "6|0\n");
  EXPECT_EQ(Sql("select count(*) from SEGMENTS; select DatabaseSignature from PEERS;",
                ClientContentCache::DATABASE_NAME),
            "0\n6\n");

  auto fresh = MakeDelta(0, 3, 6);
  fresh->addedFiles = std::vector<XFile>{MakeMusic(2, "Two")};
  Receive(std::move(fresh));
  EXPECT_EQ(Sql("select RemoteId, RevisionAdded from XFILES where PeerId = 4242;"), "2|3\n");
  EXPECT_EQ(Sql("select DatabaseSignature, DatabaseRevision from PEERS where Id = 4242;"), "6|3\n");
}

TEST_F(ClientCacheDeltaTest, ColumnsMapFromTheFile) {
  auto delta = MakeDelta(0, 4);
  // The quotes and the percent sign test how text reaches the database. The pipe is also the
  // separator in the output read back, so a value that contains it looks like two columns in the
  // expected text.
  XFile song = MakeMusic(1, "It's 100% \"ok\" | fine");
  XMusic* music = song.GetMusic();
  // A start time other than 0 and different from the stop time: MusicDuration must come out as
  // 149000, which is the stop time itself and not the difference of 148999.
  music->time = 1;
  music->stoptime = 149000;
  // 65535 is the largest 16-bit value. Passing through a signed 16-bit type would turn it into -1,
  // so the row shows that the full range is kept.
  music->channels = music->year = music->trackcount = music->tracknumber = 65535;
  music->disccount = music->discnumber = music->bitrate = music->bpm = 65535;
  music->samplerate = 44100;
  // Contains a quote that would end a text literal if the value were pasted into the statement. It
  // must come back unchanged as plain text.
  music->genre = "'); drop table XFILES; --";
  XFile photo = MakePhoto(2, "Sea");
  photo.GetPhoto()->latitude = -1;
  photo.GetPhoto()->longitude = 2350000;
  // In these cases the chapter count decides whether offsets are written, not how many: 0 chapters
  // with three offsets gives an empty text, while 2 chapters with four offsets keeps all four.
  delta->addedFiles =
      std::vector<XFile>{song, photo, MakeVideo(3, 3, {0, 300, 600}), MakeVideo(4, 0, {0, 300, 600})};
  delta->addedFiles->push_back(MakeVideo(5, 2, {0, 300, 600, 900}));  // more offsets than chapters
  // An offset with all 32 bits set is written as a signed number, so the text reads -1 and not
  // 4294967295.
  delta->addedFiles->push_back(MakeVideo(6, 1, {0xFFFFFFFFu}));
  Receive(std::move(delta));
  EXPECT_EQ(Sql("select DisplayPath, DisplayName, Size from XFILES where RemoteId = 1;"),
            "Music|Album|It's 100% \"ok\" | fine.mp3|4096\n");
  EXPECT_EQ(Sql("select MusicName, MusicDuration, MusicChannels, MusicYear, MusicTrackCount, MusicTrackNumber, "
                "MusicDiscCount, MusicDiscNumber, MusicBitRate, MusicBpm, MusicSampleRate, MusicGenre from "
                "XFILESMUSIC;"),
            "It's 100% \"ok\" | fine|149000|65535|65535|65535|65535|65535|65535|65535|65535|44100|'); drop table "
            "XFILES; --\n");
  EXPECT_EQ(Sql("select PhotoTitle, PhotoWidth, PhotoLatitude, PhotoLongitude from XFILESPHOTO;"),
            "Sea|640|-1|2350000\n");
  // The brackets make an empty offset text visible, which would otherwise be hard to tell from a
  // missing value.
  EXPECT_EQ(Sql("select x.RemoteId, v.Chapters, '[' || v.ChapterOffsets || ']' from XFILESVIDEO v join XFILES x "
                "on x.Id = v.Id order by x.RemoteId;"),
            "3|3|[0,300,600]\n4|0|[]\n5|2|[0,300,600,900]\n6|1|[-1]\n");
  EXPECT_EQ(Sql("select DisplayPath from XFILES where RemoteId = 3;"), "Video\n");
}

// Every column a copy holds reads back into the field it was written from: a file filled
// with a distinct value per column, written by a delta and listed again.
TEST_F(ClientCacheDeltaTest, ListedFilesReadEveryCopiedColumnBack) {
  // Goes through the column table instead of naming fields, so a column added there is tested
  // without a change here. The counter is shared by reference across the calls, which keeps the
  // values distinct between columns and files. Columns not held in copies are skipped because they
  // could not be read back.
  const auto fill = [](XFile& file, int mediaType, int64_t& next) {
    for (const XFileColumn& column : XFileColumnsOf(mediaType)) {
      if (!column.inCopies) continue;
      switch (column.type) {
        case XFileColumnType::kInteger:
          column.storeInteger(file, next++);
          break;
        case XFileColumnType::kReal:
          // The half is exact in binary, so the reading can be compared for equality, and it would
          // be lost if the value passed through an integer.
          column.storeReal(file, static_cast<double>(next++) + 0.5);
          break;
        case XFileColumnType::kText:
          column.storeText(file, std::string(column.name) + " 'text' " + std::to_string(next++));
          break;
      }
    }
  };
  XFile song({}, "", 0, 0, 0, false);
  song.SetMediaType(XMEDIA_TYPE_MUSIC);
  XFile photo({}, "", 0, 0, 0, false);
  photo.SetMediaType(XMEDIA_TYPE_PHOTO);
  int64_t next = 2;
  for (XFile* file : {&song, &photo}) {
    // Part 0 holds the columns common to all files; the second call fills those of the file's own
    // media type.
    fill(*file, 0, next);
    fill(*file, file->GetMediaType(), next);
    // The fill writes plain counters wherever the table leads it, so fields that must hold a
    // meaningful value are set again afterwards: the folder flag here, then ids, types and the
    // bitrate. Without that the listing below might not return the files.
    file->isFolder = false;
  }
  // What the profiles below offer.
  song.id = 1;
  song.fileType = FILETYPE_MP3;
  song.GetMusic()->transcodingtype = XFILE_NO_TRANSCODING;
  song.GetMusic()->bitrate = 128;
  photo.id = 2;
  photo.fileType = FILETYPE_JPEG;
  auto delta = MakeDelta(0, 1);
  // The list is built from copies, so song and photo stay intact and serve as the expected values
  // after the delta has been handed over.
  delta->addedFiles = std::vector<XFile>{song, photo};
  Receive(std::move(delta));

  XMusicProfile music;
  music.fileFormatsSupported = {FILETYPE_MP3};
  // Well above the song's bitrate of 128, so the threshold gives no reason to leave the song out
  // or offer it in another form.
  music.bitRateThreshold = 1000;
  XPhotoProfile photos;
  photos.fileFormatsSupported = {FILETYPE_JPEG};
  // Holds references to the profiles and files above, which must outlive the loop.
  const struct {
    CatalogueMedia media;
    const XProfile& profile;
    const XFile& written;
  } kCases[] = {{CatalogueMedia::kMusic, music, song}, {CatalogueMedia::kPhoto, photos, photo}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written.GetMediaType());
    std::vector<XFile> files;
    _cache->GetXFiles(c.media, kPeerId, -1, 1, {}, files, c.profile, nullptr, {});
    // Has to stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(files.size(), 1u);
    const XFile& read = files[0];
    EXPECT_EQ(read.id, c.written.id);
    ASSERT_EQ(read.GetMediaType(), c.written.GetMediaType());
    for (const int part : {0, c.written.GetMediaType()}) {
      for (const XFileColumn& column : XFileColumnsOf(part)) {
        if (!column.inCopies) continue;
        SCOPED_TRACE(column.name);
        std::string wrote, got;
        switch (column.type) {
          case XFileColumnType::kInteger:
            EXPECT_EQ(column.integer(read), column.integer(c.written));
            break;
          case XFileColumnType::kReal:
            EXPECT_EQ(column.real(read), column.real(c.written));
            break;
          case XFileColumnType::kText:
            column.text(c.written, wrote);
            column.text(read, got);
            EXPECT_EQ(got, wrote);
            break;
        }
      }
    }
    // The fields no column holds: a song's duration is its stop time, from a start of 0.
    if (read.music) {
      EXPECT_EQ(read.music->starttime, 0u);
      EXPECT_EQ(read.music->time, c.written.music->stoptime);
    }
  }
}

// The copy joins a display path as the server's file database does (a leading empty name
// adds no separator) and keeps unsigned numbers whole, where the server's 32-bit columns
// wrap them.
TEST_F(ClientCacheDeltaTest, DisplayPathJoinedAsOnTheServer) {
  // The empty name is dropped only at the front: "", "Jazz", "Live" gives Jazz|Live, whereas "a",
  // "", "b" keeps its gap as a||b. The size 3000000000 is above 2147483647, the largest signed
  // 32-bit value, so a narrower column would show it as negative.
  auto delta = MakeDelta(0, 2);
  XFile first = MakeMusic(1, "One");
  first.displayPath = {"", "Jazz", "Live"};
  first.size = 3000000000u;
  XFile second = MakeMusic(2, "Two");
  second.displayPath = {"a", "", "b"};
  delta->addedFiles = std::vector<XFile>{first, second};
  Receive(std::move(delta));
  EXPECT_EQ(Sql("select RemoteId, DisplayPath, Size from XFILES order by RemoteId;"),
            "1|Jazz|Live|3000000000\n2|a||b|4096\n");
}

// A trigger that refuses one music name makes its delta leave nothing behind; the same
// delta applies once the trigger is gone.
TEST_F(ClientCacheDeltaTest, RefusedRowRollsTheWholeDeltaBack) {
  ApplyFirstDelta();
  Seed("create trigger Refuse before insert on XFILESMUSIC when new.MusicName = 'Poison' begin select "
       "raise(abort, 'refused'); end;");
  const std::string before = Sql("select * from XFILES; select * from LISTS; select * from LISTITEMS; select * "
                                 "from REVISIONS; select * from PEERS;");
  // A function and not a single object, because Receive consumes the delta and the second attempt
  // must carry exactly the same changes.
  auto makeDelta = [] {
    auto delta = MakeDelta(12, 14);
    delta->deletedFileIds = std::vector<uint32_t>{7};
    // "Fine" comes before "Poison", so the failure comes with an acceptable file ahead of it in
    // the same delta. The count of 10 music rows further down shows that nothing of it stays.
    delta->addedFiles = std::vector<XFile>{MakeMusic(20, "Fine"), MakeMusic(21, "Poison")};
    delta->deletedPlaylistIds = std::vector<uint32_t>{1};
    return delta;
  };
  kivtest::LogCapture log;
  Receive(makeDelta());
  EXPECT_TRUE(log.Contains("CatalogueWriter::insertXFiles(): SQL error on insert Music"));
  EXPECT_TRUE(log.Contains("CatalogueWriter::writeXFileSetDelta(): insertXFiles() failed"));
  EXPECT_EQ(Sql("select * from XFILES; select * from LISTS; select * from LISTITEMS; select * from REVISIONS; "
                "select * from PEERS;"),
            before);
  EXPECT_EQ(Sql("select count(*) from XFILESMUSIC;"), "10\n");

  Seed("drop trigger Refuse;");
  Receive(makeDelta());
  // Live files: 12 - 1 deleted + 2 added = 13. Music rows: 10 + 2 = 12, since a deleted song keeps
  // its row there and is only marked in XFILES.
  EXPECT_EQ(Sql("select count(*) from XFILES where RevisionDeleted is null; select count(*) from XFILESMUSIC;"),
            "13\n12\n");
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 14);
}

// F9: a revision the copy already records rolls the delta back instead of committing the
// revision without its contents.
TEST_F(ClientCacheDeltaTest, KnownRevisionRollsTheDeltaBack) {
  ApplyFirstDelta();
  // PEERS still says 12, so the delta 12 -> 14 passes the check on its start and meets the clash
  // only when revision 14 is to be recorded.
  Seed("insert into REVISIONS (PeerId, Revision, Additions, Deletions, Date) values (4242, 14, 0, 0, 1);");
  auto delta = MakeDelta(12, 14);
  delta->addedFiles = std::vector<XFile>{MakeMusic(20, "New")};
  kivtest::LogCapture log;
  Receive(std::move(delta));
  EXPECT_TRUE(log.Contains("peer bob - home already has revision 14")) << log.Text();
  EXPECT_EQ(Sql("select count(*) from XFILES;"), "12\n");
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 12);
}

// F10: a tombstone keeps the revision it was deleted at.
TEST_F(ClientCacheDeltaTest, DeletedFileIsNotStampedAgain) {
  ApplyFirstDelta();
  // The first round, 12 -> 15, stamps file 7 with 13. The second, 15 -> 18, would stamp it 16, but
  // must leave 13 while the copy still moves on to 18.
  for (uint32_t from : {12u, 15u}) {
    auto delta = MakeDelta(from, from + 3);
    delta->deletedFileIds = std::vector<uint32_t>{7};
    Receive(std::move(delta));
  }
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 18);
  EXPECT_EQ(Sql("select RevisionDeleted from XFILES where RemoteId = 7;"), "13\n");
}

// F11: an id the peer adds again rewrites its row in place, with the new media part.
TEST_F(ClientCacheDeltaTest, ReAddedIdsAreRewrittenInPlace) {
  ApplyFirstDelta();
  // The local key ties a file to its media row, so it is noted here to show that the row is
  // updated and not replaced by a new one.
  const std::string localId = Sql("select Id from XFILES where RemoteId = 7;");
  auto removal = MakeDelta(12, 13);
  removal->deletedFileIds = std::vector<uint32_t>{7};
  removal->deletedPlaylistIds = std::vector<uint32_t>{1};
  Receive(std::move(removal));

  auto again = MakeDelta(13, 16);
  // A tombstone, a live row and an id twice in the same delta.
  again->addedFiles = std::vector<XFile>{MakePhoto(7, "Now a photo"), MakeMusic(8, "Renamed"), MakeMusic(30, "A"),
                                         MakeMusic(30, "B")};
  XPlaylist list;
  list.id = 1;
  list.name = "Photos";
  list.collectionType = XPLAYLIST_PHOTO_ALBUM;
  again->addedPlaylists.emplace(1, list);
  Receive(std::move(again));
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 16);
  EXPECT_EQ(Sql("select Id from XFILES where RemoteId = 7;"), localId);
  // All three are stamped 16, the end of the new range, including file 8, which was live at 12.
  // File 7 loses its deletion mark.
  EXPECT_EQ(Sql("select RemoteId, RevisionAdded, ifnull(RevisionDeleted, '-'), DisplayName from XFILES where "
                "RemoteId in (7, 8, 30) order by RemoteId;"),
            "7|16|-|Now a photo.jpg\n8|16|-|Renamed.mp3\n30|16|-|B.mp3\n");
  EXPECT_EQ(Sql("select count(*) from XFILESMUSIC m join XFILES x on x.Id = m.Id where x.RemoteId = 7; select "
                "PhotoTitle from XFILESPHOTO p join XFILES x on x.Id = p.Id where x.RemoteId = 7;"),
            "0\nNow a photo\n");
  EXPECT_EQ(Sql("select MusicName from XFILESMUSIC m join XFILES x on x.Id = m.Id where x.RemoteId in (8, 30) "
                "order by x.RemoteId;"),
            "Renamed\nB\n");
  // Music rows: 10 - 1 for file 7 + 1 for file 30 = 10. Files: 12 + 1 = 13, because 7 and 8 reuse
  // their rows and the double 30 counts once.
  EXPECT_EQ(Sql("select count(*) from XFILESMUSIC; select count(*) from XFILES;"), "10\n13\n");
  EXPECT_EQ(Sql("select ListRemoteId, Name, MediaType, CollectionType, RevisionAdded, ifnull(RevisionDeleted, '-') "
                "from LISTS;"),
            "1|Photos|2|513|16|-\n");
}

// The delta's own server field names nobody: the rows belong to the sender.
TEST_F(ClientCacheDeltaTest, SenderNotServerFieldOwnsTheRows) {
  // The other peer must exist in the database. Otherwise a lookup by the server field would fail
  // outright instead of giving the rows to the wrong owner.
  InsertPeer("mallory", "home", 555);
  auto delta = MakeDelta(0, 2);
  delta->server = Peer("mallory", "home");
  delta->addedFiles = std::vector<XFile>{MakeMusic(1, "One")};
  Receive(std::move(delta));
  EXPECT_EQ(Sql("select PeerId from XFILES; select Id, ifnull(DatabaseRevision, '-') from PEERS order by Id;"),
            "4242\n555|-\n4242|2\n");
}

// Six lists present but empty: only the revision moves.
TEST_F(ClientCacheDeltaTest, EmptyListsMoveOnlyTheRevision) {
  ApplyFirstDelta();
  auto delta = MakeDelta(12, 13);
  // A list that is present but empty differs from one that is unset, and both have to be accepted.
  // The range is not empty, so the step to 13 is recorded with zero additions and deletions.
  delta->addedFiles.emplace();
  delta->deletedFileIds.emplace();
  delta->addedPlaylists.emplace();
  delta->deletedPlaylistIds.emplace();
  delta->addedPlaylistItems.emplace();
  delta->deletedPlaylistItemIds.emplace();
  Receive(std::move(delta));
  EXPECT_EQ(Sql("select count(*), count(RevisionDeleted) from XFILES; select Revision, Additions, Deletions from "
                "REVISIONS order by Revision;"),
            "12|0\n12|12|0\n13|0|0\n");
  EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), 13);
}

// Thousands of entries in each list of one delta.
TEST_F(ClientCacheDeltaTest, LargeListsApplyInOneDelta) {
  // The items name list 1, which this delta doesn't add; they are stored all the same. Removing
  // the odd ids from 1 to 2999 leaves 1500 live files and stamps the 1500 items that point at the
  // removed ones with 1 + 1 = 2.
  auto delta = MakeDelta(0, 1);
  delta->addedFiles.emplace();
  delta->addedPlaylistItems.emplace();
  for (uint32_t id = 1; id <= 3000; ++id) {
    delta->addedFiles->push_back(MakeMusic(id, "S"));
    delta->addedPlaylistItems->push_back(XPlaylistItem(id, 1, id));
  }
  Receive(std::move(delta));
  auto removal = MakeDelta(1, 2);
  removal->deletedFileIds.emplace();
  for (uint32_t id = 1; id <= 3000; id += 2) removal->deletedFileIds->push_back(id);
  Receive(std::move(removal));
  EXPECT_EQ(Sql("select count(*) from XFILES where RevisionDeleted is null; select count(*) from LISTITEMS where "
                "RevisionDeleted = 2;"),
            "1500\n1500\n");
}

// A whole generated history, each delta through its gzip XML form, leaves exactly the
// generator's live rows, as the shell exports them.
TEST_F(ClientCacheDeltaTest, GeneratedHistoryLeavesTheManifestRows) {
  kivtest::CatalogueSpec spec;
  spec.seed = 7;
  spec.tracks = 900;
  spec.photos = 100;
  spec.playlists = 12;
  spec.historySteps = 1500;
  spec.signature = kSignature;
  const kivtest::CatalogueGenerator generator(spec);
  const auto deltas = generator.MakeDeltas();
  // Makes sure the history is split into several deltas, so that the chain of revisions is really
  // tested.
  ASSERT_GT(deltas.size(), 5u);
  uint32_t from = 0;
  for (const auto& delta : deltas) {
    SCOPED_TRACE(delta->fromRevision);
    // One delta per request, each within the change budget (a single revision may exceed it).
    EXPECT_EQ(delta->fromRevision, from);
    EXPECT_EQ(delta->currentRevision, generator.GetRevision());
    EXPECT_EQ(delta->hasMoreDelta, delta->toRevision < generator.GetRevision());
    const size_t changes = (delta->addedFiles ? delta->addedFiles->size() : 0) +
                           (delta->deletedFileIds ? delta->deletedFileIds->size() : 0);
    EXPECT_LE(changes, spec.maxChangePerDelta);
    from = delta->toRevision;
    std::vector<unsigned char> bytes;
    SerializeXmlMessage(*delta, true, bytes);
    std::unique_ptr<XFileSetDelta> parsed;
    ASSERT_TRUE(ParseXmlMessage(std::span<const unsigned char>(bytes), &parsed));
    // The parsed delta is handed over, not the generator's own, so a field lost in the XML shows
    // up in the final comparison and `delta` can still be read on the next line.
    Receive(std::move(parsed));
    EXPECT_EQ(_cache->GetRevisionByPeerId(kPeerId), static_cast<int32_t>(delta->toRevision));
  }
  const std::string query = _dir.File("manifest.sql");
  ASSERT_TRUE(kivtest::WriteFile(query, kivtest::CatalogueGenerator::ManifestQuery(kPeerId) + "\n"));
  std::string exported;
  ASSERT_EQ(kivtest::RunCommand(kivtest::SqliteShellCommand(_file, "-csv") + " < " + query, &exported), 0);
  const std::string manifest = generator.ManifestCsv();
  // Guards the comparison that follows: two empty texts would be equal as well.
  EXPECT_GT(manifest.size(), 10000u);
  EXPECT_EQ(exported, manifest);
  // The mark is the generator's last revision although the first delta ended earlier. So it comes
  // from that delta's currentRevision and not its toRevision, a difference the other tests can't
  // show because MakeDelta sets both alike. The last delta has nothing after it, which clears
  // NeedMoreDelta.
  EXPECT_EQ(Sql("select NeedMoreDelta, DatabaseRevisionAtFirstDelta from PEERS where Id = 4242;"),
            "0|" + std::to_string(generator.GetRevision()) + "\n");

  // The same seed gives the same catalogue.
  EXPECT_EQ(kivtest::CatalogueGenerator(spec).ManifestCsv(), manifest);
}

}  // namespace
