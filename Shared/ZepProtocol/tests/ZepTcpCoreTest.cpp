// The TCP protocol core without sockets or threads: two cores joined by an in-process byte
// pipe under a hand-moved clock, or one core fed frames by the test. Counters are exact.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Shared/ZepProtocol/ZepTcpProtocol.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"
#include "tests/support/KivTestSupport.h"

namespace {

using zeptest::PatternBytes;

// Fixes the version byte at 2, so it suits only cores made with version 2. Without a payload the
// frame is its bare 6-byte header.
std::vector<uint8_t> Frame(int frameType, int flags, int streamId, const std::vector<uint8_t>& payload = {}) {
  return zeptest::TcpRawPeer::Frame(2, frameType, flags, streamId, payload);
}

// Two cores, a and b, whose output bytes the pipe hands to the other in pieces of `piece`.
struct CorePair {
  // Both cores start at the same clock value, so a time measured since the start is the same on
  // either side.
  explicit CorePair(uint32_t piece = 1 << 20, int maxPeerStreams = ZepTcpProtocol::DEFAULT_MAX_PEER_STREAMS)
      : a(2, maxPeerStreams), b(2, maxPeerStreams), _piece(piece) {
    EXPECT_EQ(a.Start(now), Zep::E_OK);
    EXPECT_EQ(b.Start(now), Zep::E_OK);
  }
  // Moves bytes both ways until neither side has any; the bytes moved.
  uint64_t Pump() {
    uint64_t moved = 0;
    // Both directions run in every round, so a reply that b makes to a's bytes travels in the same
    // round. The loop ends after a round in which neither core had output.
    for (bool any = true; any;) {
      const bool fromA = Move(a, b, &moved);
      const bool fromB = Move(b, a, &moved);
      any = fromA || fromB;
    }
    return moved;
  }
  // The clock moves; each side queues what is due, and the pipe runs.
  void Advance(uint32_t ms) {
    // Unsigned addition wraps past zero by design. Advance(0) is useful too: it sends what is
    // already due without moving time.
    now += ms;
    a.CollectDue(now);
    b.CollectDue(now);
    Pump();
  }
  // Takes the sender's pending output in one go and feeds it to the receiver slice by slice. False
  // means there was nothing to take, which is what ends Pump.
  bool Move(ZepTcpProtocol& from, ZepTcpProtocol& to, uint64_t* moved) {
    std::vector<uint8_t> bytes;
    if (!from.TakeOutput(&bytes)) return false;
    for (std::size_t offset = 0; offset < bytes.size(); offset += _piece) {
      // The last slice may be short: a lone 106-byte frame in pieces of 3 goes as 35 full slices
      // and one single byte.
      const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(_piece, bytes.size() - offset));
      EXPECT_EQ(to.OnBytes(bytes.data() + offset, n, now), Zep::E_OK);
    }
    *moved += bytes.size();
    return true;
  }

  // This is 256 ms below the wrap, so an advance of 300 ms lands on 44.
  uint32_t now = 0xFFFFFF00u;  // wraps during the tests
  ZepTcpProtocol a;
  ZepTcpProtocol b;

 private:
  // Must stay above zero, or the loop in Move would never get past its first offset.
  const uint32_t _piece;
};

// Makes a single Recv call and appends just the bytes it counted, so a call that yields none
// leaves out as it was. Tests pass the same vector again and again to collect a stream across
// calls.
int32_t RecvAll(ZepTcpProtocol& core, int streamId, std::vector<uint8_t>* out, uint32_t size) {
  std::vector<uint8_t> buffer(size);
  int32_t count = 0;
  const int32_t result = core.Recv(streamId, buffer.data(), size, &count, 0);
  out->insert(out->end(), buffer.begin(), buffer.begin() + count);
  return result;
}

