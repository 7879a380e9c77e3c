// Loadable module for the sqlite3 shell ("kivsqlite.so"): the tests' shell reads and writes
// the store's files, whose indexes use the collation LUMIVAST.
#include <sqlite3.h>

#include "Shared/KivOpt/KivCanonicalSql.h"

extern "C" int sqlite3_kivsqlite_init(sqlite3* handle, char** error, const void* /*api*/) {
  // The module links the shell's own libsqlite3, so it calls the library directly.
  const int rc = KivRegisterCanonicalSql(handle);
  if (rc != SQLITE_OK && error) *error = sqlite3_mprintf("kivsqlite: %s", sqlite3_errstr(rc));
  return rc;
}
