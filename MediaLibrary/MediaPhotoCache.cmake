# The server's photo cache ("ServerPhotoCache.db"): scaled versions of the shared photos,
# kept within a size limit, prepared on a thread of its own from the scanner's requests.
list(APPEND MEDIALIBRARY_SOURCES PhotoScalingRequest.cpp PhotoCacheDatabase.cpp)
list(APPEND MEDIALIBRARY_DEPS Config KivOpt KivThread SQLite::SQLite3)

kiv_test(MediaPhotoCacheTests
  SOURCES tests/PhotoCacheDatabaseTest.cpp
  DEPS MediaLibrary MediaTestSupport)
kiv_test(MediaPhotoCacheThreadTests
  SOURCES tests/PhotoCacheThreadTest.cpp
  DEPS MediaLibrary MediaTestSupport
  LABELS thread)
kiv_media_fixtures_required(MediaPhotoCacheTests MediaPhotoCacheThreadTests)

kiv_benchmark(PhotoCacheBench SOURCES bench/PhotoCacheBench.cpp DEPS MediaLibrary KivTestSupport)
