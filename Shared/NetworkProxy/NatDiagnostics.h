// What the NAT in front of this machine does to UDP: six STUN tests from two local sockets
// against two STUN endpoints, condensed into a 16-bit NAT category, and whether the NAT
// forwards between two of its own public endpoints (hairpinning). The category travels to
// the connection server, which picks the traversal of each rendezvous from it.
//
// Category: 2 when a mapping test (1 to 3) failed, 0xFFFF when no test was made; else a
// mapping class (high byte 0x10 same port everywhere, 0x21 port changes in small steps or
// only with the address, 0x22 in large steps; low byte 0x01) plus one filtering bit (0x10
// answers from anywhere get in, 0x20 only from the same address, 0x40 only from the same
// address and port). 0x1011 is also the answer when there is no NAT at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Shared/KivOpt/SocketUtils.h"

// One test's record, everything in host byte order.
struct NatTestResult {
  uint32_t _testNumber = 0;        // 1 to 6
  uint32_t _localAddress = 0;      // the address both clients were bound to
  uint32_t _localPort = 0;         // of the client that ran the test
  uint32_t _mappedAddress = 0;     // 0 when no answer came
  uint32_t _mappedPort = 0;        // 0 when no answer came
  uint32_t _responderAddress = 0;  // the last datagram's source, or the last request's target
  uint32_t _responderPort = 0;
  uint32_t _requestCount = 0;      // requests sent for the test
};

constexpr size_t kNatTestCount = 6;
using NatTestResults = std::array<NatTestResult, kNatTestCount>;

constexpr uint16_t kNatCategoryNoNat = 0x1011;
constexpr uint16_t kNatCategoryMappingFailed = 2;
constexpr uint16_t kNatCategoryUntested = 0xFFFF;

// Each test waits this long for an answer before asking again, and gives up after the
// time-out; so does the hairpin test.
constexpr uint32_t kNatTestWaitMs = 250;
constexpr uint32_t kNatTestTimeoutMs = 2000;

namespace NatDiagnostics {

// Runs the six tests (and the hairpin test when tests 1 and 6 were answered) from two
// clients bound to the local address; a local address of 0 stands for the one the kernel
// uses towards server 1. True when both clients could be bound and the tests ran, whatever
// their outcome; false before any test when the abort callback says so.
bool DoTests(uint32_t localAddress, uint32_t server1Address, uint16_t server1Port,
             uint32_t server2Address, uint16_t server2Port, NatTestResults& results,
             bool& hairpin, AbortCallback* abort);

}  // namespace NatDiagnostics

// Resolves the STUN servers (server 2 without a name, or whose name does not resolve, is
// server 1's address plus one), runs the tests and answers the category. The hairpin flag
// is written only when the tests ran.
uint16_t DetectNatCategory(uint32_t localAddress, const char* server1Name, uint16_t server1Port,
                           const char* server2Name, uint16_t server2Port, bool& hairpin,
                           AbortCallback* abort);

// The category of six records, nothing else consulted. noNat (when given) tells whether
// 0x1011 came from finding no NAT at all.
uint16_t DetectNatCategory(const NatTestResults& results, bool* noNat = nullptr);
