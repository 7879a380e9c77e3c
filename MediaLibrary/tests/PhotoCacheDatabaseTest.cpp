/*
 * Checks how the photo cache stores, finds, scales and forgets versions of photos, on a real
 * SQLite file in a temporary folder. A fixture test starts with a newly opened cache, puts rows in
 * with Store() or insertImageFileRef(), asks for a box through Lookup(), and reads the table back
 * with the sqlite3 shell. The cache's thread is never started here, so queued requests stay
 * queued, a requested eviction stays pending, and rows come only from calls the test makes. Where
 * several images could be the source of a result, they differ in colour, and the middle pixel
 * tells which was used.
 */
#include "MediaLibrary/PhotoCacheDatabase.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MediaLibrary/PhotoUtilities.h"
#include "MediaLibrary/tests/PhotoCacheTestSupport.h"
#include "MediaLibrary/tests/PhotoTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/KivLookup3.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::PhotoProfile;
using kivtest::PathOf;
using kivtest::PhotoCacheFixture;
using kivtest::Shell;
using kivtest::ShellInt;

// A null answer becomes "<null>", so a table of cases can expect it like any other text.
std::string Identify(const std::unique_ptr<uint8_t[]>& bytes, uint32_t count) {
  return bytes ? kivtest::IdentifyBytes(bytes.get(), count) : "<null>";
}

// Null gives an empty string. Callers compare with == inside EXPECT_TRUE, so a mismatch does not
// print whole images.
std::string AsString(const std::unique_ptr<uint8_t[]>& bytes, uint32_t count) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes.get()), count) : std::string();
}

// SetUp() opens the cache before each test body; a failed ASSERT there keeps the body from running
// with no usable cache.
class PhotoCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_fixture.Open()); }

  PhotoCacheDatabase& Cache() { return _fixture.Cache(); }
  std::unique_ptr<uint8_t[]> Lookup(const std::string& photo, const XPhotoProfile& profile, uint32_t* count) {
    return Cache().GetScaledImage(PathOf(photo), FILETYPE_JPEG, profile, count);
  }
  // The condition is pasted into the SQL as it is, so text values need their own quotes; the
  // default "1" is true for each row.
  int64_t Rows(const std::string& where = "1") {
    return ShellInt(_fixture.DatabaseFile(), "select count(*) from PHOTOCACHE where " + where + ";");
  }

  // Declared before the fixture so that it is destroyed after it: the cache opens, works and
  // closes under the test's clock.
  KivScopedTestClock _clock{1700000000000};
  PhotoCacheFixture _fixture;
};

TEST_F(PhotoCacheTest, BuildsVersionThreeAndKeepsTheFile) {
  const std::string file = _fixture.DatabaseFile();
  EXPECT_EQ("3", Shell(file, "select SchemaVersion from SCHEMA;"));
  EXPECT_EQ("FILEHASH_INDEX", Shell(file, "select name from sqlite_master where type = 'index' and "
                                          "tbl_name = 'PHOTOCACHE' and sql is not null;"));
  // A second Initialize() on an open cache still returns true and only logs, so the rows and
  // counters below belong to the same open database.
  kivtest::LogCapture log;
  EXPECT_TRUE(Cache().Initialize());
  EXPECT_TRUE(log.Contains("PhotoCacheDatabase::Initialize() invoked more than once!"));

  ASSERT_TRUE(_fixture.Store("/photos/a.jpg", 400, 300, std::string(5000, 'x')));
  ASSERT_TRUE(_fixture.Open());  // a restart keeps the versions and counts them
  EXPECT_EQ(1, Rows());
  // The reopened cache has to take this from the file: 5000 bytes / 1024 gives 4 whole KB, the
  // remainder being dropped.
  EXPECT_EQ(4, Cache().GetBlobSizeKB());
  // The column holds a signed number, so it is cast back to 32 unsigned bits before the
  // comparison.
  EXPECT_EQ(PhotoCacheDatabase::FileHash(PathOf("/photos/a.jpg")),
            static_cast<uint32_t>(ShellInt(file, "select FileHash from PHOTOCACHE;")));
}

