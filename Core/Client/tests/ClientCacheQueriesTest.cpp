// The catalogue queries over copies applied through ReceiveXFileSetDelta: a generated
// buddy catalogue with a history, answered against plain SQL in the sqlite3 shell, and a
// small hand-made catalogue for profiles, filters, names and hostile values.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientClock.h"
#include "Core/Client/XFileCursor.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {
using clientcachetest::kBob;
using clientcachetest::kCarol;

// Asks ClientCache about two peers' catalogues and compares the answers with the sqlite3 shell or
// with literal id lists. Ids are turned into text with one id per line, the form the shell prints,
// so both sides compare as strings. The fixture gives each test bob's generated history plus two
// follow-up deltas, and _revision must follow every delta because the tests use it as the end of
// their windows. Carol's small catalogue is applied by the tests that need known rows. The derived
// fixture asks the same questions repeatedly, comparing kept answers with fresh ones and counting
// the statements run.
std::string Join(const std::vector<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids) text += std::to_string(id) + "\n";
  return text;
}

// Gives whole files the same text form as an id list, so the file queries can be held against the
// id queries and the shell.
std::string JoinFiles(const std::vector<XFile>& files) {
  std::string text;
  for (const XFile& file : files) text += std::to_string(file.id) + "\n";
  return text;
}

// The display name gets ".mp3" whatever the type is, while the music name stays bare: lookups by
// display name need "two.mp3", filters on the music name need "two". The media type is set first,
// because the music part is filled through the pointer from GetMusic.
XFile Music(uint32_t id, std::vector<std::string> path, const std::string& name, XFileType type, uint16_t bitrate,
            XFileTranscoding transcoding = XFILE_NO_TRANSCODING) {
  XFile file(std::move(path), name + ".mp3", 1000, 2000, 4096, false);
  file.id = id;
  file.fileType = type;
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic* music = file.GetMusic();
  music->name = name;
  music->artist = "Artist";
  music->album = "Album";
  music->bitrate = bitrate;
  music->transcodingtype = transcoding;
  return file;
}

class ClientCacheQueriesTest : public clientcachetest::ClientCacheTest {
 protected:
  void SetUp() override {
    _cache = NewCache();
    InsertPeer("bob", "home", kBob);
    kivtest::CatalogueSpec spec;
    // A fixed seed keeps the generated catalogue the same from run to run.
    spec.seed = 5;
    spec.tracks = 300;
    spec.photos = 60;
    spec.historySteps = 400;
    spec.maxChangePerDelta = 40;
    _generator = std::make_unique<kivtest::CatalogueGenerator>(spec);
    // The deltas are applied in the order of their revisions, and each is handed over for good by
    // the move.
    for (auto& delta : _generator->MakeDeltas()) _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
    _revision = static_cast<int32_t>(_generator->GetRevision());
    ASSERT_EQ(_cache->GetRevisionByPeerId(kBob), _revision);
    // A catalogue asked from 0 holds live rows only: two more revisions delete and add.
    const std::string live = ShellIds("RevisionDeleted is null", " order by RemoteId limit 8");
    std::vector<uint32_t> ids;
    // Each id ends in a newline, so the step lands on the next id or exactly on the end: for
    // "12\n15\n" the positions are 0, 3 and 6, and 6 is the size. A last line without its newline
    // would send the position back to 0.
    for (size_t at = 0; at < live.size(); at = live.find('\n', at) + 1) ids.push_back(std::stoul(live.substr(at)));
    ASSERT_EQ(ids.size(), 8u);
    // The first follow-up deletes five rows and adds 900001 to 900003; the second deletes two rows
    // and 900001 and adds 900004. So 900001 lives for one revision only, and the live additions of
    // these two revisions are 900002, 900003 and 900004. Several tests count on exactly this.
    FollowUp(_revision, {ids[0], ids[1], ids[2], ids[3], ids[4]},
             {Music(900001, {"New"}, "n1", FILETYPE_MP3, 128), Music(900002, {"New"}, "n2", FILETYPE_MP3, 128),
              Music(900003, {"New"}, "n3", FILETYPE_MP3, 128)});
    FollowUp(_revision, {ids[5], ids[6], 900001}, {Music(900004, {"New"}, "n4", FILETYPE_MP3, 128)});
    // The shell queries know nothing of profiles, so this profile has to let bob's music rows
    // through for the two to agree. The bound of 100000 lies above anything the 16-bit bit rate of
    // a file can hold.
    _profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    _profile.bitRateThreshold = 100000;
    _photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  }

  // Moves bob's copy one revision on, from must be the revision it holds now. A failed ASSERT in
  // here leaves this helper but not the calling test, which then goes on with the old _revision.
  void FollowUp(int32_t from, std::vector<uint32_t> deleted, std::vector<XFile> added) {
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("bob", "home");
    delta->databaseSignature = 1;
    delta->fromRevision = static_cast<uint32_t>(from);
    delta->toRevision = static_cast<uint32_t>(from + 1);
    delta->currentRevision = delta->toRevision;
    delta->addedFiles = std::move(added);
    delta->deletedFileIds = std::move(deleted);
    _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
    ASSERT_EQ(_cache->GetRevisionByPeerId(kBob), from + 1);
    // Later queries end their windows here; with the old value they would miss the rows just
    // added.
    _revision = from + 1;
  }

  // The hand-made catalogue of carol at revision 1.
  void ApplyCarol(std::vector<XFile> files) {
    // The peer's row has to exist before its delta is received; its id is the 5151 that the SQL of
    // the tests names.
    InsertPeer("carol", "away", kCarol);
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("carol", "away");
    delta->databaseSignature = 9;
    // Starting from 0, the one delta carries the whole catalogue.
    delta->fromRevision = 0;
    delta->toRevision = 1;
    delta->currentRevision = 1;
    delta->addedFiles = std::move(files);
    _cache->ReceiveXFileSetDelta(Peer("carol", "away"), std::move(delta));
    ASSERT_EQ(_cache->GetRevisionByPeerId(kCarol), 1);
  }

  // The music ids of a where-clause over bob's rows, by the shell.
  std::string ShellIds(const std::string& where, const std::string& tail = " order by RemoteId") {
    // The condition is appended after "and" without brackets, so a condition with a bare "or"
    // would reach beyond bob's rows, whose peer id is 4242. The tail carries order and limit; an
    // empty tail leaves the order to SQLite.
    return Sql("select RemoteId from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = 4242 "
               "and MusicName is not null and " +
               where + tail + ";");
  }

  // A null answer becomes the word "null" and so differs from an empty list, which gives an empty
  // text. The order by remote id matches the default tail of ShellIds.
  std::string Ids(int32_t from, int32_t to, const XPageRequest* page = nullptr, const FieldFilters& filters = {},
                  int32_t peer = kBob) {
    auto ids = _cache->GetXFileIds(CatalogueMedia::kMusic, peer, from, to, filters, _profile, page,
                                   CatalogueOrder::By({CatalogueField::kRemoteId}));
    return ids ? Join(*ids) : "null";
  }

