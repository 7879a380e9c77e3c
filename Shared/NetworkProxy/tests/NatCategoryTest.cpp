// The NAT category as a function of the six test records alone.
#include <gtest/gtest.h>

#include <string>

#include "Shared/NetworkProxy/NatDiagnostics.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr uint32_t kLocal = 0x0A000002;   // 10.0.0.2
constexpr uint32_t kPublic = 0xCB007101;  // 203.0.113.1
constexpr uint32_t kServer = 0xCB00710A;

// Six records of a NAT that mapped the clients' ports 5000 and 5001 to p1, p2, p3 (tests
// 1 to 3, client 1) and p6 (tests 4 to 6, client 2); tests 4 and 5 answered or not.
NatTestResults Results(uint32_t p1, uint32_t p2, uint32_t p3, bool test4, bool test5,
                       uint32_t mapped = kPublic, uint32_t p6 = 7000) {
  NatTestResults results;
  const uint32_t ports[kNatTestCount] = {p1, p2, p3, test4 ? p6 : 0, test5 ? p6 : 0, p6};
  for (size_t i = 0; i < kNatTestCount; ++i) {
    NatTestResult& r = results[i];
    r._testNumber = static_cast<uint32_t>(i + 1);
    r._localAddress = kLocal;
    r._localPort = i < 3 ? 5000 : 5001;
    r._mappedPort = ports[i];
    r._mappedAddress = ports[i] != 0 ? mapped : 0;
    r._responderAddress = kServer;
    r._responderPort = 3478;
    r._requestCount = 1;
  }
  return results;
}

struct CategoryCase {
  const char* name;
  NatTestResults results;
  uint16_t category;
};

TEST(NatCategoryTest, PortsAndFiltering) {
  const CategoryCase cases[] = {
      {"600/600/600, test 4 answered", Results(600, 600, 600, true, true), 0x1011},
      {"600/600/600, only test 5", Results(600, 600, 600, false, true), 0x1021},
      {"600/600/600, neither", Results(600, 600, 600, false, false), 0x1041},
      {"600/602/604, only test 5", Results(600, 602, 604, false, true), 0x2121},
      {"600/650/900, neither", Results(600, 650, 900, false, false), 0x2241},
      {"600/590/580: ports going down are large steps", Results(600, 590, 580, false, false), 0x2241},
      {"600/590/580, test 4 answered", Results(600, 590, 580, true, true), 0x2211},
      {"600/600/601", Results(600, 600, 601, true, false), 0x2111},
      {"600/700/709: second step small", Results(600, 700, 709, false, false), 0x2141},
      {"600/609/900: first step small", Results(600, 609, 900, false, false), 0x2141},
      {"600/610/620: both steps 10", Results(600, 610, 620, false, true), 0x2221},
  };
  for (const CategoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool noNat = true;
    EXPECT_EQ(DetectNatCategory(c.results, &noNat), c.category);
    EXPECT_FALSE(noNat);
  }
}

// A mapping test without any one of its values is a failed test: 2, logged with the
// test's position counted from 0.
TEST(NatCategoryTest, FailedMappingTest) {
  uint32_t NatTestResult::*const fields[] = {
      &NatTestResult::_localPort, &NatTestResult::_mappedAddress, &NatTestResult::_mappedPort,
      &NatTestResult::_responderAddress, &NatTestResult::_responderPort};
  for (size_t test = 0; test < 3; ++test) {
    for (auto field : fields) {
      NatTestResults results = Results(600, 600, 600, true, true);
      results[test].*field = 0;
      kivtest::LogCapture log;
      EXPECT_EQ(DetectNatCategory(results), kNatCategoryMappingFailed);
      EXPECT_TRUE(log.Contains("NAT test " + std::to_string(test) + " failed with NAT Address"))
          << log.Text();
    }
  }
  // Tests 4 to 6 only steer the filtering.
  NatTestResults results = Results(600, 600, 600, false, false);
  results[5] = NatTestResult();
  EXPECT_EQ(DetectNatCategory(results), 0x1041);
}

// No NAT: every mapped address is the local one and every port its own. Anything less is
// a NAT that keeps ports.
TEST(NatCategoryTest, NoNat) {
  NatTestResults direct = Results(5000, 5000, 5000, true, true, kLocal, 5001);
  bool noNat = false;
  EXPECT_EQ(DetectNatCategory(direct, &noNat), kNatCategoryNoNat);
  EXPECT_TRUE(noNat);

  NatTestResults filtered = direct;
  filtered[4]._mappedAddress = 0;
  filtered[4]._mappedPort = 0;
  EXPECT_EQ(DetectNatCategory(filtered, &noNat), kNatCategoryNoNat);  // test 4 was answered
  EXPECT_FALSE(noNat);

  NatTestResults moved = direct;
  moved[5]._mappedPort = 5002;
  EXPECT_EQ(DetectNatCategory(moved, &noNat), 0x1011);
  EXPECT_FALSE(noNat);
}

}  // namespace
