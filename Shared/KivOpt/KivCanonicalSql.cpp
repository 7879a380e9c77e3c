#include "Shared/KivOpt/KivCanonicalSql.h"

#include <sqlite3.h>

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

// SEARCHFOLD(text): the text with its letters in one case (FoldTextForSearch), compared
// with LIKE against a folded search text; a text of ASCII alone comes back as it is.
void SearchFold(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const int length = sqlite3_value_bytes(argv[0]);
  if (!text) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const char* bytes = reinterpret_cast<const char*>(text);
  bool plain = true;
  for (int i = 0; i < length && plain; ++i) plain = text[i] < 0x80;
  thread_local std::string folded;
  folded.clear();
  if (plain || !FoldTextForSearch(bytes, static_cast<std::size_t>(length), folded)) {
    sqlite3_result_text(context, bytes, length, SQLITE_TRANSIENT);
  } else {
    sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  }
}

}  // namespace

int KivRegisterCanonicalSql(sqlite3* handle, bool* collationMade) {
  int rc = sqlite3_create_collation(handle, "LUMIVAST", SQLITE_UTF8, nullptr, LumivastCollate);
  if (collationMade) *collationMade = rc == SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function(handle, "CANONIZE", 1, SQLITE_UTF8, nullptr, LumivastCanonicalize, nullptr,
                               nullptr);
  if (rc != SQLITE_OK) return rc;
  // Deterministic: SEARCHFOLD of a bound value runs once a statement, not once a row.
  return sqlite3_create_function(handle, "SEARCHFOLD", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, SearchFold,
                                 nullptr, nullptr);
}