  std::unique_ptr<ClientCache> _cache;
  std::unique_ptr<kivtest::CatalogueGenerator> _generator;
  // The revision that bob's cached copy has reached, kept up to date by FollowUp.
  int32_t _revision = 0;
  XMusicProfile _profile;
  XPhotoProfile _photoProfile;
};

TEST_F(ClientCacheQueriesTest, WindowsSelectTheShellsRows) {
  // Above 6, r / 2 is smaller than r - 3, so the windows below differ: for r = 7 these are 3 and
  // 4, for r = 6 both would be 3.
  ASSERT_GT(_revision, 6);
  const int32_t r = _revision;
  // A window from -1 holds the rows added up to its end, any other window the rows added after its
  // start and up to its end. In both, a row must still be live today: the window to r / 2 also
  // leaves out rows that were deleted later than r / 2. The condition "0" is false in SQL and
  // expects no rows.
  const struct {
    int32_t from, to;
    std::string where;
  } cases[] = {
      {-1, r, "RevisionAdded <= " + std::to_string(r) + " and RevisionDeleted is null"},
      {-1, r / 2, "RevisionAdded <= " + std::to_string(r / 2) + " and RevisionDeleted is null"},
      {r / 2, r, "RevisionAdded > " + std::to_string(r / 2) + " and RevisionDeleted is null"},
      {r - 1, r, "RevisionAdded = " + std::to_string(r) + " and RevisionDeleted is null"},
      {r - 3, r - 2, "RevisionAdded = " + std::to_string(r - 2) + " and RevisionDeleted is null"},
      {-1, INT_MAX, "RevisionDeleted is null"},
      {-1, -1, "0"},
      {INT_MAX - 1, INT_MAX, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    const std::string expected = ShellIds(c.where);
    EXPECT_EQ(Ids(c.from, c.to), expected);
    std::vector<XFile> files;
    // Ids, files and count are separate calls for the same window and must agree on it.
    _cache->GetXFiles(CatalogueMedia::kMusic, kBob, c.from, c.to, {}, files, _profile, nullptr,
                      CatalogueOrder::By({CatalogueField::kRemoteId}));
    EXPECT_EQ(JoinFiles(files), expected);
    const int32_t count = _cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, c.from, c.to, {}, _profile);
    EXPECT_EQ(count, static_cast<int32_t>(files.size()));
  }
  // The DAAP update rows: the consecutive and the general form.
  auto added = _cache->GetXFileAddedIds(CatalogueMedia::kMusic, kBob, r - 1, r, _profile);
  // The last revision added one file, 900004.
  EXPECT_EQ(Join(*added), "900004\n");
  added = _cache->GetXFileAddedIds(CatalogueMedia::kMusic, kBob, r - 2, r, _profile);
  // This call is given no order, so the ids are sorted before they are compared.
  std::sort(added->begin(), added->end());
  // The window covers both follow-ups. 900001 was added in the first and deleted in the second, so
  // it is not among the added ids.
  EXPECT_EQ(Join(*added), "900002\n900003\n900004\n");
  EXPECT_EQ(_cache->GetXFileAddedIdsCount(CatalogueMedia::kMusic, kBob, r - 2, r, _profile), 3);
  EXPECT_EQ(_cache->GetXFileAddedIdsCount(CatalogueMedia::kMusic, kBob, r / 2, r, _profile),
            _cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, r / 2, r, {}, _profile));
}

// A whole library a batch at a time without an order (the DAAP listing): the files of the
// vector form, in its order and with every field, for the current window and deltas, in
// batches that split the listing anywhere (a batch of one, an odd size, one past the end).
TEST_F(ClientCacheQueriesTest, CursorWithoutOrderGivesTheListedFiles) {
  // Puts several fields of a file into one line, so a batch that mixes up fields or rows shows up
  // even where the ids agree.
  const auto describe = [](const XFile& file) {
    const XMusic* music = file.music ? &*file.music : nullptr;
    return std::to_string(file.id) + " " + std::to_string(file.size) + " " + std::to_string(file.fileType) + " " +
           (music ? music->name + "|" + music->album + "|" + music->genre + "|" + std::to_string(music->year) +
                        "|" + std::to_string(music->bitrate)
                  : "no music") +
           "\n";
  };
  const int32_t r = _revision;
  // The current window, a delta of the two follow-ups, and a long delta over half the history.
  for (const int32_t from : {-1, r - 2, r / 2}) {
    std::vector<XFile> listed;
    _cache->GetXFilesNoFilter(CatalogueMedia::kMusic, kBob, from, r, listed, _profile, nullptr);
    // With an empty listing the comparisons below would hold without testing anything.
    ASSERT_FALSE(listed.empty());
    std::string expected;
    for (const XFile& file : listed) expected += describe(file);
    for (const size_t batch : {size_t{1}, size_t{7}, listed.size() + 1}) {
      SCOPED_TRACE("from " + std::to_string(from) + ", batch " + std::to_string(batch));
      std::unique_ptr<XFileCursor> cursor =
          _cache->OpenXFiles(CatalogueMedia::kMusic, kBob, from, r, {}, _profile, {}, batch);
      // The count is asked before the first batch is read and covers the whole listing, not one
      // batch.
      EXPECT_EQ(cursor->GetCount(), listed.size());
      std::string walked;
      std::vector<XFile> files;
      // Next replaces the content of files with the next batch, so the lines are collected inside
      // the loop.
      while (cursor->Next(files)) {
        EXPECT_LE(files.size(), batch);
        for (const XFile& file : files) walked += describe(file);
      }
      // The loop ends when Next returns false; Failed then tells a complete walk from one that
      // broke off.
      EXPECT_FALSE(cursor->Failed());
      EXPECT_EQ(walked, expected);
    }
  }
}

