// The request threads' lookups on a real file: file paths by id (live, soft-deleted,
// removed roots), transcoding facts, video sizes, ids by path under case-folded roots,
// and stored rows read back as the XFile entries that were inserted.
#include <gtest/gtest.h>

#include <limits>

#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Xml/KivXmlDocument.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::LogCapture;
using kivtest::ScanEntry;
using kivtest::Shell;

// Each test gets a new folder with an open, empty database. The assertion in SetUp keeps a test
// body from running when the database did not open.
class FileLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_fixture.Open()); }
  LocalFileDatabase& Db() { return _fixture.Db(); }
  // Inserts the files into one update of their own; their ids in order.
  std::vector<int64_t> Insert(int32_t root, std::vector<std::pair<std::string, std::unique_ptr<XFile>>> files) {
    std::vector<int64_t> ids;
    EXPECT_TRUE(Db().BeginFullUpdate(true, true, true, nullptr));
    // AddFile is called directly, without asking first whether the file needs a scan, so each
    // element is inserted. The objects are moved away; a test that compares them later must copy
    // them before calling this.
    for (auto& [handle, file] : files) ids.push_back(Db().AddFile(root, handle, std::move(file)));
    EXPECT_TRUE(Db().EndFullUpdate());
    return ids;
  }
  // Every stored row read back through a delta from 0, by id.
  std::map<uint32_t, XFile> ReadBack(uint32_t types = 7) {
    XFileSetDelta delta;
    EXPECT_TRUE(Db().ReadDeltaFromDatabase(delta, 0, 0, types));
    std::map<uint32_t, XFile> files;
    // value_or returns the vector by value and the loop keeps it alive. A delta without added
    // files gives an empty map.
    for (XFile& file : delta.addedFiles.value_or(std::vector<XFile>())) files[file.id] = file;
    return files;
  }

  DatabaseFixture _fixture;
};

