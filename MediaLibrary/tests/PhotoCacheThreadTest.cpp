// The cache's thread under a test clock: the clock only moves when the test moves it, so
// the pacer never pauses unless told to and every wait is driven step by step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MediaLibrary/PhotoCacheDatabase.h"
#include "MediaLibrary/tests/PhotoCacheTestSupport.h"
#include "MediaLibrary/tests/PhotoTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::PathOf;
using kivtest::PhotoCacheFixture;
using kivtest::Shell;
using kivtest::ShellInt;

constexpr int64_t kStartMs = 1700000000000;

// Real time, bounded: for what the thread does without waiting on the clock.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class PhotoCacheThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_fixture.Open()); }

  PhotoCacheDatabase& Cache() { return _fixture.Cache(); }
  KivTestClock& Clock() { return _clock.Clock(); }
  void Queue(const std::string& photo, uint32_t width, uint32_t height, const std::string& thumbnail = "") {
    ASSERT_TRUE(Cache().QueueScalingRequest(PhotoScalingRequest(
        PathOf(photo), thumbnail.empty() ? KivFilePath() : PathOf(thumbnail), FILETYPE_JPEG, width, height)));
  }
  // Moves the clock in steps, each once the thread waits on it, until done.
  bool DriveUntil(const std::function<bool()>& done, int64_t stepMs) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      if (!Clock().WaitForWaiters(1)) return false;
      Clock().Advance(stepMs);
    }
    return done();
  }
  // Waits until the queue is served and the thread waits on the clock again.
  void WaitUntilServed() {
    ASSERT_TRUE(Eventually([&] { return Cache().GetScalingQueueLength() == 0; }));
    ASSERT_TRUE(Clock().WaitForWaiters(1));
  }
  int64_t ImageRows() {
    return ShellInt(_fixture.DatabaseFile(), "select count(*) from PHOTOCACHE where ImageData is not null;");
  }

  KivScopedTestClock _clock{kStartMs};
  PhotoCacheFixture _fixture;
};

