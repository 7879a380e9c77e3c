// The UDP protocol core fed datagrams directly: the receive window, acknowledgement batches,
// the bounds on what a peer makes us hold, late copies of ended streams, and the RTO.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Shared/ZepProtocol/RtoEstimator.h"
#include "Shared/ZepProtocol/UdpAckRecord.h"
#include "Shared/ZepProtocol/ZepUdpProtocol.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr uint8_t kEnd = ZepUdpPacket::FLAG_END_OF_BUFFER;
constexpr uint8_t kEos = ZepUdpPacket::FLAG_END_OF_STREAM;
constexpr uint8_t kOpen = ZepUdpPacket::FLAG_STREAM_OPENED;

std::vector<uint8_t> Datagram(int streamId, int number, uint8_t flags, const std::string& payload = "",
                              int counter = 0) {
  UdpPacketOut packet;
  packet.Init(ZEP_PROTOCOL_VERSION_FULL_CRC, streamId, number,
              reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int>(payload.size()));
  packet.SetFlags(flags);
  packet.SetRetransmitCounter(counter);
  packet.SetChecksum();
  return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
}

std::vector<uint8_t> AckDatagram(const std::vector<uint8_t>& payload) {
  ZepUdpPacket packet(ZEP_PROTOCOL_VERSION_FULL_CRC, ZepUdpPacket::ACK_PACKET, payload.data(),
                      static_cast<int>(payload.size()));
  packet.SetChecksum();
  return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
}

// One core on its own, with its pools; the test plays the peer.
class LoneCore {
 public:
  explicit LoneCore(const ZepConfig& zepConfig = ZepConfig(), uint32_t startMs = 5000)
      : config(zepConfig),
        inPool("in", config.GetPacketInKeepLimit(), config.GetPacketInObjectLimit()),
        outPool("out", config.GetPacketOutKeepLimit(), config.GetPacketOutObjectLimit()),
        now(startMs) {
    core = std::make_unique<ZepUdpProtocol>(config, inPool, outPool, ZEP_PROTOCOL_VERSION_FULL_CRC);
    core->Start(now);
  }
  ~LoneCore() { core.reset(); }

  void Feed(const std::vector<uint8_t>& datagram) { core->OnDatagram(datagram.data(), datagram.size(), now); }
  // Lets an ACK period pass and returns the records of the ACK batch.
  std::vector<UdpAckRecord> TakeAcks() {
    now += 25;
    std::vector<ZepUdpPacket> out;
    core->CollectReaderDatagrams(now, &out);
    std::vector<UdpAckRecord> records;
    for (const ZepUdpPacket& packet : out) {
      if (packet.GetPacketType() != ZepUdpPacket::ACK_PACKET) continue;
      ++ackPackets;
      for (int offset = 0; offset < packet.GetPayloadSize(); offset += UdpAckRecord::WIRE_SIZE) {
        UdpAckRecord record;
        EXPECT_TRUE(record.Read(packet.GetPayload() + offset, UdpAckRecord::WIRE_SIZE));
        records.push_back(record);
      }
    }
    return records;
  }

  const ZepConfig config;  // the core keeps a reference
  AllocationPool<UdpPacketIn> inPool;
  AllocationPool<UdpPacketOut> outPool;
  uint32_t now;
  int ackPackets = 0;
  std::unique_ptr<ZepUdpProtocol> core;
};

TEST(ZepUdpCore, ReceiveWindowAtNextTen) {
  LoneCore lone;
  lone.Feed(Datagram(3, 10, kOpen, "a"));
  int streamId = -1;
  ASSERT_TRUE(lone.core->PopNewStream(&streamId));
  EXPECT_EQ(streamId, 3);
  // Held: 10..265; beyond the window: 266..522; old copies: 523..1023 and 0..9.
  struct Range {
    int first, last;
    std::size_t acknowledged;
  };
  const Range ranges[] = {{11, 265, 255}, {266, 522, 0}, {523, 800, 278}, {801, 1023, 223}, {0, 9, 10}};
  for (const Range& range : ranges) {
    for (int number = range.first; number <= range.last; ++number) lone.Feed(Datagram(3, number, 0, "x"));
    EXPECT_EQ(lone.TakeAcks().size(), range.acknowledged + (range.first == 11 ? 1 : 0)) << range.first;
  }
  const ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.dataIn, 1u + 1023u);
  EXPECT_EQ(counters.dropBeyondWindow, 257u);
  EXPECT_EQ(counters.duplicatesIn, 511u);
  EXPECT_EQ(counters.ackRecordsOut, 256u + 511u);
  EXPECT_EQ(lone.core->GetHeldPacketsIn(), 256);
}

