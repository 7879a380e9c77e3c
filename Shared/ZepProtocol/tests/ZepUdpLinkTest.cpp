// Two UDP protocol cores through the in-process lossy link, under a simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Shared/ZepProtocol/tests/ZepLossyLink.h"

namespace {

using zeptest::LinkAction;
using zeptest::LinkRecord;
using zeptest::LinkRule;
using zeptest::MakePattern;
using zeptest::StreamDrain;
using zeptest::StreamFlows;
using zeptest::StreamPump;
using zeptest::ZepLinkSim;

constexpr uint32_t kPayload = ZEP_MAX_PAYLOAD_SIZE;

// A opens one stream and pumps messages; B takes the stream and drains it.
struct OneStream {
  OneStream(ZepLinkSim& sim, const std::vector<uint8_t>& data, std::vector<uint32_t> messages,
            bool endAfterData = false)
      : flows(sim, 1, data, std::move(messages), endAfterData) {}
  bool Done() const { return flows.Done(); }
  const StreamPump& pump() const { return *flows.GetPumps()[0]; }
  const StreamDrain& drain() const { return *flows.GetDrains()[0]; }

  StreamFlows flows;
};

void ExpectNoDrops(const ZepUdpCounters& counters) {
  EXPECT_EQ(counters.dropInvalid + counters.dropUnknownStream + counters.dropClosedStream + counters.dropIdInUse +
                counters.dropBeyondWindow + counters.dropStreamLimit + counters.dropHeldLimit + counters.dropNoPacket +
                counters.dropAckRecord + counters.dropAckUnknownStream + counters.dropAckQueueFull,
            0u);
}

TEST(ZepUdpLink, OneMebibyteWithoutLoss) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  const std::vector<uint8_t> data = MakePattern(1 << 20, 1);
  OneStream flow(sim, data, {1 << 20});
  ASSERT_TRUE(sim.RunUntil([&] { return flow.Done(); }, 60000));
  EXPECT_EQ(flow.drain().GetData(), data);
  EXPECT_EQ(flow.pump().GetResult(), Zep::E_OK);
  // 735 data packets and the end of stream.
  const uint64_t packets = (1u << 20) / kPayload + 1 + 1;
  const ZepUdpCounters a = sim.A().GetCounters();
  const ZepUdpCounters b = sim.B().GetCounters();
  EXPECT_EQ(a.firstSends, packets);
  EXPECT_EQ(a.retransmissions, 0u);
  EXPECT_EQ(a.dataOut, packets);
  EXPECT_EQ(b.dataIn, packets);
  EXPECT_EQ(b.duplicatesIn, 0u);
  EXPECT_EQ(b.ackRecordsOut, packets);
  EXPECT_EQ(a.ackRecordsIn, packets);
  EXPECT_EQ(a.ackIn, b.ackOut);
  EXPECT_EQ(b.lateCopiesIn, 0u);
  ExpectNoDrops(a);
  ExpectNoDrops(b);
  // The window never held more than 32: no packet went out before the 32nd before it was acknowledged.
  EXPECT_EQ(sim.A().GetStreamCount(), 0u);
  EXPECT_EQ(sim.B().GetStreamCount(), 0u);
  EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
}

