// Helpers of the photo tests: fixtures, exiftool's and ImageMagick's view of a file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Xml/XFileType.h"
#include "Xml/XPhotoProfile.h"
#include "tests/media/MediaFixtures.h"

namespace kivtest {

// A photo profile named "test" with that box and those formats.
XPhotoProfile PhotoProfile(uint32_t maxWidth, uint32_t maxHeight, std::vector<XFileType> formats = {FILETYPE_JPEG});

// Top-level values of `exiftool -n -j [options] FILE`: strings unquoted, numbers as
// written; options such as "-sep ';'" or "-charset exif=Latin" go before the file.
std::map<std::string, std::string> ExifToolValues(const std::string& path,
                                                  const std::string& options = "");
// The same for each file, in their order, from one exiftool (its start costs more than
// reading a file).
std::vector<std::map<std::string, std::string>> ExifToolValuesOfFiles(const std::vector<std::string>& paths,
                                                                      const std::string& options = "");
// `identify -format '%w %h %m'` of encoded bytes.
std::string IdentifyBytes(const uint8_t* bytes, std::size_t count);
// The same for each of several encodings, in their order, from one identify.
std::vector<std::string> IdentifyEach(const std::vector<std::string>& encodings);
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
