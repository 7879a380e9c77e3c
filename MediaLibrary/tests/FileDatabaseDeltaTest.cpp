// Catalogue deltas on a real file: which revisions, files and deletions one answer
// carries, read back both by our parser and by outside tools (openssl, gzip, xmlstarlet),
// and a requester that follows the deltas ending with the live rows the sqlite3 shell
// reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "MediaLibrary/CatalogueTextBounds.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Xml/KivXmlGzip.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::LogCapture;
using kivtest::MusicFiles;
using kivtest::ScanEntry;
using kivtest::Shell;

const char kKeyHex[] = "00112233445566778899AABBCCDDEEFF";

// A file database whose history the test writes pass by pass, remembering which handle
// each id ever given stood for.
class History {
 public:
  explicit History(uint32_t maxChangePerDelta = 256) { EXPECT_TRUE(_fixture.Open(maxChangePerDelta)); }

  int32_t Root(int32_t type, const std::string& directory) { return _fixture.AddRoot(type, directory); }
  // One full update of one kind (music or photos) over the entries of each of its roots,
  // as the scanner runs it: a root left out would see its files deleted.
  void Scan(const kivtest::RootEntries& roots, bool photos = false) {
    const auto outcome = kivtest::ScanRoots(Db(), roots, !photos, photos);
    ASSERT_TRUE(outcome.ended);
    for (const auto& [handle, id] : outcome.ids) {
      ASSERT_GT(id, 0) << handle;
      _handleOf[id] = handle;
    }
  }
  void RemoveRoot(int32_t type, const std::string& directory) {
    ASSERT_TRUE(Db().RootDeletionUpdate({type, directory}));
  }
  // Reopens the file with another delta limit (revisions stay as they were cut).
  void Reopen(uint32_t maxChangePerDelta) {
    ASSERT_TRUE(_fixture.Open(maxChangePerDelta));
  }
  std::vector<std::string> Handles(const std::vector<uint32_t>& ids) const {
    std::vector<std::string> handles;
    for (uint32_t id : ids) {
      auto it = _handleOf.find(id);
      handles.push_back(it == _handleOf.end() ? "?" + std::to_string(id) : it->second);
    }
    std::sort(handles.begin(), handles.end());
    return handles;
  }
  LocalFileDatabase& Db() { return _fixture.Db(); }
  std::string File() const { return _fixture.File(); }

 private:
  DatabaseFixture _fixture;
  std::map<int64_t, std::string> _handleOf;
};

std::vector<ScanEntry> Photos(const std::vector<std::string>& names) {
  std::vector<ScanEntry> entries;
  for (const std::string& name : names) entries.push_back({name, 500, 1000, XMEDIA_TYPE_PHOTO});
  return entries;
}

std::vector<ScanEntry> Join(std::vector<ScanEntry> a, const std::vector<ScanEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint32_t> Ids(const std::optional<std::vector<XFile>>& files) {
  std::vector<uint32_t> ids;
  if (files)
    for (const XFile& file : *files) ids.push_back(file.id);
  return ids;
}

// What a buddy reads from the answer bytes, decoded by outside tools: deciphered by
// openssl (when a key was used), inflated by gzip, read by xmlstarlet. Header values and
// the ids of the added files and of the deleted ones, each list as "id,id,".
struct OutsideRead {
  std::string header;
  std::string added;
  std::string deleted;
};

OutsideRead ReadWithTools(const XmlMessageBuffer& buffer, bool encrypted) {
  kivtest::TempDir dir;
  const std::string answer = dir.File("answer");
  EXPECT_TRUE(kivtest::WriteFile(answer, std::string(buffer.data, buffer.length)));
  const std::string plain = encrypted ? "openssl enc -d -aes-128-cbc -K " + std::string(kKeyHex) +
                                            " -iv 00000000000000000000000000000000 -in '" + answer + "'"
                                      : "cat '" + answer + "'";
  const std::string xml = dir.File("answer.xml");
  EXPECT_EQ(0, kivtest::RunCommand(plain + " | gzip -d > '" + xml + "'"));
  OutsideRead read;
  const std::string sel = "xmlstarlet sel -t ";
  kivtest::RunCommand(sel + "-v /XFileSetDelta/fromRevision -o ' ' -v /XFileSetDelta/toRevision -o ' ' -v "
                            "/XFileSetDelta/hasMoreDelta -o ' ' -v /XFileSetDelta/currentRevision -o ' ' -v "
                            "'count(/XFileSetDelta/addedFiles)' -o ' ' -v 'count(/XFileSetDelta/deletedFileIds)' '" +
                          xml + "' 2>/dev/null",
                      &read.header);
  kivtest::RunCommand(sel + "-m /XFileSetDelta/addedFiles -v id -o , '" + xml + "' 2>/dev/null", &read.added);
  kivtest::RunCommand(sel + "-m /XFileSetDelta/deletedFileIds -v . -o , '" + xml + "' 2>/dev/null", &read.deleted);
  return read;
}

std::string Listed(const std::vector<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids) text += std::to_string(id) + ",";
  return text;
}

