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

}  // namespace

int KivRegisterCanonicalSql(sqlite3* handle, bool* collationMade) {
  int rc = sqlite3_create_collation(handle, "LUMIVAST", SQLITE_UTF8, nullptr, LumivastCollate);
  if (collationMade) *collationMade = rc == SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function(handle, "CANONIZE", 1, SQLITE_UTF8, nullptr, LumivastCanonicalize, nullptr,
                                 nullptr);
}
