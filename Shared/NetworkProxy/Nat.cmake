# Reachability tests and local-network identity (namespace SocketUtilities), the STUN codec
# and client, and the NAT diagnostics. Tests that build network namespaces (tools/netns-nat.sh)
# need root and skip without it.
list(APPEND NETWORKPROXY_SOURCES SocketReachability.cpp StunMessage.cpp StunClient.cpp
  NatDiagnostics.cpp)

kiv_test(StunTests
  SOURCES tests/StunMessageTest.cpp tests/StunClientTest.cpp tests/NatCategoryTest.cpp
  DEPS NetworkProxy)
# Against a real stund on loopback; one run with the server stopped waits out all six tests
# on the test clock.
kiv_test(NatLoopbackTests SOURCES tests/NatLoopbackTest.cpp DEPS NetworkProxy)
kiv_test(ReachabilityTests SOURCES tests/ReachabilityTest.cpp DEPS NetworkProxy)
kiv_test(NetnsNatTests SOURCES tests/NatNamespaceTest.cpp DEPS NetworkProxy)
kiv_test(NetnsReachabilityTests SOURCES tests/ReachabilityNamespaceTest.cpp DEPS NetworkProxy)

# The codec runs in the fuzzer itself, so that its coverage guides it.
kiv_fuzzer(StunMessageFuzzer SOURCES fuzz/StunMessageFuzzer.cpp StunMessage.cpp DEPS KivBase)