struct DeltaCase {
  const char* what;
  uint32_t from;
  uint32_t after;  // revisionAtFirstDelta
  uint32_t types;  // 0: the requester may see nothing (header-only answer)
  bool encrypted;
  // The answer.
  uint32_t answeredFrom;
  uint32_t to;
  uint32_t current;
  std::vector<std::string> added;  // handles, sorted; see addedCount
  std::vector<std::string> deleted;
  int addedCount = -1;  // when set, only the number of added files is checked
  bool warned = false;  // "Unexpected delta from revision ..."
};

void CheckDelta(History& history, const DeltaCase& c) {
  SCOPED_TRACE(c.what);
  const KivCrypto::Key key(kKeyHex);
  XmlMessageBuffer buffer(true);
  LogCapture log;
  const KivCrypto::Key* usedKey = c.encrypted ? &key : nullptr;
  ASSERT_TRUE(c.types == 0 ? history.Db().GetRevisionOnlyDelta(buffer, c.from, c.after, usedKey)
                           : history.Db().GetDelta(buffer, c.from, c.after, c.types, usedKey));
  EXPECT_EQ(c.warned, log.Contains("Unexpected delta from revision " + std::to_string(c.from) +
                                   " requested (current revision is " + std::to_string(c.current) + ")"));
  EXPECT_EQ(log.Count(" ERROR "), 0) << log.Text();

  std::vector<unsigned char> plain;
  if (c.encrypted) {
    ASSERT_TRUE(key.Decrypt(buffer.Bytes(), plain));
  } else {
    plain.assign(buffer.Bytes().begin(), buffer.Bytes().end());
  }
  std::unique_ptr<XFileSetDelta> delta;
  ASSERT_TRUE(ParseXmlMessage(std::span<const unsigned char>(plain), &delta));
  EXPECT_EQ("me", delta->server.screenName);
  EXPECT_EQ("here", delta->server.location);
  EXPECT_EQ(history.Db().GetSignature(), delta->databaseSignature);
  EXPECT_EQ(c.answeredFrom, delta->fromRevision);
  EXPECT_EQ(c.to, delta->toRevision);
  EXPECT_EQ(c.current, delta->currentRevision);
  EXPECT_EQ(c.to < c.current, delta->hasMoreDelta);
  const std::vector<uint32_t> added = Ids(delta->addedFiles);
  const std::vector<uint32_t> deleted = delta->deletedFileIds.value_or(std::vector<uint32_t>());
  if (c.addedCount >= 0) {
    EXPECT_EQ(static_cast<size_t>(c.addedCount), added.size());
  } else {
    EXPECT_EQ(c.added, history.Handles(added));
  }
  EXPECT_EQ(c.deleted, history.Handles(deleted));
  // A list is present only with an entry.
  EXPECT_EQ(!added.empty(), delta->addedFiles.has_value());
  EXPECT_EQ(!deleted.empty(), delta->deletedFileIds.has_value());
  EXPECT_FALSE(delta->addedPlaylists || delta->deletedPlaylistIds || delta->addedPlaylistItems ||
               delta->deletedPlaylistItemIds);

  const OutsideRead outside = ReadWithTools(buffer, c.encrypted);
  EXPECT_EQ(std::to_string(c.answeredFrom) + " " + std::to_string(c.to) + " " +
                (c.to < c.current ? "true" : "false") + " " + std::to_string(c.current) + " " +
                std::to_string(added.size()) + " " + std::to_string(deleted.size()),
            outside.header);
  EXPECT_EQ(Listed(added), outside.added);
  EXPECT_EQ(Listed(deleted), outside.deleted);
}