TEST_F(FileLookupTest, FilePathById) {
  const int32_t music = _fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
  const int32_t other = _fixture.AddRoot(ROOT_TYPE_MUSIC, "/other");
  // The handle "" stands for the root folder itself. Root id 0 goes with a handle that is a full
  // path, since no root directory can be put in front of it.
  kivtest::RootEntries roots = {
      {music, {{"", 0, 0, 0}, {"Jazz", 0, 0, 0}, {"Jazz/a.mp3"}, {"Jazz/b.mp3"}}},
      {other, {{"c.mp3"}}},
      {0, {{"/elsewhere/d.mp3"}}},
  };
  auto ids = kivtest::ScanRoots(Db(), roots, true, false).ids;
  const int64_t rootFolder = ids[""];
  const int64_t folder = ids["Jazz"];
  const int64_t live = ids["Jazz/a.mp3"];
  const int64_t gone = ids["Jazz/b.mp3"];
  const int64_t removed = ids["c.mp3"];
  const int64_t absolute = ids["/elsewhere/d.mp3"];
  // /other is removed; b is soft-deleted by the next update.
  ASSERT_TRUE(Db().RootDeletionUpdate({ROOT_TYPE_MUSIC, "/other"}));
  // Takes out "Jazz/b.mp3", the last entry of the first root. The next scan does not meet it and
  // so marks its row deleted.
  roots[0].second.pop_back();
  roots.erase(roots.begin() + 1);
  ASSERT_TRUE(kivtest::ScanRoots(Db(), roots, true, false).ended);
  // Proves that the row is still there and marked. Otherwise the soft-deleted case below could
  // pass on a live row.
  ASSERT_EQ("1", Shell(_fixture.File(), "select count(*) from XFILES where RevisionDeleted is not null and Id = " +
                                            std::to_string(gone) + ";"));

  // The expected root and folder flag come from the row when there is one: a folder of the music
  // root is reported with its root id and 1. A missing id is reported with 0 and 0.
  const auto fileTrace = [](int64_t id, int32_t root, int folderFlag) {
    return "LocalFileDatabase::GetFilePathById(): failed to retrieve XFILE for fileId=" + std::to_string(id) +
           " (rootId=" + std::to_string(root) + " and isFolder=" + std::to_string(folderFlag) + ")";
  };
  const struct {
    const char* what;
    int64_t id;
    const char* path;  // null: false
    std::string trace;
  } cases[] = {
      {"a live file", live, "/music/Jazz/a.mp3", ""},
      {"a soft-deleted file of a shared root", gone, "/music/Jazz/b.mp3", ""},
      {"a file without a root", absolute, "/elsewhere/d.mp3", ""},
      {"a file of a removed root", removed, nullptr,
       "LocalFileDatabase::GetFilePathById(): failed to retrieve root directory for rootId=" + std::to_string(other) +
           " (fileId=" + std::to_string(removed) + ")"},
      {"the root folder", rootFolder, nullptr, fileTrace(rootFolder, music, 1)},
      {"a folder", folder, nullptr, fileTrace(folder, music, 1)},
      {"a missing id", 999, nullptr, fileTrace(999, 0, 0)},
      {"the largest id", std::numeric_limits<uint32_t>::max(), nullptr, fileTrace(std::numeric_limits<uint32_t>::max(), 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Filled beforehand, so that a failed lookup must clear it: the expected path is then "", not
    // "left over".
    KivFilePath path(KivUtf8String("left over"));
    XFileType type = FILETYPE_INVALID;
    // The largest id, 4294967295, must come out of this as an unsigned number; the trace expected
    // for it has those digits, not -1.
    EXPECT_EQ(c.path != nullptr, Db().GetFilePathById(static_cast<uint32_t>(c.id), &path, &type));
    EXPECT_EQ(c.path ? c.path : "", path.ToStdString());
    if (c.path) {
      EXPECT_EQ(FILETYPE_MP3, type);
    }
    if (!c.trace.empty()) {
      EXPECT_TRUE(log.Contains(c.trace)) << log.Text();
    }
  }
}

TEST_F(FileLookupTest, MusicTranscodingInfoAndVideoSize) {
  auto song = kivtest::MakeXFile({"s.flac"});
  song->usage = XFILE_USAGE_FLAC_ALBUM_ART;
  song->GetMusic()->channels = 1;
  song->GetMusic()->samplerate = 48000;
  // The length is given because the bytes contain a NUL. Without it the string would end after the
  // first 4 bytes and the test would not show that all 8 are stored.
  song->GetMusic()->SetAlbumArt(std::string("\x89PNG\0art", 8));
  auto movie = std::make_unique<XFile>(std::vector<std::string>{}, "v.mp4", 1, 1, 100, false);
  movie->SetMediaType(XMEDIA_TYPE_VIDEO);
  movie->GetVideo()->title = "V";
  movie->GetVideo()->width = 1920;
  movie->GetVideo()->height = 1080;
  std::vector<std::pair<std::string, std::unique_ptr<XFile>>> files;
  files.emplace_back("s.flac", std::move(song));
  files.emplace_back("p.jpg", kivtest::MakeXFile({"p.jpg", 10, 10, XMEDIA_TYPE_PHOTO}));
  files.emplace_back("v.mp4", std::move(movie));
  // No root was added here; the number 1 is passed as it is. The lookups below go by file id and
  // take no root.
  const auto ids = Insert(1, std::move(files));

  // The photo has a row but no music values, which gives 0 and 0. A missing id gives 2 channels
  // and 44100, and the call still returns true.
  const struct {
    const char* what;
    uint32_t id;
    uint16_t channels;
    uint32_t rate;
    XFileUsage usage;
    std::string art;
  } cases[] = {
      {"a song", static_cast<uint32_t>(ids[0]), 1, 48000, XFILE_USAGE_FLAC_ALBUM_ART, std::string("\x89PNG\0art", 8)},
      {"a photo", static_cast<uint32_t>(ids[1]), 0, 0, XFILE_USAGE_NONE, ""},
      {"a missing id", 999, 2, 44100, XFILE_USAGE_NONE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The starting values differ from every expected one, so a value left unwritten fails the
    // test.
    uint16_t channels = 7;
    uint32_t rate = 7;
    XFileUsage usage = XFILE_USAGE_DOWNLOADED_ALBUM_ART;
    std::string art = "old";
    EXPECT_TRUE(Db().GetMusicTranscodingInfo(c.id, &channels, &rate, &usage, &art));
    EXPECT_EQ(c.channels, channels);
    EXPECT_EQ(c.rate, rate);
    EXPECT_EQ(c.usage, usage);
    EXPECT_EQ(c.art, art);
  }

  uint32_t height = 7;
  uint32_t width = 7;
  EXPECT_TRUE(Db().GetVideoSize(static_cast<uint32_t>(ids[2]), &height, &width));
  EXPECT_EQ(1080u, height);
  EXPECT_EQ(1920u, width);
  // A missing id also returns true here but leaves both values alone, unlike the music lookup,
  // which writes defaults.
  height = width = 7;
  EXPECT_TRUE(Db().GetVideoSize(999, &height, &width));
  EXPECT_EQ(7u, height);
  EXPECT_EQ(7u, width);
}

TEST_F(FileLookupTest, FileIdByPath) {
  // With letter case folded, "/music" is a prefix of "/musicbox" although neither folder lies in
  // the other. A match by prefix alone could pick the wrong root for "/musicbox/boxed.mp3".
  const int32_t music = _fixture.AddRoot(ROOT_TYPE_MUSIC, "/Music");
  const int32_t box = _fixture.AddRoot(ROOT_TYPE_MUSIC, "/musicbox");
  const int32_t photos = _fixture.AddRoot(ROOT_TYPE_PHOTO, "/photos/");
  kivtest::RootEntries roots = {
      {music, {{"a.mp3"}, {"Sub", 0, 0, 0}, {"Sub/b.mp3"}, {"x' or '1'='1"}}},
      {box, {{"boxed.mp3"}}},
      {0, {{"/elsewhere/d.mp3"}}},
  };
  auto ids = kivtest::ScanRoots(Db(), roots, true, false).ids;
  // Photos are scanned in an update of their own kind, with music off, so the music rows inserted
  // just before are not taken for deleted.
  const int64_t photo = kivtest::ScanRoots(Db(), {{photos, {{"p.jpg", 10, 10, XMEDIA_TYPE_PHOTO}}}}, false, true).ids["p.jpg"];
  // b goes: a soft-deleted file is not found.
  roots[0].second.erase(roots[0].second.begin() + 2);
  ASSERT_TRUE(kivtest::ScanRoots(Db(), roots, true, false).ended);

  const struct {
    const char* what;
    std::string path;
    // True: the path is looked up as a whole handle. "/elsewhere/d.mp3" is found that way, but
    // "/Music/a.mp3" is not, because its stored handle is just "a.mp3".
    bool absolute;
    int32_t type;
    int64_t id;
    // Null: no particular line is demanded; id 0 alone then means not found.
    const char* trace;
  } cases[] = {
      {"the root's own case", "/Music/a.mp3", false, ROOT_TYPE_MUSIC, ids["a.mp3"], nullptr},
      {"another letter case", "/MUSIC/a.mp3", false, ROOT_TYPE_MUSIC, ids["a.mp3"], nullptr},
      {"the handle's case counts", "/Music/A.mp3", false, ROOT_TYPE_MUSIC, 0, nullptr},
      {"a root that is the path's prefix but not its folder", "/musicbox/boxed.mp3", false, ROOT_TYPE_MUSIC,
       ids["boxed.mp3"], nullptr},
      {"under no root", "/musicboxes/boxed.mp3", false, ROOT_TYPE_MUSIC, 0,
       "Filepath </musicboxes/boxed.mp3> is not under any shared root"},
      {"the root itself", "/Music", false, ROOT_TYPE_MUSIC, 0, "is not under any shared root"},
      {"the root with a slash", "/Music/", false, ROOT_TYPE_MUSIC, 0,
       "LocalFileDatabase::GetFileIdByPath(): path </Music/> names its root folder, not a file in it"},
      {"a root ending in a slash", "/photos/p.jpg", false, ROOT_TYPE_PHOTO, photo, nullptr},
      {"a root of another type", "/photos/p.jpg", false, ROOT_TYPE_MUSIC, 0, "is not under any shared root"},
      {"no type", "/Music/a.mp3", false, ROOT_TYPE_UNKNOWN, 0, "relative path </Music/a.mp3> without a root type"},
      {"a folder", "/Music/Sub", false, ROOT_TYPE_MUSIC, 0, nullptr},
      {"a soft-deleted file", "/Music/Sub/b.mp3", false, ROOT_TYPE_MUSIC, 0, nullptr},
      {"quotes are a name", "/Music/x' or '1'='1", false, ROOT_TYPE_MUSIC, ids["x' or '1'='1"], nullptr},
      {"an absolute handle", "/elsewhere/d.mp3", true, ROOT_TYPE_UNKNOWN, ids["/elsewhere/d.mp3"], nullptr},
      {"an absolute path of a rooted file", "/Music/a.mp3", true, ROOT_TYPE_UNKNOWN, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_EQ(c.id, Db().GetFileIdByPath(c.path, c.absolute, c.type));
    if (c.trace) {
      EXPECT_TRUE(log.Contains(c.trace)) << log.Text();
    }
    // Holds for every case, and matters most for the name with quotes, which would break a
    // statement it was pasted into.
    EXPECT_FALSE(log.Contains("SQL error"));
  }
}

// A stored row reads back as the entry that was inserted, field by field at each
// field's width, but for what is not stored (the music kind and start, the orientation).
TEST_F(FileLookupTest, RowsReadBackAsInserted) {
  // Both large numbers lie above 2147483647, so a field read as signed 32 bits would come back
  // negative. The empty element in the middle of the path must survive too.
  auto song = std::make_unique<XFile>(std::vector<std::string>{"Jazz", "", "Live"}, "t.mp3", 4000000000u, 12,
                                      3000000000u, false);
  song->fileType = FILETYPE_MP3;
  song->usage = XFILE_USAGE_ID3_ALBUM_ART;
  // The comma sets the media type first and then fetches the part. The pointer belongs to the song
  // and is used only before the song is moved.
  XMusic* m = (song->SetMediaType(XMEDIA_TYPE_MUSIC), song->GetMusic());
  m->transcodingtype = XFILE_TRANSCODING_EXPECTED;
  // 65535, 255 and 4294967295 are the largest values of 16, 8 and 32 bits, so any narrower step on
  // the way to the row or back would show.
  m->channels = 65535;
  // Four bytes with a NUL as the second; code that took the name for a C string would keep only
  // "N".
  m->name = std::string("N\0ul", 4);
  m->album = "Al|bum";
  m->artist = "Caf\xC3\xA9";
  m->genre = "G";
  m->year = 65535;
  m->time = m->stoptime = 4294967295u;
  m->trackcount = 65535;
  m->tracknumber = 3;
  m->compilation = 255;
  m->bitrate = 65535;
  m->samplerate = 4294967295u;
  m->bpm = 120;
  m->albumartsize = 2048;
  m->albumarttype = FILETYPE_JPEG;
  m->SetAlbumArt(std::string("\xff\xd8\0art", 6));

  auto photo = std::make_unique<XFile>(std::vector<std::string>{"Pics"}, "p.jpg", 21, 22, 500, false);
  photo->fileType = FILETYPE_JPEG;
  XPhoto* p = (photo->SetMediaType(XMEDIA_TYPE_PHOTO), photo->GetPhoto());
  p->colors = 0;  // the title is "" too: still a photo
  p->width = 640;
  p->latitude = -33000000;
  // Coordinates are signed. Read as unsigned 32 bits, -1 would come back as 4294967295.
  p->longitude = -1;
  p->cameraModel = "M";

  auto movie = std::make_unique<XFile>(std::vector<std::string>{}, "v.mp4", 31, 32, 900, false);
  movie->fileType = FILETYPE_M4V;
  XVideo* v = (movie->SetMediaType(XMEDIA_TYPE_VIDEO), movie->GetVideo());
  v->title = "V";
  v->aspectRatio = 1.7777777777777777;
  v->duration = 60000;
  v->numChapters = 3;
  v->chapterOffsets = std::vector<uint32_t>{0, 300, 600};

  auto folder = kivtest::MakeXFile({"Pics", 0, 0, 0});
  // Copied before the originals are moved into the database; these copies are what the rows are
  // compared with.
  std::vector<XFile> inserted = {*song, *photo, *movie, *folder};
  std::vector<std::pair<std::string, std::unique_ptr<XFile>>> files;
  files.emplace_back("t.mp3", std::move(song));
  files.emplace_back("p.jpg", std::move(photo));
  files.emplace_back("v.mp4", std::move(movie));
  files.emplace_back("Pics", std::move(folder));
  const auto ids = Insert(1, std::move(files));

  // Deltas carry music and photos only; every row is read back by the shared query.
  std::map<uint32_t, XFile> read = ReadBack(3);
  ASSERT_EQ(2u, read.size());
  DatabaseHandle handle(*Db().GetDatabase());
  // In a fresh database the ids follow the order of insertion, so 3 is the movie and 4 the folder,
  // the two that the delta left out.
  ASSERT_TRUE(handle.Query("select * from XFILES where Id in (3, 4) order by Id"));
  while (handle.Next()) {
    XFile file;
    ASSERT_TRUE(FileDatabase::ReadXFile(handle, file));
    read[file.id] = file;
  }
  handle.EndQuery();
  ASSERT_EQ(4u, read.size());

  inserted[0].music->kind = 2;  // not stored: the reader's default
  inserted[0].music->starttime = 0;
  inserted[0].displayPath = {"Jazz", "", "Live"};
  for (size_t i = 0; i < inserted.size(); ++i) {
    SCOPED_TRACE(i);
    // The id is given by the database, so the copy takes it over before the comparison.
    inserted[i].id = static_cast<uint32_t>(ids[i]);
    const XFile& back = read.at(inserted[i].id);
    // Comparing the XML text covers every field the XML writes in one step, and a difference shows
    // up readably in the failure message.
    EXPECT_EQ(KivXmlToString(inserted[i]), KivXmlToString(back));
    EXPECT_EQ(inserted[i].GetMediaType(), back.GetMediaType());
  }
  // The strings with a NUL and the chapter list are also compared directly, so the result does not
  // hang on how the XML writes them.
  EXPECT_EQ(std::string("\xff\xd8\0art", 6), read.at(static_cast<uint32_t>(ids[0])).music->GetAlbumArt());
  EXPECT_EQ(std::string("N\0ul", 4), read.at(static_cast<uint32_t>(ids[0])).music->name);
  EXPECT_EQ((std::vector<uint32_t>{0, 300, 600}), read.at(static_cast<uint32_t>(ids[2])).video->chapterOffsets);
}

TEST(FileLookupLifecycleTest, LookupsRefuseBeforeInitialize) {
  DatabaseFixture fixture;
  // Initialize is deliberately not called on this instance. The fixture is not opened either; it
  // lends its folder and configuration.
  LocalFileDatabase db(nullptr, Peer("me", "here"), KivFilePath(KivUtf8String(fixture.Folder("none"))), 30, 30, 256);
  LogCapture log;
  KivFilePath path(KivUtf8String("x"));
  EXPECT_FALSE(db.GetFilePathById(1, &path));
  EXPECT_TRUE(path.IsEmpty());
  uint16_t channels = 0;
  uint32_t rate = 0;
  XFileUsage usage = XFILE_USAGE_ID3_ALBUM_ART;
  std::string art = "x";
  // The outputs get the same defaults as for a missing id, 2 and 44100, but here the result is
  // false.
  EXPECT_FALSE(db.GetMusicTranscodingInfo(1, &channels, &rate, &usage, &art));
  EXPECT_EQ(2, channels);
  EXPECT_EQ(44100u, rate);
  EXPECT_EQ(XFILE_USAGE_NONE, usage);
  EXPECT_EQ("", art);
  uint32_t height = 0;
  uint32_t width = 0;
  EXPECT_FALSE(db.GetVideoSize(1, &height, &width));
  EXPECT_EQ(0, db.GetFileIdByPath("/music/a.mp3", false, ROOT_TYPE_MUSIC));
  // Four lookups were made, and each must log its refusal once.
  EXPECT_EQ(4, log.Count("the database is not initialised"));
}

}  // namespace
