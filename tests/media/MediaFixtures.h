// Where the tests find the media fixtures that tests/media/make-fixtures.sh builds.
#pragma once

#include <cstdlib>
#include <string>

namespace kivtest {

// The fixture folder: LUMIVAST_MEDIA_FIXTURES (set by CTest), else the build tree's.
inline std::string MediaFixtureDir() {
  if (const char* dir = std::getenv("LUMIVAST_MEDIA_FIXTURES")) return dir;
  if (const char* build = std::getenv("LUMIVAST_BINARY_DIR"))
    return std::string(build) + "/media-fixtures";
  return "build/media-fixtures";
}

inline std::string MediaFixture(const std::string& name) { return MediaFixtureDir() + "/" + name; }

}  // namespace kivtest