// The thread makes a 360 and a 120 version of what is larger than 360 pixels, only the
// 120 version of what is larger than 120, nothing of the rest; a ready-made 360-pixel
// image is kept as a file reference.
TEST_F(PhotoCacheThreadTest, BackgroundMakesTheSmallVersions) {
  const std::string large = kivtest::MediaFixture("large.jpg");  // 4000x3000
  const std::string medium = _fixture.File("medium.jpg");
  const std::string small = _fixture.File("small.jpg");
  const std::string withThumb = _fixture.File("with-thumb.jpg");
  const std::string thumb = _fixture.File("thumb.jpg");
  const std::string thumbGone = _fixture.File("thumb-gone.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(medium, 300, 200, kivtest::kRed));
  ASSERT_TRUE(kivtest::WriteJpeg(small, 100, 80, kivtest::kRed));
  ASSERT_TRUE(kivtest::WriteJpeg(withThumb, 480, 360, kivtest::kRed));
  ASSERT_TRUE(kivtest::WriteJpeg(thumb, 360, 270, kivtest::kGreen));
  Queue(large, 4000, 3000);
  Queue(medium, 300, 200);
  Queue(small, 100, 80);
  Queue(withThumb, 360, 270, thumb);
  Queue(_fixture.File("no-thumb.jpg"), 360, 270, thumbGone);  // neither file exists
  Queue(small, 360, 270, thumbGone);  // the reference fails: the photo is scaled (from 100x80)
  ASSERT_TRUE(_fixture.Start());
  WaitUntilServed();

  EXPECT_EQ("129 120 90\n129 360 270", _fixture.Versions(large));
  EXPECT_EQ("129 120 80", _fixture.Versions(medium));
  EXPECT_EQ("129 100 80", _fixture.Versions(small));
  EXPECT_EQ("129 120 90\n129 360 270", _fixture.Versions(withThumb));
  EXPECT_EQ(thumb, Shell(_fixture.DatabaseFile(), "select ThumbPath from PHOTOCACHE where ScaledWidth = 360 and "
                                                  "ImageData is null;"));
  EXPECT_EQ("", _fixture.Versions(_fixture.File("no-thumb.jpg")));

  // The stored bytes, written out by the shell, are the JPEGs they claim to be.
  const std::string file = _fixture.DatabaseFile();
  for (const char* size : {"360 270", "120 90"}) {
    const std::string out = _fixture.File(std::string("out-") + size[0] + ".jpg");
    const std::string where = " where FilePath = '" + large + "' and ScaledWidth || ' ' || ScaledHeight = '" + size +
                              "';";
    ASSERT_NE("0", Shell(file, "select writefile('" + out + "', ImageData) from PHOTOCACHE" + where));
    std::string identified;
    ASSERT_EQ(0, kivtest::RunCommand("identify -format '%w %h %m' '" + out + "'", &identified));
    EXPECT_EQ(std::string(size) + " JPEG", identified);
    EXPECT_EQ(std::to_string(kivtest::ReadFile(out).size()),
              Shell(file, "select ScaledSize from PHOTOCACHE" + where));
  }
  EXPECT_EQ(_fixture.ShellBlobSizeKB(), Cache().GetBlobSizeKB());
}

// What a listing announces of a scaled photo (its type, which gives its Content-Type and
// protocol info, and its size, its DIDL resolution: XPhotoProfile::PlanDelivery of the
// catalogue's size) is what the cache makes, once the thread made its small JPEG
// versions: JPEG, PNG and GIF sources one pixel under, at and over each player's box.
TEST_F(PhotoCacheThreadTest, ScaledPhotoIsWhatItsListingAnnounces) {
  const std::vector<XFileType> pngJpeg = {FILETYPE_PNG, FILETYPE_JPEG};
  const std::vector<XFileType> jpeg = {FILETYPE_JPEG};
  const struct {
    const char* name;
    XPhotoProfile profile;
  } profiles[] = {
      {"default small", kivtest::PhotoProfile(120, 120, pngJpeg)},
      {"default medium", kivtest::PhotoProfile(600, 600, pngJpeg)},
      {"default large", kivtest::PhotoProfile(1024, 1024, pngJpeg)},
      {"PS3 small", kivtest::PhotoProfile(160, 160, jpeg)},
      {"PS3 large", kivtest::PhotoProfile(1920, 1080, jpeg)},
      {"Xbox small", kivtest::PhotoProfile(160, 120, pngJpeg)},
      {"Xbox medium", kivtest::PhotoProfile(640, 480, pngJpeg)},
      {"Xbox large", kivtest::PhotoProfile(1280, 720, pngJpeg)},
      {"GIF viewer", kivtest::PhotoProfile(600, 600, {FILETYPE_GIF, FILETYPE_JPEG})},
  };
  const struct {
    XFileType type;
    const char* extension;
    const char* magick;  // what identify calls it
  } types[] = {{FILETYPE_JPEG, "jpg", "JPEG"}, {FILETYPE_PNG, "png", "PNG"}, {FILETYPE_GIF, "gif", "GIF"}};
  struct Source {
    std::string path;
    XFileType type;
    uint32_t width, height;
  };
  std::vector<Source> sources;
  std::string make = "true";
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {119, 67},    {120, 68},    {121, 68},    {159, 119},   {160, 120},   {161, 121},
      {599, 337},   {600, 338},   {601, 338},   {639, 479},   {640, 480},   {641, 481},
      {1023, 575},  {1024, 576},  {1025, 577},  {1279, 719},  {1280, 720},  {1281, 721},
      {1919, 1079}, {1920, 1080}, {1921, 1080}, {1079, 1919}, {1080, 1920}, {1081, 1921}};
  for (const auto& type : types) {
    for (const auto& [width, height] : sizes) {
      // The off-by-one sizes are JPEG's (reduced decodes); PNG and GIF only for their type,
      // at the sizes that are quick to decode.
      if (type.type == FILETYPE_PNG && width > 641 && width != 1921) continue;
      if (type.type == FILETYPE_GIF && width != 601 && width != 161) continue;
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      const std::string path = _fixture.File("source-" + size + "." + type.extension);
      make += " && convert -size " + size + " gradient:red-blue '" + path + "'";
      sources.push_back({path, type.type, width, height});
      ASSERT_TRUE(Cache().QueueScalingRequest(PhotoScalingRequest(PathOf(path), KivFilePath(), type.type, width,
                                                                  height)));
    }
  }
  // GIFs of 2 colours and an animated one (its first frame is the photo).
  const std::pair<const char*, const char*> gifs[] = {{"two-colours.gif", "pattern:checkerboard -colors 2"},
                                                      {"animated.gif", "xc:red xc:blue -loop 0"}};
  for (const auto& [name, image] : gifs) {
    const std::string path = _fixture.File(name);
    make += " && convert -size 641x481 " + std::string(image) + " '" + path + "'";
    sources.push_back({path, FILETYPE_GIF, 641, 481});
    ASSERT_TRUE(Cache().QueueScalingRequest(PhotoScalingRequest(PathOf(path), KivFilePath(), FILETYPE_GIF, 641, 481)));
  }
  ASSERT_EQ(0, kivtest::RunCommand(make));
  ASSERT_TRUE(_fixture.Start());
  WaitUntilServed();

  std::vector<std::string> made, expected, names;
  for (const auto& [name, profile] : profiles) {
    for (const Source& source : sources) {
      const XPhotoDelivery plan = profile.PlanDelivery(source.type, source.width, source.height);
      // A photo that is not scaled is its stored file, sent as it is.
      if (!plan.scaled) continue;
      uint32_t count = 0;
      const auto bytes = Cache().GetScaledImage(PathOf(source.path), source.type, profile, &count);
      made.push_back(bytes ? std::string(reinterpret_cast<const char*>(bytes.get()), count) : std::string());
      const char* magick = "JPEG";
      for (const auto& type : types) {
        if (type.type == plan.fileType) magick = type.magick;
      }
      expected.push_back(std::to_string(plan.width) + " " + std::to_string(plan.height) + " " + magick);
      names.push_back(std::string(name) + " of " + source.path.substr(source.path.rfind('/') + 1));
    }
  }
  const std::vector<std::string> identified = kivtest::IdentifyEach(made);
  ASSERT_EQ(identified.size(), expected.size());
  size_t wrong = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(identified[i], expected[i]) << names[i];
    wrong += identified[i] != expected[i] ? 1 : 0;
  }
  std::printf("%zu scaled photos, %zu not as announced\n", expected.size(), wrong);
}

