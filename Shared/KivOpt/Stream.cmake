# Reply body streams: the stream interfaces, the ring between a producer and a reply, file
# and memory streams, and the content cache's sink over a stream.
list(APPEND KIVOPT_SOURCES KivStream.cpp KivRingBufferStream.cpp KivFileStream.cpp
  PlatinumOutputStreamWrapper.cpp)

kiv_test(KivOptStreamTests
  SOURCES tests/KivRingBufferStreamTest.cpp tests/PlatinumOutputStreamWrapperTest.cpp
          tests/KivFileStreamTest.cpp
  DEPS KivOpt
  LABELS thread
  TIMEOUT 120)
