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

#include <string>

#include "Xml/XFileUsage.h"

struct MusicGroupTable {
  const char* table;
  const char* key;         // the summary's grouped column
  const char* equality;    // its collation: the texts of one group
  const char* keyIndex;    // the summary's index that finds and orders a key's rows
  const char* order;       // the groups' order, over the table's Name
  const char* orderIndex;  // a covering index in that order, when the key's is not it
  // Other, Tracks and Albums over a group's rows, as the summary's walk sums them up: the
  // smallest text beside the key in byte order ("" for none), the rows, distinct albums.
  const char* totals;
};

inline constexpr MusicGroupTable kMusicGroupArtists = {
    "MUSICGROUPARTISTS", "MusicArtist", "LUMIVAST", "MUSICGROUPING_ARTIST_GROUP_INDEX", "Name", nullptr,
    "coalesce(min(MusicGenre collate binary), ''), count(*), count(distinct MusicAlbum)"};
inline constexpr MusicGroupTable kMusicGroupAlbums = {
    "MUSICGROUPALBUMS", "MusicAlbum", "BINARY", "MUSICGROUPING_ALBUM_INDEX", "Name collate LUMIVAST, Name",
    "Name collate LUMIVAST, Name, Other, Tracks, Albums",
    "coalesce(min(MusicArtist collate binary), ''), count(*), 0"};
inline constexpr MusicGroupTable kMusicGroupGenres = {
    "MUSICGROUPGENRES", "MusicGenre", "NOCASE", "MUSICGROUPING_GENRE_INDEX", "Name", nullptr, "'', count(*), 0"};
inline constexpr MusicGroupTable kMusicGroupComposers = {
    "MUSICGROUPCOMPOSERS", "MusicComposer", "NOCASE", "MUSICGROUPING_COMPOSER_INDEX", "Name", nullptr,
    "coalesce(min(MusicGenre collate binary), ''), count(*), count(distinct MusicAlbum)"};

inline constexpr const MusicGroupTable* kMusicGroupTables[] = {&kMusicGroupArtists, &kMusicGroupAlbums,
                                                              &kMusicGroupGenres, &kMusicGroupComposers};

// A profile's test on a summary row: the types it plays as bits of mask, tracks up to its
// threshold, or tracks transcoded anyway. The operands are SQL texts (numbers or bound
// parameters), so that the readers' walks and the writer's sums test the same.
inline std::string MusicProfileTestSql(const std::string& mask, const std::string& threshold) {
  return "(((" + mask + " >> FileType) & 1 and MusicBitRate <= " + threshold + ") or TranscodingType = " +
         std::to_string(static_cast<int>(XFILE_TRANSCODING_EXPECTED)) + ")";
}

// Filters kept at most: the players' profiles are a short list, and each filter kept costs
// every delta a sum of its groups.
inline constexpr int kMaxMusicGroupFilters = 8;
