// Equality of two optional lists: both absent, or both present with pairwise equal
// entries in the same order. An absent list differs from an empty one.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

template <class T, class Equal>
bool OptionalListsEqual(const std::optional<std::vector<T>>& a,
                        const std::optional<std::vector<T>>& b, Equal equal) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::ranges::equal(*a, *b, equal);
}
