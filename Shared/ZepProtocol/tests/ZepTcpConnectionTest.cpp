// The TCP transport against a raw peer on a socket pair: frame bytes, the parser, stream
// numbering, flow control, the receive rules and the bounds on what a peer can make us do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivOpt/CircularBuffer.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using zeptest::PatternBytes;
using zeptest::RawFrame;
using zeptest::TcpRawPeer;

// Polls the condition about every 10 ms and returns true at the first hit without calling it
// again, so a condition that uses up what it reports, such as a Recv returning an end, can be
// waited for. With 3000 ms that is 300 tries and one last check.
bool WaitFor(const std::function<bool()>& condition, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (condition()) return true;
    KivSleepMs(10);
  }
  // The last sleep may have brought the change, so the condition gets one more look; with ms below
  // 10 this is the sole check.
  return condition();
}

// A connection on one end of a socket pair, the raw peer on the other.
class TcpPair {
 public:
  // started: version-1 rendezvous (reader running); else only the socket is stored.
  explicit TcpPair(int version = 1, bool started = true, int maxPeerStreams = 64) {
    // End 0 goes to the connection and end 1 to the raw peer, so what one writes the other reads
    // without any network set-up.
    socketpair(AF_UNIX, SOCK_STREAM, 0, _fds);
    connection = std::make_unique<ZepTcpConnection>(version, maxPeerStreams);
    peer = std::make_unique<TcpRawPeer>(_fds[1], version);
    if (started) {
      // The raw peer sends nothing here, yet the call must succeed: a version 1 rendezvous
      // completes without an exchange of frames. These are EXPECT checks because the ASSERT macros
      // return from the function, which a constructor does not allow.
      EXPECT_EQ(connection->RdVWithPeer(_fds[0], nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "ab", "c", 7,
                                        1000),
                Zep::E_OK);
    } else if (version == 2) {
      // A zero time-out stores the socket and returns without a frame.
      EXPECT_EQ(connection->RdVWithPeer(_fds[0], nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "ab", "c", 7, 0),
                Zep::E_TIMEOUT);
    }
  }
  // Decides who owns end 0 before tearing down. State and socket must be read first, because
  // reset() destroys the object that knows them.
  ~TcpPair() {
    // The connection closes the socket only when it met its peer and was not closed yet.
    const int state = connection->GetState();
    // Two cases leave end 0 to the test: the connection never got past NOT_CONNECTED, or it was
    // closed by CloseConnection and still names its socket. Closing it in other states would be a
    // second close of a descriptor number that may already belong to something else.
    const bool ours = state == Zep::NOT_CONNECTED || (state == Zep::CLOSED && connection->GetSocket() != -1);
    // The connection goes before either descriptor is closed, so it does not work on a closed or
    // reused number.
    connection.reset();
    ::close(_fds[1]);
    if (ours) ::close(_fds[0]);
  }
  // Uses shutdown, not close: the connection reads what was already sent and then sees the end,
  // while the descriptor number stays valid for the destructor to close once.
  void ClosePeer() { shutdown(_fds[1], SHUT_RDWR); }
  int LocalFd() const { return _fds[0]; }

  std::unique_ptr<ZepTcpConnection> connection;
  std::unique_ptr<TcpRawPeer> peer;

 private:
  int _fds[2] = {-1, -1};
};

// Takes ints so that hex values, counts and characters such as 'a' can be mixed in one list
// without casts; each is cut to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// A stream the raw peer opened, with the bytes given; its id as the connection saw it.
int PeerOpens(TcpPair& pair, int streamId, const std::vector<uint8_t>& data) {
  // The id returned is the one WaitForNewStream hands out, not the one passed in, so call this
  // with no other new stream still waiting to be accepted. Callers compare the two where it
  // matters.
  EXPECT_TRUE(pair.peer->WriteData(streamId, data, FRAME_FLAG_SENDER_OPENED));
  int id = -1;
  EXPECT_EQ(pair.connection->WaitForNewStream(&id, 3000), Zep::E_OK);
  return id;
}

