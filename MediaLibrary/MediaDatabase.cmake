# The server's file database ("ServerDatabase.db"): revisions, scan bookkeeping and the
# shared roots, on the SQLite layer, read by the request threads while the scan writes:
# catalogue deltas for buddies and the file lookups of the file server.
find_package(SQLite3 REQUIRED)

list(APPEND MEDIALIBRARY_SOURCES XFileColumns.cpp FileDatabase.cpp LocalFileDatabase.cpp CatalogueTextBounds.cpp)
list(APPEND MEDIALIBRARY_DEPS Config KivOpt KivThread SQLite::SQLite3)

kiv_test(MediaDatabaseTests
  SOURCES tests/FileDatabaseTest.cpp tests/FileDatabaseRevisionTest.cpp
          tests/LocalFileDatabaseTest.cpp tests/FileDatabaseDeltaTest.cpp tests/FileLookupTest.cpp
  DEPS MediaLibrary MediaTestSupport
  LABELS thread
  TIMEOUT 120)
# They read the media kit (a photo file among the lookups): after it is made, never beside it.
kiv_media_fixtures_required(MediaDatabaseTests)

kiv_benchmark(FileDatabaseBench SOURCES bench/FileDatabaseBench.cpp DEPS MediaLibrary KivTestSupport)
