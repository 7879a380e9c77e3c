# MPEG-4 audio: our own bounded box reader (no MPEG-4 library is packaged) and the
# container checks of the MPEG-4 music parser.
list(APPEND MEDIALIBRARY_SOURCES Mp4Reader.cpp Mp4Helpers.cpp)

kiv_test(MediaMp4Tests
  SOURCES tests/Mp4ReaderTest.cpp tests/MediaFileParserMp4Test.cpp
  DEPS MediaLibrary)
kiv_media_fixtures_required(MediaMp4Tests)
add_dependencies(MediaMp4Tests kiv-media-tool)

kiv_fuzzer(Mp4ReaderFuzzer SOURCES fuzz/Mp4ReaderFuzzer.cpp DEPS MediaLibrary)