TEST(ZepTcpFrameTest, GoldenHeaderEntriesAndPingAck) {
  std::vector<uint8_t> header(FRAME_HEADER_SIZE);
  // The size field counts the header too and goes out high byte first: 4096 + 6 = 4102 = 0x1006.
  // Version, type, flags and stream id follow as one byte each.
  KivFrameHeader::Make(2, FRAME_TYPE_DATA, FRAME_FLAG_SENDER_OPENED, 5, 4096).Write(header.data());
  EXPECT_EQ(header, Bytes({0x10, 0x06, 2, 1, 4, 5}));

  std::vector<KivFrameWindowUpdateEntry> entries(256);
  for (int i = 0; i < 256; ++i) entries[i] = {static_cast<uint8_t>(i), 0x12345678u + i};
  const std::vector<uint8_t> payload = KivFrames::EncodeWindowUpdates(entries);
  // 256 entries of 6 bytes make 1536, and the 6-byte header brings the frame to 1542.
  EXPECT_EQ(KivFrameHeader::Make(2, FRAME_TYPE_WINDOW_UPDATE, 0, 0, static_cast<int>(payload.size()))._frameSize,
            1542);
  // Entry 1 starts at byte 6: its id, a zero byte, then 0x12345678 + 1 with the high byte first.
  EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 6, payload.begin() + 12), Bytes({1, 0, 0x12, 0x34, 0x56, 0x79}));

  const std::vector<uint8_t> ping =
      KivFrames::EncodePingAck(2, ZepUdpPacket::PACKET_TYPE_RDV_PING, 0x01020304, "ab", "c");
  // Byte 9 is the low byte of the packet's size field. The 9 counts what follows the first 12
  // bytes: the 4-byte number, "ab" with its terminator (3) and "c" with its terminator (2). That
  // gives 21 bytes, or 27 with the frame header.
  EXPECT_EQ(ping, Bytes({0xCE, 2, 16, 0, 0, 0, 0, 0, 0, 9, 0, 0, 1, 2, 3, 4, 'a', 'b', 0, 'c', 0}));
  EXPECT_EQ(FRAME_HEADER_SIZE + ping.size(), 27u);
  // Strings too long for a packet give an empty result rather than a cut one, so callers have to
  // check for empty.
  EXPECT_TRUE(KivFrames::EncodePingAck(2, 16, 1, std::string(1500, 'x'), "c").empty());
}

TEST(ZepTcpFrameTest, ParserRefusesBadHeadersAndAssemblesPieces) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t expected;
  } cases[] = {
      {"size 5", Bytes({0, 5, 2, 1, 0, 0}), Zep::E_PROTOCOL},
      {"size 4103", Bytes({0x10, 0x07, 2, 1, 0, 0}), Zep::E_PROTOCOL},
      {"version 1 on a version 2 stream", Bytes({0, 6, 1, 1, 0, 0}), Zep::E_PROTOCOL},
      {"empty frame", Bytes({0, 6, 2, 1, 2, 0}), Zep::E_OK},
      {"header only of a longer frame", Bytes({0, 8, 2, 1, 0, 0}), Zep::E_TIMEOUT},
  };
  for (const Case& c : cases) {
    // Cuts the same bytes at each possible place, with a fresh parser per cut so no state carries
    // over. The last round feeds everything at once and then zero bytes, which must change
    // nothing.
    for (uint32_t split = 1; split <= c.bytes.size(); ++split) {
      KivFrameParser parser(2);
      KivFrameHeader header;
      std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
      parser.Feed(c.bytes.data(), split);
      if (split < c.bytes.size()) {
        // Until the last byte is in, the answer is "not yet", even for bad headers: after 5 bytes
        // of the "size 5" case the size is known, but the parser refuses the header only when all
        // 6 are there.
        EXPECT_EQ(parser.Next(&header, payload.data()), Zep::E_TIMEOUT) << c.name;
      }
      parser.Feed(c.bytes.data() + split, static_cast<uint32_t>(c.bytes.size() - split));
      EXPECT_EQ(parser.Next(&header, payload.data()), c.expected) << c.name << " split " << split;
    }
  }
}

TEST(ZepTcpFrameTest, ReadFrameTellsCloseBetweenFramesFromCloseInPayload) {
  {
    TcpPair pair(2, false);
    KivFrameHeader header;
    std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
    // A header in two pieces, then the peer closes between frames.
    ASSERT_TRUE(pair.peer->WriteBytes(Bytes({0, 7, 2})));
    // A time-out in the middle of a header must keep the 3 bytes already read. The next 4 complete
    // it: size 7 is 6 bytes of header and 1 of payload, for stream 3.
    EXPECT_EQ(pair.connection->readFrame(&header, payload.data(), 100), Zep::E_TIMEOUT);
    ASSERT_TRUE(pair.peer->WriteBytes(Bytes({1, 0, 3, 42})));
    ASSERT_EQ(pair.connection->readFrame(&header, payload.data(), 1000), Zep::E_OK);
    EXPECT_EQ(header._frameSize, 7);
    EXPECT_EQ(header._streamId, 3);
    EXPECT_EQ(payload[0], 42);
    pair.ClosePeer();
    // No byte of a new frame has arrived, so this is an orderly end with its own code; the block
    // below cuts a frame short and gets E_ERROR instead.
    EXPECT_EQ(pair.connection->readFrame(&header, payload.data(), 1000), Zep::E_REMOTE_RESET);
  }
  {
    TcpPair pair(2, false);
    KivFrameHeader header;
    std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
    // The header announces 10 bytes, so 4 of payload, but just 2 arrive before the close.
    ASSERT_TRUE(pair.peer->WriteBytes(Bytes({0, 10, 2, 1, 0, 0, 1, 2})));
    pair.ClosePeer();
    EXPECT_EQ(pair.connection->readFrame(&header, payload.data(), 1000), Zep::E_ERROR);
  }
}

