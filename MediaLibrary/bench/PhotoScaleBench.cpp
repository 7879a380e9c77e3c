// Scales a 12-megapixel JPEG (4000x3000) into a 1024x768 box with LoadPhotoForProfile (JPEG
// size hint, quality 60) and, on the same file in the same run, with ImageMagick's
// `convert -resize` and libvips' `vipsthumbnail`; prints the median times and both ratios.
// vipsthumbnail comes from libvips-tools, which only this benchmark needs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "Shared/KivBase/KivLog.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr int kRuns = 7;

double MedianMs(const std::function<bool()>& work) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

}  // namespace

int main() {
  KivLogToFile("/dev/null", 3);
  if (kivtest::RunCommand("command -v vipsthumbnail >/dev/null && command -v convert >/dev/null") !=
      0) {
    std::fprintf(stderr,
                 "needs vipsthumbnail (apt-get install libvips-tools) and convert (imagemagick)\n");
    return 1;
  }
  InitializePhotoParser();
  kivtest::TempDir dir;
  std::string in = dir.File("in.jpg");
  // A plasma fractal compresses like a photo, unlike a flat gradient.
  if (kivtest::RunCommand("convert -size 4000x3000 plasma:fractal -quality 90 " + in) != 0)
    return 1;

  XPhotoProfile profile;
  profile.maxWidth = 1024;
  profile.maxHeight = 768;
  profile.fileFormatsSupported = {FILETYPE_JPEG};
  KivFilePath path{KivUtf8String(in)};
  double ours = MedianMs([&] {
    PhotoEncoding out;
    return LoadPhotoForProfile(path, FILETYPE_JPEG, profile, &out) && out.width == 1024;
  });
  double magick = MedianMs([&] {
    return kivtest::RunCommand("convert " + in + " -resize 1024x768 " + dir.File("magick.jpg")) ==
           0;
  });
  double vips = MedianMs([&] {
    return kivtest::RunCommand("vipsthumbnail " + in + " -s 1024x768 -o " + dir.File("vips.jpg")) ==
           0;
  });
  TerminatePhotoParser();
  if (ours < 0 || magick < 0 || vips < 0) {
    std::fprintf(stderr, "a scaling failed\n");
    return 1;
  }
  std::printf(
      "LoadPhotoForProfile %.1f ms, convert %.1f ms, vipsthumbnail %.1f ms (median of %d)\n", ours,
      magick, vips, kRuns);
  std::printf("ratio to ImageMagick %.2f (goal <= 1), ratio to vipsthumbnail %.2f\n", ours / magick,
              ours / vips);
  return 0;
}
