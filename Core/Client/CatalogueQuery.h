// What a listing of a buddy's catalogue asks for, in the catalogue's own terms: the media
// kind, the fields it filters and sorts on, and how. Only the catalogue turns these into
// statements (ClientCacheQueryBuilder.cpp); the local servers never write query text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// The media kinds a catalogue listing holds (the numbers are the catalogue's own).
enum class CatalogueMedia : int32_t {
  kMusic = 1,
  kPhoto = 2,
};

// The fields a listing filters or sorts on. Fixed width: a value outside the list (a cast,
// a fuzzer's byte) is refused with the query, never read as a field. Listed in the byte
// order of their columns' names, the order the conditions of a filter set are written in.
enum class CatalogueField : uint8_t {
  kDateCreated,
  kDateModified,
  kDisplayName,
  kMusicAlbum,
  kMusicArtist,
  kMusicComposer,
  kMusicDiscNumber,
  kMusicGenre,
  kMusicName,
  kMusicTrackNumber,
  kMusicYear,
  kPhotoDateTaken,
  kPhotoTitle,
  kRemoteId,
  // The calendar day (UTC) a photo was taken, compared with a "YYYY-MM-DD" text.
  kPhotoTakenDay,
};

// Fixed width: an operator outside the list is a value to refuse, not undefined.
enum FieldFilterOp : int32_t {
  FILTER_EQUALS = 0,
  FILTER_CONTAINS = 1,
  FILTER_LESS = 2,
  FILTER_GREATER = 3,
  FILTER_NOT_EMPTY = 4,
  FILTER_EMPTY = 5,
};

struct FieldFilter {
  FieldFilterOp op = FILTER_EQUALS;
  std::string value;

  bool operator==(const FieldFilter&) const = default;
};

// Field → its one condition; all of them hold.
using FieldFilters = std::map<CatalogueField, FieldFilter>;

enum class SortDirection : uint8_t { kAscending, kDescending };

struct CatalogueSortKey {
  CatalogueField field = CatalogueField::kRemoteId;
  SortDirection direction = SortDirection::kAscending;

  bool operator==(const CatalogueSortKey&) const = default;
};

// The order of a listing: its keys, most significant first, or a random order. Without
// either, the rows come in the catalogue's own order.
struct CatalogueOrder {
  std::vector<CatalogueSortKey> keys;
  bool random = false;

  // Ascending on each field in turn.
  static CatalogueOrder By(std::initializer_list<CatalogueField> fields) {
    CatalogueOrder order;
    for (CatalogueField field : fields) order.keys.push_back({field, SortDirection::kAscending});
    return order;
  }
  static CatalogueOrder Random() {
    CatalogueOrder order;
    order.random = true;
    return order;
  }
  bool IsNone() const { return keys.empty() && !random; }

  bool operator==(const CatalogueOrder&) const = default;
};
