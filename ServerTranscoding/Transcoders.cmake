# The transcoders that feed file responses: the stream sender with the raw, music and photo
# transcoders, and the MP3 (LAME) and Ogg Vorbis encoders.
pkg_check_modules(LAME REQUIRED IMPORTED_TARGET lame)
pkg_check_modules(VORBISENC REQUIRED IMPORTED_TARGET vorbisenc vorbis ogg)

target_sources(ServerTranscoding PRIVATE
  MediaTranscoder.cpp MediaTranscoderRaw.cpp MusicTranscoder.cpp MusicTranscoderGeneric.cpp
  MusicTranscoderNull.cpp PhotoTranscoder.cpp MusicEncoder.cpp LameEncoder.cpp OggVorbisEncoder.cpp)
target_link_libraries(ServerTranscoding PUBLIC ZepProtocol KivCrypto KivOpt PkgConfig::LAME
  PkgConfig::VORBISENC)

# The connection double that records what a responder sends (other test binaries use it).
kiv_library(RecordingZepConnection SOURCES tests/RecordingZepConnection.cpp DEPS ZepProtocol KivBase)
kiv_test(RecordingZepConnectionTests SOURCES tests/RecordingZepConnectionTest.cpp
  DEPS RecordingZepConnection LABELS thread)

kiv_test(MediaTranscoderTests
  SOURCES tests/MediaTranscoderTest.cpp
  DEPS ServerTranscoding RecordingZepConnection)
kiv_media_fixtures_required(MediaTranscoderTests)

kiv_test(MusicTranscodingTests
  SOURCES tests/MusicTranscodingTest.cpp
  DEPS ServerTranscoding RecordingZepConnection)
kiv_media_fixtures_required(MusicTranscodingTests)
add_dependencies(MusicTranscodingTests kiv-media-tool)

kiv_test(PhotoTranscoderTests
  SOURCES tests/PhotoTranscoderTest.cpp
  DEPS ServerTranscoding MediaTestSupport RecordingZepConnection)
kiv_media_fixtures_required(PhotoTranscoderTests)

# kiv-media-tool transcode: the chain into a file.
target_sources(kiv-media-tool PRIVATE tools/TranscodeCommand.cpp)
target_link_libraries(kiv-media-tool PRIVATE ServerTranscoding RecordingZepConnection)

kiv_benchmark(TranscodeBench SOURCES bench/TranscodeBench.cpp
  DEPS ServerTranscoding RecordingZepConnection KivTestSupport)