TEST(ZepTcpFrameTest, SocketFaultsOnReadAndWrite) {
  using kivtest::FaultySocketSystem;
  struct Case {
    const char* name;
    FaultySocketSystem::Call call;
    int error;
    std::vector<uint8_t> before;  // bytes read by a first call, before the fault
    int32_t expected;
    const char* log;
  } cases[] = {
      {"poll fails", FaultySocketSystem::kPoll, EBADF, {}, Zep::E_ERROR, "readFrame: Error at select()"},
      {"recv fails in a header", FaultySocketSystem::kRecv, ECONNRESET, {}, Zep::E_ERROR,
       "socket failure while reading frame header"},
      {"recv fails in a payload", FaultySocketSystem::kRecv, ECONNRESET, Bytes({0, 10, 2, 1, 0, 0, 1}), Zep::E_ERROR,
       "socket failure while reading frame payload"},
      {"recv interrupted", FaultySocketSystem::kRecv, EINTR, {}, Zep::E_OK, ""},
      {"send fails", FaultySocketSystem::kSend, EPIPE, {}, Zep::E_ERROR, "WriteOutboundBuffer(): socket failure"},
  };
  // Everything is set up anew per case, so a fault or a half-read frame does not leak into the
  // next one.
  for (const Case& c : cases) {
    kivtest::LogCapture log;
    TcpPair pair(2, false);
    FaultySocketSystem faults;
    // Declared after the faults object, so it is destroyed first and does not outlive what it
    // points to. The pair is built before it, which keeps the rendezvous out of the fault
    // injection.
    KivScopedSeam<KivSocketSystem> seam(&faults);
    KivFrameHeader header;
    std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
    // A full header and 1 of 4 payload bytes are taken in by a first call that times out. The next
    // recv then fails inside the payload, which must be logged differently from a failure in a
    // header.
    if (!c.before.empty()) {
      ASSERT_TRUE(pair.peer->WriteBytes(c.before));
      EXPECT_EQ(pair.connection->readFrame(&header, payload.data(), 300), Zep::E_TIMEOUT) << c.name;
    }
    faults.FailNext(c.call, c.error);
    int32_t result;
    if (c.call == FaultySocketSystem::kSend) {
      result = pair.connection->sendFrame(KivFrameHeader::Make(2, FRAME_TYPE_DATA, 0, 1, 0), nullptr, 0);
    } else {
      // Data must be waiting, or poll would time out before recv is reached. The first 6 bytes are
      // a whole empty frame, so the interrupted recv has to be retried to get E_OK.
      ASSERT_TRUE(pair.peer->WriteBytes(Bytes({0, 6, 2, 1, 0, 0, 9, 9, 9})));
      result = pair.connection->readFrame(&header, payload.data(), 1000);
    }
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
  }
  // Short writes still put whole frames on the wire.
  TcpPair pair(2, false);
  FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  // The frame is 26 bytes, 6 of header and 20 of payload. The sender must go on from where each
  // short write stopped; repeating or skipping bytes would spoil the payload compared below.
  faults.ShortenNextSends(3, 10);
  const std::vector<uint8_t> data = PatternBytes(20, 13);
  ASSERT_EQ(pair.connection->sendFrame(KivFrameHeader::Make(2, FRAME_TYPE_DATA, 0, 1, 20), data.data(), 20),
            Zep::E_OK);
  RawFrame frame;
  ASSERT_TRUE(pair.peer->Read(&frame));
  EXPECT_EQ(frame.payload, data);
}