TEST(ZepUdpLink, MessagesSegmentsAndTheEndAreCallsOfTheirOwn) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  const std::vector<uint8_t> data = MakePattern(5000 + kPayload, 2);
  int streamId = -1;
  ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);
  ZepUdpStream* sender = sim.A().FindStream(streamId);
  uint32_t accepted = 0;
  ASSERT_EQ(sender->Out().TrySend(data.data(), 3000, &accepted), Zep::E_OK);
  ASSERT_EQ(sender->Out().TrySend(data.data() + 3000, 2000, &accepted), Zep::E_OK);
  ASSERT_EQ(sender->Out().TrySend(data.data() + 5000, kPayload, &accepted), Zep::E_OK);
  ASSERT_EQ(sender->Out().TryCloseSegment(), Zep::E_OK);
  ASSERT_EQ(sender->Out().TrySendEndOfStream(), Zep::E_OK);
  sim.RunFor(200);
  EXPECT_TRUE(sender->Out().IsDrained());
  sim.A().ReleaseStream(sender, 1);

  int peerId = -1;
  ASSERT_TRUE(sim.B().PopNewStream(&peerId));
  ZepUdpStream* receiver = sim.B().FindStream(peerId);
  ASSERT_NE(receiver, nullptr);
  // Two messages, then one of 1428 bytes read 100 bytes a call (the 15th gets the last 28),
  // the segment end and the stream end as calls of their own.
  struct Call {
    uint32_t bufferSize;
    int32_t result, size;
  };
  std::vector<Call> calls = {{10000, Zep::E_OK, 3000}, {10000, Zep::E_OK, 2000}};
  for (int i = 0; i < 14; ++i) calls.push_back({100, Zep::E_OK, 100});
  calls.push_back({100, Zep::E_OK, 28});
  for (const Call& end : {Call{100, Zep::E_END_OF_SEGMENT, 0}, Call{100, Zep::E_END_OF_STREAM, 0},
                          Call{100, Zep::E_END_OF_STREAM, 0}}) {
    calls.push_back(end);
  }
  std::vector<uint8_t> buffer(10000);
  std::vector<uint8_t> received;
  for (const Call& call : calls) {
    int32_t size = -1;
    EXPECT_EQ(receiver->Recv(buffer.data(), call.bufferSize, &size, 0), call.result);
    EXPECT_EQ(size, call.size);
    if (size > 0) received.insert(received.end(), buffer.begin(), buffer.begin() + size);
  }
  EXPECT_EQ(received, data);
  sim.B().ReleaseStream(receiver, 1);
}

TEST(ZepUdpLink, ThirtyThreePacketsToASilentPeerStopAtThirtyTwo) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  sim.AtoB().AddRule({.match = {}, .action = LinkAction::DROP});
  const std::vector<uint8_t> data = MakePattern(33 * kPayload, 3);
  int streamId = -1;
  ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);
  ZepUdpStream* stream = sim.A().FindStream(streamId);
  uint32_t accepted = 0;
  EXPECT_EQ(stream->Out().TrySend(data.data(), static_cast<uint32_t>(data.size()), &accepted), Zep::E_OK);
  EXPECT_EQ(accepted, 32 * kPayload);
  EXPECT_EQ(stream->Out().GetWindowCount(), 32);
  sim.RunFor(400);
  EXPECT_EQ(stream->Out().GetWindowCount(), 32);
  EXPECT_EQ(stream->Out().TrySendEndOfStream(), Zep::E_TIMEOUT);
  sim.A().ReleaseStream(stream, 1);
  const ZepUdpCounters a = sim.A().GetCounters();
  EXPECT_EQ(a.firstSends, 32u);
  EXPECT_EQ(a.retransmissions, 0u);
}