// A cursor told its columns reads those fields and leaves the others at their defaults; a
// name the catalogue has no column of is refused (logged) and every column is read.
TEST_F(ClientCacheQueriesTest, CursorReadsOnlyTheColumnsItIsTold) {
  std::vector<XFile> listed;
  _cache->GetXFilesNoFilter(CatalogueMedia::kMusic, kBob, -1, _revision, listed, _profile, nullptr);
  ASSERT_FALSE(listed.empty());
  // The fields left out below must hold something in the full listing, or finding them empty would
  // prove nothing.
  ASSERT_FALSE(listed[0].displayName.empty());
  ASSERT_FALSE(listed[0].music->genre.empty());
  // Chooses the columns before the first batch and collects the whole listing in batches of five.
  // The flag is the answer expected from ReadOnlyColumns.
  const auto walk = [&](std::vector<std::string> columns, bool accepted) {
    std::unique_ptr<XFileCursor> cursor =
        _cache->OpenXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile, {}, 5);
    EXPECT_EQ(cursor->ReadOnlyColumns(std::move(columns)), accepted);
    std::vector<XFile> all, files;
    while (cursor->Next(files)) all.insert(all.end(), files.begin(), files.end());
    EXPECT_FALSE(cursor->Failed());
    return all;
  };
  const std::vector<XFile> chosen = walk({"RemoteId", "MusicName", "MusicAlbum", "Size"}, true);
  // The rows are compared by index from here on, so the sizes have to agree first.
  ASSERT_EQ(chosen.size(), listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].id);
    EXPECT_EQ(chosen[i].id, listed[i].id);
    EXPECT_EQ(chosen[i].size, listed[i].size);
    ASSERT_TRUE(chosen[i].music.has_value());
    EXPECT_EQ(chosen[i].music->name, listed[i].music->name);
    EXPECT_EQ(chosen[i].music->album, listed[i].music->album);
    // The music part is present because other music columns were chosen; a field that was not
    // chosen in it stays empty.
    EXPECT_EQ(chosen[i].music->genre, "");  // not read
    EXPECT_EQ(chosen[i].displayName, "");
  }
  kivtest::LogCapture log;
  // One unknown name refuses the whole choice, not just itself: genre and display name come back
  // although the list did not name them. The text with SQL in it is treated as one more unknown
  // name.
  const std::vector<XFile> refused =
      walk({"RemoteId", "MusicName", "1); drop table XFILES; --"}, false);
  EXPECT_TRUE(log.Contains("XFileCursor: no catalogue column <")) << log.Text();
  ASSERT_EQ(refused.size(), listed.size());
  EXPECT_EQ(refused[0].music->genre, listed[0].music->genre);
  EXPECT_EQ(refused[0].displayName, listed[0].displayName);
}

TEST_F(ClientCacheQueriesTest, PagesAreTheShellsLimitForms) {
  const std::string current = "RevisionDeleted is null";
  // Zero or negative counts set no limit, and negative offsets skip nothing. A count of -1 with
  // offset 20 gives everything after the first 20 rows; in SQLite's form with a comma the offset
  // stands first. The largest values must pass through without overflow and give an empty page.
  const struct {
    int32_t count, offset;
    std::string tail;
  } cases[] = {
      {10, 0, " order by RemoteId limit 10"},
      {-1, 20, " order by RemoteId limit 20, 2147483647"},
      {0, 0, " order by RemoteId"},
      {10, 20, " order by RemoteId limit 10 offset 20"},
      {INT_MIN, INT_MIN, " order by RemoteId"},
      {INT_MAX, INT_MAX, " order by RemoteId limit 2147483647 offset 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.offset));
    const XPageRequest page(c.count, c.offset);
    EXPECT_EQ(Ids(-1, _revision, &page), ShellIds(current, c.tail));
  }
  std::vector<XFile> files;
  const XPageRequest page(50, 10);
  // The page is cut after sorting by both keys: rows 11 to 60 in the order of album and track
  // number.
  _cache->GetXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, {}, files, _profile, &page,
                    CatalogueOrder::By({CatalogueField::kMusicAlbum, CatalogueField::kMusicTrackNumber}));
  EXPECT_EQ(JoinFiles(files), ShellIds(current, " order by MusicAlbum, MusicTrackNumber limit 50 offset 10"));
}

TEST_F(ClientCacheQueriesTest, RemovedIdsFollowTheDeletions) {
  const int32_t r = _revision;
  // Keeps a failed query, which returns null, apart from a window without deletions.
  const auto removed = [&](int32_t from, int32_t to) {
    auto ids = _cache->GetXFileRemovedIds(CatalogueMedia::kMusic, kBob, from, to, _profile);
    return ids ? Join(*ids) : "null";
  };
  const std::string f = std::to_string(r / 2);
  const std::string t = std::to_string(r);
  // A row counts as removed if the reader at the window's start had it and it was deleted by the
  // window's end. So 900001, added at r - 1 and deleted at r, is missing from this window but
  // belongs to the one from r - 1 below.
  EXPECT_EQ(removed(r / 2, r), ShellIds("RevisionAdded <= " + f + " and RevisionDeleted > " + f +
                                        " and RevisionDeleted <= " + t, ""));
  // Makes sure the long window contains deletions, so the comparison above is not between two
  // empty texts.
  EXPECT_NE(removed(r / 2, r), "");
  EXPECT_EQ(removed(r - 1, r), ShellIds("RevisionAdded <= " + std::to_string(r - 1) + " and RevisionDeleted = " + t, ""));
  // Photos have a filter; video is not carried by these queries.
  EXPECT_NE(_cache->GetXFileRemovedIds(CatalogueMedia::kPhoto, kBob, 0, r, _photoProfile), nullptr);
  kivtest::LogCapture log;
  // An unknown media type gives null and a log line, not an empty list that could pass for
  // "nothing removed".
  EXPECT_EQ(_cache->GetXFileRemovedIds(static_cast<CatalogueMedia>(7), kBob, 0, r, _profile), nullptr);
  EXPECT_TRUE(log.Contains("Failed to create media query"));
  // The current window removes nothing, without a query.
  log.Clear();
  // The folder form is asked with -1 as its start: a reader that holds nothing yet has nothing to
  // remove.
  auto none =
      _cache->GetRemovedXFileIdsForFolders(CatalogueMedia::kMusic, kBob, -1, r, {}, true, {}, _profile, nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(log.Contains("sql="));
}

TEST_F(ClientCacheQueriesTest, MusicFileByIdAtARevision) {
  // The row must live for at least two revisions, so that the one before its deletion still lies
  // after its addition. Ids from 900000 up belong to the follow-ups and are left out.
  const std::string deleted = Sql(
      "select RemoteId || '|' || RevisionAdded || '|' || RevisionDeleted from XFILES join XFILESMUSIC on "
      "XFILES.Id = XFILESMUSIC.Id where PeerId = 4242 and RevisionDeleted > RevisionAdded + 1 and RemoteId < 900000 limit 1;");
  ASSERT_FALSE(deleted.empty());
  const uint32_t id = static_cast<uint32_t>(std::stoul(deleted));
  // The line reads like "17|3|9". stoul stops at the first bar and gives 17, the text after the
  // first bar gives 3 and the text after the last one gives 9.
  const int32_t added = std::stoi(deleted.substr(deleted.find('|') + 1));
  const int32_t gone = std::stoi(deleted.substr(deleted.rfind('|') + 1));
  // Revision 0 asks for the rows that are live now. Any other revision finds a file from its
  // addition up to the one before its deletion: with 3 and 9, revision 8 finds it, 9 and 2 do not.
  // If the row was added at 1, the last check asks with 0 and still finds nothing, as the row is
  // deleted.
  EXPECT_EQ(_cache->GetMusicXFileById(kBob, id, 0), nullptr);
  auto before = _cache->GetMusicXFileById(kBob, id, gone - 1);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->id, id);
  EXPECT_EQ(_cache->GetMusicXFileById(kBob, id, gone), nullptr);
  EXPECT_EQ(_cache->GetMusicXFileById(kBob, id, added - 1), nullptr);
  // A live track, read back whole; it is not a photo.
  const uint32_t live = static_cast<uint32_t>(std::stoul(ShellIds("RevisionDeleted is null", " limit 1")));
  auto file = _cache->GetMusicXFileById(kBob, live, 0);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->music);
  // The shell's answer ends in a newline, so it is cut to the length of the name.
  EXPECT_EQ(file->music->name, Sql("select MusicName from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id "
                                   "where PeerId = 4242 and RemoteId = " + std::to_string(live) + ";")
                                   .substr(0, file->music->name.size()));
  // The id exists, but the photo lookup does not return a music row.
  EXPECT_EQ(_cache->GetPhotoXFileById(kBob, live, 0), nullptr);
}

