// The search terms of "/Search", read from the raw query text rather than the query
// reader: fields split at "&", each at "=" into exactly two parts, keys compared as written.
// Pure: no I/O, so the fuzzer drives it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Core/Client/CatalogueQuery.h"

struct HttpSearchQuery {
  FieldFilters filters;  // one "contains" filter per field searched
  CatalogueOrder order;  // of the last recognised field
  std::string term;      // its value
};

// "album", "artist" and "song" (case-sensitive, undecoded); a key given twice keeps its last
// value. Values are decoded as a form encodes them: "+" to a blank first, then "%XY" (a "%"
// without two hex digits stays). No recognised field: nullopt. An empty field ("&&") is
// logged as the assertion "*s".
std::optional<HttpSearchQuery> ParseSearchQuery(std::string_view raw);

// The form decoding of one value.
std::string DecodeSearchValue(std::string_view value);

// The searched fields of the raw query ("album", "artist", "song"), in their order, each
// value decoded and encoded again with every byte but A-Z a-z 0-9 - . _ ~ as "%XY": the
// query part of a link to the same search. Empty when none.
std::string SearchLinkQuery(std::string_view raw);
