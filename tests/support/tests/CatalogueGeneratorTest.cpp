// The generator's genre spread (the fixed genres by default, that many numbered ones when
// asked) and its raw-MP3 catalogue, each with the same draws (a seed's other tags stay).
#include "tests/support/CatalogueGenerator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Tracks {
  std::map<std::string, int> genres;  // tracks per genre
  std::vector<std::string> names;     // every track's title, in order
  std::map<std::string, int> forms;   // tracks per "<type> <bit rate>"
};

Tracks Generate(uint32_t genres, bool allRawMp3 = false) {
  kivtest::CatalogueSpec spec;
  spec.seed = 5;
  spec.tracks = 4000;
  spec.genres = genres;
  spec.allRawMp3 = allRawMp3;
  const kivtest::CatalogueGenerator generator(spec);
  Tracks tracks;
  for (const auto& delta : generator.MakeDeltas()) {
    if (!delta->addedFiles) continue;
    for (const XFile& file : *delta->addedFiles) {
      const XMusic* music = file.GetMusic();
      if (file.isFolder || music == nullptr) continue;
      ++tracks.genres[music->genre];
      tracks.names.push_back(music->name + "|" + music->artist + "|" + music->album);
      ++tracks.forms[std::to_string(file.fileType) + " " + std::to_string(music->bitrate)];
    }
  }
  return tracks;
}

TEST(CatalogueGeneratorTest, GenreSpread) {
  const struct {
    uint32_t genres;
    size_t distinct;
    const char* some;
  } kCases[] = {{0, 8, "Soundtrack"}, {3, 3, "Jazz"}, {100, 100, "Folk 11"}, {9, 9, "Rock 1"}};
  const Tracks fixed = Generate(0);
  for (const auto& c : kCases) {
    const Tracks tracks = Generate(c.genres);
    EXPECT_EQ(tracks.genres.size(), c.distinct) << c.genres;
    EXPECT_GT(tracks.genres.count(c.some), 0u) << c.genres;
    // Evenly drawn: no genre has more than three times its share.
    for (const auto& [genre, count] : tracks.genres) {
      EXPECT_LT(count, static_cast<int>(3 * 4000 / c.distinct)) << c.genres << " " << genre;
    }
    EXPECT_EQ(tracks.names, fixed.names) << c.genres;
  }
}

TEST(CatalogueGeneratorTest, AllRawMp3KeepsTheOtherTags) {
  const Tracks drawn = Generate(0);
  const Tracks raw = Generate(0, true);
  EXPECT_GT(drawn.forms.size(), 10u);  // three types at seven rates
  EXPECT_EQ(raw.forms, (std::map<std::string, int>{{std::to_string(FILETYPE_MP3) + " 128", 4000}}));
  EXPECT_EQ(raw.names, drawn.names);
  EXPECT_EQ(raw.genres, drawn.genres);
}

}  // namespace
