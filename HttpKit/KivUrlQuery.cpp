/*
 * Breaks a query string into an ordered list of decoded name and value pairs, which GetField
 * searches from the front. Parse replaces the list on each call, so pointers from an earlier
 * GetField do not survive it.
 */
#include "HttpKit/KivUrlQuery.h"

#include <algorithm>

#include "HttpKit/KivUrl.h"

namespace {

std::string DecodeField(std::string_view text) {
  std::string decoded = KivUrl::PercentDecode(text);
  std::replace(decoded.begin(), decoded.end(), '+', ' ');
  return decoded;
}

}  // namespace

KivUrlQuery::KivUrlQuery(std::string_view query) { Parse(query); }

void KivUrlQuery::Parse(std::string_view query) {
  _fields.clear();
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Splitting comes before decoding, so escaped separators stay in the value: "a=x%26y&b=2"
    // gives "x&y" and "2".
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == field.size()) continue;
    _fields.emplace_back(DecodeField(field.substr(0, equals)), DecodeField(field.substr(equals + 1)));
  }
}

const std::string* KivUrlQuery::GetField(std::string_view name) const {
  for (const auto& field : _fields) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}
