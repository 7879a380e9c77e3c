// The NAT diagnostics against a real stund on 127.0.0.1 and 127.0.0.2: no NAT, the
// records of the six tests, resolution failures, aborts, and a stopped server (its waits on
// the test clock).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/NetworkProxy/NatDiagnostics.h"
#include "Shared/NetworkProxy/tests/StunTestUtil.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::FaultySocketSystem;

// Gives up from its nth question on (never when n is 0).
class AbortFrom : public AbortCallback {
 public:
  explicit AbortFrom(int n) : _n(n) {}
  bool MustAbort() override { return _n > 0 && ++_asked >= _n; }

 private:
  int _n;
  std::atomic<int> _asked{0};
};

class NatLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _stund = stuntest::StartLoopbackStund();
    if (!_stund) GTEST_SKIP() << "stund did not start";
    _port1 = static_cast<uint16_t>(_stund->Port(0));
    _port2 = static_cast<uint16_t>(_stund->Port(1));
  }

  std::unique_ptr<kivtest::Daemon> _stund;
  uint16_t _port1 = 0;
  uint16_t _port2 = 0;
};

// Bound to the address the kernel uses towards the server, the clients see their own
// endpoints come back: no NAT, and their requests reach each other (hairpin).
TEST_F(NatLoopbackTest, LoopbackHasNoNat) {
  kivtest::LogCapture log;
  bool hairpin = false;
  EXPECT_EQ(DetectNatCategory(0, "localhost", _port1, "127.0.0.2", _port2, hairpin, nullptr),
            kNatCategoryNoNat);
  EXPECT_TRUE(hairpin);
  EXPECT_TRUE(log.Contains("Successfully resolved IP 127.0.0.1 for Stun 1: <localhost>"));
  EXPECT_TRUE(log.Contains("Successfully resolved IP 127.0.0.2 for Stun 2: <127.0.0.2>"));
  EXPECT_TRUE(log.Contains("No NAT detected when testing against STUN servers <localhost> & "
                           "<127.0.0.2> at port " + std::to_string(_port1) + " & " +
                           std::to_string(_port2)))
      << log.Text();
}

// Each test asks the endpoint of its row and is answered from where it asked.
TEST_F(NatLoopbackTest, RecordsOfTheSixTests) {
  NatTestResults results;
  bool hairpin = false;
  ASSERT_TRUE(NatDiagnostics::DoTests(0, INADDR_LOOPBACK, _port1, stuntest::kLoopback2, _port2,
                                      results, hairpin, nullptr));
  EXPECT_TRUE(hairpin);
  const uint32_t lo1 = INADDR_LOOPBACK;
  const uint32_t lo2 = stuntest::kLoopback2;
  const struct {
    uint32_t address;
    uint16_t port;
  } responders[kNatTestCount] = {
      {lo1, _port1}, {lo1, _port2}, {lo2, _port1},  // client 1: asked and answered there
      {lo1, _port1},                                // asked 127.0.0.2:p2 to change both
      {lo2, _port1},                                // asked 127.0.0.2:p2 to change port
      {lo2, _port2}};
  for (size_t i = 0; i < kNatTestCount; ++i) {
    SCOPED_TRACE(i + 1);
    const NatTestResult& r = results[i];
    EXPECT_EQ(r._testNumber, i + 1);
    EXPECT_EQ(r._localAddress, lo1);
    EXPECT_EQ(r._localPort, results[i < 3 ? 0 : 3]._localPort);
    EXPECT_EQ(r._mappedAddress, lo1);
    EXPECT_EQ(r._mappedPort, r._localPort);
    EXPECT_EQ(r._responderAddress, responders[i].address);
    EXPECT_EQ(r._responderPort, responders[i].port);
    EXPECT_EQ(r._requestCount, 1u);
  }
  EXPECT_NE(results[0]._localPort, results[3]._localPort);
  EXPECT_EQ(DetectNatCategory(results), kNatCategoryNoNat);
}

// Server 2 without a name is server 1's address plus one; with a name that does not
// resolve, the same, with an error.
TEST_F(NatLoopbackTest, SecondServerDefaultsToFirstPlusOne) {
  {
    kivtest::LogCapture log;
    bool hairpin = false;
    EXPECT_EQ(DetectNatCategory(0, "127.0.0.1", _port1, nullptr, _port2, hairpin, nullptr),
              kNatCategoryNoNat);
    EXPECT_TRUE(log.Contains("Second Stun server not specified, assuming first Stun IP + 1: 127.0.0.2"));
  }
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(FaultySocketSystem::kGetAddrInfo, 0);  // server 1 resolves
  faults.FailNext(FaultySocketSystem::kGetAddrInfo, EAI_NONAME);
  kivtest::LogCapture log;
  bool hairpin = false;
  EXPECT_EQ(DetectNatCategory(0, "127.0.0.1", _port1, "stun2.example", _port2, hairpin, nullptr),
            kNatCategoryNoNat);
  EXPECT_TRUE(log.Contains("Unable to resolve IP for Stun 2: <stun2.example> using first Stun IP + 1: 127.0.0.2"));
}