TEST(ZepUdpCore, CopyInOneAckPeriodGivesOneRecordWithTheFirstCounter) {
  LoneCore lone;
  lone.Feed(Datagram(0, 10, kOpen | kEnd, "a", 0));
  lone.Feed(Datagram(0, 11, kEnd, "b", 2));
  lone.Feed(Datagram(0, 11, kEnd, "b", 3));
  lone.Feed(Datagram(0, 10, kOpen | kEnd, "a", 1));
  const std::vector<UdpAckRecord> records = lone.TakeAcks();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].GetPacketNumber(), 10);
  EXPECT_EQ(records[0].GetRetransmitCounter(), 0);
  EXPECT_EQ(records[1].GetPacketNumber(), 11);
  EXPECT_EQ(records[1].GetRetransmitCounter(), 2);
  EXPECT_EQ(lone.core->GetCounters().duplicatesIn, 2u);
  // In the next period a copy is acknowledged again.
  lone.Feed(Datagram(0, 11, kEnd, "b", 4));
  const std::vector<UdpAckRecord> again = lone.TakeAcks();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].GetRetransmitCounter(), 4);
}

TEST(ZepUdpCore, ThreeHundredFiftySevenRecordsFillOneAck) {
  LoneCore lone;
  // Two streams, as one window holds 256.
  for (int number = 10; number < 10 + 256; ++number) lone.Feed(Datagram(1, number, number == 10 ? kOpen : 0, "x"));
  for (int number = 10; number < 10 + 102; ++number) lone.Feed(Datagram(2, number, number == 10 ? kOpen : 0, "x"));
  const std::vector<UdpAckRecord> records = lone.TakeAcks();
  EXPECT_EQ(records.size(), 357u);
  EXPECT_EQ(lone.ackPackets, 1);
  const ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.dropAckQueueFull, 1u);
  EXPECT_EQ(counters.ackOut, 1u);
  EXPECT_EQ(counters.ackRecordsOut, 357u);
}

TEST(ZepUdpCore, AckRecordsThatNameNoTransmissionAreDropped) {
  LoneCore lone;
  int streamId = -1;
  ASSERT_EQ(lone.core->OpenStream(&streamId), Zep::E_OK);
  // Counter 64 and 255 would index past the 64 send times; stream 9 does not exist; the
  // last two bytes of a 14-byte payload are no record.
  lone.Feed(AckDatagram({static_cast<uint8_t>(streamId), 64, 0, 10, static_cast<uint8_t>(streamId), 255, 0, 11,
                         9, 0, 0, 10, 1, 2}));
  lone.Feed(AckDatagram({static_cast<uint8_t>(streamId), 0, 0, 10, 7, 7}));
  const ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.ackIn, 2u);
  EXPECT_EQ(counters.dropAckRecord, 2u);
  EXPECT_EQ(counters.dropAckUnknownStream, 1u);
  EXPECT_EQ(counters.ackRecordsIn, 1u);
  EXPECT_EQ(lone.core->GetState(), Zep::CONNECTED);
}

TEST(ZepUdpCore, InvalidDatagramsAreCountedAndDropped) {
  LoneCore lone;
  std::vector<uint8_t> good = Datagram(0, 10, kOpen, "abc");
  std::vector<uint8_t> badCrc = good;
  badCrc.back() ^= 1;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<uint8_t> cases[] = {{}, std::vector<uint8_t>(good.begin(), good.begin() + 11), badCrc, longer};
  for (const std::vector<uint8_t>& datagram : cases) lone.Feed(datagram);
  const ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.dropInvalid, 4u);
  EXPECT_EQ(counters.dataIn, 0u);
  EXPECT_EQ(lone.core->GetStreamCount(), 0u);
}