// Each case must take the connection to DEAD. The numbers in the logs are the codes readFrame
// returns: 70 for a header the parser refuses, 33 for a close between frames. Frame type 5 is well
// formed, so it passes the parser and is refused later.
TEST(ZepTcpConnectionTest, BadFramesKillTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* log;
  } cases[] = {
      {"size 5", Bytes({0, 5, 1, 1, 0, 0}), "readFrame() failed with error 70"},
      {"size 4103", Bytes({0x10, 0x07, 1, 1, 0, 0}), "readFrame() failed with error 70"},
      {"wrong version", Bytes({0, 6, 2, 1, 0, 0}), "readFrame() failed with error 70"},
      {"frame type 5", Bytes({0, 6, 1, 5, 0, 0}), "unexpected frame type 5"},
      {"peer closes", {}, "readFrame() failed with error 33"},
  };
  for (const Case& c : cases) {
    kivtest::LogCapture log;
    TcpPair pair(1);
    int waiterId = 0;
    // Waits without a time limit, so it returns only if the dying connection wakes it; a missed
    // wake-up would hang the test at waiter.get().
    auto waiter = std::async(std::launch::async, [&] { return pair.connection->WaitForNewStream(&waiterId, -1); });
    if (c.bytes.empty()) {
      pair.ClosePeer();
    } else {
      ASSERT_TRUE(pair.peer->WriteBytes(c.bytes));
    }
    EXPECT_TRUE(WaitFor([&] { return pair.connection->GetState() == Zep::DEAD; })) << c.name;
    EXPECT_EQ(waiter.get(), Zep::E_NOT_CONNECTED) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
  }
}

TEST(ZepTcpConnectionTest, VersionOneWritesNothingAndStreamsGetGoldenFrames) {
  TcpPair pair(1);
  RawFrame frame;
  // The read must run into its 300 ms limit.
  EXPECT_FALSE(pair.peer->Read(&frame, 300));  // no rendezvous frame on version 1

  int first = -1, second = -1;
  ASSERT_EQ(pair.connection->OpenStream(&first), Zep::E_OK);
  ASSERT_EQ(pair.connection->OpenStream(&second), Zep::E_OK);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  const std::vector<uint8_t> data = PatternBytes(10000, 1);
  // 10000 bytes are cut into payloads of 4096, 4096 and 1808, hence the frame sizes 4102, 4102 and
  // 1814 below.
  ASSERT_EQ(pair.connection->Send(first, data.data(), 10000), Zep::E_OK);
  ASSERT_EQ(pair.connection->CloseSegment(first), Zep::E_OK);
  ASSERT_EQ(pair.connection->CloseStream(first, false), Zep::E_OK);
  // Nothing was sent on the second stream, and opening it put no frame on the wire, so its abort
  // is the first the peer hears of id 1.
  ASSERT_EQ(pair.connection->CloseStream(second, true), Zep::E_OK);
  // The first close removed the id, so a repeated close by id finds no stream.
  EXPECT_EQ(pair.connection->CloseStream(first, false), Zep::E_INVALID_STREAM);

  // The frames in wire order. The opened flag goes on the first data frame alone, and the segment
  // and stream ends travel as empty 6-byte frames after the data.
  struct Expected {
    int frameSize, type, flags, streamId;
  } expected[] = {
      {4102, FRAME_TYPE_DATA, FRAME_FLAG_SENDER_OPENED, 0}, {4102, FRAME_TYPE_DATA, 0, 0},
      {1814, FRAME_TYPE_DATA, 0, 0},                        {6, FRAME_TYPE_DATA, FRAME_FLAG_END_OF_SEGMENT, 0},
      {6, FRAME_TYPE_DATA, FRAME_FLAG_END_OF_STREAM, 0},    {6, FRAME_TYPE_ABORT_STREAM, 0, 1},
  };
  std::vector<uint8_t> received;
  for (const Expected& e : expected) {
    ASSERT_TRUE(pair.peer->Read(&frame));
    EXPECT_EQ(frame.header._frameSize, e.frameSize);
    EXPECT_EQ(frame.header._version, 1);
    EXPECT_EQ(frame.header._frameType, e.type);
    EXPECT_EQ(frame.header._flags, e.flags);
    EXPECT_EQ(frame.header._streamId, e.streamId);
    received.insert(received.end(), frame.payload.begin(), frame.payload.end());
  }
  // The empty frames add nothing, so equality shows that the three pieces arrived whole and in
  // order.
  EXPECT_EQ(received, data);
}

