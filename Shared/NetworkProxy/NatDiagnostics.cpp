/*
 * Sends six STUN requests from two UDP sockets bound to one local address and condenses the public
 * endpoints that come back into a 16-bit category. The overload taking server names resolves them,
 * has NatDiagnostics::DoTests fill one record per row of kTests, and hands the records to the
 * overload that judges them without touching the network. Records and table rows are tied by
 * position, so the row order, the loops and the judging code have to change together. Addresses
 * and ports pass between the functions in host order, which makes adding one to an address or
 * subtracting ports meaningful.
 */
#include "Shared/NetworkProxy/NatDiagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/NetworkProxy/NetworkProxyLog.h"
#include "Shared/NetworkProxy/SocketReachability.h"
#include "Shared/NetworkProxy/StunClient.h"

namespace {

// The six tests: which client asks what of which endpoint. Tests 1 to 3 show whether the
// public port changes with the destination, 4 and 5 what answers the NAT lets in, and 6
// gives client 2's public endpoint for the hairpin test.
struct NatTest {
  int _client;  // 1 or 2
  int _kind;    // StunClient::Kind
  // The two flags are independent: false with true means server 1's address with server 2's port.
  // With servers A:3000 and B:4000, tests 1 to 3 go to A:3000, A:4000 and B:3000, so both hosts
  // must answer on both ports.
  bool _server2Address;
  bool _server2Port;
  const char* _failure;  // logged when the test gets no answer
};

const NatTest kTests[kNatTestCount] = {
    {1, StunClient::kPing, false, false, "UDP may be blocked: stunClient1.SendMsg() failed."},
    {1, StunClient::kPing, false, true,
     "NAT may restrict follow on packets to different ports: stunClient1.SendMsg() failed."},
    {1, StunClient::kPing, true, false,
     "NAT may restrict follow on packets to different IP addresses: stunClient1.SendMsg() "
     "failed."},
    {2, StunClient::kChangePortChangeIP, true, true, "Test 4: stunClient2.SendMsg() failed."},
    {2, StunClient::kChangePort, true, true, "Test 5: stunClient2.SendMsg() failed."},
    {2, StunClient::kPing, true, true, "Test 6: stunClient2.SendMsg() failed."},
};

constexpr uint8_t kMappingTests = 3;
// A port that moved by at most this much counts as a small step.
constexpr uint32_t kSmallPortStep = 9;

// The classes use the high byte and bit 0, the filters bits 4 to 6, so DetectNatCategory can join
// them with a plain OR: 0x2101 | 0x20 gives 0x2121.
constexpr uint16_t kClassSamePort = 0x1001;
constexpr uint16_t kClassSmallSteps = 0x2101;
constexpr uint16_t kClassLargeSteps = 0x2201;
constexpr uint16_t kFilterOpen = 0x10;
constexpr uint16_t kFilterAddress = 0x20;
constexpr uint16_t kFilterAddressAndPort = 0x40;

std::string Named(const char* name) { return ProxyEscapedForLog(name); }

// The address the kernel sends from towards the server (host order), or 0: a connected UDP
// socket sends nothing, it only chooses its route and source.
uint32_t LocalAddressTowards(uint32_t server, uint16_t port) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == -1) {
    KIV_ERROR("Cannot create UDP socket with error %d", errno);
    return 0;
  }
  const sockaddr_in to = SocketUtilities::MakeSockAddrHostOrder(server, port);
  sockaddr_in local;
  socklen_t length = sizeof local;
  uint32_t address = 0;
  // The source address is known only once the socket is connected, so GetSockName is asked second
  // and skipped when there is no route.
  if (KivSockets().Connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      KivSockets().GetSockName(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    address = ntohl(local.sin_addr.s_addr);
  } else {
    KIV_WARNING("No route to STUN server %s: error %d", DottedHostOrder(server).c_str(), errno);
  }
  // Reached with and without a route, so the descriptor is closed on both paths, and only after
  // errno has been logged.
  SocketUtilities::CloseSocket(fd);
  return address;
}

// The first address of the name (host order), or 0.
uint32_t ResolveFirst(const char* name, uint16_t port) {
  SocketUtilities::AddressSet addresses;
  if (name == nullptr || !SocketUtilities::ResolveInRandomOrder(name, port, addresses)) return 0;
  return ntohl(addresses.begin()->second);
}