// Each case drops one datagram; the stream completes with exactly one retransmission.
TEST(ZepUdpLink, OneLossCostsOneRetransmission) {
  const struct Case {
    const char* name;
    bool fromB;
    LinkRule rule;
    uint64_t lateCopies;
    uint64_t duplicates;
    uint64_t ackRecords;
  } cases[] = {
      {"first transmission of packet 10", false,
       {.match = {.type = ZepUdpPacket::DATA, .packetNumber = 10, .retransmitCounter = 0}, .times = 1}, 0, 0, 2},
      // Fails without the hand-over of a copied opener to its stream.
      {"ACK of the opener", true, {.match = {.type = ZepUdpPacket::ACK_PACKET, .streamId = 0, .packetNumber = 10},
                                   .times = 1}, 0, 1, 3},
      // Fails without the memory of ended streams.
      {"ACK of the end of stream", true,
       {.match = {.type = ZepUdpPacket::ACK_PACKET, .streamId = 0, .packetNumber = 11}, .times = 1}, 1, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZepConfig config;
    ZepLinkSim sim(config);
    (c.fromB ? sim.BtoA() : sim.AtoB()).AddRule(c.rule);
    const std::vector<uint8_t> data = MakePattern(1000, 4);
    // The end of stream follows once the data is acknowledged, so that each case loses one packet.
    OneStream flow(sim, data, {1000}, true);
    ASSERT_TRUE(sim.RunUntil([&] { return flow.Done(); }, 5000));
    EXPECT_EQ(flow.drain().GetData(), data);
    const ZepUdpCounters a = sim.A().GetCounters();
    const ZepUdpCounters b = sim.B().GetCounters();
    EXPECT_EQ(a.firstSends, 2u);
    EXPECT_EQ(a.retransmissions, 1u);
    EXPECT_EQ(b.lateCopiesIn, c.lateCopies);
    EXPECT_EQ(b.duplicatesIn, c.duplicates);
    EXPECT_EQ(b.ackRecordsOut, c.ackRecords);
    EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
    EXPECT_EQ(sim.B().GetState(), Zep::CONNECTED);
    int again = -1;
    EXPECT_FALSE(sim.B().PopNewStream(&again));
    // The retransmission waited for the initial RTO of 500 ms, at most one scan more.
    EXPECT_EQ(sim.AtoB().Find(ZepUdpPacket::DATA).size(), 3u);
    const std::vector<LinkRecord> retransmissions = sim.AtoB().Find(ZepUdpPacket::DATA, 0, -1, 1);
    ASSERT_EQ(retransmissions.size(), 1u);
    const LinkRecord& retransmission = retransmissions[0];
    const std::vector<LinkRecord> original =
        sim.AtoB().Find(ZepUdpPacket::DATA, 0, retransmission.packetNumber, 0);
    ASSERT_EQ(original.size(), 1u);
    EXPECT_GT(retransmission.elapsedMs - original[0].elapsedMs, 500u);
    EXPECT_LE(retransmission.elapsedMs - original[0].elapsedMs, 500u + 26u);
  }
}

// Packet 11 is lost four times (about 2.3 s of time-outs) while its followers go through.
// The receiver holds packets up to 255 past the one it misses; the sender numbered packets
// on as the followers were acknowledged, and those it sent past that edge were dropped
// there unacknowledged and retransmitted until their turn came.
TEST(ZepUdpLink, FirstSendsStopAtTheReceiversWindowWhileTheOldestPacketIsMissing) {
  constexpr int kLosses = 4;
  constexpr int kHole = 11;  // 10 opens the stream
  constexpr int kPackets = 600;
  const ZepConfig config;
  ZepLinkSim sim(config);
  sim.AtoB().AddRule({.match = {.type = ZepUdpPacket::DATA, .packetNumber = kHole}, .times = kLosses});
  const std::vector<uint8_t> data = MakePattern(kPackets * kPayload, 7);
  OneStream flow(sim, data, {kPackets * kPayload});
  ASSERT_TRUE(sim.RunUntil([&] { return flow.Done(); }, 60000));
  EXPECT_EQ(flow.drain().GetData(), data);
  const ZepUdpCounters a = sim.A().GetCounters();
  const ZepUdpCounters b = sim.B().GetCounters();
  EXPECT_EQ(b.dropBeyondWindow, 0u);
  EXPECT_EQ(a.firstSends, kPackets + 1u);  // and the end of stream
  EXPECT_EQ(a.retransmissions, static_cast<uint64_t>(kLosses));  // the lost packet's alone
  ExpectNoDrops(b);
  // Until the hole was mended, first sends went exactly to the edge of the receiver's window.
  int highest = -1;
  for (const LinkRecord& record : sim.AtoB().GetLog()) {
    if (record.type != ZepUdpPacket::DATA) continue;
    if (record.packetNumber == kHole && !record.dropped) break;
    if (record.retransmitCounter == 0) highest = std::max(highest, record.packetNumber);
  }
  EXPECT_EQ(highest, kHole + config._maxPendingPacketsIn - 1);
}

TEST(ZepUdpLink, ReorderedAndDuplicatedPacketsAreDeliveredOnce) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  // Packet 12 overtaken by the rest of the window; 15 and 16 arrive twice.
  sim.AtoB().AddRule({.match = {.index = 2}, .action = LinkAction::DELAY, .delayMs = 30});
  sim.AtoB().AddRule({.match = {.index = 5}, .action = LinkAction::DUPLICATE, .delayMs = 1});
  sim.AtoB().AddRule({.match = {.index = 6}, .action = LinkAction::DUPLICATE, .delayMs = 40});
  const std::vector<uint8_t> data = MakePattern(10 * kPayload, 10);
  OneStream flow(sim, data, {10 * kPayload});
  ASSERT_TRUE(sim.RunUntil([&] { return flow.Done(); }, 5000));
  EXPECT_EQ(flow.drain().GetData(), data);
  // The bytes at hand before the late packet, the rest of the message, the end.
  EXPECT_EQ(flow.drain().GetCalls().size(), 3u);
  const ZepUdpCounters a = sim.A().GetCounters();
  const ZepUdpCounters b = sim.B().GetCounters();
  EXPECT_EQ(a.firstSends, 11u);
  EXPECT_EQ(a.retransmissions, 0u);
  EXPECT_EQ(b.dataIn, 13u);
  // The copy of 16 came after the stream ended here: a late copy, acknowledged again.
  EXPECT_EQ(b.duplicatesIn, 1u);
  EXPECT_EQ(b.lateCopiesIn, 1u);
  // The copy of 15 came in the same ACK period as the original: one record for both.
  EXPECT_EQ(b.ackRecordsOut, 12u);
  EXPECT_EQ(a.ackRecordsIn, 12u);
}