// FileHash is lookup3's hashlittle of the path with 2166136261, kept as a signed number.
TEST_F(PhotoCacheTest, FileHashIsStoredSigned) {
  // 13 is the length of "/photos/a.jpg"; the terminating null is not hashed.
  EXPECT_EQ(hashlittle("/photos/a.jpg", 13, 2166136261u), PhotoCacheDatabase::FileHash(PathOf("/photos/a.jpg")));
  // A path whose hash has the top bit set.
  std::string path;
  // The empty() test comes first so that at least one path is made. About half of all hashes have
  // the top bit set, so the loop ends after a few names.
  for (int i = 0; path.empty() || PhotoCacheDatabase::FileHash(PathOf(path)) < 0x80000000u; ++i)
    path = "/photos/p" + std::to_string(i) + ".jpg";
  ASSERT_TRUE(_fixture.Store(path, 400, 300, "bytes"));
  const int64_t stored = ShellInt(_fixture.DatabaseFile(), "select FileHash from PHOTOCACHE;");
  // A hash of 0x80000000, for example, is stored as -2147483648; a lookup that bound the unsigned
  // value instead would not match the row.
  EXPECT_LT(stored, 0);
  EXPECT_EQ(static_cast<int32_t>(PhotoCacheDatabase::FileHash(PathOf(path))), stored);
}

// No photo exists at this path, so the bytes can only come from the stored row, and equal bytes
// show that they were not encoded again.
TEST_F(PhotoCacheTest, ExactVersionIsAnsweredAndTouched) {
  const std::string version = kivtest::JpegBytes(1024, 680, kivtest::kGreen);
  ASSERT_TRUE(_fixture.Store("/photos/gone.jpg", 1024, 680, version));
  const int64_t stored = ShellInt(_fixture.DatabaseFile(), "select DateChanged from PHOTOCACHE;");
  _clock.Clock().Advance(100000);
  uint32_t count = 0;
  // 1024x680 fills the width of a 1024x768 box and fits its height, which makes it the exact
  // version for that box.
  auto bytes = Lookup("/photos/gone.jpg", PhotoProfile(1024, 768), &count);
  EXPECT_TRUE(version == AsString(bytes, count));
  // The test clock counts milliseconds and DateChanged seconds: 100000 ms move it by 100, and the
  // 5000 ms further down by 5 more.
  EXPECT_EQ(stored + 100, ShellInt(_fixture.DatabaseFile(), "select DateChanged from PHOTOCACHE;"));
  // The same box seen the other way round touches the version on its height.
  _clock.Clock().Advance(5000);
  // Here the height of 680 meets the box and the width of 1024 stays below 1200.
  bytes = Lookup("/photos/gone.jpg", PhotoProfile(1200, 680), &count);
  EXPECT_TRUE(version == AsString(bytes, count));
  EXPECT_EQ(stored + 105, ShellInt(_fixture.DatabaseFile(), "select DateChanged from PHOTOCACHE;"));
  // Both lookups updated the date of the one row and added none.
  EXPECT_EQ(1, Rows());
}

// A version too small for the box is never answered: a larger stored version, or the
// photo itself, is scaled instead, and the result (above 360 pixels) is kept.
TEST_F(PhotoCacheTest, SmallVersionIsNotUsedForALargerBox) {
  // The stored 360x270 version is green in each case, so a green result would mean that the small
  // version had been enlarged.
  struct Case {
    const char* name;
    bool photoExists;      // a red 1600x1200 photo on disk
    bool largerVersion;    // a blue 1600x1200 version stored
    uint32_t expectColour;
  };
  const Case cases[] = {
      {"photo itself", true, false, kivtest::kRed},
      {"larger version", false, true, kivtest::kBlue},
      {"larger version before the photo", true, true, kivtest::kBlue},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one cache, so each needs its own path; otherwise the versions kept by one
    // case would answer the next.
    const std::string photo = _fixture.File("photo" + std::to_string(index++) + ".jpg");
    if (c.photoExists) {
      ASSERT_TRUE(kivtest::WriteJpeg(photo, 1600, 1200, kivtest::kRed));
    }
    ASSERT_TRUE(_fixture.Store(photo, 360, 270, kivtest::JpegBytes(360, 270, kivtest::kGreen)));
    if (c.largerVersion) {
      ASSERT_TRUE(_fixture.Store(photo, 1600, 1200, kivtest::JpegBytes(1600, 1200, kivtest::kBlue)));
    }
    uint32_t count = 0;
    auto bytes = Lookup(photo, PhotoProfile(1024, 1024), &count);
    // A 4:3 source in a 1024x1024 box is bound by its width: 1024 x 1200 / 1600 = 768.
    EXPECT_EQ("1024 768 JPEG", Identify(bytes, count));
    EXPECT_TRUE(kivtest::NearColour(kivtest::MiddleColour(bytes.get(), count), c.expectColour));
    // Versions() prints type, width and height; 129 is the number of FILETYPE_JPEG.
    EXPECT_NE(std::string::npos, _fixture.Versions(photo).find("129 1024 768")) << _fixture.Versions(photo);
    // Asked again, the kept version answers as it is.
    uint32_t again = 0;
    auto kept = Lookup(photo, PhotoProfile(1024, 1024), &again);
    EXPECT_TRUE(AsString(bytes, count) == AsString(kept, again));
  }
}