TEST(ZepTcpConnectionTest, SenderBlocksOnAFullWindowUntilAnUpdate) {
  TcpPair pair(1);
  int id = -1;
  ASSERT_EQ(pair.connection->OpenStream(&id), Zep::E_OK);
  // 100 bytes more than the 65536 a stream may have outstanding, so Send cannot finish before the
  // peer grants credit.
  const std::vector<uint8_t> data = PatternBytes(65536 + 100, 2);
  auto sender = std::async(std::launch::async, [&] { return pair.connection->Send(id, data.data(), data.size()); });
  uint32_t got = 0;
  RawFrame frame;
  while (got < 65536 && pair.peer->Read(&frame)) got += frame.payload.size();
  EXPECT_EQ(got, 65536u);
  // Still waiting 400 ms after the window was used up: Send blocks rather than failing or
  // overrunning the peer.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  // The stream is named inside the entry, while the frame header carries id 0. A grant of exactly
  // 100 lets the remaining bytes go, in one frame.
  KivFrameWindowUpdateEntry entry{static_cast<uint8_t>(id), 100};
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_WINDOW_UPDATE, 0, 0, KivFrames::EncodeWindowUpdates({entry})));
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(sender.get(), Zep::E_OK);
  ASSERT_TRUE(pair.peer->Read(&frame));
  EXPECT_EQ(frame.payload.size(), 100u);
}

TEST(ZepTcpConnectionTest, RecvCases) {
  TcpPair pair(1);
  // 60000 bytes fit in the 64 KiB ring while nobody reads. Reading them all puts the ring's
  // position near its end, which the wrapping read below needs.
  const int id = PeerOpens(pair, 9, PatternBytes(60000, 3));
  ASSERT_EQ(id, 9);
  std::vector<uint8_t> buffer(70000);
  int32_t count = -1;
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 0, &count, -1), Zep::E_OK);  // size 0: no wait
  ASSERT_EQ(pair.connection->Recv(id, buffer.data(), 60000, &count, 3000), Zep::E_OK);
  EXPECT_EQ(count, 60000);

  // 10000 bytes that wrap the ring, read by one call.
  const std::vector<uint8_t> wrapping = PatternBytes(10000, 4);
  ASSERT_TRUE(pair.peer->WriteData(id, wrapping));
  // With 5536 bytes left before the end of the ring, the other 4464 lie at its start. Recv must
  // join both pieces, and waits until all 10000 are there.
  ASSERT_EQ(pair.connection->Recv(id, buffer.data(), 10000, &count, 3000), Zep::E_OK);
  ASSERT_EQ(count, 10000);
  EXPECT_TRUE(std::equal(wrapping.begin(), wrapping.end(), buffer.begin()));

  // The deadline returns what was copied: those bytes have left the ring.
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, 0, id, PatternBytes(10, 5)));
  // Recv waits for the full 100 until its deadline, then reports success with the 10 it has. With
  // nothing copied, as in the next call, the same deadline is a time-out.
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 200), Zep::E_OK);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 50), Zep::E_TIMEOUT);
  EXPECT_EQ(count, 0);

  // A segment end is a position: bytes of the next segment do not move it.
  std::vector<uint8_t> segment = PatternBytes(150, 6);
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_SEGMENT, id,
                               std::vector<uint8_t>(segment.begin(), segment.begin() + 100)));
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, 0, id, std::vector<uint8_t>(segment.begin() + 100, segment.end())));
  for (int i = 0; i < 10; ++i) {
    // Reads of 10 reach the mark at byte 100 on the tenth call, which returns the segment end
    // together with its last 10 bytes. The 50 bytes that follow are already on their way and must
    // not delay or hide it.
    EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 10, &count, 1000), i == 9 ? Zep::E_END_OF_SEGMENT : Zep::E_OK)
        << i;
    EXPECT_EQ(count, 10);
  }
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 200), Zep::E_OK);
  EXPECT_EQ(count, 50);
  EXPECT_TRUE(std::equal(segment.begin() + 100, segment.end(), buffer.begin()));

  // End of stream after 30 bytes: 0 with 30, then 50 with none, then the stream is gone.
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_STREAM, id, PatternBytes(30, 7)));
  // Unlike a segment end, the stream end does not come with the last bytes: this call returns them
  // as plain success, without waiting for the 70 missing, and the next one reports the end.
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 3000), Zep::E_OK);
  EXPECT_EQ(count, 30);
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 3000), Zep::E_END_OF_STREAM);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pair.connection->CloseStream(id, false), Zep::E_INVALID_STREAM);
}