// Revisions of 100 changes each cut at 256; a revision larger than the limit goes alone;
// at most one revision left goes whatever its size.
TEST(FileDatabaseDeltaTest, WindowsAreCutByTheChangeCount) {
  {
    History history(1000);
    const int32_t root = history.Root(ROOT_TYPE_MUSIC, "/music");
    std::vector<ScanEntry> songs;
    for (int pass = 0; pass < 4; ++pass) {
      songs = Join(songs, MusicFiles(100, "p" + std::to_string(pass) + "-"));
      history.Scan({{root, songs}});
    }
    history.Reopen(256);
    ASSERT_EQ(5u, history.Db().GetRevision());
    const DeltaCase cases[] = {
        {"revisions 2 to 5 of 100, from 1", 1, 0, 1, true, 1, 3, 5, {}, {}, 200},
        {"the next request", 3, 0, 1, false, 3, 5, 5, {}, {}, 200},
        {"from 0", 0, 0, 1, false, 0, 3, 5, {}, {}, 200},
        {"from the current revision", 5, 0, 1, true, 5, 5, 5, {}, {}},
        {"from above the current revision", 9, 0, 1, true, 0, 3, 5, {}, {}, 200, true},
        {"from the largest revision", 0xFFFFFFFFu, 0, 1, false, 0, 3, 5, {}, {}, 200, true},
        {"from 2^31", 0x80000000u, 0, 3, false, 0, 3, 5, {}, {}, 200, true},
        {"allowed nothing", 2, 0, 0, true, 2, 5, 5, {}, {}},
        {"allowed nothing, from above", 0xFFFFFFFFu, 0, 0, false, 0, 5, 5, {}, {}, -1, true},
    };
    for (const DeltaCase& c : cases) CheckDelta(history, c);
  }
  {
    History history(1000);
    const int32_t root = history.Root(ROOT_TYPE_MUSIC, "/music");
    auto songs = MusicFiles(300);
    history.Scan({{root, songs}});
    for (const char* more : {"one.mp3", "two.mp3"}) {
      songs.push_back({more});
      history.Scan({{root, songs}});
    }
    history.Reopen(256);
    CheckDelta(history, {"revision 2 alone of 300", 1, 0, 1, true, 1, 2, 4, {}, {}, 300});
    CheckDelta(history, {"then the two small ones", 2, 0, 1, false, 2, 4, 4, {"one.mp3", "two.mp3"}, {}});
  }
  {
    History history(2000);
    history.Scan({{history.Root(ROOT_TYPE_MUSIC, "/music"), MusicFiles(1000)}});
    history.Reopen(256);
    CheckDelta(history, {"one revision of 1,000 left", 1, 0, 1, true, 1, 2, 2, {}, {}, 1000});
  }
}