TEST(ZepTcpCore, AWindowOfDataAndItsCreditInAnyPieces) {
  // One byte at a time splits every field, 5 is less than the 6-byte header, 4102 is exactly one
  // full frame, and the last size passes everything at once.
  for (uint32_t piece : {1u, 5u, 4102u, 1u << 20}) {
    CorePair pair(piece);
    int id = -1;
    ASSERT_EQ(pair.a.OpenStream(&id), Zep::E_OK);
    const std::vector<uint8_t> data = PatternBytes(ZepTcpStream::INITIAL_SEND_WINDOW, 1);
    ASSERT_EQ(pair.a.Send(id, data.data(), static_cast<uint32_t>(data.size())), Zep::E_OK);
    // The 65536 bytes fill 16 payloads of 4096, and each gains a 6-byte header: 16 * 4102 = 65632.
    // Pump counts both directions, so the match also shows that b has sent nothing back.
    EXPECT_EQ(pair.Pump(), 16u * FRAME_MAX_SIZE) << piece;
    int peerId = -1;
    ASSERT_TRUE(pair.b.PopNewStream(&peerId));
    EXPECT_EQ(peerId, id);
    ZepTcpStream* sender = pair.a.FindStream(id);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->GetSendWindow(), 0u);

    std::vector<uint8_t> got;
    // Asks for more than the window holds, so one call drains all 16 frames and still returns E_OK
    // with fewer bytes than requested.
    EXPECT_EQ(RecvAll(pair.b, peerId, &got, 70000), Zep::E_OK);
    EXPECT_EQ(got, data);
    // Credit waits for the interval since the start; nothing is timed before it exists.
    EXPECT_EQ(pair.a.GetNextDeadline(pair.now), ZepTcpProtocol::NO_DEADLINE);
    // The deadline is the time left, not a clock value. The clock has not moved since the start,
    // so the full interval remains.
    EXPECT_EQ(pair.b.GetNextDeadline(pair.now), ZepTcpProtocol::WINDOW_UPDATE_INTERVAL_MS);
    // Stops one millisecond short to pin the boundary: no credit yet, then all of it on the next
    // millisecond.
    pair.Advance(ZepTcpProtocol::WINDOW_UPDATE_INTERVAL_MS - 1);
    EXPECT_EQ(sender->GetSendWindow(), 0u);
    pair.Advance(1);
    EXPECT_EQ(sender->GetSendWindow(), ZepTcpStream::INITIAL_SEND_WINDOW);
    EXPECT_EQ(pair.b.GetNextDeadline(pair.now), ZepTcpProtocol::NO_DEADLINE);
    // Gives back the pointer obtained from FindStream above; sender is not used after this.
    pair.a.ReleaseStream(sender, 1);

    const ZepTcpCounters a = pair.a.GetCounters();
    const ZepTcpCounters b = pair.b.GetCounters();
    EXPECT_EQ(a.framesOut, 16u);
    // Data counters hold payload alone, while bytesTaken and bytesIn include the headers: 65536
    // against 65632.
    EXPECT_EQ(a.dataBytesOut, 65536u);
    EXPECT_EQ(a.bytesTaken, 16u * FRAME_MAX_SIZE);
    EXPECT_EQ(b.bytesIn, 16u * FRAME_MAX_SIZE);
    EXPECT_EQ(b.framesIn, 16u);
    EXPECT_EQ(b.dataBytesIn, 65536u);
    EXPECT_EQ(b.windowUpdatesOut, 1u);
    EXPECT_EQ(b.creditOut, 65536u);
    // The single frame a receives is the window update.
    EXPECT_EQ(a.framesIn, 1u);
    EXPECT_EQ(a.creditIn, 65536u);
  }
}