TEST_F(ClientCacheQueriesTest, SongIdsOfOneAlbum) {
  const std::string album = Sql("select MusicAlbum from XFILESMUSIC limit 1;");
  // Takes the newline off the shell's answer. The name goes between quotes into the SQL below, so
  // an album with an apostrophe would break that statement.
  const std::string name = album.substr(0, album.size() - 1);
  auto ids = _cache->GetSongIds(kBob, _revision, _profile, name.c_str(), nullptr, nullptr);
  ASSERT_NE(ids, nullptr);
  // The song ids come in playing order: disc, then track, then name.
  EXPECT_EQ(Join(*ids), Sql("select distinct RemoteId from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id "
                            "where PeerId = 4242 and RevisionDeleted is null and MusicAlbum = '" + name +
                            "' order by MusicDiscNumber, MusicTrackNumber, MusicName;"));
  EXPECT_FALSE(ids->empty());
  // Without album and the other two values nothing narrows the list, so its size must equal the
  // count of the current window.
  auto all = _cache->GetSongIds(kBob, _revision, _profile, nullptr, nullptr, nullptr);
  EXPECT_EQ(static_cast<int32_t>(all->size()),
            _cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile));
}

TEST_F(ClientCacheQueriesTest, ProfileFiltersOfferWhatThePlayerTakes) {
  // With a bound of 256 and the types MP3 and M4P, track 1 passes, 2 is too high with 320, and 3
  // is held back as M4P. Track 4 passes despite its type and 900, because transcoding is expected
  // for it. Tracks 5 and 6 go out raw only, so they need a listed type: WMA is not listed, MP3 is.
  ApplyCarol({
      Music(1, {}, "plain", FILETYPE_MP3, 128),
      Music(2, {}, "loud", FILETYPE_MP3, 320),
      Music(3, {}, "protected", FILETYPE_M4P, 128),
      Music(4, {}, "expected", FILETYPE_WMA, 900, XFILE_TRANSCODING_EXPECTED),
      Music(5, {}, "raw", FILETYPE_WMA, 128, XFILE_RAW_FORMAT_ONLY),
      Music(6, {}, "rawlisted", FILETYPE_MP3, 128, XFILE_RAW_FORMAT_ONLY),
  });
  XMusicProfile profile;
  profile.bitRateThreshold = 256;
  const auto ids = [&](const XMusicProfile& p) {
    return Join(*_cache->GetXFileIds(CatalogueMedia::kMusic, kCarol, -1, 1, {}, p, nullptr,
                                     CatalogueOrder::By({CatalogueField::kRemoteId})));
  };
  profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4P};
  EXPECT_EQ(ids(profile), "1\n4\n6\n");
  profile.fileFormatsSupported = {};
  // With no types listed, just the track that is expected to be transcoded is left.
  EXPECT_EQ(ids(profile), "4\n");
  // Carol becomes one of the user's own computers: M4P is offered.
  Seed("update PEERS set Name = '" + _cache->GetLocalPeer().screenName + "' where Id = 5151;");
  profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4P};
  EXPECT_EQ(ids(profile), "1\n3\n4\n6\n");
}

TEST_F(ClientCacheQueriesTest, FileTypeForProfile) {
  ApplyCarol({Music(1, {}, "a", FILETYPE_MP3, 320)});
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_M4A, FILETYPE_MP3};
  profile.requestedBitRate = 192;
  // A listed type goes out as it is at 128, but at 320, above the requested 192, it is transcoded.
  // The target is the first type of the list, here M4A, not the type of the file. An unlisted type
  // is transcoded too, except where the file is raw only: that FLAC stays FLAC even at 900.
  const struct {
    XFileType type;
    uint16_t bitrate;
    XFileTranscoding transcoding;
    XFileType expected;
    bool transcode;
  } cases[] = {
      {FILETYPE_MP3, 128, XFILE_NO_TRANSCODING, FILETYPE_MP3, false},
      {FILETYPE_MP3, 320, XFILE_NO_TRANSCODING, FILETYPE_M4A, true},
      {FILETYPE_FLAC, 128, XFILE_NO_TRANSCODING, FILETYPE_M4A, true},
      {FILETYPE_FLAC, 900, XFILE_RAW_FORMAT_ONLY, FILETYPE_FLAC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Starting from true, the rows that expect false show that the call sets the flag.
    bool transcode = true, self = true;
    EXPECT_EQ(_cache->GetFileTypeForProfile(Music(1, {}, "a", c.type, c.bitrate, c.transcoding), kCarol, profile,
                                            transcode, self),
              c.expected);
    EXPECT_EQ(transcode, c.transcode);
  }
  // The per-song overload, given the buddy once, chooses as the lookup per song does,
  // for a buddy and for this installation.
  auto samePureChoice = [&](bool isThisPeer) {
    // Checks that the row in PEERS really makes carol a buddy or this installation, as the passed
    // flag claims; otherwise the two overloads would be asked different questions.
    EXPECT_EQ(_cache->IsThisPeer(kCarol), isThisPeer);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type);
      const XFile file = Music(1, {}, "a", c.type, c.bitrate, c.transcoding);
      // The two flags start with different values, so they can agree below only if the calls set
      // them.
      bool transcode = false, self = false, pureTranscode = true;
      EXPECT_EQ(ClientCache::GetFileTypeForProfile(file, profile, isThisPeer, pureTranscode),
                _cache->GetFileTypeForProfile(file, kCarol, profile, transcode, self));
      EXPECT_EQ(pureTranscode, transcode);
    }
  };
  samePureChoice(false);
  // This very installation serves its files as they are.
  const Peer& local = _cache->GetLocalPeer();
  // Screen name and location together make a peer this installation; the name alone would not.
  Seed("update PEERS set Name = '" + local.screenName + "', Location = '" + local.location + "' where Id = 5151;");
  samePureChoice(true);
  // Both flags start opposite to what is expected. The same 320 MP3 that becomes M4A for a buddy
  // stays MP3 here.
  bool transcode = true, self = false;
  EXPECT_EQ(_cache->GetFileTypeForProfile(Music(1, {}, "a", FILETYPE_MP3, 320), kCarol, profile, transcode, self),
            FILETYPE_MP3);
  EXPECT_TRUE(self);
  EXPECT_FALSE(transcode);
  // A profile without types: MP3, transcoded, with a warning.
  kivtest::LogCapture log;
  profile.fileFormatsSupported.clear();
  // Carol is still this installation at this point, so an empty type list takes precedence over
  // serving files as they are.
  EXPECT_EQ(_cache->GetFileTypeForProfile(Music(1, {}, "a", FILETYPE_FLAC, 128), kCarol, profile, transcode, self),
            FILETYPE_MP3);
  EXPECT_TRUE(transcode);
  EXPECT_TRUE(log.Contains("lists no file type"));
}

