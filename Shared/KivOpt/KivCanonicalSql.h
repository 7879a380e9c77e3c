// The collation LUMIVAST and the functions CANONIZE, SEARCHLIKE and FOLDSEARCH on one
// SQLite connection: every connection of the store gets them, and so does the sqlite3 shell the tests run (through
// a loadable module), since writing a table with a LUMIVAST index needs the collation.
#pragma once

struct sqlite3;

// SQLITE_OK, or the code of the registration that failed; collationMade tells which (nothing
// is logged: the module runs inside the shell).
int KivRegisterCanonicalSql(sqlite3* handle, bool* collationMade = nullptr);