TEST(ZepTcpConnectionTest, SizeZeroRecvReportsEndsWithoutWaitingAndLatePingAckIsIgnored) {
  kivtest::LogCapture log;
  TcpPair pair(1);
  const int id = PeerOpens(pair, 4, {});
  std::vector<uint8_t> buffer(10);
  int32_t count = -1;
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_PING_ACK, FRAME_FLAG_PING_ACK, 0,
                               KivFrames::EncodePingAck(1, ZepUdpPacket::PACKET_TYPE_RDV_ACK, 7, "ab", "c")));
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_SEGMENT, id));
  // The log line shows that the reader has dealt with the late frame, so the state checked next is
  // the one after it.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Extraneous PING_ACK data packet received - Ignored"); }));
  EXPECT_EQ(pair.connection->GetState(), Zep::CONNECTED);
  // Size 0 returns at once even with a time limit of -1, so the test has to poll. The call that
  // sees the segment end also uses it up, which is why the next one gets E_OK.
  ASSERT_TRUE(WaitFor([&] { return pair.connection->Recv(id, buffer.data(), 0, &count, -1) == Zep::E_END_OF_SEGMENT; }));
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 0, &count, -1), Zep::E_OK);  // reported once
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_STREAM, id));
  // The call that reports the end also removes the stream, so it must not be repeated after the
  // hit.
  ASSERT_TRUE(WaitFor([&] { return pair.connection->Recv(id, buffer.data(), 0, &count, -1) == Zep::E_END_OF_STREAM; }));
  EXPECT_EQ(pair.connection->FindStream(id), nullptr);  // delivered end of stream: gone

  // Closing a closed stream: 30 while the connection lives, 20 once it is dead.
  ZepStream* stream = pair.connection->FindStream(PeerOpens(pair, 5, {1}));
  ASSERT_NE(stream, nullptr);
  // Closes through the stream itself, not by id, so the stream stays listed and the pointer stays
  // valid for the calls below.
  EXPECT_EQ(stream->Close(false), Zep::E_OK);
  EXPECT_EQ(stream->Close(false), Zep::E_INVALID_STREAM);
  pair.ClosePeer();
  ASSERT_TRUE(WaitFor([&] { return pair.connection->GetState() == Zep::DEAD; }));
  // The dead connection now takes precedence over the closed stream.
  EXPECT_EQ(stream->Close(false), Zep::E_NOT_CONNECTED);
  // Drops two references: the one FindStream added and the table's own, which a direct Close
  // leaves to the caller. The pointer is set to null when the last one goes.
  pair.connection->ReleaseStreams(&stream, 2);
  EXPECT_EQ(stream, nullptr);
}

// The peer ends its stream and closes at once: the end is read as the end, after the data,
// even though the connection died first.
TEST(ZepTcpConnectionTest, AStreamEndFollowedByTheCloseReadsAsTheEnd) {
  TcpPair pair(1);
  const int id = PeerOpens(pair, 3, PatternBytes(20, 14));
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, FRAME_FLAG_END_OF_STREAM, id, PatternBytes(30, 15)));
  pair.ClosePeer();
  int next = -1;
  // PeerOpens already took the one new stream, so this wait ends with the connection's death.
  // Bytes arrive in order, so the end-of-stream frame was handled before the close.
  ASSERT_EQ(pair.connection->WaitForNewStream(&next, 3000), Zep::E_NOT_CONNECTED);  // dead now
  ASSERT_EQ(pair.connection->GetState(), Zep::DEAD);
  std::vector<uint8_t> buffer(100);
  int32_t count = 0;
  // 20 + 30 bytes are still readable from a DEAD connection; buffered data and the stream end come
  // before any connection error.
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 1000), Zep::E_OK);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 1000), Zep::E_END_OF_STREAM);
  EXPECT_EQ(pair.connection->Recv(id, buffer.data(), 100, &count, 1000), Zep::E_INVALID_STREAM);
}

TEST(ZepTcpConnectionTest, AbortFrameEndsAWaitingRecv) {
  TcpPair pair(1);
  const int id = PeerOpens(pair, 0, PatternBytes(1, 8));
  std::vector<uint8_t> buffer(100);
  int32_t count = 0;
  // Takes the one byte that opened the stream, so the next Recv finds nothing and has to wait.
  ASSERT_EQ(pair.connection->Recv(id, buffer.data(), 1, &count, 1000), Zep::E_OK);
  auto receiver = std::async(std::launch::async, [&] {
    int32_t n = 0;
    return pair.connection->Recv(id, buffer.data(), 100, &n, -1);
  });
  // Gives the receiver time to block in Recv, so that the abort has to wake it.
  KivSleepMs(100);
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_ABORT_STREAM, 0, id));
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), Zep::E_INVALID_STREAM);
}

