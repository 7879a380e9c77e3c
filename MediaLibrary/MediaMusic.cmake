# Music metadata parsers: MP3 tags through id3lib, FLAC metadata through libFLAC.
find_path(ID3LIB_INCLUDE_DIR id3/tag.h REQUIRED)
find_library(ID3LIB_LIBRARY id3 REQUIRED)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
add_library(KivId3 INTERFACE)
target_include_directories(KivId3 SYSTEM INTERFACE ${ID3LIB_INCLUDE_DIR})
target_link_libraries(KivId3 INTERFACE ${ID3LIB_LIBRARY})

list(APPEND MEDIALIBRARY_SOURCES AlbumArtSizeCache.cpp FileWindowReader.cpp Id3Genres.cpp Id3v2TagCheck.cpp Mp3FrameHeader.cpp
  MediaFileParserMusic.cpp)
list(APPEND MEDIALIBRARY_DEPS KivId3 PkgConfig::FLAC)

kiv_test(MediaMusicTests
  SOURCES tests/MediaFileParserMusicTest.cpp tests/Mp3FrameHeaderTest.cpp tests/FileWindowReaderTest.cpp
  DEPS MediaLibrary)
kiv_media_fixtures_required(MediaMusicTests)
add_dependencies(MediaMusicTests kiv-media-tool)

kiv_fuzzer(Mp3TagFuzzer SOURCES fuzz/Mp3TagFuzzer.cpp DEPS MediaLibrary)
kiv_fuzzer(FlacMetadataFuzzer SOURCES fuzz/FlacMetadataFuzzer.cpp DEPS MediaLibrary)