TEST(ZepUdpLink, PacketNumbersWrapFrom1023ToZero) {
  const ZepConfig config;
  ZepLinkSim::Options options;
  options.startMs = 0xFFFFFFFFu - 3000;  // the clock wraps too
  ZepLinkSim sim(config, options);
  const std::vector<uint32_t> messages(1100, 700);
  const std::vector<uint8_t> data = MakePattern(1100 * 700, 5);
  OneStream flow(sim, data, messages);
  ASSERT_TRUE(sim.RunUntil([&] { return flow.Done(); }, 60000));
  EXPECT_EQ(flow.drain().GetData(), data);
  EXPECT_EQ(flow.drain().GetCalls().size(), 1100u + 1u);
  EXPECT_EQ(sim.A().GetCounters().retransmissions, 0u);
  EXPECT_EQ(sim.AtoB().Find(ZepUdpPacket::DATA, 0, 0).size(), 1u);
  EXPECT_EQ(sim.AtoB().Find(ZepUdpPacket::DATA, 0, 1023).size(), 1u);
}

TEST(ZepUdpLink, AllAcksDroppedEndInDeadInsteadOfA65thTransmission) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  sim.BtoA().AddRule({.match = {.type = ZepUdpPacket::ACK_PACKET}});
  int streamId = -1;
  ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);
  const uint8_t byte = 9;
  ASSERT_EQ(sim.A().Send(streamId, &byte, 1), Zep::E_OK);
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().GetState() == Zep::DEAD; }, 400000));
  const ZepUdpCounters a = sim.A().GetCounters();
  EXPECT_EQ(a.firstSends, 1u);
  EXPECT_EQ(a.retransmissions, 63u);
  EXPECT_EQ(sim.A().GetStreamCount(), 0u);
  // The RTO grew by a tenth per retransmission up to 5 s.
  const std::vector<LinkRecord> sends = sim.AtoB().Find(ZepUdpPacket::DATA);
  ASSERT_EQ(sends.size(), 64u);
  EXPECT_NEAR(static_cast<double>(sends[63].elapsedMs - sends[62].elapsedMs), 5000.0, 26.0);
  EXPECT_EQ(sim.B().GetCounters().duplicatesIn, 63u);
}