TEST_F(ClientCacheQueriesTest, FieldFiltersBindPlayersValues) {
  ApplyCarol({
      Music(1, {}, "O'Brien", FILETYPE_MP3, 128),
      Music(2, {}, "100%", FILETYPE_MP3, 128),
      Music(3, {}, "a_b", FILETYPE_MP3, 128),
      Music(4, {}, "axb", FILETYPE_MP3, 128),
      Music(5, {}, "Ünïcode", FILETYPE_MP3, 128),
  });
  // Gives one track a composer and leaves the other four without one, for the two tests of
  // emptiness in the table.
  Seed("update XFILESMUSIC set MusicComposer = 'Bach' where Id in (select Id from XFILES where PeerId = 5151 "
       "and RemoteId = 1);");
  // FILTER_CONTAINS leaves % and _ as wildcards, so "a_b" also finds "axb"; FILTER_EQUALS takes
  // them literally. Comparison ignores case and accents: "unicode" equals "Ünïcode", and "O'Brien"
  // sorts after "b". Quotes and SQL in a value remain plain text that matches no name. An unknown
  // operator filters nothing.
  const struct {
    CatalogueField field;
    FieldFilterOp op;
    std::string value;
    std::string expected;
  } cases[] = {
      {CatalogueField::kMusicName, FILTER_EQUALS, "O'Brien", "1\n"},
      {CatalogueField::kMusicName, FILTER_CONTAINS, "'", "1\n"},
      {CatalogueField::kMusicName, FILTER_CONTAINS, "%", "1\n2\n3\n4\n5\n"},
      {CatalogueField::kMusicName, FILTER_CONTAINS, "_", "1\n2\n3\n4\n5\n"},
      {CatalogueField::kMusicName, FILTER_CONTAINS, "a_b", "3\n4\n"},
      {CatalogueField::kMusicName, FILTER_EQUALS, "a_b", "3\n"},
      {CatalogueField::kMusicName, FILTER_EQUALS, "100%", "2\n"},
      {CatalogueField::kMusicName, FILTER_EQUALS, "1' or '1'='1", ""},
      {CatalogueField::kMusicName, FILTER_CONTAINS, "x') or 1=1 --", ""},
      {CatalogueField::kMusicName, FILTER_EQUALS, "unicode", "5\n"},
      {CatalogueField::kMusicName, FILTER_EQUALS, std::string(65536, 'q'), ""},
      {CatalogueField::kMusicName, FILTER_LESS, "b", "2\n3\n4\n"},
      {CatalogueField::kMusicName, FILTER_GREATER, "b", "1\n5\n"},
      {CatalogueField::kMusicComposer, FILTER_NOT_EMPTY, "", "1\n"},
      {CatalogueField::kMusicComposer, FILTER_EMPTY, "", "2\n3\n4\n5\n"},
      {CatalogueField::kMusicName, static_cast<FieldFilterOp>(99), "", "1\n2\n3\n4\n5\n"},
      // A field outside the list fails the query.
      {static_cast<CatalogueField>(200), FILTER_EQUALS, "", "null"},
  };
  for (const auto& c : cases) {
    // The value is cut to 20 characters, since one row holds 65536 of them.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.field)) + " " + std::to_string(c.op) + " " + c.value.substr(0, 20));
    FieldFilters filters;
    filters[c.field] = {c.op, c.value};
    auto ids = _cache->GetXFileIds(CatalogueMedia::kMusic, kCarol, -1, 1, filters, _profile, nullptr,
                                   CatalogueOrder::By({CatalogueField::kRemoteId}));
    const std::string got = Join(*ids);
    // A failed query also returns a list here, an empty one, so "null" in the table is compared as
    // an empty text.
    EXPECT_EQ(std::string(c.expected == "null" ? "" : c.expected), got);
    // The count tells the two cases apart: -1 for a failed query, 0 for a filter that finds
    // nothing. Otherwise it equals the number of lines.
    EXPECT_EQ(_cache->GetXFilesCount(CatalogueMedia::kMusic, kCarol, -1, 1, filters, _profile),
              c.expected == "null" ? -1 : static_cast<int32_t>(std::count(got.begin(), got.end(), '\n')));
  }
  // Carol's five rows are still there after the values with SQL in them.
  EXPECT_EQ(Sql("select count(*) from XFILES where PeerId = 5151;"), "5\n");
}