// Additions are carried while live, deletions of what was added at or before the start
// and deleted after revisionAtFirstDelta.
TEST(FileDatabaseDeltaTest, AdditionsAndDeletionsFollowTheWindow) {
  History history;
  const int32_t root = history.Root(ROOT_TYPE_MUSIC, "/music");
  const std::vector<ScanEntry> kept = {{"k.mp3"}};
  history.Scan({{root, Join(kept, {{"y.mp3"}})}});             // 2
  history.Scan({{root, Join(kept, {{"y.mp3"}, {"x.mp3"}})}});  // 3
  history.Scan({{root, Join(kept, {{"z.mp3"}})}});             // 4: x and y go, z comes
  ASSERT_EQ(4u, history.Db().GetRevision());
  const DeltaCase cases[] = {
      {"over (2, 4], A = 0", 2, 0, 1, true, 2, 4, 4, {"z.mp3"}, {"y.mp3"}},
      {"over (2, 4], A = 3", 2, 3, 1, false, 2, 4, 4, {"z.mp3"}, {"y.mp3"}},
      {"over (2, 4], A = 4", 2, 4, 1, true, 2, 4, 4, {"z.mp3"}, {}},
      {"A above the current revision", 2, 0xFFFFFFFFu, 1, false, 2, 4, 4, {"z.mp3"}, {}},
      {"A = 2^31", 2, 0x80000000u, 1, false, 2, 4, 4, {"z.mp3"}, {}},
      {"over (3, 4]", 3, 0, 1, false, 3, 4, 4, {"z.mp3"}, {"x.mp3", "y.mp3"}},
      {"from 0: only what is live", 0, 0, 1, true, 0, 4, 4, {"k.mp3", "z.mp3"}, {}},
  };
  for (const DeltaCase& c : cases) CheckDelta(history, c);
}

// Added files by their part, deletions by their kind: a folder's deletion always passes,
// unknown bits add nothing.
TEST(FileDatabaseDeltaTest, MediaTypesFilterAdditionsAndDeletions) {
  History history;
  const int32_t music = history.Root(ROOT_TYPE_MUSIC, "/music");
  const int32_t photos = history.Root(ROOT_TYPE_PHOTO, "/photos");
  const int32_t more = history.Root(ROOT_TYPE_MUSIC, "/more");
  const std::vector<ScanEntry> first = {{"dir", 0, 0, 0}, {"dir/a.mp3"}, {"dir/b.mp3"}};
  history.Scan({{music, first}});                                                       // 2
  history.Scan({{photos, Photos({"p1.jpg", "p2.jpg"})}}, true);                         // 3
  history.Scan({{music, first}, {more, {{"xdir", 0, 0, 0}, {"xdir/x.mp3"}}}});          // 4
  history.Scan({{photos, Photos({"p1.jpg", "p3.jpg"})}}, true);                         // 5
  history.RemoveRoot(ROOT_TYPE_MUSIC, "/music");                                        // 6
  ASSERT_EQ(6u, history.Db().GetRevision());
  const DeltaCase cases[] = {
      {"music", 3, 0, 1, true, 3, 6, 6, {"xdir/x.mp3"}, {"dir", "dir/a.mp3", "dir/b.mp3"}},
      {"photos", 3, 0, 2, true, 3, 6, 6, {"p3.jpg"}, {"dir", "p2.jpg"}},
      {"video", 3, 0, 4, false, 3, 6, 6, {}, {"dir"}},
      {"an unknown bit", 3, 0, 8, false, 3, 6, 6, {}, {"dir"}},
      {"music and photos", 3, 0, 3, false, 3, 6, 6, {"p3.jpg", "xdir/x.mp3"}, {"dir", "dir/a.mp3", "dir/b.mp3", "p2.jpg"}},
      {"every bit", 3, 0, 0xFFFFFFFFu, true, 3, 6, 6, {"p3.jpg", "xdir/x.mp3"},
       {"dir", "dir/a.mp3", "dir/b.mp3", "p2.jpg"}},
      {"the high bit alone", 3, 0, 0x80000000u, false, 3, 6, 6, {}, {"dir"}},
  };
  for (const DeltaCase& c : cases) CheckDelta(history, c);
}

