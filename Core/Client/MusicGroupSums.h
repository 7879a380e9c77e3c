// Sums up the music summary's rows, met in a grouping's order, group by group, for one or
// more filters at once: the readers' walk of a grouping and the writer's kept groups
// (MusicGroupTables.h) total the same way. A group ends where a key is not of the previous
// row's group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// One group's totals: its smallest spelling and the smallest text beside it (the artist of
// an album, the genre of an artist or composer), both in byte order and "" for none, its
// tracks and distinct albums.
struct GroupTotals {
  std::string name;
  std::string other;
  int32_t tracks = 0;
  int32_t albums = 0;
};

// The groupings' orders of a group's name against a tag: SQLite's NOCASE (ASCII letters
// folded, then shorter first) and the canonical form (LUMIVAST).
int MusicCompareNoCase(const std::string& name, const std::string& tag);
int MusicCompareCanonical(const std::string& name, const std::string& tag);

// Whether key is of the group of previous, the key of the row before it: the same bytes, or
// equal in one of the orders above.
using MusicSameGroup = bool (*)(const std::string& previous, const char* key);
bool MusicSameBytes(const std::string& previous, const char* key);
bool MusicSameNoCase(const std::string& previous, const char* key);
bool MusicSameCanonical(const std::string& previous, const char* key);

class MusicGroupSums {
 public:
  // A group ended with tracks that filter takes: false stops the walk.
  using OnGroup = std::function<bool(size_t filter, const GroupTotals& totals)>;

  // filters: sums kept per group (at most 64); other, albums: whether the rows carry them.
  MusicGroupSums(MusicSameGroup same, bool other, bool albums, size_t filters, OnGroup onGroup);

  // One row; passes: bit f set when filter f takes it. False once the walk is stopped.
  bool Add(const char* key, const char* other, const char* album, uint64_t passes);
  // Ends the open group (at the walk's end, or where another walk's rows begin).
  bool End();
  // Whether the groups begun from now on count their albums (0 when not): a reader that
  // skips a group spares its albums' sort. Called from onGroup, it concerns the next group.
  void CountAlbums(bool count) { _countAlbums = count; }

 private:
  struct Sum {
    GroupTotals totals;
    bool hasName = false;
    bool hasOther = false;
  };

  const MusicSameGroup _same;
  const bool _other;
  const bool _albums;
  bool _countAlbums = true;
  const OnGroup _onGroup;
  std::vector<Sum> _sums;
  // The group's albums with the filters of their rows, sorted once for every filter; the
  // room is reused from group to group.
  std::vector<std::pair<std::string, uint64_t>> _albumRows;
  size_t _albumCount = 0;
  std::string _key;
  bool _open = false;
};