TEST_F(ClientCacheQueriesTest, FoldersAndDisplayNames) {
  // The folder has an entry of its own, in path "Music" and flagged as a folder. "O'Neil" below
  // exists merely as the path of a file, without such an entry.
  XFile folder({"Music"}, "Album", 1000, 2000, 0, true);
  folder.id = 10;
  folder.SetMediaType(XMEDIA_TYPE_MUSIC);
  folder.GetMusic()->name = "Album";
  ApplyCarol({
      folder,
      Music(1, {"Music", "Album"}, "one", FILETYPE_MP3, 128),
      Music(2, {"Music", "Album"}, "two", FILETYPE_MP3, 128),
      Music(3, {"Music"}, "plainfile", FILETYPE_MP3, 128),
      Music(4, {}, "top", FILETYPE_MP3, 128),
      Music(5, {"O'Neil"}, "q", FILETYPE_MP3, 128),
  });
  std::vector<XFile> files;
  // The path of the folder is given whole, and the files lying directly in it are returned.
  EXPECT_TRUE(_cache->GetXFilesInFolderPath(kCarol, files, {"Music", "Album"}));
  EXPECT_EQ(JoinFiles(files), "1\n2\n");
  // A plain file is no folder.
  EXPECT_FALSE(_cache->GetXFilesInFolder(kCarol, files, {"Music"}, "plainfile.mp3"));
  // The vector still held tracks 1 and 2 from the query before; a refused folder empties it as
  // well.
  EXPECT_TRUE(files.empty());
  // Without a parent the folder entry is not looked for.
  EXPECT_TRUE(_cache->GetXFilesInFolder(kCarol, files, {}, "O'Neil"));
  EXPECT_EQ(JoinFiles(files), "5\n");
  EXPECT_TRUE(_cache->GetXFilesInFolderPath(kCarol, files, {}));
  // The empty path means the top level, which holds track 4; files in folders are not included.
  EXPECT_EQ(JoinFiles(files), "4\n");

  // Maps a missing file to -1, which no 32-bit unsigned id can equal once widened to 64 bits.
  const auto id = [](const std::unique_ptr<XFile>& file) { return file ? static_cast<int64_t>(file->id) : -1; };
  EXPECT_EQ(id(_cache->GetXFileByDisplayName(kCarol, {"Music", "Album"}, "two.mp3")), 2);
  // Music name and artist narrow the lookup further when given; with an artist that does not fit,
  // the file is not found although path and display name match.
  EXPECT_EQ(id(_cache->GetXFileByDisplayName(kCarol, {"Music", "Album"}, "two.mp3", "two", "Artist")), 2);
  EXPECT_EQ(id(_cache->GetXFileByDisplayName(kCarol, {"Music", "Album"}, "two.mp3", "two", "Other")), -1);
  // In this form the last name is the file and the names before it are its folders. The vector
  // type is written out so that the call takes this overload.
  EXPECT_EQ(id(_cache->GetXFileByDisplayName(kCarol, std::vector<std::string>{"O'Neil", "q.mp3"})), 5);
  EXPECT_EQ(id(_cache->GetXFileByDisplayName(kCarol, std::vector<std::string>{"top.mp3"}, "top", "Artist")), 4);
  EXPECT_EQ(id(_cache->GetXFileByDisplayName(kCarol, std::vector<std::string>{})), -1);
  EXPECT_EQ(id(_cache->GetPhotoXFileByDisplayName(kCarol, {"Music", "Album"}, "two.mp3")), -1);

  // Stored paths with stray separators.
  const struct {
    // A separator at either end of the stored path is dropped, but an empty name between two
    // separators is kept: "a||b" gives three names. An empty path gives no names.
    const char* stored;
    std::vector<std::string> names;
  } paths[] = {{"a||b", {"a", "", "b"}}, {"|a", {"a"}}, {"a|", {"a"}}, {"", {}}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.stored);
    // Written straight into the table, so that the stored text has exactly this form.
    Seed(std::string("update XFILES set DisplayPath = '") + p.stored + "' where PeerId = 5151 and RemoteId = 4;");
    auto file = _cache->GetMusicXFileById(kCarol, 4, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->displayPath, p.names);
  }
  // Folder paths from players are bound whole.
  auto ids =
      _cache->GetXFileIdsByDisplayPath(CatalogueMedia::kMusic, kCarol, -1, 1, {}, false, {"O'Neil"}, _profile, nullptr);
  EXPECT_EQ(Join(*ids), "5\n");
  // If this text were pasted into the statement, its condition would be true for all rows; as a
  // bound value it is the name of a folder that does not exist.
  ids = _cache->GetXFileIdsByDisplayPath(CatalogueMedia::kMusic, kCarol, -1, 1, {}, false, {"x' or '1'='1"}, _profile,
                                         nullptr);
  EXPECT_TRUE(ids->empty());
}

// A file list handed in with entries comes back holding one answer only, also from a query
// that fails or finds nothing (the leak checker sees whatever such a path drops).
TEST_F(ClientCacheQueriesTest, FileListsReplaceWhatTheVectorHeld) {
  const XPageRequest page(20, 5);
  // The flag says whether a fresh vector comes back with entries. The rows with false cover both
  // failed queries and searches without a result, the paths on which old entries could easily stay
  // behind.
  const struct {
    const char* name;
    bool finds;
    std::function<void(std::vector<XFile>&)> query;
  } queries[] = {
      {"GetXFiles", true,
       [&](auto& files) {
         _cache->GetXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, {}, files, _profile, &page,
                           CatalogueOrder::By({CatalogueField::kRemoteId}));
       }},
      {"GetXFiles, bad media type", false,
       [&](auto& files) {
         _cache->GetXFiles(static_cast<CatalogueMedia>(4), kBob, -1, _revision, {}, files, _profile, &page, {});
       }},
      {"GetXFilesByDisplayPath", true,
       [&](auto& files) {
         _cache->GetXFilesByDisplayPath(CatalogueMedia::kMusic, kBob, -1, _revision, {}, true, {}, files, _profile,
                                        &page);
       }},
      {"GetXFilesInPlaylist, All", true,
       [&](auto& files) {
         _cache->GetXFilesInPlaylist(CatalogueMedia::kMusic, kBob, files, ALL_LIST_ID, _revision, _profile, &page);
       }},
      {"GetXFilesInPlaylist, no such list", false,
       [&](auto& files) {
         _cache->GetXFilesInPlaylist(CatalogueMedia::kMusic, kBob, files, 999999, _revision, _profile, &page);
       }},
      {"GetXFilesByListName, no such list", false,
       [&](auto& files) {
         _cache->GetXFilesByListName(CatalogueMedia::kMusic, kBob, _revision, files, "none", _profile, &page);
       }},
      {"GetXFilesInFolder, no such folder", false,
       [&](auto& files) { _cache->GetXFilesInFolder(kBob, files, {"no"}, "such"); }},
      {"GetFoldersContainingMedia", true,
       [&](auto& files) {
         _cache->GetFoldersContainingMedia(CatalogueMedia::kPhoto, kBob, -1, _revision, {}, files, _photoProfile, true);
       }},
      {"GetFoldersContainingMedia, music", false,
       [&](auto& files) {
         // The same call for photos finds folders above; for music it gives none.
         _cache->GetFoldersContainingMedia(CatalogueMedia::kMusic, kBob, -1, _revision, {}, files, _profile, true);
       }},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    std::vector<XFile> fresh;
    q.query(fresh);
    EXPECT_EQ(!fresh.empty(), q.finds);
    // The three stale entries carry an id, path and name of their own, so one left in the answer
    // shows up in size or content.
    std::vector<XFile> reused(3, Music(777777, {"Stale"}, "stale", FILETYPE_MP3, 128));
    q.query(reused);
    // The loop indexes both vectors, so a difference in size has to stop the test here.
    ASSERT_EQ(reused.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(reused[i].id, fresh[i].id);
      EXPECT_EQ(reused[i].displayName, fresh[i].displayName);
      EXPECT_EQ(reused[i].displayPath, fresh[i].displayPath);
    }
  }
}