TEST(ZepTcpCore, CreditOfSeveralStreamsLeavesInOneUpdateAtMostEveryInterval) {
  CorePair pair;
  int first = -1, second = -1;
  ASSERT_EQ(pair.a.OpenStream(&first), Zep::E_OK);
  ASSERT_EQ(pair.a.OpenStream(&second), Zep::E_OK);
  const std::vector<uint8_t> data = PatternBytes(1000, 2);
  ASSERT_EQ(pair.a.Send(first, data.data(), 1000), Zep::E_OK);
  ASSERT_EQ(pair.a.Send(second, data.data(), 600), Zep::E_OK);
  pair.Pump();
  // Time passes before anything is read, so there is no credit to send yet and this advance
  // produces no update.
  pair.Advance(250);
  std::vector<uint8_t> got;
  EXPECT_EQ(RecvAll(pair.b, first, &got, 1000), Zep::E_OK);
  EXPECT_EQ(RecvAll(pair.b, second, &got, 600), Zep::E_OK);
  // The interval has passed since the start: due at once, both streams in one frame.
  EXPECT_EQ(pair.b.GetNextDeadline(pair.now), 0u);
  pair.Advance(0);
  EXPECT_EQ(pair.b.GetCounters().windowUpdatesOut, 1u);
  EXPECT_EQ(pair.a.GetCounters().creditIn, 1600u);
  // The next credit waits for the interval again.
  ASSERT_EQ(pair.a.Send(first, data.data(), 10), Zep::E_OK);
  pair.Pump();
  EXPECT_EQ(RecvAll(pair.b, first, &got, 10), Zep::E_OK);
  // The interval now runs from the update just sent, not from the start, so the whole of it is
  // left.
  EXPECT_EQ(pair.b.GetNextDeadline(pair.now), ZepTcpProtocol::WINDOW_UPDATE_INTERVAL_MS);
}

TEST(ZepTcpCore, SegmentAndStreamEndsArePositions) {
  CorePair pair(3);
  int id = -1;
  ASSERT_EQ(pair.a.OpenStream(&id), Zep::E_OK);
  const std::vector<uint8_t> data = PatternBytes(150, 3);
  ASSERT_EQ(pair.a.Send(id, data.data(), 100), Zep::E_OK);
  ASSERT_EQ(pair.a.CloseSegment(id), Zep::E_OK);
  ASSERT_EQ(pair.a.Send(id, data.data() + 100, 50), Zep::E_OK);
  ASSERT_EQ(pair.a.CloseStream(id, false), Zep::E_OK);
  EXPECT_EQ(pair.a.FindStream(id), nullptr);  // closed here, its end on the wire
  pair.Pump();
  std::vector<uint8_t> got;
  // Ten reads of 10 bytes cover the 100-byte segment. The tenth takes the last bytes and reports
  // the segment end in the same call, so a caller must use the bytes even when the result is not
  // E_OK.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(RecvAll(pair.b, id, &got, 10), i == 9 ? Zep::E_END_OF_SEGMENT : Zep::E_OK) << i;
  }
  // The 50 remaining bytes come with E_OK although 100 were asked for. Unlike the segment end, the
  // stream end takes a call of its own.
  EXPECT_EQ(RecvAll(pair.b, id, &got, 100), Zep::E_OK);
  EXPECT_EQ(got, data);
  EXPECT_EQ(RecvAll(pair.b, id, &got, 100), Zep::E_END_OF_STREAM);
  // Reading the end removes the stream from b without a CloseStream there, so the next Recv finds
  // no such stream.
  EXPECT_EQ(pair.b.GetStreamCount(), 0u);
  EXPECT_EQ(RecvAll(pair.b, id, &got, 100), Zep::E_INVALID_STREAM);
}