TEST(ZepTcpConnectionTest, AStreamBeyondItsWindowIsAbortedAndTheOthersFlow) {
  kivtest::LogCapture log;
  TcpPair pair(1);
  // These 4096 bytes and 15 more such frames fill 65536 exactly; the sixteenth brings the total to
  // 69632 and overruns the ring.
  const int greedy = PeerOpens(pair, 1, PatternBytes(4096, 9));
  const int polite = PeerOpens(pair, 2, PatternBytes(1000, 10));
  // Nobody reads the greedy stream: 16 more frames overfill its 64 KiB ring.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, 0, greedy, PatternBytes(4096, 11)));
  RawFrame frame;
  ASSERT_TRUE(pair.peer->ReadType(FRAME_TYPE_ABORT_STREAM, &frame));
  EXPECT_EQ(frame.header._streamId, greedy);
  EXPECT_TRUE(log.Contains("overran its window"));
  // The overrun costs the stream, not the connection.
  EXPECT_EQ(pair.connection->GetState(), Zep::CONNECTED);

  // The other stream still receives, and its credit still goes back.
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, 0, polite, PatternBytes(500, 12)));
  std::vector<uint8_t> buffer(1500);
  int32_t count = 0;
  ASSERT_EQ(pair.connection->Recv(polite, buffer.data(), 1500, &count, 3000), Zep::E_OK);
  EXPECT_EQ(count, 1500);
  ASSERT_TRUE(pair.peer->ReadType(FRAME_TYPE_WINDOW_UPDATE, &frame));
  ASSERT_EQ(frame.payload.size(), 6u);
  const KivFrameWindowUpdateEntry entry = KivFrameWindowUpdateEntry::Read(frame.payload.data());
  EXPECT_EQ(entry._streamId, polite);
  // Credit equals the bytes the reader took, 1000 + 500, in a single entry. The unread greedy
  // stream earns none.
  EXPECT_EQ(entry._increment, 1500u);
}

TEST(ZepTcpConnectionTest, StreamsOpenedByThePeerAreBounded) {
  kivtest::LogCapture log;
  // The limit of 2 counts streams opened by the peer; the third is refused with an abort frame and
  // is not handed to WaitForNewStream.
  TcpPair pair(1, true, 2);
  EXPECT_EQ(PeerOpens(pair, 0, {1}), 0);
  EXPECT_EQ(PeerOpens(pair, 1, {1}), 1);
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, FRAME_FLAG_SENDER_OPENED, 2, {1}));
  RawFrame frame;
  ASSERT_TRUE(pair.peer->ReadType(FRAME_TYPE_ABORT_STREAM, &frame));
  EXPECT_EQ(frame.header._streamId, 2);
  int id = -1;
  EXPECT_EQ(pair.connection->WaitForNewStream(&id, 200), Zep::E_TIMEOUT);
  EXPECT_TRUE(log.Contains("refusing stream 2"));
  // A data frame for an id already held does not touch that stream.
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_DATA, FRAME_FLAG_SENDER_OPENED, 0, {2}));
  std::vector<uint8_t> buffer(2);
  int32_t count = 0;
  // Asks for 2 bytes to show that the second did not arrive: the call runs to its deadline and
  // returns just the byte that opened the stream.
  EXPECT_EQ(pair.connection->Recv(0, buffer.data(), 2, &count, 300), Zep::E_OK);
  EXPECT_EQ(count, 1);
}

TEST(ZepTcpRendezvousTest, OversizedOrTruncatedPingAckIsAnInvalidPacket) {
  kivtest::LogCapture log;
  TcpPair pair(2, false);
  // A second connection works on the pair's socket; the pair's own one has no reader running, so
  // the two do not compete for bytes. It is declared after the pair and so destroyed before it.
  ZepTcpConnection connection(2);
  auto rdv = std::async(std::launch::async, [&] {
    return connection.RdVWithPeer(pair.LocalFd(), nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "ab", "c", 7,
                                  5000);
  });
  RawFrame frame;
  ASSERT_TRUE(pair.peer->ReadType(FRAME_TYPE_PING_ACK, &frame));
  std::vector<uint8_t> ping = KivFrames::EncodePingAck(2, ZepUdpPacket::PACKET_TYPE_RDV_PING, 7, "ab", "c");
  std::vector<uint8_t> oversized = ping;
  oversized.resize(3000, 0);  // a valid packet in a frame longer than any datagram
  std::vector<uint8_t> truncated = ping;
  truncated[9] = 200;  // size field beyond the bytes received
  // Three bad packets in sound frames: too long, a size field that overruns the data, and 2 bytes.
  // Each is logged and skipped, and the exchange goes on.
  for (const auto& bad : {oversized, truncated, Bytes({0xCE, 2})}) {
    ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_PING_ACK, FRAME_FLAG_PING_ACK, 0, bad));
  }
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_PING_ACK, FRAME_FLAG_PING_ACK, 0, ping));
  // Packet byte 2 is the type, 16 for a ping and 17 for an acknowledgement. Pings sent again in
  // the meantime are passed over until the answer to the good ping comes.
  bool acked = false;
  while (!acked && pair.peer->ReadType(FRAME_TYPE_PING_ACK, &frame)) acked = frame.payload[2] == 17;
  ASSERT_TRUE(acked);
  ASSERT_TRUE(pair.peer->Write(FRAME_TYPE_PING_ACK, FRAME_FLAG_PING_ACK, 0,
                               KivFrames::EncodePingAck(2, ZepUdpPacket::PACKET_TYPE_RDV_ACK, 7, "ab", "c")));
  EXPECT_EQ(rdv.get(), Zep::E_OK);
  EXPECT_EQ(log.Count("returned invalid Rdv packet"), 3);
  // Closing here leaves the descriptor open, so the pair's destructor closes it and not this
  // connection's.
  EXPECT_EQ(connection.CloseConnection(false), Zep::E_OK);
}

