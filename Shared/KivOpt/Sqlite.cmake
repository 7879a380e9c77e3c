# SQLite access layer, the database base class and the text canonicaliser behind the
# LUMIVAST collation.
find_package(SQLite3 REQUIRED)

list(APPEND KIVOPT_SOURCES
  KivCanonicalize.cpp
  Database.cpp
  DatabaseHandle.cpp
  DatabaseStatement.cpp
  DatabaseQuery.cpp
  SqliteDatabase.cpp)
list(APPEND KIVOPT_DEPS SQLite::SQLite3)

kiv_test(KivOptSqliteTests
  SOURCES tests/KivCanonicalizeTest.cpp tests/DatabaseTest.cpp tests/SqliteDatabaseTest.cpp
  DEPS KivOpt SQLite::SQLite3
  LABELS thread)

kiv_benchmark(KivOptCollationBench SOURCES bench/CollationBench.cpp DEPS KivOpt SQLite::SQLite3 KivTitles)
# The canonicaliser is compiled into the fuzzer itself, so that its coverage guides it.
kiv_fuzzer(KivCanonicalizeFuzzer SOURCES fuzz/KivCanonicalizeFuzzer.cpp KivCanonicalize.cpp DEPS KivBase)