TEST_F(PhotoCacheTest, FileReferenceIsReadFromItsThumbPath) {
  const std::string thumb = _fixture.File("thumb.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(thumb, 360, 270, kivtest::kGreen));
  const KivFilePath photo = PathOf("/photos/gone.jpg");
  const uint32_t hash = PhotoCacheDatabase::FileHash(photo);
  // The row names the thumbnail's path instead of holding bytes, and is found under the photo's
  // hash and path like an image row.
  ASSERT_TRUE(Cache().insertImageFileRef(hash, photo, PathOf(thumb), FILETYPE_JPEG, 360, 270));
  EXPECT_EQ(0, Cache().GetBlobSizeKB());  // references hold no image bytes
  uint32_t count = 0;
  auto bytes = Lookup("/photos/gone.jpg", PhotoProfile(360, 360), &count);
  // The box equals the reference's size, so the file's bytes are handed out without being encoded
  // again.
  EXPECT_TRUE(kivtest::ReadFile(thumb) == AsString(bytes, count));
  // A smaller box is scaled from the referenced file.
  bytes = Lookup("/photos/gone.jpg", PhotoProfile(120, 120), &count);
  EXPECT_EQ("120 90 JPEG", Identify(bytes, count));
  // A reference to a file that went is not answered, and nothing else is left.
  ASSERT_EQ(0, std::remove(thumb.c_str()));
  // The photo itself never existed, so once the thumbnail is gone there is nothing to fall back
  // on, and the count must drop to 0 with the null result.
  EXPECT_EQ(nullptr, Lookup("/photos/gone.jpg", PhotoProfile(360, 360), &count));
  EXPECT_EQ(0u, count);

  kivtest::LogCapture log;
  // The thumbnail is checked when the reference is stored, so a path without a file never becomes
  // a row.
  EXPECT_FALSE(Cache().insertImageFileRef(hash, photo, PathOf(_fixture.File("none.jpg")), FILETYPE_JPEG, 360, 270));
  EXPECT_TRUE(log.Contains("PhotoCacheDatabase::insertImageFileRef(): error calling stat() on thumbnail"));
}

TEST_F(PhotoCacheTest, LargeResultIsAnsweredButNotStored) {
  const std::string photo = _fixture.File("noise.jpg");
  // With noise set, the colour argument of 0 is ignored. Noise at quality 100 compresses so badly
  // that the result is too large for a row.
  ASSERT_TRUE(kivtest::WriteJpeg(photo, 900, 700, 0, true, 100));
  uint32_t count = 0;
  auto bytes = Lookup(photo, PhotoProfile(900, 900), &count);
  ASSERT_NE(nullptr, bytes);
  std::printf("re-encoded noise photo: %u bytes\n", count);
  // This guards the test itself: if the result fitted into MAX_BLOB_BYTES, an empty table below
  // would prove nothing about the size limit.
  EXPECT_GT(count, PhotoCacheDatabase::MAX_BLOB_BYTES);
  // The photo already fits the 900x900 box, so it keeps its size.
  EXPECT_EQ("900 700 JPEG", Identify(bytes, count));
  EXPECT_EQ(0, Rows());
  // Results of 360 pixels or less are left to the background.
  EXPECT_NE(nullptr, Lookup(photo, PhotoProfile(360, 360), &count));
  EXPECT_EQ(0, Rows());
}

TEST_F(PhotoCacheTest, StoresRefuseWhatIsMissing) {
  const KivFilePath photo = PathOf("/photos/a.jpg");
  const uint32_t hash = PhotoCacheDatabase::FileHash(photo);
  const uint8_t byte = 1;
  struct Case {
    uint32_t hash;
    int32_t type;
    uint32_t width, height;
    const uint8_t* bytes;
    uint32_t count;
  };
  // Each row breaks exactly one argument and leaves the others valid, so a refusal can be traced
  // to that argument. Type 0 and a negative type both count as missing.
  const Case cases[] = {
      {0, FILETYPE_JPEG, 10, 10, &byte, 1},    {hash, 0, 10, 10, &byte, 1},
      {hash, -4, 10, 10, &byte, 1},            {hash, FILETYPE_JPEG, 0, 10, &byte, 1},
      {hash, FILETYPE_JPEG, 10, 0, &byte, 1},  {hash, FILETYPE_JPEG, 10, 10, nullptr, 1},
      {hash, FILETYPE_JPEG, 10, 10, &byte, 0},
  };
  for (const Case& c : cases) {
    kivtest::LogCapture log;
    EXPECT_FALSE(Cache().insertImageAsBlob(c.hash, photo, c.type, c.width, c.height, c.bytes, c.count, false));
    EXPECT_TRUE(log.Contains("PhotoCacheDatabase: scaled image of /photos/a.jpg without a hash, type, size or data"));
  }
  kivtest::LogCapture log;
  // The photo stands in as its own thumbnail and does not exist, yet the log names the width of 0.
  EXPECT_FALSE(Cache().insertImageFileRef(hash, photo, photo, FILETYPE_JPEG, 0, 10));
  EXPECT_TRUE(
      log.Contains("PhotoCacheDatabase: image file of /photos/a.jpg without a hash, type or size (type 129, 0x10)"));
  // Above 256 KiB nothing is stored.
  EXPECT_FALSE(_fixture.Store("/photos/a.jpg", 10, 10, std::string(PhotoCacheDatabase::MAX_BLOB_BYTES + 1, 'x')));
  // Exactly MAX_BLOB_BYTES is still accepted, one byte more is not. The bytes are no JPEG: a store
  // does not decode what it is given.
  EXPECT_TRUE(_fixture.Store("/photos/a.jpg", 10, 10, std::string(PhotoCacheDatabase::MAX_BLOB_BYTES, 'x')));
  EXPECT_EQ(1, Rows());
}

// The tracked total follows every change of a row, as the stored rows sum it.
TEST_F(PhotoCacheTest, TotalFollowsUpdatesAndReferences) {
  ASSERT_TRUE(_fixture.Store("/photos/a.jpg", 400, 300, std::string(100 * 1024, 'a')));
  ASSERT_TRUE(_fixture.Store("/photos/b.jpg", 400, 300, std::string(50 * 1024, 'b')));
  EXPECT_EQ(150, Cache().GetBlobSizeKB());
  // The same path, type and size replace the row, so its old size must leave the total: 150 - 100
  // + 10 = 60 KB.
  ASSERT_TRUE(_fixture.Store("/photos/a.jpg", 400, 300, std::string(10 * 1024, 'a')));  // same version
  EXPECT_EQ(1, Rows("FilePath = '/photos/a.jpg'"));
  EXPECT_EQ(60, Cache().GetBlobSizeKB());
  EXPECT_EQ(_fixture.ShellBlobSizeKB(), Cache().GetBlobSizeKB());
  const std::string thumb = _fixture.File("thumb.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(thumb, 400, 300, kivtest::kGreen));
  const KivFilePath b = PathOf("/photos/b.jpg");
  // A reference of the same size takes the place of the 50 KB image row, which leaves 60 - 50 = 10
  // KB.
  ASSERT_TRUE(Cache().insertImageFileRef(PhotoCacheDatabase::FileHash(b), b, PathOf(thumb), FILETYPE_JPEG, 400, 300));
  EXPECT_EQ(1, Rows("FilePath = '/photos/b.jpg'"));
  EXPECT_EQ(10, Cache().GetBlobSizeKB());
  EXPECT_EQ(_fixture.ShellBlobSizeKB(), Cache().GetBlobSizeKB());
}

// A store is refused once the total in KB plus the new KB reaches M x 1024.
TEST_F(PhotoCacheTest, LimitIsCountedInKilobytes) {
  _fixture.SetLimitMBytes(1);
  EXPECT_EQ(1024u, PhotoCacheDatabase::LimitKB());
  // The target lies at nine tenths of the limit: 921.6 becomes 922 here, and 235929.6 becomes
  // 235930 for 256 MB.
  EXPECT_EQ(922u, PhotoCacheDatabase::EvictionTargetKB());
  const std::string hundredKB(100 * 1024, 'x');
  // The tenth store is checked as 900 + 100 = 1000 KB, still below 1024, so all ten pass and no
  // eviction is asked for.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(_fixture.Store("/photos/" + std::to_string(i) + ".jpg", 400, 300, hundredKB, true)) << i;
  }
  EXPECT_FALSE(Cache().IsEvictionRequested());
  kivtest::LogCapture log;
  // 1000 + 100 = 1100 KB reaches the limit. The refused store sets the eviction request, which
  // nothing clears while the thread is not running.
  EXPECT_FALSE(_fixture.Store("/photos/10.jpg", 400, 300, hundredKB, true));
  EXPECT_TRUE(Cache().IsEvictionRequested());
  EXPECT_TRUE(log.Contains("PhotoCacheDatabase::insertImageAsBlob(): SQL error (cache full: 1000 KB stored, "
                           "limit 1024 KB; eviction requested)"))
      << log.Text();
  // A smaller image still fits; the background stores without the check.
  EXPECT_TRUE(_fixture.Store("/photos/10.jpg", 400, 300, std::string(23 * 1024 + 1023, 'x'), true));
  EXPECT_TRUE(_fixture.Store("/photos/11.jpg", 400, 300, hundredKB, false));
  EXPECT_EQ(12, Rows());
  // The default of 256 MB.
  _fixture.SetLimitMBytes(256);
  EXPECT_EQ(262144u, PhotoCacheDatabase::LimitKB());
  EXPECT_EQ(235930u, PhotoCacheDatabase::EvictionTargetKB());
  // The largest setting does not wrap.
  _fixture.SetLimitMBytes(UINT32_MAX);
  // The product needs 42 bits, so the limit has to be computed in 64 bits; in 32 bits it would
  // wrap to a small number.
  EXPECT_EQ(uint64_t{UINT32_MAX} * 1024, PhotoCacheDatabase::LimitKB());
}

// An edited photo keeps its path and size: ForgetPhoto drops its versions, so the next
// lookup is made from the new pixels.
TEST_F(PhotoCacheTest, ForgetPhotoDropsEveryVersionOfThePath) {
  const std::string photo = _fixture.File("edited.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(photo, 1600, 1200, kivtest::kRed));
  ASSERT_TRUE(_fixture.Store(photo, 120, 90, kivtest::JpegBytes(120, 90, kivtest::kRed)));
  // A second photo with the same size and colour shows that only the given path is dropped; it is
  // the one row left afterwards.
  ASSERT_TRUE(_fixture.Store("/photos/other.jpg", 120, 90, kivtest::JpegBytes(120, 90, kivtest::kRed)));
  uint32_t count = 0;
  // The 120x90 version is too small for this box, so the photo is read and a 1024x768 version is
  // kept. That version is what goes stale when the file is rewritten.
  auto bytes = Lookup(photo, PhotoProfile(1024, 768), &count);
  EXPECT_TRUE(kivtest::NearColour(kivtest::MiddleColour(bytes.get(), count), kivtest::kRed));
  ASSERT_TRUE(kivtest::WriteJpeg(photo, 1600, 1200, kivtest::kBlue));
  bytes = Lookup(photo, PhotoProfile(1024, 768), &count);  // stale until forgotten
  EXPECT_TRUE(kivtest::NearColour(kivtest::MiddleColour(bytes.get(), count), kivtest::kRed));

  EXPECT_TRUE(Cache().ForgetPhoto(PathOf(photo)));
  EXPECT_EQ(0, Rows("FilePath = '" + photo + "'"));
  EXPECT_EQ(1, Rows());
  // Forgetting must also take the dropped bytes off the tracked total.
  EXPECT_EQ(_fixture.ShellBlobSizeKB(), Cache().GetBlobSizeKB());
  bytes = Lookup(photo, PhotoProfile(1024, 768), &count);
  EXPECT_TRUE(kivtest::NearColour(kivtest::MiddleColour(bytes.get(), count), kivtest::kBlue));
  // Success means that no version is left, not that one was deleted, so an unknown path also
  // returns true.
  EXPECT_TRUE(Cache().ForgetPhoto(PathOf("/photos/never.jpg")));  // nothing to forget
}

// Sizes and formats come from a peer: any values give an answer or null, reach SQL only
// as parameters, and never decode beyond the pixel cap.
TEST_F(PhotoCacheTest, HostileProfilesGiveAnAnswerOrNull) {
  // The quote, the semicolons and the comment dashes would break or change a statement if the path
  // were pasted into its text.
  const std::string photo = _fixture.File("it's \"odd\"; drop table PHOTOCACHE; --.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(photo, 640, 480, kivtest::kRed));
  ASSERT_TRUE(_fixture.Store(photo, 360, 270, kivtest::JpegBytes(360, 270, kivtest::kRed)));
  ASSERT_TRUE(_fixture.Store(photo, 120, 90, kivtest::JpegBytes(120, 90, kivtest::kRed)));
  const uint32_t big = 1u << 31;
  struct Case {
    uint32_t maxWidth, maxHeight;
    std::vector<XFileType> formats;
    const char* expect;  // identify's answer, or "<null>"
  };
  // A side never drops below 1: a 1x2 box would make 640x480 into 1 x 0.75 and still gives 1x1. A
  // box larger than the photo does not enlarge it. With no usable format in the list, the answer
  // is JPEG.
  const std::vector<Case> cases = {
      {0, 0, {FILETYPE_JPEG}, "640 480 JPEG"},  // no bound: the photo itself, never a small version
      {0, 768, {FILETYPE_JPEG}, "640 480 JPEG"},
      {1, 1, {FILETYPE_JPEG}, "1 1 JPEG"},
      {1, 2, {FILETYPE_JPEG}, "1 1 JPEG"},
      {big, big, {FILETYPE_JPEG}, "640 480 JPEG"},
      {UINT32_MAX, 1, {FILETYPE_JPEG}, "1 1 JPEG"},
      {360, 360, {}, "360 270 JPEG"},
      {360, 360, {static_cast<XFileType>(INT_MIN), static_cast<XFileType>(-1), static_cast<XFileType>(999999),
                  static_cast<XFileType>(INT_MAX)},
       "360 270 JPEG"},
      {120, 120, {static_cast<XFileType>(INT_MAX), FILETYPE_JPEG, FILETYPE_JPEG}, "120 90 JPEG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight));
    uint32_t count = 0;
    auto bytes = Lookup(photo, PhotoProfile(c.maxWidth, c.maxHeight, c.formats), &count);
    EXPECT_EQ(c.expect, Identify(bytes, count));
  }
  EXPECT_EQ("PHOTOCACHE", Shell(_fixture.DatabaseFile(), "select name from sqlite_master where type = 'table' and "
                                                         "name = 'PHOTOCACHE';"));
  // Nothing of 360 pixels or less was added; the 640x480 results are one version.
  EXPECT_EQ("129 120 90\n129 360 270\n129 640 480", _fixture.Versions(photo));
}

// A stored version whose header declares more pixels than the cap is refused by the
// decoder; the lookup goes on to the photo.
TEST_F(PhotoCacheTest, VersionAboveThePixelCapIsNotDecoded) {
  const std::string photo = _fixture.File("photo.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(photo, 640, 480, kivtest::kRed));
  std::string forged = kivtest::JpegBytes(64, 48, kivtest::kBlue);
  // FF C0 is the marker of a baseline JPEG's frame header. The length of 2 is passed so that the
  // search covers exactly these two bytes.
  const size_t sof = forged.find("\xFF\xC0", 0, 2);
  ASSERT_NE(std::string::npos, sof);
  // After the marker come two bytes of length and one of precision, so the height is at offsets 5
  // and 6 and the width at 7 and 8, high byte first. 0xEA60 is 60000, and 60000 x 60000 is 3.6
  // billion pixels.
  forged[sof + 5] = forged[sof + 7] = '\xEA';  // 60000 x 60000 pixels
  forged[sof + 6] = forged[sof + 8] = '\x60';
  // The row claims the same size as the header, so it looks like a larger version fit for scaling
  // down to the 500x500 box.
  ASSERT_TRUE(_fixture.Store(photo, 60000, 60000, forged));
  kivtest::LogCapture log;
  uint32_t count = 0;
  auto bytes = Lookup(photo, PhotoProfile(500, 500), &count);
  EXPECT_EQ("500 375 JPEG", Identify(bytes, count));
  // The forged version is blue and the photo red, so red shows that the answer came from the file.
  EXPECT_TRUE(kivtest::NearColour(kivtest::MiddleColour(bytes.get(), count), kivtest::kRed));
  EXPECT_TRUE(log.Contains("above the limit of 100000000 pixels")) << log.Text();
}

TEST_F(PhotoCacheTest, NothingBeforeInitialization) {
  static const uint8_t kByte = 1;
  // Constructed but not initialised, and separate from the fixture's open cache.
  PhotoCacheDatabase closed(nullptr, PathOf(_fixture.File("other")));
  kivtest::LogCapture log;
  // Starts at 7 so that the 0 below proves the call wrote it.
  uint32_t count = 7;
  EXPECT_EQ(nullptr, closed.GetScaledImage(PathOf("/photos/a.jpg"), FILETYPE_JPEG, PhotoProfile(100, 100), &count));
  EXPECT_EQ(0u, count);
  EXPECT_TRUE(log.Contains("PhotoCacheDatabase::GetScaledImage(): the cache is not initialised"));
  // Nothing else reaches the missing database either.
  EXPECT_EQ(-1, closed.GetBlobSizeKB());
  EXPECT_FALSE(closed.ForgetPhoto(PathOf("/photos/a.jpg")));
  EXPECT_FALSE(closed.insertImageAsBlob(1, PathOf("/photos/a.jpg"), FILETYPE_JPEG, 1, 1, &kByte, 1, false));
  EXPECT_TRUE(log.Contains("PhotoCacheDatabase::insertImageAsBlob(): SQL error (not initialized)"));
  kivtest::LogCapture processLog;
  // Called directly on the test's thread: it has to return at once instead of entering its loop.
  // The second capture holds only what this call logs.
  EXPECT_FALSE(closed.Process(0));
  EXPECT_TRUE(processLog.Contains("PhotoCacheDatabase::Process(): the cache is not initialised"));
}

TEST_F(PhotoCacheTest, FullQueueDropsWithOneLogLine) {
  kivtest::LogCapture log;
  // The same request is queued each time and takes a place each time: equal requests are not
  // merged.
  const PhotoScalingRequest request(PathOf("/photos/a.jpg"), KivFilePath(), FILETYPE_JPEG, 400, 300);
  for (size_t i = 0; i < PhotoCacheDatabase::MAX_SCALING_QUEUE_LENGTH; ++i) {
    ASSERT_TRUE(Cache().QueueScalingRequest(request));
  }
  // Five refusals, but one log line; the queue keeps its length.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Cache().QueueScalingRequest(request));
  EXPECT_EQ(PhotoCacheDatabase::MAX_SCALING_QUEUE_LENGTH, Cache().GetScalingQueueLength());
  EXPECT_EQ(1, log.Count("dropping further requests until they are done")) << log.Text();
}

// Needs no cache, only the constructor. The thumbnail path is empty in each case, and the first
// case shows that this alone is not logged.
TEST(PhotoScalingRequest, MissingPartsAreLogged) {
  const KivFilePath path = PathOf("/photos/a.jpg");
  const char kText[] = "Photo scaling request without a path, type or size";
  struct Case {
    KivFilePath path;
    int32_t type;
    uint32_t width, height;
    bool logged;
  };
  const Case cases[] = {
      {path, FILETYPE_JPEG, 4, 3, false}, {KivFilePath(), FILETYPE_JPEG, 4, 3, true},
      {path, 0, 4, 3, true},              {path, FILETYPE_JPEG, 0, 3, true},
      {path, FILETYPE_JPEG, 4, 0, true},
  };
  for (const Case& c : cases) {
    kivtest::LogCapture log;
    PhotoScalingRequest request(c.path, KivFilePath(), c.type, c.width, c.height);
    EXPECT_EQ(c.logged, log.Contains(kText)) << log.Text();
    EXPECT_EQ(c.width, request._width);  // made all the same
  }
}

}  // namespace
