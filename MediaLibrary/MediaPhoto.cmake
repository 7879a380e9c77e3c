# Photo utilities and the photo metadata parser, on FreeImage and the XMP toolkit (exempi).
find_path(FREEIMAGE_INCLUDE_DIR FreeImage.h REQUIRED)
find_library(FREEIMAGE_LIBRARY freeimage REQUIRED)
pkg_check_modules(EXEMPI REQUIRED IMPORTED_TARGET exempi-2.0)
add_library(KivFreeImage INTERFACE)
target_include_directories(KivFreeImage SYSTEM INTERFACE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(KivFreeImage INTERFACE ${FREEIMAGE_LIBRARY})

list(APPEND MEDIALIBRARY_SOURCES PhotoDecoder.cpp PhotoStructure.cpp PhotoUtilities.cpp MediaFileParserPhoto.cpp)
find_package(ZLIB REQUIRED)
list(APPEND MEDIALIBRARY_DEPS KivFreeImage PkgConfig::EXEMPI ZLIB::ZLIB)

kiv_test(MediaPhotoTests
  SOURCES tests/PhotoUtilitiesTest.cpp tests/MediaFileParserPhotoTest.cpp
  DEPS MediaLibrary MediaTestSupport)
kiv_media_fixtures_required(MediaPhotoTests)
add_dependencies(MediaPhotoTests kiv-media-tool)

kiv_fuzzer(PhotoParserFuzzer SOURCES fuzz/PhotoParserFuzzer.cpp DEPS MediaLibrary)
kiv_fuzzer(AlbumArtFuzzer SOURCES fuzz/AlbumArtFuzzer.cpp DEPS MediaLibrary)
kiv_benchmark(PhotoScaleBench SOURCES bench/PhotoScaleBench.cpp DEPS MediaLibrary KivTestSupport)