TEST(ZepUdpLink, KeepAliveAfterFiveSecondsAndDeadAfterFifteenOfSilence) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  sim.RunFor(5001);
  EXPECT_EQ(sim.A().GetCounters().keepAliveOut, 0u);
  sim.RunFor(1);
  EXPECT_EQ(sim.A().GetCounters().keepAliveOut, 1u);
  EXPECT_EQ(sim.AtoB().Find(ZepUdpPacket::KEEPALIVE)[0].elapsedMs, 5001u);
  // B falls silent: A gives up once more than 15000 ms passed without a valid datagram.
  sim.BtoA().AddRule({.match = {.fromMs = sim.Elapsed()}});
  const uint32_t lastHeard = sim.BtoA().Find(ZepUdpPacket::KEEPALIVE).back().elapsedMs + 10;
  sim.RunFor(lastHeard + 15001 - sim.Elapsed());
  EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
  sim.RunFor(1);
  EXPECT_EQ(sim.A().GetState(), Zep::DEAD);
  EXPECT_EQ(sim.A().GetCounters().keepAliveOut, 4u);  // 5001, 10002, 15003, 20004
}

TEST(ZepUdpLink, AbortStreamIsRepeatedAboutOnceASecondUntilAnswered) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  const std::vector<uint8_t> data = MakePattern(100, 6);
  int streamId = -1;
  ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);
  ASSERT_EQ(sim.A().Send(streamId, data.data(), 100), Zep::E_OK);
  sim.RunFor(100);
  EXPECT_EQ(sim.B().GetStreamCount(), 1u);
  sim.BtoA().AddRule({.match = {.type = ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK, .untilMs = 3500}});
  ASSERT_EQ(sim.A().CloseStream(streamId, true), Zep::E_OK);
  EXPECT_EQ(sim.A().GetPendingAbortCount(), 1);
  sim.RunFor(6000);
  EXPECT_EQ(sim.A().GetPendingAbortCount(), 0);
  EXPECT_EQ(sim.B().GetStreamCount(), 0u);
  const std::vector<LinkRecord> aborts = sim.AtoB().Find(ZepUdpPacket::PACKET_TYPE_ABORT_STREAM);
  ASSERT_EQ(aborts.size(), 5u);  // at once, then until the first answer after 3500 ms
  for (std::size_t i = 2; i < aborts.size(); ++i) EXPECT_EQ(aborts[i].elapsedMs - aborts[i - 1].elapsedMs, 1001u);
  EXPECT_GT(aborts.back().elapsedMs, 3500u);
  EXPECT_EQ(sim.B().GetCounters().abortAckOut, 5u);
  EXPECT_EQ(sim.A().GetCounters().abortAckIn, 1u);
}

// Random loss both ways: every byte arrives, nothing dies, and no stretch without new
// bytes lasts longer than 3 x the highest RTO.
TEST(ZepUdpLink, RandomLossOnFourStreams) {
  const ZepConfig config;
  for (const double loss : {0.01, 0.05}) {
    SCOPED_TRACE(loss);
    ZepLinkSim::Options options;
    options.lossRate = loss;
    options.seed = 42;
    ZepLinkSim sim(config, options);
    const std::vector<uint8_t> data = MakePattern(256 * 1024, 7);
    StreamFlows flows(sim, 4, data, std::vector<uint32_t>(64, 4096));
    ASSERT_TRUE(sim.RunUntil([&] { return flows.Done(); }, 600000));
    for (const auto& drain : flows.GetDrains()) {
      EXPECT_EQ(drain->GetData(), data);
      EXPECT_LE(drain->GetLongestGapMs(), 15000u);
    }
    EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
    EXPECT_GT(sim.A().GetCounters().retransmissions, 0u);
  }
}

