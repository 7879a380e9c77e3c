// Each buddy's music groups (artists, albums, genres, composers) with their totals, kept by
// the writer beside the groupings' summary (MUSICGROUPING) in the transaction that changes
// it: a whole grouping, a page of it or its count then reads one row a group instead of
// walking every track. Triggers on the summary note the keys of every row it gains or
// loses in MUSICGROUPCHANGES; at the end of the write the groups of those keys are summed
// up again from the summary and the notes go. Readers use a buddy's groups only while it
// has no notes left (a build that does not know them leaves some).
//
// Groups are kept over every track (FilterId 0) and, once a reader wanted them, over the
// tracks a player's profile takes (MUSICGROUPFILTERS: its types as a bit mask and its bit-
// rate threshold, the summary's profile test): a player that skips some tracks then reads
// its groups as cheaply. Every buddy has the groups of every filter listed.
#pragma once

#include <cstdint>
#include <string>

#include "Core/Client/MusicGroupSums.h"
#include "Xml/XFileUsage.h"

struct MusicGroupTable {
  const char* table;
  const char* key;         // the summary's grouped column
  const char* equality;    // its collation: the texts of one group
  MusicSameGroup same;     // the same in C++
  const char* keyIndex;    // the summary's index that finds and orders a key's rows
  const char* order;       // the groups' order, over the table's Name
  const char* orderIndex;  // a covering index in that order, when the key's is not it
  // Other and Albums of a group (MusicGroupSums.h): the smallest text of this column beside
  // the key ("" for none: no column), and whether its distinct albums are counted.
  const char* other;
  bool albums;
};

inline constexpr MusicGroupTable kMusicGroupArtists = {
    "MUSICGROUPARTISTS", "MusicArtist", "LUMIVAST", MusicSameCanonical, "MUSICGROUPING_ARTIST_GROUP_INDEX", "Name",
    nullptr, "MusicGenre", true};
inline constexpr MusicGroupTable kMusicGroupAlbums = {
    "MUSICGROUPALBUMS", "MusicAlbum", "BINARY", MusicSameBytes, "MUSICGROUPING_ALBUM_INDEX",
    "Name collate LUMIVAST, Name", "Name collate LUMIVAST, Name, Other, Tracks, Albums", "MusicArtist", false};
inline constexpr MusicGroupTable kMusicGroupGenres = {
    "MUSICGROUPGENRES", "MusicGenre", "NOCASE", MusicSameNoCase, "MUSICGROUPING_GENRE_INDEX", "Name", nullptr, nullptr,
    false};
inline constexpr MusicGroupTable kMusicGroupComposers = {
    "MUSICGROUPCOMPOSERS", "MusicComposer", "NOCASE", MusicSameNoCase, "MUSICGROUPING_COMPOSER_INDEX", "Name", nullptr,
    "MusicGenre", true};

inline constexpr const MusicGroupTable* kMusicGroupTables[] = {&kMusicGroupArtists, &kMusicGroupAlbums,
                                                              &kMusicGroupGenres, &kMusicGroupComposers};

// A profile's test on a summary row: the types it plays as bits of mask, tracks up to its
// threshold, or tracks transcoded anyway. The operands are SQL texts (numbers or bound
// parameters), so that the readers' walks and the writer's sums test the same.
inline std::string MusicProfileTestSql(const std::string& mask, const std::string& threshold) {
  return "(((" + mask + " >> FileType) & 1 and MusicBitRate <= " + threshold + ") or TranscodingType = " +
         std::to_string(static_cast<int>(XFILE_TRANSCODING_EXPECTED)) + ")";
}

// The same test on a row's values, as SQLite computes it: a shift by a negative count
// shifts left, one of 64 or more leaves 0 (-1 for a negative mask); a null bit rate fails
// the bit-rate test and a null transcoding is not 10.
inline bool MusicProfileTest(int64_t mask, int64_t threshold, int64_t fileType, const int64_t* bitRate,
                             const int64_t* transcoding) {
  int64_t shifted = 0;
  if (fileType < 0) {
    shifted = fileType > -64 ? static_cast<int64_t>(static_cast<uint64_t>(mask) << -fileType) : 0;
  } else {
    shifted = fileType < 64 ? mask >> fileType : (mask < 0 ? -1 : 0);
  }
  return ((shifted & 1) != 0 && bitRate != nullptr && *bitRate <= threshold) ||
         (transcoding != nullptr && *transcoding == static_cast<int64_t>(XFILE_TRANSCODING_EXPECTED));
}

// Filters kept at most: the players' profiles are a short list, and each filter kept costs
// every delta a sum of its groups.
inline constexpr int kMaxMusicGroupFilters = 8;
