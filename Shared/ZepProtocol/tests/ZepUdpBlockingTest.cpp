// The blocking calls of the UDP core on API threads, while the test drives the two cores
// through the lossy link: Send waits for room in the window, CloseSegment and Close for the
// peer's acknowledgement, Recv with no time limit for the rest of a message.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/tests/ZepLossyLink.h"

namespace {

using zeptest::LinkAction;
using zeptest::MakePattern;
using zeptest::ZepLinkSim;

// Steps the link until done, yielding to the API threads between steps.
bool Drive(ZepLinkSim& sim, const std::atomic<bool>& done, uint32_t limitMs) {
  for (int spin = 0; !done.load(); ++spin) {
    if (sim.Elapsed() >= limitMs) return false;
    sim.Step();
    if (spin % 4 == 0) KivSleepMs(1);
  }
  return true;
}

TEST(ZepUdpBlocking, SendSegmentCloseAndRecvAcrossLoss) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  // One lost first transmission and one lost ACK, so the calls also wait out a retransmission.
  sim.AtoB().AddRule({.match = {.type = ZepUdpPacket::DATA, .packetNumber = 20, .retransmitCounter = 0}, .times = 1});
  sim.BtoA().AddRule({.match = {.index = 3, .type = ZepUdpPacket::ACK_PACKET}, .times = 1});
  const std::vector<uint8_t> data = MakePattern(33 * ZEP_MAX_PAYLOAD_SIZE, 8);
  int streamId = -1;
  ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);

  std::atomic<bool> senderDone{false};
  std::atomic<bool> receiverDone{false};
  int32_t sendResult = -1, segmentResult = -1, closeResult = -1;
  std::thread sender([&] {
    sendResult = sim.A().Send(streamId, data.data(), static_cast<uint32_t>(data.size()));
    segmentResult = sim.A().CloseSegment(streamId);
    closeResult = sim.A().CloseStream(streamId, false);
    senderDone = true;
  });
  std::vector<uint8_t> received;
  std::vector<int32_t> results;
  std::thread receiver([&] {
    int peerId = -1;
    while (!sim.B().PopNewStream(&peerId)) KivSleepMs(1);
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
      int32_t size = 0;
      const int32_t result = sim.B().Recv(peerId, buffer.data(), static_cast<uint32_t>(buffer.size()), &size, -1);
      results.push_back(result);
      received.insert(received.end(), buffer.begin(), buffer.begin() + size);
      if (result != Zep::E_OK && result != Zep::E_END_OF_SEGMENT) break;
    }
    receiverDone = true;
  });
  const bool sent = Drive(sim, senderDone, 20000);
  const bool read = Drive(sim, receiverDone, 20000);
  if (!sent || !read) sim.A().SetDead(), sim.B().SetDead();  // wakes the threads
  sender.join();
  receiver.join();
  ASSERT_TRUE(sent && read);
  EXPECT_EQ(sendResult, Zep::E_OK);
  EXPECT_EQ(segmentResult, Zep::E_OK);
  EXPECT_EQ(closeResult, Zep::E_OK);
  EXPECT_EQ(received, data);
  // One message (its first part may come alone when the rest is late), the segment end, the end.
  ASSERT_GE(results.size(), 3u);
  EXPECT_EQ(results[results.size() - 2], Zep::E_END_OF_SEGMENT);
  EXPECT_EQ(results.back(), Zep::E_END_OF_STREAM);
  const ZepUdpCounters a = sim.A().GetCounters();
  EXPECT_EQ(a.firstSends, 33u + 2u);
  EXPECT_GE(a.retransmissions, 2u);
  EXPECT_EQ(sim.A().GetStreamCount(), 0u);
  EXPECT_EQ(sim.B().GetStreamCount(), 0u);
}

// The peer never gets the end of stream (here lost each time; a peer that forgot the stream
// drops it alike): the blocked close ends after the 64th transmission with its error, and
// the connection, whose peer is heard, stays.
TEST(ZepUdpBlocking, ACloseNeverAcknowledgedEndsAndTheConnectionStays) {
  ZepConfig config;
  config._minRetransmitTimeout = config._maxRetransmitTimeout = 0.02;  // 64 sends in about 1.7 s
  ZepLinkSim sim(config);
  sim.AtoB().AddRule({.match = {.type = ZepUdpPacket::DATA, .packetNumber = 11}});
  int streamId = -1;
  ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);
  const uint8_t byte = 1;
  ASSERT_EQ(sim.A().Send(streamId, &byte, 1), Zep::E_OK);
  std::atomic<bool> closed{false};
  int32_t closeResult = -1;
  std::thread closer([&] {
    closeResult = sim.A().CloseStream(streamId, false);
    closed = true;
  });
  const bool ended = Drive(sim, closed, 5000);
  if (!ended) sim.A().SetDead();
  closer.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(closeResult, Zep::E_TIMEOUT);
  EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
  EXPECT_EQ(sim.A().GetStreamCount(), 0u);
  EXPECT_EQ(sim.A().GetCounters().endsGivenUp, 1u);
  EXPECT_EQ(sim.AtoB().Find(ZepUdpPacket::DATA, streamId, 11).size(), 64u);
  // The peer's stream is aborted too.
  ASSERT_TRUE(sim.RunUntil([&] { return sim.B().GetStreamCount() == 0; }, sim.Elapsed() + 1000));
}

