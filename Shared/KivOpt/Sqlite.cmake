# SQLite access layer, the database base class and the text canonicaliser behind the
# LUMIVAST collation.
find_package(SQLite3 REQUIRED)

list(APPEND KIVOPT_SOURCES
  KivCanonicalize.cpp
  KivCanonicalSql.cpp
  Database.cpp
  DatabaseHandle.cpp
  DatabaseBlob.cpp
  DatabaseStatement.cpp
  DatabaseQuery.cpp
  SqliteDatabase.cpp)
list(APPEND KIVOPT_DEPS SQLite::SQLite3)

# The collation and CANONIZE for the tests' sqlite3 shell (".load"; see KivSqliteShell.h).
# Loaded into an uninstrumented program, so it is built without the sanitizers.
add_library(KivSqliteShellModule MODULE tests/KivSqliteShellModule.cpp KivCanonicalSql.cpp KivCanonicalize.cpp)
set_target_properties(KivSqliteShellModule PROPERTIES PREFIX "" OUTPUT_NAME kivsqlite
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib COMPILE_OPTIONS "" LINK_OPTIONS "")
target_compile_options(KivSqliteShellModule PRIVATE ${KIV_WARNINGS})
target_include_directories(KivSqliteShellModule PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(KivSqliteShellModule PRIVATE SQLite::SQLite3)

kiv_test(KivOptSqliteTests
  SOURCES tests/KivCanonicalizeTest.cpp tests/DatabaseTest.cpp tests/SqliteDatabaseTest.cpp
  DEPS KivOpt SQLite::SQLite3 KivTitles
  LABELS thread)

kiv_benchmark(KivOptCollationBench SOURCES bench/CollationBench.cpp DEPS KivOpt SQLite::SQLite3 KivTitles)
# The canonicaliser is compiled into the fuzzer itself, so that its coverage guides it.
kiv_fuzzer(KivCanonicalizeFuzzer SOURCES fuzz/KivCanonicalizeFuzzer.cpp KivCanonicalize.cpp DEPS KivBase)
