// The connection core on scripts of events with their exact outcomes: deadlines of idle,
// head and body, the cap's and the address bound's eviction order, refusals.
#include "HttpKit/KivHttpConnectionCore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace connection_core_test {

using Phase = KivHttpReadPhase;
using Reason = KivHttpCloseReason;

constexpr uint32_t kStart = 0xfffffe00u;  // the clock wraps during the scripts

enum class Op { kAccept, kBytes, kBusy, kSending, kParked, kClosed, kCollect };

struct Step {
  uint32_t at;  // ms after kStart
  Op op;
  uint64_t id = 0;
  uint32_t address = 1;  // kAccept
  Phase phase = Phase::kIdle;
  uint64_t bodyBytes = 0;
  std::vector<KivHttpConnectionClose> closes = {};  // kAccept, kCollect
  bool refused = false;                             // kAccept
  uint32_t next = UINT32_MAX;  // kCollect: the time to the next deadline afterwards
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Limits small enough to read: 3 connections, 2 an address, 1 s idle, 500 ms heads,
// bodies 300 ms then 1000 bytes/s.
KivHttpConnectionLimits TestLimits(uint32_t readGapMs = 0) {
  KivHttpConnectionLimits limits;
  limits.maxConnections = 3;
  limits.maxPerAddress = 2;
  limits.keepAliveMs = 1000;
  limits.readGapMs = readGapMs;
  limits.headMs = 500;
  limits.bodyGraceMs = 300;
  limits.bodyBytesPerSecond = 1000;
  return limits;
}

void RunScript(const Script& script, const KivHttpConnectionLimits& limits) {
  SCOPED_TRACE(script.name);
  KivHttpConnectionCore core(limits);
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const uint32_t now = kStart + step.at;
    std::vector<KivHttpConnectionClose> closes;
    switch (step.op) {
      case Op::kAccept:
        EXPECT_EQ(core.OnAccept(step.id, step.address, now, closes), !step.refused);
        EXPECT_EQ(closes, step.closes);
        break;
      case Op::kBytes: core.OnBytes(step.id, now, step.phase, step.bodyBytes); break;
      case Op::kBusy: core.OnBusy(step.id); break;
      case Op::kSending: core.OnSending(step.id); break;
      case Op::kParked: core.OnParked(step.id, now, step.phase); break;
      case Op::kClosed: core.OnClosed(step.id); break;
      case Op::kCollect:
        core.Collect(now, closes);
        EXPECT_EQ(closes, step.closes);
        EXPECT_EQ(core.GetTimeToNextDeadline(now), step.next);
        break;
    }
  }
}

TEST(KivHttpConnectionCoreTest, Deadlines) {
  const Script scripts[] = {
      {"idle: the keep-alive time from the accept, to the millisecond",
       {{0, Op::kAccept, 1},
        {999, Op::kCollect, 0, 1, Phase::kIdle, 0, {}, false, 1},
        {1000, Op::kCollect, 0, 1, Phase::kIdle, 0, {{1, Reason::kIdle}}}}},
      {"head: its bound runs from its first byte, not from the accept",
       {{0, Op::kAccept, 1},
        {800, Op::kBytes, 1, 1, Phase::kHead},
        {1000, Op::kCollect, 0, 1, Phase::kIdle, 0, {}, false, 300},
        {1250, Op::kBytes, 1, 1, Phase::kHead},  // more bytes do not move it
        {1299, Op::kCollect, 0, 1, Phase::kIdle, 0, {}, false, 1},
        {1300, Op::kCollect, 0, 1, Phase::kIdle, 0, {{1, Reason::kHeadTimeout}}}}},
      {"body: the grace, then each byte buys a millisecond",
       {{0, Op::kAccept, 1},
        {100, Op::kBytes, 1, 1, Phase::kHead},
        {200, Op::kBytes, 1, 1, Phase::kBody, 0},  // the head's bound ends here
        {600, Op::kBytes, 1, 1, Phase::kBody, 250},
        {700, Op::kCollect, 0, 1, Phase::kIdle, 0, {}, false, 50},
        {750, Op::kCollect, 0, 1, Phase::kIdle, 0, {{1, Reason::kBodyTimeout}}}}},
      {"busy: no deadline; parked again, the keep-alive time starts over",
       {{0, Op::kAccept, 1},
        {100, Op::kBytes, 1, 1, Phase::kHead},
        {150, Op::kBusy, 1},
        {5000, Op::kCollect},
        {5000, Op::kParked, 1, 1, Phase::kIdle},
        {5999, Op::kCollect, 0, 1, Phase::kIdle, 0, {}, false, 1},
        {6000, Op::kCollect, 0, 1, Phase::kIdle, 0, {{1, Reason::kIdle}}}}},
      {"parked with a pipelined head: its bound starts at the park",
       {{0, Op::kAccept, 1},
        {10, Op::kBusy, 1},
        {100, Op::kParked, 1, 1, Phase::kHead},
        {600, Op::kCollect, 0, 1, Phase::kIdle, 0, {{1, Reason::kHeadTimeout}}}}},
      {"closed by the caller: forgotten",
       {{0, Op::kAccept, 1},
        {10, Op::kClosed, 1},
        {5000, Op::kCollect}}},
  };
  for (const Script& script : scripts) RunScript(script, TestLimits());
}