// Lists and list items follow the windows without a media filter (rows written by the
// shell: nothing in this system writes them yet).
TEST(FileDatabaseDeltaTest, ListsFollowTheWindow) {
  History history;
  const int32_t root = history.Root(ROOT_TYPE_MUSIC, "/music");
  history.Scan({{root, MusicFiles(3)}});  // 2
  history.Scan({{root, MusicFiles(4)}});  // 3
  Shell(history.File(),
        "insert into LISTS values(1, 'Old', 1, 257, 2, 3); insert into LISTS values(2, 'New''s', 2, 258, 3, null);"
        "insert into LISTS values(3, 'Gone', 1, 257, 3, 3);"
        "insert into LISTITEMS values(10, 2, 1, 3, null); insert into LISTITEMS values(11, 1, 2, 2, 3);");
  XFileSetDelta delta;
  ASSERT_TRUE(history.Db().ReadDeltaFromDatabase(delta, 2, 0, 2));
  ASSERT_TRUE(delta.addedPlaylists);
  ASSERT_EQ(1u, delta.addedPlaylists->size());
  EXPECT_EQ(2u, (*delta.addedPlaylists)[0].id);
  EXPECT_EQ("New's", (*delta.addedPlaylists)[0].name);
  EXPECT_EQ(258, (*delta.addedPlaylists)[0].collectionType);
  EXPECT_EQ(std::vector<uint32_t>{1}, delta.deletedPlaylistIds.value_or(std::vector<uint32_t>()));
  ASSERT_TRUE(delta.addedPlaylistItems);
  ASSERT_EQ(1u, delta.addedPlaylistItems->size());
  EXPECT_EQ(10u, (*delta.addedPlaylistItems)[0].id);
  EXPECT_EQ(2u, (*delta.addedPlaylistItems)[0].playlistId);
  EXPECT_EQ(1u, (*delta.addedPlaylistItems)[0].fileId);
  EXPECT_EQ(std::vector<uint32_t>{11}, delta.deletedPlaylistItemIds.value_or(std::vector<uint32_t>()));
  EXPECT_FALSE(delta.addedFiles);  // music added, photos asked for
  ASSERT_TRUE(history.Db().ReadDeltaFromDatabase(delta, 2, 3, 2));
  EXPECT_FALSE(delta.deletedPlaylistIds || delta.deletedPlaylistItemIds);
}

// Revisions without their REVISIONS rows (a damaged file): each answer still moves the
// requester on by one revision instead of ending at 0 with more to come.
TEST(FileDatabaseDeltaTest, MissingRevisionRowsStillMoveOn) {
  History history;
  const int32_t root = history.Root(ROOT_TYPE_MUSIC, "/music");
  history.Scan({{root, MusicFiles(2)}});
  history.Scan({{root, MusicFiles(3)}});
  history.Scan({{root, MusicFiles(4)}});
  Shell(history.File(), "delete from REVISIONS;");
  LogCapture log;
  XFileSetDelta delta;
  ASSERT_TRUE(history.Db().ReadDeltaFromDatabase(delta, 1, 0, 1));
  EXPECT_TRUE(log.Contains("FileDatabase::GetDeltaEndRevision(): no revision row after 1; one revision at a time"));
  EXPECT_EQ(2u, delta.toRevision);
  EXPECT_TRUE(delta.hasMoreDelta);
  EXPECT_EQ(2u, Ids(delta.addedFiles).size());
}

TEST(FileDatabaseDeltaTest, NothingIsWrittenBeforeInitialize) {
  kivtest::TempDir dir;
  FileDatabase db(nullptr, Peer("me", "here"), KivFilePath(KivUtf8String(dir.Path())), 256);
  XmlMessageBuffer buffer(true);
  LogCapture log;
  EXPECT_FALSE(db.GetDelta(buffer, 0, 0, 1, nullptr));
  EXPECT_FALSE(db.GetRevisionOnlyDelta(buffer, 0, 0, nullptr));
  XFileSetDelta delta;
  EXPECT_FALSE(db.ReadDeltaFromDatabase(delta, 0, 0, 1));
  EXPECT_FALSE(db.ReadRevisionOnlyDelta(delta, 0));
  EXPECT_EQ(nullptr, buffer.data);
  EXPECT_EQ(0u, buffer.length);
  EXPECT_TRUE(log.Contains("FileDatabase: delta answer before the database is initialised"));
  EXPECT_TRUE(log.Contains("FileDatabase: delta read before the database is initialised"));
}