// M = 1: 1024 KB; the eviction goes below 922 KB. The request comes 30 s after the last
// eviction (the start): it waits until 120 s have passed, while queued photos are served.
TEST_F(PhotoCacheThreadTest, EvictionWaitsItsIntervalAndEndsBelowTheTarget) {
  _fixture.SetLimitMBytes(1);
  const std::string hundredKB(100 * 1024, 'x');
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(_fixture.Store("/photos/" + std::to_string(i) + ".jpg", 400, 300, hundredKB, true));
    Clock().Advance(1000);  // each one a second younger
  }
  Clock().Set(kStartMs + 30000);
  EXPECT_FALSE(_fixture.Store("/photos/10.jpg", 400, 300, hundredKB, true));
  EXPECT_TRUE(Cache().IsEvictionRequested());
  ASSERT_TRUE(_fixture.Start());
  ASSERT_TRUE(Clock().WaitForWaiters(1));

  const std::string medium = _fixture.File("medium.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(medium, 300, 200, kivtest::kRed));
  Queue(medium, 300, 200);
  WaitUntilServed();
  EXPECT_EQ("129 120 80", _fixture.Versions(medium));
  EXPECT_EQ(11, ImageRows());

  Clock().Set(kStartMs + 119000);
  ASSERT_TRUE(Clock().WaitForWaiters(1));
  EXPECT_TRUE(Cache().IsEvictionRequested());
  EXPECT_EQ(11, ImageRows());

  Clock().Advance(1000);
  ASSERT_TRUE(DriveUntil([&] { return !Cache().IsEvictionRequested(); }, PhotoCacheDatabase::EVICTION_STEP_PAUSE_MS));
  const int64_t total = Cache().GetBlobSizeKB();
  EXPECT_LT(static_cast<uint64_t>(total), PhotoCacheDatabase::EvictionTargetKB());
  EXPECT_EQ(_fixture.ShellBlobSizeKB(), total);
  // The oldest went first.
  EXPECT_EQ("", _fixture.Versions("/photos/0.jpg"));
  EXPECT_EQ("129 400 300", _fixture.Versions("/photos/1.jpg"));
  EXPECT_EQ("129 120 80", _fixture.Versions(medium));

  // The next request waits 120 s from the end of this eviction.
  const int64_t ended = Clock().NowMs();
  ASSERT_TRUE(_fixture.Store("/photos/10.jpg", 400, 300, std::string(60 * 1024, 'x'), true));
  EXPECT_FALSE(_fixture.Store("/photos/11.jpg", 400, 300, hundredKB, true));
  ASSERT_TRUE(Clock().WaitForWaiters(1));
  Clock().Set(ended + 119000);
  ASSERT_TRUE(Clock().WaitForWaiters(1));
  EXPECT_TRUE(Cache().IsEvictionRequested());
  Clock().Set(ended + 120000);
  ASSERT_TRUE(DriveUntil([&] { return !Cache().IsEvictionRequested(); }, PhotoCacheDatabase::EVICTION_STEP_PAUSE_MS));
  EXPECT_LT(static_cast<uint64_t>(Cache().GetBlobSizeKB()), PhotoCacheDatabase::EvictionTargetKB());
  EXPECT_EQ(_fixture.ShellBlobSizeKB(), Cache().GetBlobSizeKB());
}