TEST(ZepTcpRendezvousTest, ABadFrameEndsTheExchangeAtOnce) {
  kivtest::LogCapture log;
  TcpPair pair(2, false);
  ZepTcpConnection connection(2);
  // Written before the rendezvous starts, so it is there for the first read. The size of 5 is less
  // than a header, so the stream can no longer be split into frames, unlike a bad packet in a
  // sound frame.
  ASSERT_TRUE(pair.peer->WriteBytes(Bytes({0, 5, 2, 4, 1, 0})));
  // The code is E_TIMEOUT although the 60 seconds are not used up, so callers cannot tell the two
  // apart by the result.
  EXPECT_EQ(connection.RdVWithPeer(pair.LocalFd(), nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "ab", "c", 7,
                                   60000),
            Zep::E_TIMEOUT);
  EXPECT_EQ(log.Count("failed with error 70"), 1);  // not retried until the time-out
  EXPECT_TRUE(log.Contains("rendezVous FAILED"));
  EXPECT_EQ(connection.GetState(), Zep::NOT_CONNECTED);
}

TEST(ZepTcpConnectionTest, CloseConnectionRules) {
  kivtest::LogCapture log;
  {
    TcpPair pair(2, false);
    EXPECT_EQ(pair.connection->CloseConnection(true), Zep::E_NOT_CONNECTED);
    // F_GETFD returns -1 for a closed descriptor, so this shows that end 0 is still open.
    EXPECT_NE(fcntl(pair.LocalFd(), F_GETFD), -1);  // never met its peer: the socket stays
  }
  TcpPair pair(1);
  // The refusal must come before the arguments are looked at: 12345 is not the pair's socket and
  // must not replace it.
  EXPECT_EQ(pair.connection->RdVWithPeer(12345, nullptr, 3, "x", "y", 1, 100), Zep::E_ALREADY_CONNECTED);
  EXPECT_EQ(pair.connection->GetSocket(), pair.LocalFd());
  EXPECT_EQ(pair.connection->CloseConnection(false), Zep::E_OK);
  // A repeated close is harmless and reports success, with a log line as the sole trace.
  EXPECT_EQ(pair.connection->CloseConnection(false), Zep::E_OK);
  EXPECT_TRUE(log.Contains("already closed"));
  EXPECT_NE(fcntl(pair.LocalFd(), F_GETFD), -1);
}

TEST(CircularBufferTest, WrapsInContiguousPieces) {
  CircularBuffer ring(8);
  const uint8_t in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint8_t out[9] = {};
  EXPECT_EQ(ring.Write(in, 6), 6u);
  EXPECT_EQ(ring.Read(out, 5), 5u);
  // Six bytes written and five read leave one byte at index 5. Seven places are free, but just two
  // of them before the end of the buffer.
  EXPECT_EQ(ring.GetContiguousFreeBufferSize(), 2u);
  // Two bytes go to indexes 6 and 7 and five to the start, so all 8 places can be in use at once.
  // A short count, not an error, tells the caller what did not fit.
  EXPECT_EQ(ring.Write(in, 9), 7u);  // wraps; the ninth byte does not fit
  // From index 5 to the end: the 6 left over, then 1 and 2. A single Read still crosses the end
  // and returns all 8.
  EXPECT_EQ(ring.GetContiguousDataBufferSize(), 3u);
  EXPECT_EQ(ring.Read(out, 9), 8u);
  const uint8_t expected[] = {6, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(std::equal(expected, expected + 8, out));
}

}  // namespace
