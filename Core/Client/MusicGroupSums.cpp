/*
 * Compares music tags and totals rows that arrive already grouped, keeping one sum per filter. Add
 * opens a group, or first ends the open one when the key no longer matches, and collects totals
 * and album rows; End counts the distinct albums, reports each filter's totals and clears them for
 * the next group. The caller must call End after the last row, or the last group is never
 * reported.
 */
#include "Core/Client/MusicGroupSums.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Shared/KivOpt/KivCanonicalize.h"

int MusicCompareNoCase(const std::string& name, const std::string& tag) {
  const size_t common = std::min(name.size(), tag.size());
  for (size_t i = 0; i < common; ++i) {
    // Bytes are compared unsigned, so UTF-8 bytes sort after ASCII.
    const int a = static_cast<unsigned char>(name[i]), b = static_cast<unsigned char>(tag[i]);
    const int foldedA = (a >= 'A' && a <= 'Z') ? a + 32 : a, foldedB = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    if (foldedA != foldedB) return foldedA - foldedB;
  }
  return static_cast<int>(name.size()) - static_cast<int>(tag.size());
}

int MusicCompareCanonical(const std::string& name, const std::string& tag) {
  return CompareCanonical(name.data(), name.size(), tag.data(), tag.size());
}

bool MusicSameBytes(const std::string& previous, const char* key) { return previous == key; }

bool MusicSameNoCase(const std::string& previous, const char* key) {
  return previous == key || MusicCompareNoCase(previous, key) == 0;
}

bool MusicSameCanonical(const std::string& previous, const char* key) {
  return previous == key || MusicCompareCanonical(previous, key) == 0;
}

MusicGroupSums::MusicGroupSums(MusicSameGroup same, bool other, bool albums, size_t filters, OnGroup onGroup)
    : _same(same), _other(other), _albums(albums), _onGroup(std::move(onGroup)), _sums(std::min<size_t>(filters, 64)) {}

bool MusicGroupSums::Add(const char* key, const char* other, const char* album, uint64_t passes) {
  if (key == nullptr) key = "";
  // On a stop the new row is dropped, and End has already closed the old group.
  if (_open && !_same(_key, key) && !End()) return false;
  _open = true;
  _key = key;
  // Read after End, so a CountAlbums call made from the callback already applies to this row's
  // group.
  if (_albums && _countAlbums && album != nullptr && passes != 0) {
    if (_albumCount == _albumRows.size()) _albumRows.emplace_back();
    _albumRows[_albumCount].first = album;
    _albumRows[_albumCount++].second = passes;
  }
  for (size_t f = 0; f < _sums.size(); ++f) {
    if (((passes >> f) & 1) == 0) continue;
    Sum& sum = _sums[f];
    GroupTotals& totals = sum.totals;
    // hasName tells an empty name already taken from no name yet.
    if (!sum.hasName || totals.name.compare(key) > 0) totals.name = key;
    sum.hasName = true;
    ++totals.tracks;
    if (_other && other != nullptr && (!sum.hasOther || totals.other.compare(other) > 0)) {
      totals.other = other;
      sum.hasOther = true;
    }
  }
  return true;
}

bool MusicGroupSums::End() {
  if (!_open) return true;
  _open = false;
  // Distinct albums: the rows of one album are together once sorted, each filter counting
  // an album one of its rows passes.
  const auto first = _albumRows.begin(), last = first + static_cast<std::ptrdiff_t>(_albumCount);
  std::sort(first, last, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto run = first; run != last;) {
    uint64_t passes = 0;
    auto next = run;
    // Rows (X, 1), (Y, 2), (X, 2) merge to X = 3 and Y = 2, so filter 0 counts one album and
    // filter 1 counts two.
    for (; next != last && next->first == run->first; ++next) passes |= next->second;
    for (size_t f = 0; f < _sums.size(); ++f)
      if ((passes >> f) & 1) ++_sums[f].totals.albums;
    run = next;
  }
  _albumCount = 0;
  bool going = true;
  for (size_t f = 0; f < _sums.size(); ++f) {
    Sum& sum = _sums[f];
    // Once the callback returns false no further filter is reported, but the loop runs on so that
    // every sum is cleared.
    if (going && sum.totals.tracks > 0) going = _onGroup(f, sum.totals);
    sum.totals.name.clear();
    sum.totals.other.clear();
    sum.totals.tracks = 0;
    sum.totals.albums = 0;
    sum.hasName = sum.hasOther = false;
  }
  return going;
}