// With a limit of 0 every row with image bytes goes, and the eviction still ends.
TEST_F(PhotoCacheThreadTest, EvictionWithALimitOfZeroEnds) {
  _fixture.SetLimitMBytes(0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(_fixture.Store("/photos/" + std::to_string(i) + ".jpg", 400, 300, std::string(2048, 'x')));
    Clock().Advance(1000);
  }
  const std::string thumb = _fixture.File("thumb.jpg");
  ASSERT_TRUE(kivtest::WriteJpeg(thumb, 360, 270, kivtest::kGreen));
  const KivFilePath photo = PathOf("/photos/ref.jpg");
  ASSERT_TRUE(Cache().insertImageFileRef(PhotoCacheDatabase::FileHash(photo), photo, PathOf(thumb), FILETYPE_JPEG,
                                         360, 270));
  EXPECT_FALSE(_fixture.Store("/photos/new.jpg", 400, 300, "tiny", true));
  ASSERT_TRUE(Cache().IsEvictionRequested());
  Clock().Set(kStartMs + 120000);
  kivtest::LogCapture log;
  ASSERT_TRUE(_fixture.Start());
  ASSERT_TRUE(DriveUntil([&] { return !Cache().IsEvictionRequested(); }, PhotoCacheDatabase::EVICTION_STEP_PAUSE_MS));
  EXPECT_EQ(0, ImageRows());
  EXPECT_EQ(0, Cache().GetBlobSizeKB());
  EXPECT_EQ("129 360 270", _fixture.Versions("/photos/ref.jpg"));  // younger than every image row
  EXPECT_TRUE(log.Contains("PhotoCacheDatabase: eviction done in 3 steps; 0 KB stored")) << log.Text();
}

// A clock set back after the last eviction does not put the next one off.
TEST_F(PhotoCacheThreadTest, EvictionIsNotPutOffByAClockSetBack) {
  _fixture.SetLimitMBytes(0);
  ASSERT_TRUE(_fixture.Store("/photos/0.jpg", 400, 300, std::string(2048, 'x')));
  EXPECT_FALSE(_fixture.Store("/photos/new.jpg", 400, 300, "tiny", true));
  Clock().Set(kStartMs - 3600000);
  ASSERT_TRUE(_fixture.Start());
  ASSERT_TRUE(DriveUntil([&] { return !Cache().IsEvictionRequested(); }, PhotoCacheDatabase::EVICTION_STEP_PAUSE_MS));
  EXPECT_EQ(0, ImageRows());
}

// Shutdown ends the thread at once, also inside a pause of its pacer or of an eviction.
TEST_F(PhotoCacheThreadTest, ShutdownEndsAPause) {
  _fixture.SetLimitMBytes(0);
  ASSERT_TRUE(_fixture.Store("/photos/0.jpg", 400, 300, std::string(2048, 'x')));
  Clock().Advance(1000);
  ASSERT_TRUE(_fixture.Store("/photos/1.jpg", 400, 300, std::string(2048, 'x')));
  EXPECT_FALSE(_fixture.Store("/photos/new.jpg", 400, 300, "tiny", true));
  Clock().Set(kStartMs + 120000);
  ASSERT_TRUE(_fixture.Start());
  ASSERT_TRUE(Clock().WaitForWaiters(1));  // after the first deletion
  kivtest::LogCapture log;
  Cache().Shutdown();
  EXPECT_TRUE(Cache().WaitShutdownCompletion());
  EXPECT_TRUE(log.Contains("PhotoCacheDatabase::Process() returns"));
  EXPECT_EQ(1, ImageRows());
}

}  // namespace