// No test without server 1, or with a port missing: 0xFFFF, and the hairpin flag untouched.
TEST_F(NatLoopbackTest, NoTestWithoutServer) {
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.FailNext(FaultySocketSystem::kGetAddrInfo, EAI_NONAME);
  kivtest::LogCapture log;
  bool hairpin = true;
  EXPECT_EQ(DetectNatCategory(0, "stun1.example", _port1, nullptr, _port2, hairpin, nullptr),
            kNatCategoryUntested);
  EXPECT_TRUE(log.Contains("Unable to resolve IP for Stun 1: <stun1.example>"));
  EXPECT_EQ(DetectNatCategory(0, nullptr, _port1, nullptr, _port2, hairpin, nullptr), kNatCategoryUntested);
  EXPECT_EQ(DetectNatCategory(0, "127.0.0.1", 0, nullptr, _port2, hairpin, nullptr), kNatCategoryUntested);
  EXPECT_EQ(DetectNatCategory(0, "127.0.0.1", _port1, nullptr, 0, hairpin, nullptr), kNatCategoryUntested);
  EXPECT_EQ(log.Count("Assertion failure <false>"), 3);
  EXPECT_TRUE(hairpin);
  EXPECT_EQ(faults.Calls(FaultySocketSystem::kSendTo), 0);
}

// An abort before the run: 0xFFFF and not one datagram.
TEST_F(NatLoopbackTest, AbortBeforeTheRun) {
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  AbortFrom abort(1);
  kivtest::LogCapture log;
  bool hairpin = true;
  EXPECT_EQ(DetectNatCategory(0, "127.0.0.1", _port1, nullptr, _port2, hairpin, &abort),
            kNatCategoryUntested);
  EXPECT_EQ(faults.Calls(FaultySocketSystem::kSendTo), 0);
  EXPECT_TRUE(hairpin);
  EXPECT_TRUE(log.Contains("Unable to Test NAT against STUN servers <127.0.0.1> & <(null)>"));
}

// An abort during the run: test 1 was answered, every later test gives up after its first
// request, the hairpin test sends nothing, and the category says a mapping test failed.
TEST_F(NatLoopbackTest, AbortDuringTheRun) {
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  AbortFrom abort(3);  // the run's own question, test 1's wait, then test 2 gives up
  NatTestResults results;
  bool hairpin = true;
  ASSERT_TRUE(NatDiagnostics::DoTests(INADDR_LOOPBACK, INADDR_LOOPBACK, _port1, stuntest::kLoopback2,
                                      _port2, results, hairpin, &abort));
  EXPECT_FALSE(hairpin);
  EXPECT_EQ(results[0]._mappedPort, results[0]._localPort);
  for (size_t i = 1; i < kNatTestCount; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(results[i]._requestCount, 1u);
    EXPECT_EQ(results[i]._mappedAddress, 0u);
  }
  EXPECT_EQ(faults.Calls(FaultySocketSystem::kSendTo), 6);
  EXPECT_EQ(DetectNatCategory(results), kNatCategoryMappingFailed);
}

// With stund stopped, every test waits out its 2 s (on the test clock): category 2 after
// 12 s.
TEST_F(NatLoopbackTest, StoppedServer) {
  _stund->Stop();
  KivScopedTestClock clock;
  FaultySocketSystem sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  sockets.SkipIdleWaits(&clock.Clock());
  kivtest::LogCapture log;
  bool hairpin = true;
  const int64_t start = kiv_get_time_ms64();
  EXPECT_EQ(DetectNatCategory(0, "127.0.0.1", _port1, "127.0.0.2", _port2, hairpin, nullptr),
            kNatCategoryMappingFailed);
  EXPECT_EQ(kiv_get_time_ms64() - start, 12000);
  EXPECT_FALSE(hairpin);
  EXPECT_TRUE(log.Contains("UDP may be blocked: stunClient1.SendMsg() failed."));
  EXPECT_TRUE(log.Contains("Test 6: stunClient2.SendMsg() failed."));
  EXPECT_TRUE(log.Contains("NAT test 0 failed with NAT Address 0:0"));
}

}  // namespace
