/*
 * Runs exiftool and ImageMagick's identify as outside readers and sorts their printed lines into
 * one result for each input, so that tests can compare them with the library's own answers. The
 * batch functions start a single process for a whole list and find each line's owner by file name;
 * results keep the input order, and an input the tool printed nothing about keeps an empty entry.
 * The single-input functions pass a list of one. Linking this code also registers a global test
 * environment that starts the photo parser before the tests and ends it after them.
 */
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
    // The stamp stands for a finished kit, so the script runs only when it is absent.
    if (access((MediaFixtureDir() + "/.stamp").c_str(), F_OK) == 0) return;
    // Under CTest the kit is made by its own entry; making it here too would race with it.
    ASSERT_EQ(nullptr, std::getenv("LUMIVAST_MEDIA_FIXTURES"))
        << "the media kit is missing: declare kiv_media_fixtures_required for this test";
    ASSERT_EQ(0, RunCommand(SourceDir() + "/tests/media/make-fixtures.sh " + MediaFixtureDir()));
  }
  void TearDown() override { TerminatePhotoParser(); }
};

// Registered during static initialization, before the tests run; googletest owns the object from
// here on and deletes it.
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
  return ExifToolValuesOfFiles({path}, options).front();
}

std::vector<std::map<std::string, std::string>> ExifToolValuesOfFiles(const std::vector<std::string>& paths,
                                                                      const std::string& options) {
  // The options go to the shell unquoted so that they can carry several arguments; each path
  // stands in single quotes and must hold none itself.
  std::string command = "exiftool -n -j " + options;
  for (const std::string& path : paths) command += " '" + path + "'";
  std::string json;
  RunCommand(command, &json);
  // One object a file, each opened by its "SourceFile" (the path as given).
  std::vector<std::map<std::string, std::string>> files(paths.size());
  std::map<std::string, std::string>* values = nullptr;
  // Group 3 is a string without its quotes, escapes left as written; group 2 alone is a bare value
  // such as a number. A line holding an array does not match and is skipped.
  static const std::regex kEntry(R"re(^\s*"([^"]+)": ("((?:[^"\\]|\\.)*)"|[^,\[\]]+?),?$)re");
  std::istringstream lines(json);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, kEntry)) continue;
    const std::string value = match[3].matched ? match[3].str() : match[2].str();
    if (match[1] == "SourceFile") {
      values = nullptr;
      for (size_t i = 0; i < paths.size(); ++i) {
        // An entry already filled is passed over, so a second object for a repeated path goes to
        // that path's next entry.
        if (paths[i] == value && files[i].empty()) {
          values = &files[i];
          break;
        }
      }
    }
    if (values != nullptr) (*values)[match[1]] = value;
  }
  return files;
}

std::string IdentifyBytes(const uint8_t* bytes, std::size_t count) {
  return IdentifyEach({std::string(reinterpret_cast<const char*>(bytes), count)}).front();
}

std::vector<std::string> IdentifyEach(const std::vector<std::string>& encodings) {
  TempDir dir;
  std::string command = "identify -format '%i %w %h %m\\n'";
  for (size_t i = 0; i < encodings.size(); ++i) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // identify starts.
    std::ofstream(dir.File(std::to_string(i)), std::ios::binary) << encodings[i];
    command += " '" + dir.File(std::to_string(i)) + "'";
  }
  std::string output;
  RunCommand(command, &output);
  // A line a frame, named by its file: a file's frames are put together as one identify of
  // it alone prints them.
  std::vector<std::string> each(encodings.size());
  const std::string prefix = dir.File("");
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    // The search starts behind the prefix, as the directory's own path could hold a space.
    const size_t space = line.find(' ', prefix.size());
    const std::string index = line.substr(prefix.size(), space - prefix.size());
    if (space == std::string::npos || index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const size_t at = std::stoul(index);
    // Two frames of one GIF become "16 8 GIF16 8 GIF", with nothing between them.
    if (at < each.size()) each[at] += line.substr(space + 1);
  }
  return each;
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
  // An unset TZ goes back to unset, because an empty one would mean UTC.
  if (_hadPrevious) {
    setenv("TZ", _previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace kivtest