// The peer's end of stream and then its close arrive together: what came before the close
// is read first, and the end reads as the end (50), not as a dead connection (20).
TEST(ZepTcpCore, WhatCameBeforeThePeerClosedIsStillDelivered) {
  struct Case {
    const char* name;
    bool endOfStream;
    uint32_t bytes;
    std::vector<int32_t> results;  // of successive Recv calls of 100 bytes
  } cases[] = {
      {"bytes and the end", true, 30, {Zep::E_OK, Zep::E_END_OF_STREAM}},
      {"the end alone", true, 0, {Zep::E_END_OF_STREAM}},
      {"bytes without the end", false, 30, {Zep::E_OK, Zep::E_NOT_CONNECTED}},
      {"nothing", false, 0, {Zep::E_NOT_CONNECTED}},
  };
  for (const Case& c : cases) {
    CorePair pair;
    int id = -1;
    ASSERT_EQ(pair.a.OpenStream(&id), Zep::E_OK);
    // The extra first byte makes the stream known to b and is read before the close, so even the
    // case named "nothing" has a stream to ask about.
    const std::vector<uint8_t> data = PatternBytes(1 + c.bytes, 4);
    ASSERT_EQ(pair.a.Send(id, data.data(), 1), Zep::E_OK);
    pair.Pump();
    std::vector<uint8_t> got;
    ASSERT_EQ(RecvAll(pair.b, id, &got, 1), Zep::E_OK) << c.name;
    if (c.bytes > 0) {
      ASSERT_EQ(pair.a.Send(id, data.data() + 1, c.bytes), Zep::E_OK);
    }
    if (c.endOfStream) {
      ASSERT_EQ(pair.a.CloseStream(id, false), Zep::E_OK);
    }
    pair.Pump();
    // The core is dead from here on in every case, yet the Recv calls below still hand out what
    // had arrived.
    EXPECT_EQ(pair.b.OnPeerClosed(), Zep::E_REMOTE_RESET) << c.name;
    EXPECT_EQ(pair.b.GetState(), Zep::DEAD) << c.name;
    for (int32_t expected : c.results) EXPECT_EQ(RecvAll(pair.b, id, &got, 100), expected) << c.name;
    EXPECT_EQ(got, data) << c.name;
  }
}

// The answerer closes first and the asker later: over TCP nothing is acknowledged per
// frame and a close waits for nothing, so the asker's end, dropped for a stream gone there,
// stalls nothing.
TEST(ZepTcpCore, TheAnswererClosesFirstAndTheAskersCloseReturnsAtOnce) {
  for (uint32_t delayMs : {0u, 30u, 100u, 300u}) {
    SCOPED_TRACE(delayMs);
    CorePair pair;
    const std::vector<uint8_t> data = PatternBytes(3000, 6);
    for (int round = 0; round < 2; ++round) {  // the second stream works as the first
      int asker = -1;
      int answerer = -1;
      ASSERT_EQ(pair.a.OpenStream(&asker), Zep::E_OK);
      ASSERT_EQ(pair.a.Send(asker, data.data(), 100), Zep::E_OK);
      pair.Pump();
      ASSERT_TRUE(pair.b.PopNewStream(&answerer));
      std::vector<uint8_t> request;
      ASSERT_EQ(RecvAll(pair.b, answerer, &request, 100), Zep::E_OK);
      ASSERT_EQ(pair.b.Send(answerer, data.data(), 3000), Zep::E_OK);
      ASSERT_EQ(pair.b.CloseStream(answerer, false), Zep::E_OK);
      pair.Pump();
      std::vector<uint8_t> answer;
      // Asks for exactly the answer's length, so the end is not read and the asker still holds its
      // stream when it closes it below.
      ASSERT_EQ(RecvAll(pair.a, asker, &answer, 3000), Zep::E_OK);
      EXPECT_EQ(answer, data);
      pair.Advance(delayMs);
      EXPECT_EQ(pair.a.CloseStream(asker, false), Zep::E_OK);
      pair.Pump();
    }
    EXPECT_EQ(pair.b.GetCounters().dropUnknownStream, 2u);  // each asker's end
    EXPECT_EQ(pair.a.GetStreamCount() + pair.b.GetStreamCount(), 0u);
    EXPECT_EQ(pair.a.GetState(), Zep::CONNECTED);
    EXPECT_EQ(pair.b.GetState(), Zep::CONNECTED);
  }
}