// More streams than the packet pool has windows for (80 x 32 packets against its 2482), and
// more than the peer takes at once (64): each send waits for packets instead of failing
// between the packets of a message, and every stream arrives whole, with light loss too.
TEST(ZepUdpLink, MoreStreamsThanThePoolHasWindowsForAllArriveWhole) {
  constexpr uint32_t kStreamBytes = 64 * 1024;
  const struct Case {
    int streams;
    double lossRate;
  } cases[] = {{80, 0}, {80, 0.02}, {200, 0}, {200, 0.02}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.streams) + " streams, loss " + std::to_string(c.lossRate));
    const ZepConfig config;
    ZepLinkSim sim(config, {.lossRate = c.lossRate, .seed = 7});
    const std::vector<uint8_t> data = MakePattern(kStreamBytes, 9);
    // Two messages each, so that a send short of packets falls inside one.
    StreamFlows flows(sim, c.streams, data, {kStreamBytes / 2, kStreamBytes / 2});
    ASSERT_EQ(flows.GetPumps().size(), static_cast<std::size_t>(c.streams));
    ASSERT_TRUE(sim.RunUntil([&] { return flows.Done(); }, 300000));
    for (const auto& pump : flows.GetPumps()) EXPECT_EQ(pump->GetResult(), Zep::E_OK);
    ASSERT_EQ(flows.GetDrains().size(), static_cast<std::size_t>(c.streams));
    for (const auto& drain : flows.GetDrains()) {
      EXPECT_EQ(drain->GetData(), data);
      EXPECT_EQ(drain->GetLastResult(), Zep::E_END_OF_STREAM);
    }
    const ZepUdpCounters a = sim.A().GetCounters();
    EXPECT_GT(a.sendsShortOfPackets, 0u);
    EXPECT_EQ(a.endsGivenUp, 0u);
    EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
    EXPECT_EQ(sim.B().GetState(), Zep::CONNECTED);
    EXPECT_EQ(sim.A().GetPacketsOutHeld(), 0);
    // Every stream closed once its end was acknowledged: none waits on the pool.
    EXPECT_EQ(sim.A().GetStreamCount() + sim.B().GetStreamCount(), 0u);
  }
}

// Two connections share one pool, as all connections of a process do. While the first
// holds every packet it can get for 200 streams, the second still sends a mebibyte at its
// full window's pace.
TEST(ZepUdpLink, ABusyConnectionDoesNotStarveAnother) {
  const ZepConfig config;
  AllocationPool<UdpPacketOut> shared("shared", config.GetPacketOutKeepLimit(), config.GetPacketOutObjectLimit());
  {
    ZepLinkSim busy(config, {.outPoolA = &shared});
    ZepLinkSim other(config, {.outPoolA = &shared});
    const std::vector<uint8_t> bulk = MakePattern(64 * 1024, 10);
    StreamFlows busyFlows(busy, 200, bulk, {64 * 1024});
    // The busy connection first takes all it can.
    for (int ms = 0; ms < 50; ++ms) busy.Step();
    EXPECT_GE(busy.A().GetPacketsOutHeld(), config.GetPacketOutObjectLimit() - config._maxUnackedPacketsOut);
    const std::vector<uint8_t> data = MakePattern(1 << 20, 11);
    StreamFlows flows(other, 1, data, {1 << 20});
    uint32_t tookMs = 0;
    while (!flows.Done() && tookMs < 60000) {
      busy.Step();
      other.Step();
      ++tookMs;
      // The busy connection stays busy meanwhile.
      ASSERT_FALSE(busyFlows.Done());
    }
    ASSERT_TRUE(flows.Done());
    EXPECT_EQ(flows.GetDrains()[0]->GetData(), data);
    EXPECT_EQ(flows.GetPumps()[0]->GetResult(), Zep::E_OK);
    // A lone stream's pace on this link: a window of 32 per 20 ms round trip, about 700 ms.
    EXPECT_LT(tookMs, 2000u);
    ASSERT_TRUE(busy.RunUntil([&] { return busyFlows.Done(); }, busy.Elapsed() + 300000));
    for (const auto& drain : busyFlows.GetDrains()) EXPECT_EQ(drain->GetData(), bulk);
  }
  EXPECT_EQ(shared.GetObjectCount(), shared.GetFreeCount());
}

}  // namespace
