// Helpers of the photo tests: fixtures, exiftool's and ImageMagick's view of a file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tests/media/MediaFixtures.h"

namespace kivtest {

// Top-level values of `exiftool -n -j FILE`: strings unquoted, numbers as written.
std::map<std::string, std::string> ExifToolValues(const std::string& path);
// `identify -format '%w %h %m'` of encoded bytes.
std::string IdentifyBytes(const uint8_t* bytes, std::size_t count);
std::string ReadBytes(const std::string& path);

// Sets TZ for its scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();

 private:
  std::string _previous;
  bool _hadPrevious;
};

}  // namespace kivtest