// The responder fields alone prove nothing, since without an answer they hold the target of the
// last request. The mapped address and port are what stay 0 then.
bool Answered(const NatTestResult& result) {
  return result._localPort != 0 && result._mappedAddress != 0 && result._mappedPort != 0 &&
         result._responderAddress != 0 && result._responderPort != 0;
}

// Ports 5000, 5000, 5000 are the same-port class, and 5000, 5000, 9000 count as small steps
// because only the address changed. Of 5000, 5003, 6000 one step of 3 is enough for small, while
// 5000, 5100, 5200 is large. Going from 5000 to 4999 wraps to 4294967295, far above the limit.
uint16_t MappingClass(uint32_t p1, uint32_t p2, uint32_t p3) {
  if (p1 == p2) return p2 == p3 ? kClassSamePort : kClassSmallSteps;
  // Unsigned differences: a port that went down is a large step.
  return p2 - p1 <= kSmallPortStep || p3 - p2 <= kSmallPortStep ? kClassSmallSteps
                                                                : kClassLargeSteps;
}

}  // namespace

namespace NatDiagnostics {

bool DoTests(uint32_t localAddress, uint32_t server1Address, uint16_t server1Port,
             uint32_t server2Address, uint16_t server2Port, NatTestResults& results,
             bool& hairpin, AbortCallback* abort) {
  if (server1Address == 0 || server1Port == 0 || server2Address == 0 || server2Port == 0) {
    KIV_ERROR("Invalid parameters used to call NatDiagnostics()");
    return false;
  }
  if (abort != nullptr && abort->MustAbort()) return false;
  // Stays false unless both public endpoints become known below. The two returns above leave the
  // caller's value untouched.
  hairpin = false;
  // Bound to "any" address, the clients could never see their own address come back as
  // the mapped one, so "no NAT" could never be concluded.
  if (localAddress == 0) localAddress = LocalAddressTowards(server1Address, server1Port);

  // Both clients live until the hairpin test is over, because the public endpoints found belong to
  // their sockets. Using client 1 for all of tests 1 to 3 keeps the local port fixed, so a changed
  // public port can only be tied to the destination.
  StunClient client1(abort);
  StunClient client2(abort);
  uint16_t port1 = 0;
  uint16_t port2 = 0;
  if (!client1.Bind(localAddress, port1)) {
    KIV_ERROR("NatDiagnostics::DoTests: stunClient1.Bind() failed");
    return false;
  }
  if (!client2.Bind(localAddress, port2)) {
    KIV_ERROR("NatDiagnostics::DoTests: stunClient2.Bind() failed");
    return false;
  }
  KIV_INFO("NatDiagnostics::DoTests: stunClient2.Bind() succeeded.");

  // All six records are reset and labelled before the first request goes out, so nothing from an
  // earlier use of the caller's array survives.
  for (size_t i = 0; i < kNatTestCount; ++i) {
    const NatTest& test = kTests[i];
    NatTestResult& result = results[i];
    result = NatTestResult();
    result._testNumber = static_cast<uint32_t>(i + 1);
    result._localAddress = localAddress;
    result._localPort = test._client == 1 ? port1 : port2;
  }
  for (size_t i = 0; i < kNatTestCount; ++i) {
    const NatTest& test = kTests[i];
    NatTestResult& result = results[i];
    StunClient& client = test._client == 1 ? client1 : client2;
    // A new message for each test keeps the mapping of one test from showing up in the record of a
    // later one that got no answer.
    StunMessage message;
    uint32_t count = 0;
    if (!client.SendMsg(test._kind, test._server2Address ? server2Address : server1Address,
                        test._server2Port ? server2Port : server1Port,
                        static_cast<uint8_t>(result._testNumber), message, kNatTestWaitMs,
                        kNatTestTimeoutMs, count)) {
      // No answer is a finding and not an error: behind a filtering NAT tests 4 and 5 are expected
      // to end here, so the loop carries on.
      KIV_INFO("%s", test._failure);
    }
    result._mappedAddress = message._mappedAddress._addr;
    result._mappedPort = message._mappedAddress._port;
    // Read straight after the test, as the next test on the same client changes it.
    result._responderAddress = client.GetStunAddr()._addr;
    result._responderPort = client.GetStunAddr()._port;
    result._requestCount = count;
  }
  const NatTestResult& first = results[0];
  const NatTestResult& last = results[kNatTestCount - 1];
  if (first._mappedAddress != 0 && last._mappedAddress != 0) {
    hairpin = StunClient::TestHairpin(
        client1, first._mappedAddress, static_cast<uint16_t>(first._mappedPort), client2,
        last._mappedAddress, static_cast<uint16_t>(last._mappedPort), kNatTestWaitMs,
        kNatTestTimeoutMs, abort);
  }
  return true;
}

}  // namespace NatDiagnostics