// Without stayAlive the bytes of a request must not stop for longer than the read gap.
TEST(KivHttpConnectionCoreTest, ReadGap) {
  const Script script = {
      "read gap",
      {{0, Op::kAccept, 1},
       {0, Op::kAccept, 2, 2},
       {100, Op::kBytes, 1, 1, Phase::kHead},
       {100, Op::kBytes, 2, 2, Phase::kHead},
       {250, Op::kBytes, 2, 2, Phase::kBody, 10},
       {299, Op::kCollect, 0, 1, Phase::kIdle, 0, {}, false, 1},
       {300, Op::kCollect, 0, 1, Phase::kIdle, 0, {{1, Reason::kReadGap}}, false, 150},
       {450, Op::kCollect, 0, 1, Phase::kIdle, 0, {{2, Reason::kReadGap}}}}};
  RunScript(script, TestLimits(200));
}

TEST(KivHttpConnectionCoreTest, EvictionOrder) {
  const Script scripts[] = {
      {"at the cap the oldest park goes; a busy or body connection never",
       {{0, Op::kAccept, 1, 1},
        {10, Op::kAccept, 2, 2},
        {20, Op::kAccept, 3, 3},
        {30, Op::kAccept, 4, 4, Phase::kIdle, 0, {{1, Reason::kCapEviction}}},
        {40, Op::kBusy, 2},
        {50, Op::kBytes, 3, 3, Phase::kHead},  // a dripping head is evictable
        {60, Op::kAccept, 5, 5, Phase::kIdle, 0, {{3, Reason::kCapEviction}}},
        {70, Op::kParked, 2, 2, Phase::kIdle},  // now the youngest park
        {80, Op::kAccept, 6, 6, Phase::kIdle, 0, {{4, Reason::kCapEviction}}},
        {90, Op::kBytes, 5, 5, Phase::kBody, 1},
        {100, Op::kBusy, 6},
        {110, Op::kAccept, 7, 7, Phase::kIdle, 0, {{2, Reason::kCapEviction}}},
        {120, Op::kBusy, 7},
        // Left: 5 (body), 6 and 7 (busy): nothing to evict.
        {130, Op::kAccept, 8, 8, Phase::kIdle, 0, {}, true},
        {140, Op::kClosed, 6},
        {150, Op::kAccept, 8, 8}}},
      {"past its bound an address's own oldest parked goes, not an older one of another",
       {{0, Op::kAccept, 1, 9},
        {10, Op::kAccept, 2, 1},
        {20, Op::kAccept, 3, 1},
        {30, Op::kAccept, 4, 1, Phase::kIdle, 0, {{2, Reason::kAddressEviction}}},
        {40, Op::kBusy, 3},  // served connections do not count for the bound
        {50, Op::kAccept, 5, 1, Phase::kIdle, 0, {{1, Reason::kCapEviction}}},
        {55, Op::kBytes, 5, 1, Phase::kBody, 1},  // a body under way counts (from its park)
        {60, Op::kAccept, 6, 1, Phase::kIdle, 0, {{4, Reason::kAddressEviction}}},
        {70, Op::kParked, 3, 1, Phase::kIdle},  // back from a worker: over the bound, kept
        {80, Op::kAccept, 7, 2, Phase::kIdle, 0, {{6, Reason::kCapEviction}}},
        {90, Op::kAccept, 8, 1, Phase::kIdle, 0, {{5, Reason::kAddressEviction}}}}},
      {"slow bodies and slow replies of an address at its bound make room only among themselves",
       {{0, Op::kAccept, 1, 1},
        {10, Op::kAccept, 2, 1},
        {20, Op::kBytes, 1, 1, Phase::kBody, 1},
        {30, Op::kBytes, 2, 1, Phase::kBody, 1},
        {40, Op::kAccept, 3, 2},
        // Both of address 1 read bodies: its third goes in place of its oldest, never 3.
        {50, Op::kAccept, 4, 1, Phase::kIdle, 0, {{1, Reason::kAddressEviction}}},
        {60, Op::kBusy, 4},
        {70, Op::kSending, 4},  // a reply the client does not take: waiting again
        {80, Op::kAccept, 5, 1, Phase::kIdle, 0, {{2, Reason::kAddressEviction}}},
        {90, Op::kAccept, 6, 1, Phase::kIdle, 0, {{4, Reason::kAddressEviction}}},
        {100, Op::kBusy, 5},  // a reply being made is the server's work: not counted
        {110, Op::kAccept, 7, 1, Phase::kIdle, 0, {{3, Reason::kCapEviction}}},
        {120, Op::kSending, 5},
        {130, Op::kParked, 5, 1, Phase::kIdle},  // sent: parked again, counted once
        {140, Op::kAccept, 8, 1, Phase::kIdle, 0, {{6, Reason::kAddressEviction}}}}},
  };
  for (const Script& script : scripts) RunScript(script, TestLimits());
}

