# The server's photo cache ("ServerPhotoCache.db"): scaled versions of the shared photos,
# kept within a size limit, prepared on a thread of its own from the scanner's requests.
list(APPEND MEDIALIBRARY_SOURCES PhotoScalingRequest.cpp PhotoCacheDatabase.cpp)
list(APPEND MEDIALIBRARY_DEPS Config KivOpt KivThread SQLite::SQLite3)

set(KIV_PHOTO_CACHE_TEST_SUPPORT tests/PhotoTestSupport.cpp tests/FileDatabaseTestSupport.cpp
    tests/PhotoCacheTestSupport.cpp)
kiv_test(MediaPhotoCacheTests
  SOURCES ${KIV_PHOTO_CACHE_TEST_SUPPORT} tests/PhotoCacheDatabaseTest.cpp
  DEPS MediaLibrary)
kiv_test(MediaPhotoCacheThreadTests
  SOURCES ${KIV_PHOTO_CACHE_TEST_SUPPORT} tests/PhotoCacheThreadTest.cpp
  DEPS MediaLibrary
  LABELS thread)
kiv_media_fixtures_required(MediaPhotoCacheTests MediaPhotoCacheThreadTests)

kiv_benchmark(PhotoCacheBench SOURCES bench/PhotoCacheBench.cpp DEPS MediaLibrary KivTestSupport)