// The index that keeps a delta's read short is made in new files and in older ones.
TEST(FileDatabaseDeltaTest, RevisionAddedIndexIsMadeWhenOpened) {
  DatabaseFixture fixture;
  ASSERT_TRUE(fixture.Open());
  const std::string sql = "select count(*) from sqlite_master where name = 'XFILES_REVISIONADDED_INDEX' and sql like "
                          "'%XFILES ( RevisionAdded )%';";
  EXPECT_EQ("1", Shell(fixture.File(), sql));
  fixture.Close();
  Shell(fixture.File(), "drop index XFILES_REVISIONADDED_INDEX;");
  ASSERT_TRUE(fixture.Open());
  EXPECT_EQ("1", Shell(fixture.File(), sql));
  EXPECT_EQ("27", Shell(fixture.File(), "select SchemaVersion from SCHEMA;"));
}

// A buddy's copy as the client keeps it: live ids, the revision it stands at, and the
// revision at its first delta (sent back with every later request).
struct Requester {
  explicit Requester(uint32_t kinds) : types(kinds) {}

  uint32_t types;
  uint32_t revision = 0;
  uint32_t revisionAtFirstDelta = 0;
  int32_t signature = 0;
  std::set<uint32_t> live;

  void Sync(FileDatabase& db) {
    const KivCrypto::Key key(kKeyHex);
    for (int round = 0; round < 10000; ++round) {
      XmlMessageBuffer buffer(true);
      ASSERT_TRUE(db.GetDelta(buffer, revision, revisionAtFirstDelta, types, &key));
      std::vector<unsigned char> plain;
      ASSERT_TRUE(key.Decrypt(buffer.Bytes(), plain));
      std::unique_ptr<XFileSetDelta> delta;
      ASSERT_TRUE(ParseXmlMessage(std::span<const unsigned char>(plain), &delta));
      ASSERT_EQ(revision, delta->fromRevision);
      if (delta->fromRevision < delta->currentRevision) {
        ASSERT_GT(delta->toRevision, delta->fromRevision);
      } else {
        ASSERT_EQ(delta->toRevision, delta->fromRevision);
      }
      if (revision == 0) {
        signature = delta->databaseSignature;
        revisionAtFirstDelta = delta->currentRevision;
      }
      ASSERT_EQ(signature, delta->databaseSignature);
      for (uint32_t id : Ids(delta->addedFiles)) EXPECT_TRUE(live.insert(id).second) << "added twice: " << id;
      for (uint32_t id : delta->deletedFileIds.value_or(std::vector<uint32_t>())) live.erase(id);
      revision = delta->toRevision;
      if (!delta->hasMoreDelta) return;
    }
    FAIL() << "the deltas never end";
  }
};

std::set<uint32_t> LiveRows(const std::string& file, uint32_t types) {
  std::string filter;
  if (types & XMEDIA_TYPE_MUSIC) filter = "MusicName is not null";
  if (types & XMEDIA_TYPE_PHOTO) filter += std::string(filter.empty() ? "" : " or ") + "PhotoColors is not null";
  std::set<uint32_t> ids;
  std::string text = Shell(file, "select Id from XFILES where RevisionDeleted is null and (" + filter + ");");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.insert(static_cast<uint32_t>(std::stoul(line)));
  return ids;
}