TEST_F(ClientCacheQueriesTest, UnsupportedMediaTypesAndOrdersFailCleanly) {
  kivtest::LogCapture log;
  std::vector<XFile> files;
  _cache->GetXFiles(static_cast<CatalogueMedia>(4), kBob, -1, _revision, {}, files, _profile, nullptr, {});
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(log.Contains("invalid mediaType < 4 > for this build"));
  // A count has no list to leave empty and reports the failure as -1.
  EXPECT_EQ(_cache->GetXFilesCount(static_cast<CatalogueMedia>(9), kBob, -1, _revision, {}, _profile), -1);
  // Keys outside the lists of fields and directions fail the query.
  for (const CatalogueSortKey& key : {CatalogueSortKey{static_cast<CatalogueField>(200), SortDirection::kAscending},
                                      CatalogueSortKey{CatalogueField::kMusicName, static_cast<SortDirection>(7)}}) {
    log.Clear();
    // The bad key stands second, behind a valid one, so the order has to be checked key by key.
    const CatalogueOrder order{{{CatalogueField::kMusicAlbum, SortDirection::kAscending}, key}};
    // A failed order gives an empty list, not a null pointer, as the dereference below expects.
    auto ids = _cache->GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile, nullptr, order);
    EXPECT_TRUE(ids->empty());
    EXPECT_TRUE(log.Contains("no catalogue order"));
    _cache->GetXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, {}, files, _profile, nullptr, order);
    EXPECT_TRUE(files.empty());
  }
  EXPECT_NE(Sql("select count(*) from XFILES;"), "0\n");
  // Photos are answered with their own part.
  _cache->GetXFiles(CatalogueMedia::kPhoto, kBob, -1, _revision, {}, files, _photoProfile, nullptr,
                    CatalogueOrder::By({CatalogueField::kPhotoDateTaken}));
  // Guards the call of front, which an empty vector does not allow.
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(files.front().photo);
  EXPECT_EQ(static_cast<int32_t>(files.size()),
            _cache->GetXFilesCount(CatalogueMedia::kPhoto, kBob, -1, _revision, {}, _photoProfile));
}

// Counts, groupings, folders and id lists are kept between asks; every change of the
// catalogue, through a delta or by another program, is seen at the next ask, exactly as
// the queries read it afresh.
class ClientCacheKeptResultsTest : public ClientCacheQueriesTest {
 protected:
  // Gathers counts, ids, groupings and photo folders in one text, so a single comparison shows
  // whether one of them is out of date. It asks with the current _revision, which must therefore
  // be moved on before the listing after a delta.
  std::string Listing(ClientCache& cache) {
    std::string text = "count " +
                       std::to_string(cache.GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile)) +
                       "\n";
    text += "added " +
            std::to_string(cache.GetXFileAddedIdsCount(CatalogueMedia::kMusic, kBob, 0, _revision, _profile)) + "\n";
    text += "ids " + Join(*cache.GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile, nullptr,
                                             CatalogueOrder::By({CatalogueField::kMusicName})));
    text += "artists " +
            std::to_string(cache.GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {},
                                                     _revision, _profile)) +
            "\n";
    const auto artists =
        cache.GetMusicGroups(CatalogueField::kMusicArtist, kBob, {}, _revision, _profile, nullptr);
    for (const MusicGroupRow& row : *artists)
      text += row.name + "/" + std::to_string(row.trackCount) + "/" + std::to_string(row.albumCount) + "\n";
    const auto genres =
        cache.GetMusicGroups(CatalogueField::kMusicGenre, kBob, {}, _revision, _profile, nullptr);
    for (const MusicGroupRow& genre : *genres)
      text += genre.genre + "/" + std::to_string(genre.trackCount) + "\n";
    std::vector<XFile> folders;
    cache.GetFoldersContainingMedia(CatalogueMedia::kPhoto, kBob, -1, _revision, {}, folders, _photoProfile, true);
    for (const XFile& folder : folders) text += "folder " + folder.displayName + "\n";
    return text;
  }

  // The listing read afresh.
  std::string FreshListing() {
    // Drops what is kept first, so the listing is read from the database and can serve as the
    // reference for a kept one.
    _cache->ForgetKeptResults();
    return Listing(*_cache);
  }
};

TEST_F(ClientCacheKeptResultsTest, EveryChangeIsSeenAtTheNextAsk) {
  // The first listing fills the kept results, the second may use them and the third reads anew;
  // without a change in between, the three must be equal.
  const std::string before = Listing(*_cache);
  EXPECT_EQ(Listing(*_cache), before);
  EXPECT_EQ(FreshListing(), before);
  const std::string live = ShellIds("RevisionDeleted is null", " order by RemoteId limit 2");
  const uint32_t first = static_cast<uint32_t>(std::stoul(live));
  // The two ids stand on separate lines. The delta deletes the first and the outside deletion
  // takes the second, so the changes do not touch the same row.
  const uint32_t second = static_cast<uint32_t>(std::stoul(live.substr(live.find('\n') + 1)));
  XFile added = Music(900100, {"Kept"}, "k1", FILETYPE_MP3, 128);
  // An artist and a genre of its own make the new track change the groupings too, not just the
  // counts.
  added.GetMusic()->artist = "A New Artist";
  added.GetMusic()->genre = "Kept Genre";
  // The changes run in this order, each on top of the ones before. Only the delta moves _revision
  // on; the other three leave it as it is, so a kept result has to be dropped because of the write
  // itself and not because a new revision is asked for.
  const struct {
    const char* what;
    std::function<void()> change;
  } kChanges[] = {
      {"a delta", [&] { FollowUp(_revision, {first}, {added}); }},
      {"a renaming by another program",
       [&] {
         Seed("update XFILESMUSIC set MusicArtist = 'Renamed', MusicGenre = 'Other' where Id in (select Id from "
              "XFILES where RevisionDeleted is null and FileType = 4 order by Id limit 5);");
       }},
      {"a deletion by another program", [&] { Seed("delete from XFILES where RemoteId = " + std::to_string(second) + ";"); }},
      {"a photo folder moved by another program",
       [&] { Seed("update XFILES set DisplayPath = 'Moved' where Id = (select min(Id) from XFILESPHOTO);"); }},
  };
  std::string last = before;
  for (const auto& change : kChanges) {
    change.change();
    const std::string now = Listing(*_cache);
    // The change must show in the listing, or the comparison with the fresh one would say nothing
    // about it.
    EXPECT_NE(now, last) << change.what;
    // Catches a mixture of kept and new parts. FreshListing also leaves newly read results behind,
    // which the next change then has to displace.
    EXPECT_EQ(now, FreshListing()) << change.what;
    last = now;
  }
}