TEST(ZepUdpCore, PeerStreamsAreBounded) {
  kivtest::LogCapture log;
  LoneCore lone;
  for (int streamId = 0; streamId < 66; ++streamId) lone.Feed(Datagram(streamId, 10, kOpen, "x"));
  ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(lone.core->GetStreamCount(), 64u);
  EXPECT_EQ(counters.dropStreamLimit, 2u);
  EXPECT_EQ(lone.TakeAcks().size(), 64u);
  EXPECT_EQ(log.Count("further ones are dropped"), 1);
  // A stream that ends frees its place.
  int32_t received = 0;
  uint8_t buffer[16];
  lone.Feed(Datagram(0, 11, kEnd | kEos));
  EXPECT_EQ(lone.core->Recv(0, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(lone.core->Recv(0, buffer, sizeof buffer, &received, 0), Zep::E_END_OF_STREAM);
  lone.Feed(Datagram(65, 10, kOpen, "x"));
  EXPECT_EQ(lone.core->GetStreamCount(), 64u);
  EXPECT_EQ(lone.core->GetCounters().dropStreamLimit, 2u);
}

TEST(ZepUdpCore, HeldPacketsAreBoundedButTheNextIsAlwaysTaken) {
  ZepConfig config;
  config._maxHeldPacketsIn = 8;
  LoneCore lone(config);
  lone.Feed(Datagram(0, 10, kOpen, "a"));
  // 11 missing: 12..30 wait out of order, only 7 fit.
  for (int number = 12; number <= 30; ++number) lone.Feed(Datagram(0, number, 0, "x"));
  EXPECT_EQ(lone.core->GetHeldPacketsIn(), 8);
  EXPECT_EQ(lone.core->GetCounters().dropHeldLimit, 12u);
  uint8_t buffer[64];
  int32_t received = 0;
  EXPECT_EQ(lone.core->Recv(0, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(received, 1);
  // At the bound the next packet to deliver still enters.
  lone.Feed(Datagram(0, 11, 0, "b"));
  EXPECT_EQ(lone.core->GetHeldPacketsIn(), 8);
  EXPECT_EQ(lone.core->GetCounters().dropHeldLimit, 12u);
  EXPECT_EQ(lone.core->Recv(0, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(received, 8);
  EXPECT_EQ(lone.core->GetHeldPacketsIn(), 0);
}

TEST(ZepUdpCore, LateCopiesOfAnEndedStreamAreAcknowledgedNotDelivered) {
  LoneCore lone;
  lone.Feed(Datagram(5, 10, kOpen | kEnd, "first"));
  lone.Feed(Datagram(5, 11, kEnd | kEos));
  int streamId = -1;
  ASSERT_TRUE(lone.core->PopNewStream(&streamId));
  uint8_t buffer[64];
  int32_t received = 0;
  EXPECT_EQ(lone.core->Recv(5, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(lone.core->Recv(5, buffer, sizeof buffer, &received, 0), Zep::E_END_OF_STREAM);
  EXPECT_EQ(lone.core->GetStreamCount(), 0u);
  EXPECT_EQ(lone.TakeAcks().size(), 2u);

  // Copies of the end and of the opener: acknowledged again, nothing announced or held.
  lone.Feed(Datagram(5, 11, kEnd | kEos, "", 1));
  lone.Feed(Datagram(5, 10, kOpen | kEnd, "first", 1));
  // A number ahead of the end, without the opening flag: no stream, no acknowledgement.
  lone.Feed(Datagram(5, 12, kEnd, "new"));
  std::vector<UdpAckRecord> records = lone.TakeAcks();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].GetPacketNumber(), 11);
  EXPECT_EQ(records[1].GetPacketNumber(), 10);
  EXPECT_FALSE(lone.core->PopNewStream(&streamId));
  EXPECT_EQ(lone.core->GetStreamCount(), 0u);
  ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.lateCopiesIn, 2u);
  EXPECT_EQ(counters.dropUnknownStream, 1u);

  // The memory lasts 2 x the highest RTO after the last copy: then copies are unknown.
  lone.now += 10000 - 25;
  lone.Feed(Datagram(5, 11, kEnd | kEos, "", 2));
  lone.now += 10001;
  lone.Feed(Datagram(5, 11, kEnd | kEos, "", 3));
  counters = lone.core->GetCounters();
  EXPECT_EQ(counters.lateCopiesIn, 3u);
  EXPECT_EQ(counters.dropUnknownStream, 2u);
}

// After a full round of ids the peer opens a new stream on a remembered id: its opening
// packet differs from the old one's, which a late copy repeats exactly.
TEST(ZepUdpCore, NewStreamOnARememberedIdIsToldFromALateCopy) {
  LoneCore lone;
  uint8_t buffer[64];
  int32_t received = 0;
  int streamId = -1;
  lone.Feed(Datagram(5, 10, kOpen | kEnd | kEos, "old"));
  ASSERT_TRUE(lone.core->PopNewStream(&streamId));
  EXPECT_EQ(lone.core->Recv(5, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(received, 3);
  EXPECT_EQ(lone.core->Recv(5, buffer, sizeof buffer, &received, 0), Zep::E_END_OF_STREAM);
  lone.Feed(Datagram(5, 10, kOpen | kEnd | kEos, "old", 1));
  EXPECT_FALSE(lone.core->PopNewStream(&streamId));
  EXPECT_EQ(lone.core->GetCounters().lateCopiesIn, 1u);

  lone.Feed(Datagram(5, 10, kOpen | kEnd, "new"));
  ASSERT_TRUE(lone.core->PopNewStream(&streamId));
  EXPECT_EQ(streamId, 5);
  EXPECT_EQ(lone.core->Recv(5, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "new");
  // The new stream's own copies are ordinary duplicates.
  lone.Feed(Datagram(5, 10, kOpen | kEnd, "new", 1));
  EXPECT_EQ(lone.core->GetCounters().duplicatesIn, 1u);
  EXPECT_EQ(lone.core->GetCounters().lateCopiesIn, 1u);
}

std::vector<uint8_t> Control(int type, int streamId) {
  ZepUdpPacket packet(ZEP_PROTOCOL_VERSION_FULL_CRC, type, nullptr, 0);
  packet.SetStreamId(streamId);
  packet.SetChecksum();
  return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
}

// Reads a stream the peer opened with "req" and ended (packet 11) to its end.
void ReadToTheEnd(LoneCore& lone, int id) {
  uint8_t buffer[64];
  int32_t received = 0;
  lone.Feed(Datagram(id, 10, kOpen | kEnd, "req"));
  lone.Feed(Datagram(id, 11, kEnd | kEos));
  EXPECT_EQ(lone.core->Recv(id, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(lone.core->Recv(id, buffer, sizeof buffer, &received, 0), Zep::E_END_OF_STREAM);
}

// Reads the peer's request, sends our end and closes once the peer acknowledged it.
void CloseBeforeThePeersEnd(LoneCore& lone, int id) {
  uint8_t buffer[64];
  int32_t received = 0;
  lone.Feed(Datagram(id, 10, kOpen | kEnd, "req"));
  EXPECT_EQ(lone.core->Recv(id, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  ZepUdpStream* stream = lone.core->FindStream(id);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Out().TrySendEndOfStream(), Zep::E_OK);
  lone.core->ReleaseStream(stream, 1);
  std::vector<ZepUdpPacket> out;
  lone.core->CollectWriterDatagrams(lone.now, &out);
  uint8_t record[UdpAckRecord::WIRE_SIZE];
  UdpAckRecord(id, 0, 10).Write(record);
  lone.Feed(AckDatagram(std::vector<uint8_t>(record, record + sizeof record)));
  lone.now += 1000;  // the writer's next scan applies the acknowledgement
  lone.core->CollectWriterDatagrams(lone.now, &out);
  EXPECT_EQ(lone.core->CloseStream(id, false), Zep::E_OK);
}

// Streams closed here before the peer's end or read to theirs: what the peer can still
// send on them is acknowledged and ignored, its end fixes the last number; at most the
// bound of them are remembered, the oldest forgotten first. An aborted stream, by either
// side, and an id never opened leave nothing to remember.
TEST(ZepUdpCore, EndedStreamsAreRememberedUpToTheBound) {
  ZepConfig config;
  config._maxEndedStreams = 2;
  LoneCore lone(config);
  uint8_t buffer[64];
  int32_t received = 0;
  int streamId = -1;
  ReadToTheEnd(lone, 1);
  CloseBeforeThePeersEnd(lone, 2);
  ReadToTheEnd(lone, 3);
  for (int id : {4, 5}) {
    lone.Feed(Datagram(id, 10, kOpen | kEnd, "req"));
    EXPECT_EQ(lone.core->Recv(id, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  }
  // 4 aborted by the peer, 5 here: nor are their packets' acknowledgements still sent.
  lone.Feed(Control(ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, 4));
  EXPECT_EQ(lone.core->CloseStream(5, true), Zep::E_OK);
  std::vector<int> acknowledged;
  for (const UdpAckRecord& record : lone.TakeAcks()) acknowledged.push_back(record.GetStreamId());
  EXPECT_EQ(acknowledged, std::vector<int>({1, 1, 2, 3, 3}));
  while (lone.core->PopNewStream(&streamId)) {
  }
  EXPECT_EQ(lone.core->GetStreamCount(), 0u);

  const struct Case {
    std::vector<uint8_t> datagram;
    bool acknowledged;
  } cases[] = {
      {Datagram(1, 11, kEnd | kEos, "", 1), false},  // forgotten: the oldest of three
      {Datagram(2, 11, kEnd, "more"), true},         // sent before the peer saw our end
      {Datagram(2, 266, kEnd, "more"), true},        // the edge of the receive window
      {Datagram(2, 267, kEnd, "more"), false},       // past it: never sent while the end is unknown
      {Datagram(2, 13, kEnd | kEos), true},          // the peer's end: 13
      {Datagram(2, 14, kEnd, "more"), false},        // past it
      {Datagram(3, 11, kEnd | kEos), true},          // a copy of the end
      {Datagram(3, 10, kOpen | kEnd, "req", 1), true},  // and of the opener
      {Datagram(3, 12, kEnd, "more"), false},        // past the end
      {Datagram(4, 11, kEnd, "more"), false},        // aborted by the peer
      {Datagram(5, 11, kEnd, "more", 1), false},     // aborted here
      {Datagram(9, 11, kEnd, "x"), false},           // never opened
  };
  for (const Case& c : cases) {
    lone.Feed(c.datagram);
    EXPECT_EQ(lone.TakeAcks().size(), c.acknowledged ? 1u : 0u) << &c - cases;
  }
  ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.lateCopiesIn, 5u);
  EXPECT_EQ(counters.dropUnknownStream, 7u);
  EXPECT_FALSE(lone.core->PopNewStream(&streamId));

  // With or without its end, an entry lasts 2 x the highest RTO after the last copy it took.
  lone.now += 9000;
  lone.Feed(Datagram(3, 11, kEnd | kEos, "", 1));
  lone.now += 10001;
  lone.Feed(Datagram(3, 11, kEnd | kEos, "", 2));
  lone.Feed(Datagram(2, 11, kEnd, "more", 1));
  EXPECT_EQ(lone.TakeAcks().size(), 1u);
  counters = lone.core->GetCounters();
  EXPECT_EQ(counters.lateCopiesIn, 6u);
  EXPECT_EQ(counters.dropUnknownStream, 9u);

  // Another opening packet than the old one's opens a new stream on the id.
  ReadToTheEnd(lone, 2);
  lone.Feed(Datagram(2, 10, kOpen | kEnd, "new"));
  ASSERT_TRUE(lone.core->PopNewStream(&streamId));
  ASSERT_TRUE(lone.core->PopNewStream(&streamId));
  EXPECT_EQ(streamId, 2);
  EXPECT_EQ(lone.core->Recv(2, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "new");
}

// A stream opened here and read to its end. The peer holds the id longer than this side
// remembers the stream, so what the old stream sent is a late copy however often it was
// sent; a number it never sent is left unacknowledged; the peer's opening packet starts its
// next stream, into which what it sent before comes again.
TEST(ZepUdpCore, OnAnEndedIdWhatTheOldStreamSentIsALateCopy) {
  LoneCore lone;
  uint8_t buffer[64];
  int32_t received = 0;
  int ours = -1;
  ASSERT_EQ(lone.core->OpenStream(&ours), Zep::E_OK);
  lone.Feed(Datagram(ours, 10, kEnd, "answer"));
  lone.Feed(Datagram(ours, 11, kEnd | kEos));
  EXPECT_EQ(lone.core->Recv(ours, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(lone.core->Recv(ours, buffer, sizeof buffer, &received, 0), Zep::E_END_OF_STREAM);
  EXPECT_EQ(lone.TakeAcks().size(), 2u);
  EXPECT_EQ(lone.core->GetStreamCount(), 0u);

  const struct Case {
    std::vector<uint8_t> datagram;
    bool acknowledged;
  } cases[] = {
      {Datagram(ours, 11, kEnd | kEos), true},          // a first transmission, come late
      {Datagram(ours, 11, kEnd | kEos, "", 1), true},   // the end again: its ACK was lost
      {Datagram(ours, 10, kEnd, "answer", 2), true},
      {Datagram(ours, 12, kEnd, "next"), false},        // past the end
      {Datagram(ours, 12, kEnd, "next", 1), false},
  };
  for (const Case& c : cases) {
    lone.Feed(c.datagram);
    EXPECT_EQ(lone.TakeAcks().size(), c.acknowledged ? 1u : 0u) << &c - cases;
  }
  int streamId = -1;
  lone.Feed(Datagram(ours, 10, kOpen, "ne"));
  ASSERT_TRUE(lone.core->PopNewStream(&streamId));
  EXPECT_EQ(streamId, ours);
  lone.Feed(Datagram(ours, 11, kEnd, "xt", 1));
  EXPECT_EQ(lone.TakeAcks().size(), 2u);
  EXPECT_EQ(lone.core->Recv(ours, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "next");
  const ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.lateCopiesIn, 3u);
  EXPECT_EQ(counters.dropUnknownStream, 2u);
}

// Fills every id but `id` with silent streams of ours.
void PinAllBut(LoneCore& lone, int id) {
  int opened = -1;
  int count = 0;
  while (lone.core->OpenStream(&opened) == Zep::E_OK) {
    EXPECT_NE(opened, id);
    ++count;
  }
  EXPECT_EQ(count, 255);
}

// Lets ms pass (the core learns the time from the reader's cycle) and tries to open.
int32_t OpenAfter(LoneCore& lone, uint32_t ms, int* id) {
  lone.now += ms;
  std::vector<ZepUdpPacket> out;
  lone.core->CollectReaderDatagrams(lone.now, &out);
  return lone.core->OpenStream(id);
}

// A local open passes over an id the peer may still send on: for the hold (3 x the highest
// RTO, 15 s) after the stream ended here, after the last packet of the peer's on it, after
// an abort the peer sent; and an abort of ours keeps it until answered, and the hold after.
TEST(ZepUdpCore, AnIdIsHeldWhileThePeerMayStillSendOnIt) {
  ZepConfig config;
  config._connectionTimeoutMs = 600000;  // the test plays a peer that is silent meanwhile
  constexpr int kId = 7;
  constexpr uint32_t kHoldMs = 15000;
  uint8_t buffer[64];
  int32_t received = 0;
  const struct Case {
    const char* name;
    std::function<void(LoneCore&)> end;
  } cases[] = {
      {"read to its end", [](LoneCore& lone) { ReadToTheEnd(lone, kId); }},
      {"closed here", [](LoneCore& lone) { CloseBeforeThePeersEnd(lone, kId); }},
      {"aborted by the peer",
       [&](LoneCore& lone) {
         lone.Feed(Datagram(kId, 10, kOpen | kEnd, "req"));
         lone.Feed(Control(ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, kId));
       }},
      {"never opened, the peer sends on it", [](LoneCore& lone) { lone.Feed(Datagram(kId, 12, kEnd, "x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneCore lone(config);
    c.end(lone);
    EXPECT_EQ(lone.core->GetStreamCount(), 0u);
    PinAllBut(lone, kId);
    int id = -1;
    EXPECT_EQ(OpenAfter(lone, 0, &id), Zep::E_NO_FREE_STREAM_ID);
    // A packet of the peer's on it, whatever becomes of it, holds it anew.
    lone.Feed(Datagram(kId, 11, kEnd | kEos, "", 1));
    EXPECT_EQ(OpenAfter(lone, kHoldMs, &id), Zep::E_NO_FREE_STREAM_ID);
    EXPECT_EQ(OpenAfter(lone, 1, &id), Zep::E_OK);
    EXPECT_EQ(id, kId);
  }

  // Aborted here: held until the peer answers, whose repetitions of nothing can then reach
  // a new stream; a repeated abort of the peer's finds no stream of ours either.
  LoneCore lone(config);
  lone.Feed(Datagram(kId, 10, kOpen | kEnd, "req"));
  EXPECT_EQ(lone.core->Recv(kId, buffer, sizeof buffer, &received, 0), Zep::E_OK);
  EXPECT_EQ(lone.core->CloseStream(kId, true), Zep::E_OK);
  PinAllBut(lone, kId);
  int id = -1;
  EXPECT_EQ(OpenAfter(lone, 10 * kHoldMs, &id), Zep::E_NO_FREE_STREAM_ID);
  lone.Feed(Control(ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK, kId));
  EXPECT_EQ(OpenAfter(lone, kHoldMs, &id), Zep::E_NO_FREE_STREAM_ID);
  lone.Feed(Control(ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, kId));  // the peer's own, repeated
  EXPECT_EQ(OpenAfter(lone, kHoldMs, &id), Zep::E_NO_FREE_STREAM_ID);
  EXPECT_EQ(OpenAfter(lone, 1, &id), Zep::E_OK);
  EXPECT_EQ(id, kId);
  EXPECT_EQ(lone.core->GetPendingAbortCount(), 0);
}

// An acknowledgement naming a copy not sent yet (an ended stream's on this id, come late)
// leaves the packet in the window, to be sent and acknowledged on its own.
TEST(ZepUdpCore, AnAcknowledgementOfACopyNotSentIsDropped) {
  LoneCore lone;
  int id = -1;
  ASSERT_EQ(lone.core->OpenStream(&id), Zep::E_OK);
  ZepUdpStream* stream = lone.core->FindStream(id);
  ASSERT_NE(stream, nullptr);
  const std::vector<uint8_t> data(3 * ZEP_MAX_PAYLOAD_SIZE, 7);
  uint32_t accepted = 0;
  EXPECT_EQ(stream->Out().TrySend(data.data(), static_cast<uint32_t>(data.size()), &accepted), Zep::E_OK);
  std::vector<ZepUdpPacket> out;
  lone.core->CollectWriterDatagrams(lone.now, &out);  // 10 only
  ASSERT_EQ(out.size(), 1u);
  std::vector<uint8_t> payload;
  for (const UdpAckRecord& record : {UdpAckRecord(id, 0, 11), UdpAckRecord(id, 1, 10), UdpAckRecord(id, 0, 10)}) {
    uint8_t bytes[UdpAckRecord::WIRE_SIZE];
    record.Write(bytes);
    payload.insert(payload.end(), bytes, bytes + sizeof bytes);
  }
  lone.Feed(AckDatagram(payload));
  lone.now += 100;
  out.clear();
  lone.core->CollectWriterDatagrams(lone.now, &out);  // the scan applies the records, sends 11
  EXPECT_EQ(stream->Out().GetWindowCount(), 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].GetPacketNumber(), 11);
  EXPECT_EQ(lone.core->GetCounters().dropAckRecord, 2u);
  lone.core->ReleaseStream(stream, 1);
}

TEST(ZepUdpCore, AbortStreamIsAnsweredAlsoForAnUnknownStream) {
  LoneCore lone;
  lone.Feed(Datagram(4, 10, kOpen, "x"));
  ZepUdpPacket abort4(ZEP_PROTOCOL_VERSION_FULL_CRC, ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, nullptr, 0);
  abort4.SetStreamId(4);
  abort4.SetChecksum();
  ZepUdpPacket abort9 = abort4;
  abort9.SetStreamId(9);
  abort9.SetChecksum();
  for (const ZepUdpPacket* packet : {&abort4, &abort9}) {
    lone.core->OnDatagram(packet->GetBuffer(), static_cast<std::size_t>(packet->GetDatagramSize()), lone.now);
  }
  EXPECT_EQ(lone.core->GetStreamCount(), 0u);
  std::vector<ZepUdpPacket> out;
  lone.core->CollectReaderDatagrams(lone.now, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].GetPacketType(), ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK);
  EXPECT_EQ(out[0].GetStreamId(), 4);
  EXPECT_EQ(out[1].GetStreamId(), 9);
  EXPECT_EQ(lone.core->GetHeldPacketsIn(), 0);
}

TEST(ZepUdpCore, SendSplitsBuffersIntoPacketsAndFlagsTheFirstAndLast) {
  LoneCore lone;
  int streamId = -1;
  ASSERT_EQ(lone.core->OpenStream(&streamId), Zep::E_OK);
  ZepUdpStream* stream = lone.core->FindStream(streamId);
  ASSERT_NE(stream, nullptr);
  const std::vector<uint8_t> data(1428 + 1429, 7);
  uint32_t accepted = 0;
  EXPECT_EQ(stream->Out().TrySend(data.data(), 1428, &accepted), Zep::E_OK);
  EXPECT_EQ(stream->Out().TrySend(data.data(), 1429, &accepted), Zep::E_OK);
  EXPECT_EQ(stream->Out().TryCloseSegment(), Zep::E_OK);
  lone.core->ReleaseStream(stream, 1);
  std::vector<ZepUdpPacket> out;
  for (int cycle = 0; cycle < 10; ++cycle) lone.core->CollectWriterDatagrams(lone.now, &out);
  ASSERT_EQ(out.size(), 4u);
  const struct {
    int number, size;
    uint8_t flags;
  } expected[] = {{10, 1428, kOpen | kEnd}, {11, 1428, 0}, {12, 1, kEnd}, {13, 0, ZepUdpPacket::FLAG_END_OF_SEGMENT}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].GetPacketNumber(), expected[i].number);
    EXPECT_EQ(out[i].GetPayloadSize(), expected[i].size);
    EXPECT_EQ(out[i].GetFlags(), expected[i].flags);
    EXPECT_TRUE(out[i].Validate(ZEP_PROTOCOL_VERSION_FULL_CRC));
  }
  EXPECT_EQ(lone.core->GetCounters().firstSends, 4u);
}

TEST(ZepUdpCore, AFailedSendIsUndoneAndAnErrorEndsTheConnection) {
  LoneCore lone;
  int streamId = -1;
  ASSERT_EQ(lone.core->OpenStream(&streamId), Zep::E_OK);
  const uint8_t byte = 1;
  ASSERT_EQ(lone.core->Send(streamId, &byte, 1), Zep::E_OK);
  std::vector<ZepUdpPacket> out;
  lone.core->CollectWriterDatagrams(lone.now, &out);
  ASSERT_EQ(out.size(), 1u);
  // Would block: the packet is due again, still as a first transmission.
  lone.core->OnSendFailed(out[0], Zep::E_TIMEOUT);
  out.clear();
  lone.now += 26;
  lone.core->CollectWriterDatagrams(lone.now, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].GetRetransmitCounter(), 0);
  lone.core->OnSendFailed(out[0], Zep::E_ERROR);
  EXPECT_EQ(lone.core->GetState(), Zep::DEAD);
  const ZepUdpCounters counters = lone.core->GetCounters();
  EXPECT_EQ(counters.sendsUndone, 2u);
  EXPECT_EQ(counters.firstSends, 2u);
  EXPECT_EQ(counters.retransmissions, 0u);
}

TEST(ZepUdpCore, AClosedStreamRefusesEveryCall) {
  LoneCore lone;
  int streamId = -1;
  ASSERT_EQ(lone.core->OpenStream(&streamId), Zep::E_OK);
  ZepUdpStream* stream = lone.core->FindStream(streamId);
  ASSERT_NE(stream, nullptr);
  const uint8_t byte = 1;
  ASSERT_EQ(stream->Send(&byte, 1), Zep::E_OK);
  EXPECT_EQ(lone.core->CloseStream(streamId, true), Zep::E_OK);
  EXPECT_EQ(stream->Out().GetWindowCount(), 0);  // the unacknowledged byte is dropped
  EXPECT_EQ(lone.core->GetPendingAbortCount(), 1);
  uint8_t buffer[4];
  int32_t received = 0;
  EXPECT_EQ(stream->Close(true), Zep::E_INVALID_STREAM);
  EXPECT_EQ(stream->Close(false), Zep::E_INVALID_STREAM);
  EXPECT_EQ(stream->Send(&byte, 1), Zep::E_INVALID_STREAM);
  EXPECT_EQ(stream->CloseSegment(), Zep::E_INVALID_STREAM);
  EXPECT_EQ(stream->Recv(buffer, sizeof buffer, &received, -1), Zep::E_INVALID_STREAM);
  // Once the connection is dead, the answer is "not connected".
  lone.core->SetDead();
  EXPECT_EQ(stream->Send(&byte, 1), Zep::E_NOT_CONNECTED);
  // Our reference was the last: the stream leaves the table with it.
  EXPECT_EQ(lone.core->GetStreamCount(), 1u);
  lone.core->ReleaseStream(stream, 1);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(lone.core->GetStreamCount(), 0u);
}

TEST(ZepUdpCore, NextDeadlineFollowsTheTimers) {
  LoneCore lone;
  // Idle: the keep-alive after a third of the connection time-out.
  EXPECT_EQ(lone.core->GetNextDeadline(lone.now), 5001u);
  lone.Feed(Datagram(0, 10, kOpen, "x"));
  // A record waits for the ACK period; the stream's scan for the writer period.
  EXPECT_EQ(lone.core->GetNextDeadline(lone.now), 25u);
  const uint8_t byte = 1;
  int streamId = -1;
  ASSERT_EQ(lone.core->OpenStream(&streamId), Zep::E_OK);
  ASSERT_EQ(lone.core->Send(streamId, &byte, 1), Zep::E_OK);
  EXPECT_EQ(lone.core->GetNextDeadline(lone.now), 0u);
  lone.core->SetDead();
  EXPECT_EQ(lone.core->GetNextDeadline(lone.now), UINT32_MAX);
}

TEST(RtoEstimator, SamplesBackOffAndBounds) {
  const ZepConfig config;
  RtoEstimator estimator(config);
  EXPECT_EQ(estimator.GetRtoMs(), 500);
  EXPECT_NEAR(estimator.GetSrtt(), 0.5 / 1.3, 1e-12);
  estimator.Update(100);  // below 0.5 / 1.3 s
  EXPECT_EQ(estimator.GetRtoMs(), 500);

  estimator.Init();
  estimator.Update(2000);
  EXPECT_NEAR(estimator.GetSrtt(), 0.7077, 1e-4);
  EXPECT_NEAR(estimator.GetRto(), 0.92, 1e-3);
  EXPECT_EQ(estimator.GetRtoMs(), 919);  // 0.91999... s, truncated

  estimator.Init();
  estimator.BackOff();
  EXPECT_EQ(estimator.GetRtoMs(), 550);
  for (int i = 2; i < 25; ++i) estimator.BackOff();
  EXPECT_LT(estimator.GetRtoMs(), 5000);
  estimator.BackOff();
  EXPECT_EQ(estimator.GetRtoMs(), 5000);
  EXPECT_NEAR(estimator.GetSrtt(), 5.0 / 1.3, 1e-12);
}

}  // namespace