TEST(ZepTcpCore, AbortsBothWays) {
  CorePair pair;
  int id = -1;
  ASSERT_EQ(pair.a.OpenStream(&id), Zep::E_OK);
  const std::vector<uint8_t> data = PatternBytes(10, 5);
  ASSERT_EQ(pair.a.Send(id, data.data(), 10), Zep::E_OK);
  // Unlike a plain close, an abort leaves nothing to read: the ten bytes sent before it are not
  // delivered.
  ASSERT_EQ(pair.a.CloseStream(id, true), Zep::E_OK);
  pair.Pump();
  std::vector<uint8_t> got;
  EXPECT_EQ(RecvAll(pair.b, id, &got, 10), Zep::E_INVALID_STREAM);
  EXPECT_EQ(pair.b.GetStreamCount(), 0u);
  EXPECT_EQ(pair.a.GetCounters().abortsOut, 1u);
  EXPECT_EQ(pair.b.GetCounters().abortsIn, 1u);
  // An abort for a stream the receiver does not hold changes nothing.
  ASSERT_EQ(pair.b.OnBytes(Frame(FRAME_TYPE_ABORT_STREAM, 0, 77).data(), 6, pair.now), Zep::E_OK);
  EXPECT_EQ(pair.b.GetState(), Zep::CONNECTED);
}

TEST(ZepTcpCore, StreamsThePeerOpensAreBoundedAndAnEndedOneFreesItsPlace) {
  kivtest::LogCapture log;
  CorePair pair(1 << 20, 4);
  const uint8_t byte = 1;
  std::vector<int> ids(6);
  for (int& id : ids) {
    ASSERT_EQ(pair.a.OpenStream(&id), Zep::E_OK);
    ASSERT_EQ(pair.a.Send(id, &byte, 1), Zep::E_OK);
  }
  pair.Pump();
  // Six streams against a limit of 4 leave two refused. Each refusal goes back as an abort, which
  // removes the stream on a within the same Pump.
  EXPECT_EQ(pair.b.GetStreamCount(), 4u);
  EXPECT_EQ(pair.b.GetCounters().dropPeerStreamLimit, 2u);
  EXPECT_EQ(pair.a.GetCounters().abortsIn, 2u);
  EXPECT_EQ(pair.a.GetStreamCount(), 4u);  // the two refused ones are gone here too
  // Two refusals, but one log line.
  EXPECT_EQ(log.Count("refusing stream"), 1);

  ASSERT_EQ(pair.a.CloseStream(ids[0], false), Zep::E_OK);
  pair.Pump();
  std::vector<uint8_t> got;
  EXPECT_EQ(RecvAll(pair.b, ids[0], &got, 10), Zep::E_OK);
  // The place is freed when b reads the end, not when a closes, so this read must come before the
  // next stream is opened.
  EXPECT_EQ(RecvAll(pair.b, ids[0], &got, 10), Zep::E_END_OF_STREAM);
  int id = -1;
  ASSERT_EQ(pair.a.OpenStream(&id), Zep::E_OK);
  ASSERT_EQ(pair.a.Send(id, &byte, 1), Zep::E_OK);
  pair.Pump();
  EXPECT_EQ(pair.b.GetStreamCount(), 4u);
  EXPECT_EQ(pair.b.GetCounters().dropPeerStreamLimit, 2u);
}