// A pool with room for a dozen windows (its keep limit, 434 packets) and 24 blocked Sends of
// 100 packets each: the sends short of packets wait for their own to be acknowledged, and
// every message and every close completes.
TEST(ZepUdpBlocking, SendsShortOfPacketsWaitAndComplete) {
  constexpr int kStreams = 24;
  ZepConfig config;
  config._packetPoolWindows = 0;
  ZepLinkSim sim(config);
  const std::vector<uint8_t> data = MakePattern(100 * ZEP_MAX_PAYLOAD_SIZE, 12);
  std::atomic<int> sendersDone{0};
  std::atomic<bool> allSent{false};
  std::vector<int32_t> results(2 * kStreams, -1);
  std::vector<std::thread> senders;
  for (int i = 0; i < kStreams; ++i) {
    int streamId = -1;
    ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);
    senders.emplace_back([&, i, streamId] {
      results[2 * i] = sim.A().Send(streamId, data.data(), static_cast<uint32_t>(data.size()));
      results[2 * i + 1] = sim.A().CloseStream(streamId, false);
      if (++sendersDone == kStreams) allSent = true;
    });
  }
  std::vector<std::vector<uint8_t>> received(kStreams);
  std::atomic<bool> readersDone{false};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64 * 1024);
    int ended = 0;
    std::vector<int> ids;
    while (ended < kStreams && !sim.B().IsDeadOrClosed()) {
      int id = -1;
      while (sim.B().PopNewStream(&id)) ids.push_back(id);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0) continue;
        int32_t size = 0;
        const int32_t result = sim.B().Recv(ids[i], buffer.data(), static_cast<uint32_t>(buffer.size()), &size, 0);
        received[i].insert(received[i].end(), buffer.begin(), buffer.begin() + size);
        if (result != Zep::E_OK && result != Zep::E_TIMEOUT) {
          ids[i] = -1;
          ++ended;
        }
      }
      KivSleepMs(1);
    }
    readersDone = true;
  });
  const bool sent = Drive(sim, allSent, 120000);
  const bool read = Drive(sim, readersDone, 120000);
  if (!sent || !read) sim.A().SetDead(), sim.B().SetDead();
  for (std::thread& sender : senders) sender.join();
  reader.join();
  ASSERT_TRUE(sent && read);
  for (int32_t result : results) EXPECT_EQ(result, Zep::E_OK);
  for (const std::vector<uint8_t>& bytes : received) EXPECT_EQ(bytes, data);
  EXPECT_GT(sim.A().GetCounters().sendsShortOfPackets, 0u);
  EXPECT_EQ(sim.A().GetPacketsOutHeld(), 0);
}

TEST(ZepUdpBlocking, DeathWakesEveryWaiter) {
  const ZepConfig config;
  ZepLinkSim sim(config);
  sim.AtoB().AddRule({.match = {}});  // the peer hears nothing
  int streamId = -1;
  ASSERT_EQ(sim.A().OpenStream(&streamId), Zep::E_OK);
  const std::vector<uint8_t> data = MakePattern(40 * ZEP_MAX_PAYLOAD_SIZE, 9);
  std::atomic<int32_t> sendResult{-1};
  std::atomic<int32_t> recvResult{-1};
  std::thread sender([&] { sendResult = sim.A().Send(streamId, data.data(), static_cast<uint32_t>(data.size())); });
  std::thread reader([&] {
    uint8_t buffer[16];
    int32_t size = 0;
    recvResult = sim.A().Recv(streamId, buffer, sizeof buffer, &size, -1);
  });
  KivSleepMs(20);
  sim.A().SetDead();
  sender.join();
  reader.join();
  EXPECT_EQ(sendResult.load(), Zep::E_NOT_CONNECTED);
  EXPECT_EQ(recvResult.load(), Zep::E_NOT_CONNECTED);
  EXPECT_EQ(sim.A().GetStreamCount(), 0u);
}

}  // namespace
