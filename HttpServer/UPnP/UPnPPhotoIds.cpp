/*
 * Builds and reads the ids of photo objects, formats dates for them and works out which rows one
 * page of a listing covers. The readers undo what the makers write: they match the prefix, check
 * the rest and reset their output first, so a failed read leaves it empty or 0. The makers check
 * nothing, so a caller with doubtful names has to read the made id back and compare.
 */
#include "HttpServer/UPnP/UPnPPhotoIds.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "HttpServer/UPnP/HttpUPnPExtension.h"
#include "HttpServer/UPnP/UPnPContainers.h"

std::string MakeUPnPFolderId(const std::vector<std::string>& names) {
  std::string joined;
  HttpUPnPExtension::JoinPathSegments(names, joined);
  return std::string(kUPnPFolderPrefix) + joined;
}

std::string MakeUPnPFolderParentId(const std::vector<std::string>& names) {
  // The parent of "Folder/a/b" is "Folder/a"; with one name or none nothing is left to join, so
  // the fixed All Folders container takes over.
  if (names.size() <= 1) return UPnPContainer(UPnPContainerKind::kAllFolders).id;
  return MakeUPnPFolderId(std::vector<std::string>(names.begin(), names.end() - 1));
}

bool ReadUPnPFolderId(std::string_view id, std::vector<std::string>& names) {
  names.clear();
  if (id.substr(0, kUPnPFolderPrefix.size()) != kUPnPFolderPrefix) return false;
  std::string_view rest = id.substr(kUPnPFolderPrefix.size());
  while (true) {
    // Tested before a name is added: 64 names pass, a 65th fails, however long the id is.
    if (names.size() == kUPnPMaxFolderDepth) {
      names.clear();
      return false;
    }
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // Catches "Folder/", "Folder/a//b" and also "Folder/a/", whose last slash leaves an empty rest
    // for one more round.
    if (name.empty() || name.find('|') != std::string_view::npos) {
      names.clear();
      return false;
    }
    names.emplace_back(name);
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool ReadUPnPMonthId(std::string_view id, std::string& month) {
  month.clear();
  if (id.substr(0, kUPnPMonthPrefix.size()) != kUPnPMonthPrefix) return false;
  const std::string_view text = id.substr(kUPnPMonthPrefix.size());
  // The length test must come first: it makes the fixed positions below valid.
  if (text.size() != 7 || text[4] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
  }
  const int number = (text[5] - '0') * 10 + (text[6] - '0');
  if (number < 1 || number > 12) return false;
  month = text;
  return true;
}

bool ReadUPnPPhotoItemId(std::string_view id, std::string_view prefix, uint32_t& fileId) {
  fileId = 0;
  // The id must be longer than prefix and slash together, so at least one digit follows.
  if (id.size() <= prefix.size() + 1 || id.substr(0, prefix.size()) != prefix || id[prefix.size()] != '/') {
    return false;
  }
  const std::string_view digits = id.substr(prefix.size() + 1);
  // One id per photo: no leading zeros.
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    // At most ten digits get here, so value stays below 10^10 and cannot wrap; the range test can
    // wait until after the loop.
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  fileId = static_cast<uint32_t>(value);
  return true;
}

namespace {

bool UtcDay(uint32_t seconds, tm& day) {
  const time_t time = static_cast<time_t>(seconds);
  return gmtime_r(&time, &day) != nullptr;
}

}  // namespace

std::string UPnPMonthOf(uint32_t dateTaken) {
  tm day{};
  if (!UtcDay(dateTaken, day)) return "";
  char text[32];
  // tm counts years from 1900 and months from 0, so time 0 (70 and 0) gives "1970-01".
  snprintf(text, sizeof text, "%04d-%02d", day.tm_year + 1900, day.tm_mon + 1);
  return text;
}

std::string UPnPDateOf(uint32_t dateTaken) {
  tm day{};
  if (!UtcDay(dateTaken, day)) return "";
  char text[32];
  snprintf(text, sizeof text, "%4d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  return text;
}

UPnPListPage PageUPnPList(uint64_t startingIndex, uint64_t requestedCount, uint64_t leading, uint64_t total) {
  UPnPListPage page;
  leading = std::min(leading, total);
  // A start past the end becomes total, which makes both windows empty instead of failing.
  const uint64_t first = std::min(startingIndex, total);
  // Both below 2^33: the sum cannot wrap.
  const uint64_t end = requestedCount == 0 ? total : std::min(total, first + std::min(requestedCount, total));
  page.firstLeading = std::min(first, leading);
  page.endLeading = std::min(end, leading);
  // With 3 leading of 10, start 2 and count 4, the page is [2, 6): leading [2, 3), then restFirst
  // 3 gives offset 0 and count 3.
  const uint64_t restFirst = std::max(first, leading);
  if (end > restFirst) {
    const uint64_t offset = restFirst - leading;
    const uint64_t count = end - restFirst;
    // The catalogue pages in 32 bits; a window past them finds no row anyway.
    if (offset <= INT32_MAX) {
      page.restOffset = static_cast<int32_t>(offset);
      page.restCount = static_cast<int32_t>(std::min<uint64_t>(count, INT32_MAX));
    }
  }
  return page;
}