// The descriptor budget takes the oldest idle connection of every server's core, and the
// address bound its address's oldest waiting one of every core: the order of parks is the
// process's.
TEST(KivHttpConnectionCoreTest, OldestIdleAcrossCores) {
  KivHttpConnectionLimits limits = TestLimits();
  limits.maxPerAddress = 10;
  KivHttpConnectionCore first(limits), second(limits);
  std::vector<KivHttpConnectionClose> closes;
  const KivHttpEvictionChoice idle;
  uint64_t sequence = 0;
  EXPECT_FALSE(first.GetOldest(idle, sequence));
  EXPECT_FALSE(first.EvictOldest(idle, closes));
  ASSERT_TRUE(first.OnAccept(1, 1, kStart, closes));
  ASSERT_TRUE(second.OnAccept(1, 1, kStart, closes));
  ASSERT_TRUE(first.OnAccept(2, 1, kStart, closes));
  first.OnBytes(1, kStart, Phase::kBody, 1);  // a body under way is not idle
  uint64_t oldestFirst = 0, oldestSecond = 0;
  ASSERT_TRUE(first.GetOldest(idle, oldestFirst));
  ASSERT_TRUE(second.GetOldest(idle, oldestSecond));
  EXPECT_LT(oldestSecond, oldestFirst);
  EXPECT_TRUE(second.EvictOldest(idle, closes));
  EXPECT_EQ(closes, (std::vector<KivHttpConnectionClose>{{1, Reason::kBudgetEviction}}));
  EXPECT_FALSE(second.Knows(1));
  EXPECT_EQ(second.GetCounters().budgetEvictions, 1u);
  EXPECT_FALSE(second.GetOldest(idle, sequence));
}

// An address's waiting connections of each core (parked in any phase, or slow to take a
// reply) and their oldest, for its bound across every server.
TEST(KivHttpConnectionCoreTest, OldestWaitingOfAnAddress) {
  KivHttpConnectionLimits limits = TestLimits();
  limits.maxConnections = 10;
  limits.maxPerAddress = 10;
  KivHttpConnectionCore core(limits);
  std::vector<KivHttpConnectionClose> closes;
  const KivHttpEvictionChoice address{.byAddress = true, .address = 7};
  uint64_t sequence = 0;
  EXPECT_FALSE(core.GetOldest(address, sequence));
  EXPECT_FALSE(core.EvictOldest(address, closes));
  ASSERT_TRUE(core.OnAccept(1, 7, kStart, closes));
  ASSERT_TRUE(core.OnAccept(2, 8, kStart, closes));
  ASSERT_TRUE(core.OnAccept(3, 7, kStart, closes));
  ASSERT_TRUE(core.OnAccept(4, 7, kStart, closes));
  core.OnBytes(1, kStart, Phase::kBody, 1);
  core.OnBusy(3);  // a reply being made: not waiting
  EXPECT_EQ(core.GetWaitingCount(7), 2u);
  EXPECT_EQ(core.GetWaitingCount(9), 0u);
  core.OnSending(3);
  EXPECT_EQ(core.GetWaitingCount(7), 3u);
  uint64_t oldest = 0;
  ASSERT_TRUE(core.GetOldest(address, oldest));
  ASSERT_TRUE(core.EvictOldest(address, closes));
  EXPECT_EQ(closes, (std::vector<KivHttpConnectionClose>{{1, Reason::kAddressEviction}}));
  ASSERT_TRUE(core.GetOldest(address, sequence));
  EXPECT_GT(sequence, oldest);
  // The slow reply waits since its send, after the idle one parked at its accept.
  closes.clear();
  ASSERT_TRUE(core.EvictOldest(address, closes));
  ASSERT_TRUE(core.EvictOldest(address, closes));
  EXPECT_EQ(closes,
            (std::vector<KivHttpConnectionClose>{{4, Reason::kAddressEviction}, {3, Reason::kAddressEviction}}));
  EXPECT_FALSE(core.GetOldest(address, sequence));
  EXPECT_EQ(core.GetWaitingCount(8), 1u);
  EXPECT_EQ(core.GetCounters().addressEvictions, 3u);
}

TEST(KivHttpConnectionCoreTest, Counters) {
  KivHttpConnectionCore core(TestLimits());
  std::vector<KivHttpConnectionClose> closes;
  for (uint64_t id = 1; id <= 4; ++id) core.OnAccept(id, id == 4 ? 1 : 10 + id, kStart, closes);
  core.OnBusy(2);
  core.OnBusy(3);
  core.OnBusy(4);
  EXPECT_FALSE(core.OnAccept(5, 1, kStart, closes));
  EXPECT_EQ(core.GetCount(), 3u);
  EXPECT_EQ(core.GetParkedCount(), 0u);
  const KivHttpConnectionCounters& counters = core.GetCounters();
  EXPECT_EQ(counters.accepted, 4u);
  EXPECT_EQ(counters.capEvictions, 1u);
  EXPECT_EQ(counters.refused, 1u);
}

}  // namespace connection_core_test
