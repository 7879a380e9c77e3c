// Helpers shared by the music parser tests: outside tools' output, a music part as a
// table of texts, the announced size of album art.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "MediaLibrary/PhotoUtilities.h"
#include "Xml/XFile.h"
#include "tests/support/KivTestSupport.h"

namespace kivtest {

// A command's standard output; its failure fails the test.
inline std::string ToolOutput(const std::string& command) {
  std::string output;
  EXPECT_EQ(0, RunCommand(command + " 2>/dev/null", &output)) << command;
  return output;
}

// The values of "key" in a JSON text, in order: quoted strings or numbers.
inline std::vector<std::string> JsonValues(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  std::regex pattern("\"" + key + "\"\\s*:\\s*(\"([^\"]*)\"|([-0-9.]+))");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), pattern); it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[2].matched ? (*it)[2].str() : (*it)[3].str());
  }
  return values;
}

inline std::string JsonValue(const std::string& json, const std::string& key) {
  std::vector<std::string> values = JsonValues(json, key);
  return values.empty() ? "" : values[0];
}

// Every field of the music part as text, so one table names what it checks.
inline std::map<std::string, std::string> MusicFields(const XFile& file) {
  const XMusic& m = *file.music;
  return {
      {"fileType", std::to_string(file.fileType)}, {"name", m.name}, {"album", m.album},
      {"artist", m.artist}, {"albumartist", m.albumartist}, {"composer", m.composer},
      {"comment", m.comment}, {"genre", m.genre}, {"year", std::to_string(m.year)},
      {"tracknumber", std::to_string(m.tracknumber)}, {"trackcount", std::to_string(m.trackcount)},
      {"discnumber", std::to_string(m.discnumber)}, {"disccount", std::to_string(m.disccount)},
      {"bpm", std::to_string(m.bpm)}, {"compilation", std::to_string(m.compilation)},
      {"channels", std::to_string(m.channels)}, {"samplerate", std::to_string(m.samplerate)},
      {"stoptime", std::to_string(m.stoptime)}, {"bitrate", std::to_string(m.bitrate)},
      {"usage", std::to_string(file.usage)}, {"transcodingtype", std::to_string(m.transcodingtype)},
      {"albumarttype", std::to_string(m.albumarttype)},
      {"albumartsize", std::to_string(m.albumartsize)},
  };
}

// What ConvertAlbumArt makes of art at 240 pixels and quality 75, else its own size.
inline uint32_t ShrunkSize(const std::string& bytes) {
  std::unique_ptr<uint8_t[]> jpeg;
  uint32_t count = 0;
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  return ConvertAlbumArt(data, bytes.size(), 240, &jpeg, &count, 75) ? count
                                                                      : static_cast<uint32_t>(bytes.size());
}

}  // namespace kivtest
