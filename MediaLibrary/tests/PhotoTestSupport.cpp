#include "MediaLibrary/tests/PhotoTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "MediaLibrary/MediaFileParserPhoto.h"
#include "tests/support/KivTestSupport.h"

namespace kivtest {

namespace {

// The process's photo parser, set up as the peer's start-up does; the fixture kit too,
// when the binary runs outside CTest.
class PhotoParserEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(InitializePhotoParser());
    if (access((MediaFixtureDir() + "/.stamp").c_str(), F_OK) == 0) return;
    // Under CTest the kit is made by its own entry; making it here too would race with it.
    ASSERT_EQ(nullptr, std::getenv("LUMIVAST_MEDIA_FIXTURES"))
        << "the media kit is missing: declare kiv_media_fixtures_required for this test";
    ASSERT_EQ(0, RunCommand(SourceDir() + "/tests/media/make-fixtures.sh " + MediaFixtureDir()));
  }
  void TearDown() override { TerminatePhotoParser(); }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PhotoParserEnvironment);

}  // namespace

XPhotoProfile PhotoProfile(uint32_t maxWidth, uint32_t maxHeight, std::vector<XFileType> formats) {
  XPhotoProfile profile;
  profile.profileName = "test";
  profile.maxWidth = maxWidth;
  profile.maxHeight = maxHeight;
  profile.fileFormatsSupported = std::move(formats);
  return profile;
}

std::map<std::string, std::string> ExifToolValues(const std::string& path,
                                                  const std::string& options) {
  std::string json;
  RunCommand("exiftool -n -j " + options + " '" + path + "'", &json);
  std::map<std::string, std::string> values;
  static const std::regex kEntry(R"re(^\s*"([^"]+)": ("((?:[^"\\]|\\.)*)"|[^,\[\]]+?),?$)re");
  std::istringstream lines(json);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kEntry)) {
      values[match[1]] = match[3].matched ? match[3].str() : match[2].str();
    }
  }
  return values;
}

std::string IdentifyBytes(const uint8_t* bytes, std::size_t count) {
  TempDir dir;
  std::string file = dir.File("image");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
  std::string output;
  RunCommand("identify -format '%w %h %m' '" + file + "'", &output);
  return output;
}

std::string ReadBytes(const std::string& path) { return ReadFile(path); }

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  const char* previous = std::getenv("TZ");
  _hadPrevious = previous != nullptr;
  if (previous) _previous = previous;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (_hadPrevious) {
    setenv("TZ", _previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace kivtest