uint16_t DetectNatCategory(const NatTestResults& results, bool* noNat) {
  if (noNat != nullptr) *noNat = false;
  for (uint8_t i = 0; i < kMappingTests; ++i) {
    const NatTestResult& result = results[i];
    if (!Answered(result)) {
      KIV_ERROR("NAT test %d failed with NAT Address %ld:%d", i,
                static_cast<long>(result._mappedAddress), static_cast<int>(result._mappedPort));
      return kNatCategoryMappingFailed;
    }
  }
  bool sameEverywhere = true;
  // All six records must agree, each with the port of its own client. One unanswered test has
  // mapped port 0 and breaks the match, so a machine without NAT behind a filtering firewall gets
  // a mapping class and a filter bit instead.
  for (const NatTestResult& result : results) {
    sameEverywhere = sameEverywhere && result._mappedAddress == results[0]._localAddress &&
                     result._localPort == result._mappedPort && result._localPort != 0;
  }
  if (sameEverywhere) {
    if (noNat != nullptr) *noNat = true;
    return kNatCategoryNoNat;
  }
  // Test 4 is answered from another address and port, test 5 from another port only. The looser
  // result wins: once test 4 has a port, test 5 is not looked at.
  const uint16_t filtering = results[3]._mappedPort != 0   ? kFilterOpen
                             : results[4]._mappedPort != 0 ? kFilterAddress
                                                           : kFilterAddressAndPort;
  return MappingClass(results[0]._mappedPort, results[1]._mappedPort, results[2]._mappedPort) |
         filtering;
}

uint16_t DetectNatCategory(uint32_t localAddress, const char* server1Name, uint16_t server1Port,
                           const char* server2Name, uint16_t server2Port, bool& hairpin,
                           AbortCallback* abort) {
  if (server1Name == nullptr || server1Port == 0 || server2Port == 0) {
    KIV_ASSERT(false);
    return kNatCategoryUntested;
  }
  const uint32_t server1 = ResolveFirst(server1Name, server1Port);
  if (server1 == 0) {
    KIV_ERROR("Unable to resolve IP for Stun 1: <%s>", Named(server1Name).c_str());
    return kNatCategoryUntested;
  }
  KIV_INFO("Successfully resolved IP %s for Stun 1: <%s>", DottedHostOrder(server1).c_str(),
           Named(server1Name).c_str());
  // The usual STUN server answers from two neighbouring addresses.
  uint32_t server2 = server1 + 1;
  // The fallback is already in place here, so a missing or unresolvable second name does not stop
  // the tests.
  if (server2Name == nullptr) {
    KIV_INFO("Second Stun server not specified, assuming first Stun IP + 1: %s",
             DottedHostOrder(server2).c_str());
  } else if (const uint32_t resolved = ResolveFirst(server2Name, server2Port); resolved == 0) {
    KIV_ERROR("Unable to resolve IP for Stun 2: <%s> using first Stun IP + 1: %s",
              Named(server2Name).c_str(), DottedHostOrder(server2).c_str());
  } else {
    server2 = resolved;
    KIV_INFO("Successfully resolved IP %s for Stun 2: <%s>", DottedHostOrder(server2).c_str(),
             Named(server2Name).c_str());
  }
  NatTestResults results;
  // A local flag, copied to the caller only after DoTests succeeds, keeps the caller's value
  // intact on failure.
  bool ranHairpin = false;
  if (!NatDiagnostics::DoTests(localAddress, server1, server1Port, server2, server2Port, results,
                               ranHairpin, abort)) {
    KIV_ERROR("Unable to Test NAT against STUN servers <%s> & <%s> at port %d & %d",
              Named(server1Name).c_str(), Named(server2Name).c_str(), server1Port, server2Port);
    return kNatCategoryUntested;
  }
  hairpin = ranHairpin;
  bool noNat = false;
  // The flag is needed because a NAT that keeps one port and lets everything in also yields 0x1001
  // | 0x10, which is 0x1011.
  const uint16_t category = DetectNatCategory(results, &noNat);
  if (noNat) {
    KIV_INFO("No NAT detected when testing against STUN servers <%s> & <%s> at port %d & %d",
             Named(server1Name).c_str(), Named(server2Name).c_str(), server1Port, server2Port);
  }
  return category;
}