// Requesters follow a history of additions, modifications, undeletions and a root
// removal, deltas of at most 7 changes; each ends with the live rows of its kinds.
TEST(FileDatabaseDeltaTest, SyncLoopEndsWithTheLiveRows) {
  History history(7);
  const int32_t music = history.Root(ROOT_TYPE_MUSIC, "/music");
  const int32_t photos = history.Root(ROOT_TYPE_PHOTO, "/photos");
  const int32_t more = history.Root(ROOT_TYPE_MUSIC, "/more");
  std::vector<Requester> requesters = {Requester(XMEDIA_TYPE_MUSIC), Requester(XMEDIA_TYPE_PHOTO),
                                      Requester(XMEDIA_TYPE_MUSIC | XMEDIA_TYPE_PHOTO)};
  auto syncAll = [&](const char* step) {
    SCOPED_TRACE(step);
    for (Requester& requester : requesters) {
      requester.Sync(history.Db());
      EXPECT_EQ(history.Db().GetRevision(), requester.revision);
      EXPECT_EQ(LiveRows(history.File(), requester.types), requester.live) << "types " << requester.types;
    }
    Requester fresh(XMEDIA_TYPE_MUSIC | XMEDIA_TYPE_PHOTO);
    fresh.Sync(history.Db());
    EXPECT_EQ(requesters.back().live, fresh.live);
  };

  auto songs = Join({{"a", 0, 0, 0}, {"b", 0, 0, 0}}, MusicFiles(30, "a/"));
  auto pictures = Photos({"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg"});
  const auto others = MusicFiles(20, "m/");
  history.Scan({{music, songs}, {more, others}});
  history.Scan({{photos, pictures}}, true);
  syncAll("first scan");

  auto changed = songs;
  for (int i = 2; i < 7; ++i) changed[static_cast<size_t>(i)].size += 1;      // modified
  const std::vector<ScanEntry> removed(changed.begin() + 10, changed.begin() + 14);
  changed.erase(changed.begin() + 10, changed.begin() + 14);                    // deleted
  changed = Join(changed, MusicFiles(5, "new/"));                               // added
  history.Scan({{music, changed}, {more, others}});
  history.Scan({{photos, Photos({"1.jpg", "3.jpg", "5.jpg", "7.jpg"})}}, true);
  syncAll("modifications, deletions and additions");

  history.Scan({{music, Join(changed, {removed[0], removed[1]})}, {more, others}});  // undeleted
  history.Scan({{photos, Photos({"1.jpg", "2.jpg", "3.jpg", "5.jpg", "7.jpg"})}}, true);
  syncAll("undeletions");

  history.RemoveRoot(ROOT_TYPE_MUSIC, "/more");  // one revision of 20 changes
  syncAll("root removal");
  EXPECT_EQ("20", Shell(history.File(), "select max(Deletions) from REVISIONS;"));
}

// A buddy syncing while the scan writes: deltas never show the pending revision, and once
// the scan is over one more sync gives exactly the live rows.
TEST(FileDatabaseDeltaTest, SyncWhileTheScanWrites) {
  History history(50);
  const int32_t root = history.Root(ROOT_TYPE_MUSIC, "/music");
  history.Scan({{root, MusicFiles(100, "old/")}});
  Requester requester(XMEDIA_TYPE_MUSIC);
  std::atomic<bool> scanning = true;
  std::thread scanner([&] {
    auto songs = MusicFiles(60, "old/");  // 40 deleted
    songs = Join(songs, MusicFiles(500, "new/"));
    EXPECT_TRUE(kivtest::ScanRoots(history.Db(), {{root, songs}}, true, false).ended);
    scanning = false;
  });
  int rounds = 0;
  while (scanning || rounds == 0) {
    requester.Sync(history.Db());
    EXPECT_LE(requester.revision, history.Db().GetRevision());
    ++rounds;
  }
  scanner.join();
  requester.Sync(history.Db());
  EXPECT_EQ(LiveRows(history.File(), XMEDIA_TYPE_MUSIC), requester.live);
  EXPECT_EQ(560u, requester.live.size());
}

}  // namespace

