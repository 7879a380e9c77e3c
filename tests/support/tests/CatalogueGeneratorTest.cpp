// The generator's genre spread (the fixed genres by default, that many numbered ones when
// asked) and its raw-MP3 catalogue, each with the same draws (a seed's other tags stay);
// the deltas a buddy that stays online hands out.
#include "tests/support/CatalogueGenerator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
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

// The ids a client holds, kept as the deltas it applies say; what did not fit is counted.
struct Follower {
  uint32_t revision = 0;
  std::set<uint32_t> files, lists, items;
  int removed = 0;     // deletions of held ids
  int unknown = 0;     // deletions of ids never held (a catch-up names what went before it was read)
  int added = 0;
  int addedAgain = 0;  // additions of ids already held

  template <typename List, typename Id>
  void Change(std::set<uint32_t>& held, const std::optional<List>& added, Id id,
              const std::optional<std::vector<uint32_t>>& deleted) {
    for (uint32_t gone : deleted.value_or(std::vector<uint32_t>{})) {
      ++(held.erase(gone) ? removed : unknown);
    }
    if (!added) return;
    for (const auto& entry : *added) {
      ++(held.insert(id(entry)).second ? this->added : addedAgain);
    }
  }
  void Apply(const XFileSetDelta& delta) {
    ASSERT_EQ(delta.fromRevision, revision);
    Change(files, delta.addedFiles, [](const XFile& f) { return f.id; }, delta.deletedFileIds);
    Change(lists, delta.addedPlaylists, [](const XPlaylist& l) { return l.id; }, delta.deletedPlaylistIds);
    Change(items, delta.addedPlaylistItems, [](const XPlaylistItem& i) { return i.id; },
           delta.deletedPlaylistItemIds);
    revision = delta.toRevision;
  }
};

// Followed from a revision on, each later revision comes as the buddy gave it when it was
// the newest: its deletions remove what the follower holds (a catch-up asked only at the
// end leaves out what was deleted by then, so those deletions would name unknown ids), and
// the follower ends with the rows of a catch-up asked at the end.
TEST(CatalogueGeneratorTest, FollowedDeltasChangeWhatTheFollowerHolds) {
  kivtest::CatalogueSpec spec;
  spec.seed = 7;
  spec.tracks = 600;
  spec.playlists = 10;
  spec.historySteps = 900;
  spec.maxChangePerDelta = 64;
  const kivtest::CatalogueGenerator generator(spec);
  const uint32_t last = generator.GetRevision();
  const uint32_t at = last - 8;
  Follower whole;
  for (const auto& delta : generator.MakeDeltas()) whole.Apply(*delta);
  ASSERT_EQ(whole.revision, last);

  Follower follower;
  size_t followed = 0;
  for (const auto& delta : generator.MakeFollowedDeltas(at)) {
    if (follower.revision == at) follower.removed = follower.unknown = follower.added = 0;
    if (follower.revision >= at) {
      ++followed;
      EXPECT_EQ(delta->toRevision, follower.revision + 1);
      EXPECT_EQ(delta->currentRevision, delta->toRevision);
      EXPECT_FALSE(delta->hasMoreDelta);
    }
    follower.Apply(*delta);
  }
  EXPECT_EQ(followed, last - at);
  EXPECT_EQ(follower.revision, last);
  EXPECT_GT(follower.removed, 20) << "the followed revisions delete what the follower holds";
  EXPECT_EQ(follower.unknown, 0);
  EXPECT_EQ(follower.addedAgain, 0);
  EXPECT_GT(follower.added, 20);
  EXPECT_EQ(follower.files, whole.files);
  EXPECT_EQ(follower.lists, whole.lists);
  EXPECT_EQ(follower.items, whole.items);
}

}  // namespace
