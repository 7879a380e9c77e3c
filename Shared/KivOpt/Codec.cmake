# Base64 encoder, lookup3 hash and the media file-type table.
list(APPEND KIVOPT_SOURCES KivBase64.cpp KivLookup3.cpp KivFileType.cpp)

kiv_test(KivOptCodecTests
  SOURCES tests/KivLookup3Test.cpp tests/KivBase64Test.cpp tests/KivFileTypeTest.cpp
  DEPS KivOpt)

kiv_benchmark(KivOptCodecBench SOURCES bench/CodecBench.cpp DEPS KivOpt)