namespace {

// Tag texts are cut when a file is indexed, never inside a UTF-8 character.
TEST(CatalogueTextBounds, CutsAtACharacterBoundary) {
  const struct {
    std::string text;
    size_t max;
    std::string kept;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xE2\x82\xAC", 3, "a"},                     // a 3-byte character that would be split
      {"ab\xC3\xA9", 3, "ab"},                       // a 2-byte one
      {"\xF0\x9F\x8E\xB5x", 4, "\xF0\x9F\x8E\xB5"},  // a 4-byte one that fits
      {"\xF0\x9F\x8E\xB5x", 3, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(CutAtCharacterBoundary(text, c.max), c.text.size() > c.max);
    EXPECT_EQ(text, c.kept) << c.text;
  }
  XFile file({"Music"}, "long.mp3", 1000, 1000, 1000, false);
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  file.GetMusic()->name = std::string(kMaxIndexedTextBytes + 1, 'n');
  file.GetMusic()->comment = std::string(kMaxIndexedTextBytes, 'c');
  EXPECT_EQ(BoundIndexedTexts(file), 1);
  EXPECT_EQ(file.GetMusic()->name.size(), kMaxIndexedTextBytes);
  EXPECT_EQ(file.GetMusic()->comment.size(), kMaxIndexedTextBytes);
}

// 300 songs whose titles are 20,000 characters of "&<" and one of 1,000,000: every title is
// stored cut to the bound, and a buddy that follows the deltas from 0 gets every song, each
// answer inflating to less than its reader's bound, in more answers than the count alone
// would cut.
TEST(FileDatabaseDelta, LongTitlesAreBoundedAndEveryAnswerFitsTheReader) {
  DatabaseFixture fixture;
  ASSERT_TRUE(fixture.Open(256));
  LocalFileDatabase& db = fixture.Db();
  const int32_t root = fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
  std::string escaping;
  while (escaping.size() < 20000) escaping += "&<";
  ASSERT_TRUE(db.BeginFullUpdate(true, false, false, nullptr));
  std::map<std::string, std::string> titles;  // handle -> title given
  for (int i = 0; i <= 300; ++i) {
    const ScanEntry entry{"long" + std::to_string(i) + ".mp3", static_cast<uint32_t>(1000 + i), 1000,
                          XMEDIA_TYPE_MUSIC};
    ASSERT_TRUE(db.IsFileToBeScannedAndInserted(root, false, entry.handle, entry.mtime, entry.size, false));
    std::unique_ptr<XFile> file = kivtest::MakeXFile(entry);
    file->GetMusic()->name = i == 300 ? std::string(1000000, 'x') : std::to_string(i) + escaping;
    titles[entry.handle] = file->GetMusic()->name;
    ASSERT_GT(db.AddFile(root, entry.handle, std::move(file)), 0);
  }
  ASSERT_TRUE(db.EndFullUpdate());
  EXPECT_EQ(kivtest::ShellInt(fixture.File(), "select max(length(cast(MusicName as blob))) from XFILES;"),
            static_cast<int64_t>(kMaxIndexedTextBytes));

  std::map<std::string, std::string> received;  // file name -> title
  uint32_t from = 0;
  int answers = 0;
  for (bool more = true; more; ++answers) {
    ASSERT_LT(answers, 50);
    XmlMessageBuffer buffer(true);
    ASSERT_TRUE(db.GetDelta(buffer, from, 0, XMEDIA_TYPE_MUSIC, nullptr));
    std::string text;
    std::string error;
    ASSERT_TRUE(KivXmlGunzip(buffer.data, buffer.length, KIV_XML_MAX_MESSAGE_INFLATED_SIZE, text, error)) << error;
    EXPECT_LT(text.size(), KIV_XML_MAX_MESSAGE_INFLATED_SIZE);
    std::unique_ptr<XFileSetDelta> delta;
    ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &delta));
    ASSERT_GT(delta->toRevision, from);
    for (const XFile& file : delta->addedFiles.value_or(std::vector<XFile>{})) {
      if (file.music) received[file.displayName] = file.music->name;
    }
    from = delta->toRevision;
    more = delta->hasMoreDelta;
  }
  EXPECT_GT(answers, 2);  // 301 files under 256 a delta: two answers by their count alone
  ASSERT_EQ(received.size(), titles.size());
  for (const auto& [handle, title] : titles) {
    SCOPED_TRACE(handle);
    const std::string& got = received[handle];
    EXPECT_EQ(got.size(), std::min(title.size(), kMaxIndexedTextBytes));
    EXPECT_EQ(title.compare(0, got.size(), got), 0);
  }
}

}  // namespace