TEST(ZepTcpCore, DataBeyondTheWindowAbortsThatStreamAlone) {
  ZepTcpProtocol core(2);
  ASSERT_EQ(core.Start(0), Zep::E_OK);
  const std::vector<uint8_t> chunk = PatternBytes(FRAME_MAX_PAYLOAD, 6);
  std::vector<uint8_t> bytes = Frame(FRAME_TYPE_DATA, FRAME_FLAG_SENDER_OPENED, 1, chunk);
  // With the opening frame this makes 17 frames of 4096 bytes. Sixteen fill the 65536-byte window
  // exactly, and nothing is read in between to earn credit, so the last one overruns.
  for (int i = 0; i < 16; ++i) {
    const std::vector<uint8_t> more = Frame(FRAME_TYPE_DATA, 0, 1, chunk);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  // Follows the overrun in the same OnBytes call, to show that parsing goes on for other streams
  // after the abort.
  const std::vector<uint8_t> polite = Frame(FRAME_TYPE_DATA, FRAME_FLAG_SENDER_OPENED, 2, {7});
  bytes.insert(bytes.end(), polite.begin(), polite.end());
  ASSERT_EQ(core.OnBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), 0), Zep::E_OK);
  const ZepTcpCounters counters = core.GetCounters();
  EXPECT_EQ(counters.overrunAborts, 1u);
  EXPECT_EQ(counters.abortsOut, 1u);
  // The overrunning frame is not counted: 65536 bytes of stream 1 plus the single byte of stream
  // 2.
  EXPECT_EQ(counters.dataBytesIn, 16u * FRAME_MAX_PAYLOAD + 1);
  std::vector<uint8_t> out;
  ASSERT_TRUE(core.TakeOutput(&out));
  EXPECT_EQ(out, Frame(FRAME_TYPE_ABORT_STREAM, 0, 1));
  std::vector<uint8_t> got;
  EXPECT_EQ(RecvAll(core, 2, &got, 10), Zep::E_OK);
  EXPECT_EQ(got, std::vector<uint8_t>{7});
  EXPECT_EQ(core.GetState(), Zep::CONNECTED);
}

TEST(ZepTcpCore, BadFramesKillTheConnection) {
  struct Case {
    const char* name;
    // The first two bytes are the frame size, high byte first and header included: 0x10, 0x07 is
    // 4103, one above the largest frame, and 5 is one below the header. The oversized frame is
    // refused from its header alone, as no payload follows.
    std::vector<uint8_t> bytes;
    // A bad size or version is refused before the frame is counted, an unknown type after it.
    uint64_t framesIn;
  } cases[] = {
      {"size 5", {0, 5, 2, 1, 0, 0}, 0},
      {"size 4103", {0x10, 0x07, 2, 1, 0, 0}, 0},
      {"version 1", {0, 6, 1, 1, 0, 0}, 0},
      {"frame type 5", {0, 6, 2, 5, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    ZepTcpProtocol core(2);
    ASSERT_EQ(core.Start(0), Zep::E_OK);
    EXPECT_EQ(core.OnBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0), Zep::E_PROTOCOL) << c.name;
    EXPECT_EQ(core.GetState(), Zep::DEAD) << c.name;
    EXPECT_EQ(core.GetCounters().framesIn, c.framesIn) << c.name;
    int id = -1;
    EXPECT_EQ(core.OpenStream(&id), Zep::E_NOT_CONNECTED) << c.name;
  }
}

TEST(ZepTcpCore, FramesBeforeTheStartWaitForIt) {
  ZepTcpProtocol core(2);
  const std::vector<uint8_t> ping = Frame(FRAME_TYPE_PING_ACK, FRAME_FLAG_PING_ACK, 0,
                                          KivFrames::EncodePingAck(2, ZepUdpPacket::PACKET_TYPE_RDV_ACK, 1, "a", "b"));
  std::vector<uint8_t> bytes = Frame(FRAME_TYPE_DATA, FRAME_FLAG_SENDER_OPENED, 3, {1, 2});
  bytes.insert(bytes.begin(), ping.begin(), ping.end());
  // Before Start the core accepts the bytes but acts on none of them.
  ASSERT_EQ(core.OnBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), 0), Zep::E_OK);
  // The rendezvous reads the first frame itself; the rest is the core's once it starts.
  KivFrameHeader header;
  std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
  ASSERT_EQ(core.NextFrame(&header, payload.data()), Zep::E_OK);
  EXPECT_EQ(header._frameType, FRAME_TYPE_PING_ACK);
  EXPECT_EQ(core.GetStreamCount(), 0u);
  // Start itself works through the bytes left over, so the stream appears with no further OnBytes
  // call.
  ASSERT_EQ(core.Start(0), Zep::E_OK);
  int id = -1;
  ASSERT_TRUE(core.PopNewStream(&id));
  EXPECT_EQ(id, 3);
  // Counts the data frame alone; the ping taken through NextFrame is not included.
  EXPECT_EQ(core.GetCounters().framesIn, 1u);
}

}  // namespace
