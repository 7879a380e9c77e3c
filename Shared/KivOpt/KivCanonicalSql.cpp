#include "Shared/KivOpt/KivCanonicalSql.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "Shared/KivOpt/KivCanonicalize.h"

namespace {

int LumivastCollate(void*, int firstLength, const void* first, int secondLength, const void* second) {
  return CompareCanonical(static_cast<const char*>(first), static_cast<std::size_t>(firstLength),
                          static_cast<const char*>(second), static_cast<std::size_t>(secondLength));
}

void LumivastCanonicalize(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const unsigned char* text = argc >= 1 ? sqlite3_value_text(argv[0]) : nullptr;
  if (!text) {
    sqlite3_result_error(context, "SQL function LumivastCanonicalize() called with invalid arguments.\n", -1);
    return;
  }
  const int length = sqlite3_value_bytes(argv[0]);
  const char* bytes = reinterpret_cast<const char*>(text);
  // Reused by every call on this thread, so that a call allocates nothing once warm.
  thread_local std::string canonical;
  canonical.clear();
  if (CanonicalizeText(bytes, static_cast<std::size_t>(length), canonical)) {
    sqlite3_result_text(context, canonical.data(), static_cast<int>(canonical.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_result_text(context, bytes, length, SQLITE_TRANSIENT);
  }
}

inline unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Bytes of the UTF-8 character a lead byte starts (1 for a stray byte, so a walk moves on).
inline size_t CharBytes(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// LIKE's rule on folded texts: "%" any run of characters, "_" one character, other bytes
// equal with ASCII case ignored. One pass with a single back-up point: the last "%".
bool LikeMatch(const unsigned char* pattern, size_t patternLength, const unsigned char* text, size_t textLength) {
  size_t p = 0, t = 0;
  size_t star = SIZE_MAX, mark = 0;
  while (t < textLength) {
    if (p < patternLength && pattern[p] == '%') {
      star = p++;
      mark = t;
    } else if (p < patternLength && pattern[p] == '_') {
      ++p;
      t += CharBytes(text[t]);
    } else if (p < patternLength && AsciiLower(pattern[p]) == AsciiLower(text[t])) {
      ++p;
      ++t;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      mark += CharBytes(text[mark]);
      // On to the next place the byte after the "%" stands (a character's start when that
      // byte is ASCII or a lead byte, as in every folded pattern).
      if (p < patternLength && pattern[p] != '%' && pattern[p] != '_') {
        const unsigned char want = AsciiLower(pattern[p]);
        while (mark < textLength && AsciiLower(text[mark]) != want) ++mark;
      }
      t = mark;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '%') ++p;
  return p == patternLength && t == textLength;
}

bool IsPlainAscii(const unsigned char* text, size_t length) {
  size_t i = 0;
  for (uint64_t word; i + 8 <= length; i += 8) {
    std::memcpy(&word, text + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < length; ++i) {
    if (text[i] >= 0x80) return false;
  }
  return true;
}

// SEARCHLIKE(text, pattern): text LIKE pattern with every letter's case ignored (both
// folded by FoldTextForSearch). The folded pattern is kept with the statement; a text of
// ASCII alone is matched in place.
void SearchLike(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  auto* pattern = static_cast<std::string*>(sqlite3_get_auxdata(context, 1));
  if (!pattern) {
    const auto* raw = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const int rawLength = sqlite3_value_bytes(argv[1]);
    auto* folded = new std::string;
    if (!raw || !FoldTextForSearch(raw, static_cast<size_t>(rawLength), *folded)) {
      folded->assign(raw ? raw : "", raw ? static_cast<size_t>(rawLength) : 0);
    }
    pattern = folded;
    sqlite3_set_auxdata(context, 1, folded, [](void* data) { delete static_cast<std::string*>(data); });
    // set_auxdata may have deleted it already when it could not keep it.
    pattern = static_cast<std::string*>(sqlite3_get_auxdata(context, 1));
    if (!pattern) {
      sqlite3_result_error_nomem(context);
      return;
    }
  }
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const int length = sqlite3_value_bytes(argv[0]);
  if (!text) {
    sqlite3_result_error_nomem(context);
    return;
  }
  // The text as it is first: a match there is one of the folded text too (the pattern's
  // characters beyond ASCII are folded already, folding keeps one character one), and a
  // text of ASCII alone has no other.
  const auto* patternBytes = reinterpret_cast<const unsigned char*>(pattern->data());
  const bool matches = LikeMatch(patternBytes, pattern->size(), text, static_cast<size_t>(length));
  if (matches || IsPlainAscii(text, static_cast<size_t>(length))) {
    sqlite3_result_int(context, matches);
    return;
  }
  thread_local std::string folded;
  folded.clear();
  const char* bytes = reinterpret_cast<const char*>(text);
  if (!FoldTextForSearch(bytes, static_cast<size_t>(length), folded)) folded.assign(bytes, static_cast<size_t>(length));
  sqlite3_result_int(context, LikeMatch(patternBytes, pattern->size(),
                                        reinterpret_cast<const unsigned char*>(folded.data()), folded.size()));
}

// FOLDSEARCH(text): the text as SEARCHLIKE compares it, for the search indexes. A byte
// that starts no well-formed character stands as U+FFFD, each character beside it folded
// alone: the indexed text then holds every run of well-formed characters a match of the
// raw text can stand on. Null for null.
void FoldSearch(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto length = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  if (!text) {
    sqlite3_result_error_nomem(context);
    return;
  }
  thread_local std::string folded;
  folded.clear();
  if (std::memchr(text, 0, length) != nullptr || !FoldTextForSearch(text, length, folded)) {
    folded.clear();
    for (size_t i = 0; i < length;) {
      const size_t n = std::min(CharBytes(static_cast<unsigned char>(text[i])), length - i);
      if (text[i] != 0 && FoldTextForSearch(text + i, n, folded)) {
        i += n;
      } else {
        folded += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

int KivRegisterCanonicalSql(sqlite3* handle, bool* collationMade) {
  int rc = sqlite3_create_collation(handle, "LUMIVAST", SQLITE_UTF8, nullptr, LumivastCollate);
  if (collationMade) *collationMade = rc == SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function(handle, "CANONIZE", 1, SQLITE_UTF8, nullptr, LumivastCanonicalize, nullptr,
                               nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function(handle, "SEARCHLIKE", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, SearchLike,
                               nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function(handle, "FOLDSEARCH", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, FoldSearch,
                                 nullptr, nullptr);
}
