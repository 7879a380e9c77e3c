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

kiv_test(MediaTranscoderTests
  SOURCES tests/MediaTranscoderTest.cpp
  DEPS ServerTranscoding RecordingZepConnection)
kiv_media_fixtures_required(MediaTranscoderTests)