// Our own writes to PEERS (a buddy's last use, stamped by every listing) keep them: a
// listing asked again after one reads nothing anew, even once the pool holds two
// connections. The stamp, and the looks for commits it makes each connection take once,
// run on the stamp connection, opened before the statements are counted.
TEST_F(ClientCacheKeptResultsTest, OurPeerWritesKeepThem) {
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  {
    // The handle keeps one connection busy, so the listing inside this block has to run on another
    // one.
    DatabaseHandle held(database);
    Listing(*_cache);  // on a second connection
  }
  const std::string before = Listing(*_cache);
  uint64_t start = database.GetStatementCount();
  EXPECT_EQ(Listing(*_cache), before);
  // What a listing costs when its results are kept; the rounds below are measured against this
  // number.
  const uint64_t kept = database.GetStatementCount() - start;
  for (int i = 0; i < 3; ++i) {
    // Moves the clock just past the interval for writing the last use, so the next listing stamps
    // the peer again. Without this step the rounds would contain no write to PEERS.
    _clock.Advance((ClientCache::LAST_USE_WRITE_INTERVAL + 1) * 1000);
    start = database.GetStatementCount();
    EXPECT_EQ(Listing(*_cache), before);
    // More statements than in the listing without a stamp would mean that the write to PEERS made
    // the cache drop its results.
    EXPECT_EQ(database.GetStatementCount() - start, kept) << "nothing read anew, round " << i;
    // Shows that the stamp was really written in this round.
    EXPECT_EQ(Sql("select DateLastUse from PEERS where Id = " + std::to_string(kBob) + ";"),
              std::to_string(CatalogueNowSeconds()) + "\n")
        << "round " << i;
  }
  EXPECT_EQ(FreshListing(), before);
}

// A listing over the music summary asked again runs no statement but those of its read
// transaction, as a photo count does: whether the summary covers the revision and the
// profile's test on it are kept with the results.
TEST_F(ClientCacheKeptResultsTest, ASummaryListingAskedAgainRunsOnlyItsReadFrame) {
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  // The first ask fills the kept results and is not counted; the number returned is that of the
  // second ask alone.
  const auto askedAgain = [&](const std::function<void()>& ask) {
    ask();
    const uint64_t start = database.GetStatementCount();
    ask();
    return database.GetStatementCount() - start;
  };
  const auto photoCount = [&] {
    _cache->GetXFilesCount(CatalogueMedia::kPhoto, kBob, -1, _revision, {}, _photoProfile);
  };
  // The pool hands its connections out in turn, and each looks for commits at its first
  // read of a generation.
  for (int i = 0; i < 4; ++i) photoCount();
  // Measured with a photo count, which does not use the music summary, and then used as the
  // measure for the music listings.
  const uint64_t frame = askedAgain(photoCount);
  // Its begin, the snapshot's read and its commit: with nothing committed since, the read
  // does not look for commits on the stamp connection either.
  EXPECT_EQ(frame, 3u);
  // The two paged groupings must cost no more on the second ask than the plain counts do.
  const XPageRequest page(5, 0);
  const struct {
    const char* what;
    std::function<void()> ask;
  } kListings[] = {
      {"count",
       [&] { _cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile); }},
      {"ids by name",
       [&] {
         _cache->GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile, nullptr,
                             CatalogueOrder::By({CatalogueField::kMusicName}));
       }},
      {"added ids",
       [&] {
         _cache->GetXFileAddedIds(CatalogueMedia::kMusic, kBob, _revision - 2, _revision, _profile);
       }},
      {"artists page",
       [&] {
         _cache->GetMusicGroups(CatalogueField::kMusicArtist, kBob, {}, _revision, _profile, &page);
       }},
      {"artists count",
       [&] {
         _cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, _revision, _profile);
       }},
      {"albums page",
       [&] {
         _cache->GetMusicGroups(CatalogueField::kMusicAlbum, kBob, {}, _revision, _profile, &page);
       }},
  };
  // The comparison is exact: a single statement more would mean that the summary or the profile's
  // test was looked up again.
  for (const auto& listing : kListings) EXPECT_EQ(askedAgain(listing.ask), frame) << listing.what;
}

// The kept test of a profile follows a write like the results: a track whose bit rate
// another program raises past the profile's bound leaves the listings of the same revision.
TEST_F(ClientCacheKeptResultsTest, TheKeptProfileTestFollowsAWrite) {
  XMusicProfile bound = _profile;
  // The bound is the highest bit rate among the live tracks, so at first none is left out for its
  // rate, and raising a single track by the smallest step is enough to exclude it.
  bound.bitRateThreshold = static_cast<uint32_t>(
      std::stoul(Sql("select max(MusicBitRate) from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where "
                     "PeerId = 4242 and RevisionDeleted is null;")));
  // Count and ids in one text, so both have to follow the write.
  const auto listing = [&] {
    return std::to_string(_cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, {}, bound)) + "\n" +
           Join(*_cache->GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, {}, bound, nullptr, {}));
  };
  const std::string before = listing();
  EXPECT_EQ(before, listing());
  const std::string raised = ShellIds("RevisionDeleted is null", " order by RemoteId limit 1");
  // With a highest rate of 320 the track gets 321 and fails the bound of 320. No revision changes,
  // so the earlier results and the profile's test were kept for exactly the same question.
  Seed("update XFILESMUSIC set MusicBitRate = " + std::to_string(bound.bitRateThreshold + 1) +
       " where Id = (select Id from XFILES where PeerId = 4242 and RemoteId = " + raised.substr(0, raised.size() - 1) +
       ");");
  const std::string after = listing();
  EXPECT_NE(after, before);
  // The listing names no order, so the shell is given the one such a listing comes in: by revision
  // added, then by row id.
  const std::string shell = ShellIds("RevisionDeleted is null and MusicBitRate <= " +
                                     std::to_string(bound.bitRateThreshold), " order by RevisionAdded, XFILES.Id");
  // Builds the text of the listing from the shell's rows: their number on the first line, then the
  // ids.
  EXPECT_EQ(after, std::to_string(std::count(shell.begin(), shell.end(), '\n')) + "\n" + shell);
  _cache->ForgetKeptResults();
  // A listing read afresh must agree with the answer given straight after the write.
  EXPECT_EQ(listing(), after);
}

// A random order is no result to keep.
TEST_F(ClientCacheKeptResultsTest, ARandomOrderIsAskedAnewEachTime) {
  // The set keeps different orders once. A kept result would leave a single entry after eight
  // asks, while eight equal random orders of a list this long are practically impossible.
  std::set<std::string> orders;
  for (int i = 0; i < 8; ++i)
    orders.insert(Join(*_cache->GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _profile, nullptr,
                                            CatalogueOrder::Random())));
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
