# Socket utilities and the length-prefixed messages over TCP, on the socket seam of KivBase.
list(APPEND KIVOPT_SOURCES SocketUtils.cpp)

kiv_test(KivOptSocketTests
  SOURCES tests/SocketUtilsTest.cpp tests/TcpStringIOTest.cpp tests/SocketSeamTest.cpp
  DEPS KivOpt
  LABELS thread)

# The framing code is compiled into the fuzzer itself, so that its coverage guides it.
kiv_fuzzer(TcpStringIOFuzzer SOURCES fuzz/TcpStringIOFuzzer.cpp SocketUtils.cpp DEPS KivBase)
