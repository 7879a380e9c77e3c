// The photo cache's costs on a real file: a lookup answered by a stored version, a lookup
// that scales a 12-megapixel JPEG (4000x3000) and keeps the result, one that scales a
// stored 1600x1200 version, the thread's work for one such photo (360 and 120 versions),
// and, on a cache of 5000 versions, a new store (no query for the limit) and an update
// (which sums the stored sizes again). Medians of 7 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/PhotoCacheDatabase.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "Shared/KivBase/KivLog.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr int kRuns = 7;

double MedianMs(const std::function<bool()>& work, const std::function<void()>& before = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    if (before) before();
    auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

XPhotoProfile Box(uint32_t side) {
  XPhotoProfile profile;
  profile.maxWidth = side;
  profile.maxHeight = side;
  profile.fileFormatsSupported = {FILETYPE_JPEG};
  return profile;
}

KivFilePath PathOf(const std::string& text) { return KivFilePath(KivUtf8String(text)); }

}  // namespace

int main() {
  KivLogToFile("/dev/null", 3);
  InitializePhotoParser();
  kivtest::TempDir dir;
  const std::string photo = dir.File("photo.jpg");
  // A plasma fractal compresses like a photo, unlike a flat gradient.
  if (kivtest::RunCommand("convert -size 4000x3000 plasma:fractal -quality 90 " + photo) != 0) {
    std::fprintf(stderr, "needs convert (imagemagick)\n");
    return 1;
  }
  PhotoCacheDatabase cache(nullptr, PathOf(dir.Path()));
  if (!cache.Initialize()) return 1;
  const KivFilePath path = PathOf(photo);
  uint32_t count = 0;

  const double scaled = MedianMs([&] { return cache.GetScaledImage(path, FILETYPE_JPEG, Box(1024), &count) != nullptr; },
                                 [&] { cache.ForgetPhoto(path); });
  const double hit = MedianMs([&] {
    for (int i = 0; i < 100; ++i) {
      if (!cache.GetScaledImage(path, FILETYPE_JPEG, Box(1024), &count)) return false;
    }
    return true;
  }) * 10;  // µs per lookup
  // A stored 1600x1200 version of a photo that is not on disk.
  PhotoEncoding large;
  if (!LoadPhotoForProfile(path, FILETYPE_JPEG, Box(1600), &large)) return 1;
  const KivFilePath gone = PathOf(dir.File("gone.jpg"));
  const double fromVersion = MedianMs(
      [&] { return cache.GetScaledImage(gone, FILETYPE_JPEG, Box(800), &count) != nullptr; },
      [&] {
        cache.ForgetPhoto(gone);
        cache.insertImageAsBlob(PhotoCacheDatabase::FileHash(gone), gone, FILETYPE_JPEG, large.width, large.height,
                                large.bytes.get(), large.count, false);
      });

  if (!cache.Start()) return 1;
  const double background = MedianMs(
      [&] {
        cache.QueueScalingRequest(PhotoScalingRequest(path, KivFilePath(), FILETYPE_JPEG, 4000, 3000));
        while (cache.GetScalingQueueLength() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
      },
      [&] {
        cache.ForgetPhoto(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past any pacer pause
      });
  cache.Shutdown();
  cache.WaitShutdownCompletion();

  const std::string bytes(10 * 1024, 'x');
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (int i = 0; i < 5000; ++i) {
    const KivFilePath other = PathOf("/photos/" + std::to_string(i) + ".jpg");
    cache.insertImageAsBlob(PhotoCacheDatabase::FileHash(other), other, FILETYPE_JPEG, 400, 300, data, 10240, false);
  }
  int next = 5000;
  const double insert = MedianMs([&] {
    const KivFilePath other = PathOf("/photos/" + std::to_string(next++) + ".jpg");
    return cache.insertImageAsBlob(PhotoCacheDatabase::FileHash(other), other, FILETYPE_JPEG, 400, 300, data, 10240,
                                   true);
  });
  const KivFilePath first = PathOf("/photos/0.jpg");
  const double update = MedianMs([&] {
    return cache.insertImageAsBlob(PhotoCacheDatabase::FileHash(first), first, FILETYPE_JPEG, 400, 300, data, 10240,
                                   true);
  });
  TerminatePhotoParser();
  if (scaled < 0 || hit < 0 || fromVersion < 0 || background < 0 || insert < 0 || update < 0) {
    std::fprintf(stderr, "a step failed\n");
    return 1;
  }
  std::printf("lookup answered by a stored version: %.0f us\n", hit);
  std::printf("lookup scaling the 4000x3000 photo to 1024x768 and storing it: %.1f ms\n", scaled);
  std::printf("lookup scaling a stored 1600x1200 version to 800x600: %.1f ms\n", fromVersion);
  std::printf("thread's 360 and 120 versions of the 4000x3000 photo: %.1f ms\n", background);
  std::printf("new 10 KB version in a cache of 5000: %.2f ms; update (sums again): %.2f ms\n", insert, update);
  return 0;
}
