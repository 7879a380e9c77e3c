// ZepUdpConnection on real loopback sockets: the rendezvous against a second connection, a
// hand-driven peer and a relay that drops chosen datagrams; the operations; liveness; data.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivLogLimiter.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivThread/tests/ThreadTestUtil.h"
#include "Shared/ZepProtocol/UdpAckRecord.h"
#include "Shared/ZepProtocol/UdpStreamOut.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepUdpConnection.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using zeptest::ConnectedPair;
using zeptest::UdpRawPeer;

constexpr int kPing = ZepUdpPacket::PACKET_TYPE_RDV_PING;
constexpr int kAck = ZepUdpPacket::PACKET_TYPE_RDV_ACK;

class ZepUdpConnectionTest : public ::testing::Test {
 protected:
  ZepManager _manager{false, 1};
};

// Bounds the waits for events that the code under test must bring about: reaching one
// is a failure, not a measure.
constexpr int32_t kEventWaitMs = 20000;

// Events counted from another thread (a relay's drop rule), waited for with a real-time
// bound that only turns a hang into a failure.
class EventCount {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_count;
    _changed.notify_all();
  }
  int Get() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _count;
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(kEventWaitMs), [&] { return _count >= count; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _count = 0;
};

TEST_F(ZepUdpConnectionTest, BothSidesMeetOnTheirOwnSocketsAndMoveData) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet()) << pair.resultA << " " << pair.resultB;
  EXPECT_EQ(pair.a->GetState(), Zep::CONNECTED);
  EXPECT_EQ(pair.b->GetState(), Zep::CONNECTED);
  EXPECT_EQ(pair.a->GetSocket(), pair.socketA);
  EXPECT_EQ(pair.b->GetSocket(), pair.socketB);
  EXPECT_EQ(pair.a->GetPeerAddress().sin_port, zeptest::SocketAddress(pair.socketB).sin_port);
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 2, 256 * 1024));
  EXPECT_TRUE(zeptest::MoveData(*pair.b, *pair.a, 1, 64 * 1024));
}

// The kernel's size of one of a socket's buffers (it reports twice the size asked).
int SocketBufferSize(int socket, int option) {
  int size = 0;
  socklen_t length = sizeof size;
  return getsockopt(socket, SOL_SOCKET, option, &size, &length) == 0 ? size : -1;
}

long ReadSysctl(const char* path) {
  const std::string text = kivtest::ReadFile(path);
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

// A full window of every one of 8 streams arrives at once on loopback; with the default
// receive buffer the kernel dropped the end of the burst. The buffers grow only when the
// connection takes the socket, past the system's cap when the process may.
TEST_F(ZepUdpConnectionTest, TakesItsSocketWithRoomForFullWindows) {
  struct Direction {
    const char* name;
    int option;
    const char* cap;
  };
  const Direction directions[] = {{"receive", SO_RCVBUF, "/proc/sys/net/core/rmem_max"},
                                  {"send", SO_SNDBUF, "/proc/sys/net/core/wmem_max"}};
  kivtest::LogCapture log;
  ConnectedPair failed;
  ConnectedPair pair;
  std::vector<int> before;
  for (const Direction& d : directions) before.push_back(SocketBufferSize(failed.socketA, d.option));
  // No peer answers: the caller keeps its socket as it was.
  sockaddr_in silent = zeptest::SocketAddress(failed.socketB);
  EXPECT_EQ(failed.a->RdVWithPeer(failed.socketA, &silent, ZepUdpConnection::CONNECT_DIRECT, "x", "y", 1, 300),
            Zep::E_TIMEOUT);
  ASSERT_TRUE(pair.Meet()) << pair.resultA << " " << pair.resultB;
  const int asked = ZepUdpConnection::kSocketBufferBytes;
  for (std::size_t i = 0; i < std::size(directions); ++i) {
    const Direction& d = directions[i];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(SocketBufferSize(failed.socketA, d.option), before[i]);
    const long cap = ReadSysctl(d.cap);
    const long expected = geteuid() == 0 ? 2L * asked : 2L * std::min<long>(asked, cap);
    for (int socket : {pair.socketA, pair.socketB}) EXPECT_GE(SocketBufferSize(socket, d.option), expected);
  }
  if (geteuid() == 0) {
    EXPECT_FALSE(log.Contains("raise net.core.rmem_max")) << log.Text();
  }
}

// The real socket calls, as an unprivileged process on a system with Linux's default cap
// sees them: buffers asked beyond 212992 bytes get that, the forcing options are refused.
class CappedBufferSockets : public KivSocketSystemImpl {
 public:
  static constexpr int kCap = 212992;
  int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) override {
    if (level == SOL_SOCKET && (name == SO_RCVBUFFORCE || name == SO_SNDBUFFORCE)) {
      errno = EPERM;
      return -1;
    }
    if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_SNDBUF) && length == sizeof(int)) {
      const int capped = std::min(*static_cast<const int*>(value), kCap);
      return KivSocketSystemImpl::SetSockOpt(fd, level, name, &capped, sizeof capped);
    }
    return KivSocketSystemImpl::SetSockOpt(fd, level, name, value, length);
  }
};

TEST_F(ZepUdpConnectionTest, WithoutThePrivilegeTheBuffersGrowToTheCapAndTheLogSaysSo) {
  CappedBufferSockets sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  kivtest::LogCapture log;
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet()) << pair.resultA << " " << pair.resultB;
  for (int socket : {pair.socketA, pair.socketB}) {
    EXPECT_EQ(SocketBufferSize(socket, SO_RCVBUF), 2 * CappedBufferSockets::kCap);
    EXPECT_EQ(SocketBufferSize(socket, SO_SNDBUF), 2 * CappedBufferSockets::kCap);
  }
  EXPECT_TRUE(log.Contains("socket receive buffer holds 425984 bytes")) << log.Text();
  EXPECT_TRUE(log.Contains("raise net.core.rmem_max")) << log.Text();
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 2, 128 * 1024));
}

TEST_F(ZepUdpConnectionTest, PortBurstMeetsToo) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet(ZepUdpConnection::CONNECT_TO_MULTIPLE_PORTS)) << pair.resultA << " " << pair.resultB;
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 1, 32 * 1024));
}

// Every RDV_ACK of A's rendezvous is lost: A finishes (B's RDV_ACK reached it), B would time
// out but for the RDV_ACK that connected A answers with.
TEST_F(ZepUdpConnectionTest, LostLastRdvAckIsMendedByTheConnectedSide) {
  ConnectedPair pair;
  ZepUdpConnection* a = pair.a.get();
  std::atomic<int> droppedAcks{0};
  const bool met = pair.Meet(ZepUdpConnection::CONNECT_DIRECT, [&](bool fromA, const uint8_t* data, std::size_t) {
    if (fromA && data[2] == kAck && a->GetRdvAnswers() == 0) {
      ++droppedAcks;
      return true;
    }
    return false;
  });
  ASSERT_TRUE(met) << pair.resultA << " " << pair.resultB;
  EXPECT_GE(droppedAcks.load(), 1);
  EXPECT_GE(pair.a->GetRdvAnswers(), 1u);
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 1, 64 * 1024));
  EXPECT_TRUE(zeptest::MoveData(*pair.b, *pair.a, 1, 64 * 1024));
  // Once B has heard A's KEEPALIVE or data, an RDV_ACK from A's side goes unanswered: B
  // decides before it counts the packet, so the count marks the decision.
  const uint64_t answers = pair.b->GetRdvAnswers();
  const uint64_t rdvIn = pair.b->GetCounters().rdvIn;
  ZepRdvPayload payload;
  payload.Build(7, zeptest::kLocation, zeptest::kName);
  ZepUdpPacket rdvAck(2, kAck, payload.GetBuffer(), payload.GetSize());
  rdvAck.SetChecksum();
  const sockaddr_in toB = pair.relay->ForA();
  sendto(pair.socketA, rdvAck.GetBuffer(), static_cast<size_t>(rdvAck.GetDatagramSize()), 0,
         reinterpret_cast<const sockaddr*>(&toB), sizeof toB);
  EXPECT_TRUE(pair.b->WaitUntil([&] { return pair.b->GetCounters().rdvIn > rdvIn; }, kEventWaitMs));
  EXPECT_EQ(pair.b->GetRdvAnswers(), answers);
}

// A rendezvous with a raw peer whose ACK (another connection id than ours: accepted)
// is there before ours goes out.
int32_t MeetRawPeer(UdpRawPeer& peer, int socket, ZepUdpConnection& connection) {
  peer.SendRdv(zeptest::SocketAddress(socket), kAck, zeptest::kLocation, zeptest::kName, 99);
  sockaddr_in to = peer.Address();
  return connection.RdVWithPeer(socket, &to, ZepUdpConnection::CONNECT_DIRECT, zeptest::kLocation, zeptest::kName, 7,
                                2000);
}

TEST_F(ZepUdpConnectionTest, AnAckReceivedFirstSucceedsRightAfterSendingOne) {
  UdpRawPeer peer;
  const int socket = zeptest::BoundUdpSocket();
  ZepUdpConnection connection(2);
  ASSERT_EQ(MeetRawPeer(peer, socket, connection), Zep::E_OK);
  EXPECT_EQ(connection.GetState(), Zep::CONNECTED);
  const std::vector<int> types = peer.ReadTypes(100);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], kPing);
  EXPECT_EQ(types[1], kAck);
  EXPECT_EQ(types[2], ZepUdpPacket::KEEPALIVE);  // at once when connected
  EXPECT_EQ(connection.CloseConnection(true), Zep::E_OK);
  EXPECT_FALSE(zeptest::IsOpenDescriptor(socket));
}

// Packets that must not complete a rendezvous: it ends with 21 and learns no port.
TEST_F(ZepUdpConnectionTest, ForeignRendezvousPacketsAreRefused) {
  struct Case {
    const char* name;
    uint32_t host;  // where the packets come from
    std::string location, peerName;
    const char* logged;
  };
  const Case cases[] = {
      {"other name", INADDR_LOOPBACK, zeptest::kLocation, "mallory", "Rdv.peerName mismatch myName: mallory != alice"},
      {"other location", INADDR_LOOPBACK, "elsewhere", zeptest::kName, "location mismatch: elsewhere"},
      {"other host", INADDR_LOOPBACK + 1, zeptest::kLocation, zeptest::kName, "is not from the peer, dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    UdpRawPeer peer;                // the peer the server named, which says nothing
    UdpRawPeer intruder(c.host);
    const int socket = zeptest::BoundUdpSocket();
    ZepUdpConnection connection(2);
    std::atomic<bool> done{false};
    std::thread noise([&] {
      while (!done.load()) {
        intruder.SendRdv(zeptest::SocketAddress(socket), kAck, c.location, c.peerName);
        KivSleepMs(30);
      }
    });
    sockaddr_in to = peer.Address();
    const uint16_t port = to.sin_port;
    EXPECT_EQ(connection.RdVWithPeer(socket, &to, ZepUdpConnection::CONNECT_DIRECT, zeptest::kLocation,
                                     zeptest::kName, 7, 700),
              Zep::E_TIMEOUT);
    done = true;
    noise.join();
    EXPECT_EQ(to.sin_port, port);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_TRUE(log.Contains("rendezVous FAILED"));
    EXPECT_EQ(connection.GetState(), Zep::NOT_CONNECTED);
    EXPECT_TRUE(zeptest::IsOpenDescriptor(socket));
    SocketUtilities::CloseSocket(socket);
  }
}

// Datagrams anyone may send to a rendezvous port, each refused by another check.
std::vector<std::vector<uint8_t>> JunkDatagrams() {
  const auto bytesOf = [](ZepUdpPacket& packet) {
    packet.SetChecksum();
    return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
  };
  const auto rdv = [&](int type, const std::string& location, const std::string& name, int version = 2) {
    ZepRdvPayload payload;
    payload.Build(7, location, name);
    ZepUdpPacket packet(version, type, payload.GetBuffer(), payload.GetSize());
    return bytesOf(packet);
  };
  ZepUdpPacket keepAlive(2, ZepUdpPacket::KEEPALIVE, nullptr, 0);
  const uint8_t bytes[40] = {1, 2, 3};
  ZepUdpPacket data(2, ZepUdpPacket::DATA, bytes, sizeof bytes);
  data.SetPacketNumber(10);
  data.SetFlags(ZepUdpPacket::FLAG_STREAM_OPENED);
  const uint8_t fivePayload[5] = {0, 0, 0, 7, 0};
  ZepUdpPacket cutRdv(2, kAck, fivePayload, sizeof fivePayload);
  std::vector<uint8_t> badChecksum = bytesOf(keepAlive);
  badChecksum[11] ^= 0xFF;
  return {
      std::vector<uint8_t>(5, 0xCE),                  // too small
      badChecksum,                                    // checksum
      rdv(kPing, zeptest::kLocation, zeptest::kName, 1),  // other version
      rdv(kPing, zeptest::kLocation, "mallory"),      // foreign name
      rdv(kAck, "elsewhere", zeptest::kName),         // foreign location
      bytesOf(cutRdv),                                // RDV payload that does not parse
      bytesOf(keepAlive),                             // other types
      bytesOf(data),
  };
}

// A connection met by a hand-driven peer, under a peer's log set-up (information level,
// 5 MiB files, two backups) on the test clock, its last line before the flood written.
class ForgedFloodTest : public ZepUdpConnectionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KivLogToFile(_file, KIV_TRACE_INFO, 5242880, 2));
    KivTraceLimiter().Reset();
    ASSERT_EQ(MeetRawPeer(_peer, _socket, _connection), Zep::E_OK);
    KIV_INFO("before the flood");
  }
  void TearDown() override {
    EXPECT_EQ(_connection.CloseConnection(true), Zep::E_OK);
    KivLogReset();
  }

  KivScopedTestClock _clock;
  kivtest::TempDir _dir;
  const std::string _file = _dir.File("peer.log");
  UdpRawPeer _peer;
  const int _socket = zeptest::BoundUdpSocket();
  ZepUdpConnection _connection{2};
};

// 30,000 datagrams with the peer's address (anyone can forge it, and the checksum is no
// secret) on a connected connection, under the log set-up of a peer (information level,
// 5 MiB files, two backups): each kind of refusal is logged a few times whole, the log
// grows by a bounded amount and keeps the lines written before the flood.
TEST_F(ForgedFloodTest, SpoofedDatagramsCostABoundedLog) {
  KivScopedTestClock& clock = _clock;
  UdpRawPeer& peer = _peer;
  ZepUdpConnection& connection = _connection;
  const std::string& file = _file;
  const sockaddr_in target = zeptest::SocketAddress(_socket);

  const auto bytesOf = [](ZepUdpPacket& packet) {
    packet.SetChecksum();
    return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
  };
  ZepUdpPacket keepAlive(2, ZepUdpPacket::KEEPALIVE, nullptr, 0);
  std::vector<uint8_t> badChecksum = bytesOf(keepAlive);
  badChecksum[11] ^= 0xFF;
  ZepUdpPacket otherVersion(1, ZepUdpPacket::KEEPALIVE, nullptr, 0);
  uint8_t record[UdpAckRecord::WIRE_SIZE];
  UdpAckRecord(77, 0, 3).Write(record);
  ZepUdpPacket ackOfNoStream(2, ZepUdpPacket::ACK_PACKET, record, sizeof record);
  ZepUdpPacket emptyAck(2, ZepUdpPacket::ACK_PACKET, nullptr, 0);
  ZepUdpPacket unknownType(2, 99, nullptr, 0);
  const std::vector<std::vector<uint8_t>> kinds = {
      badChecksum, std::vector<uint8_t>(5, 0xCE), bytesOf(otherVersion), bytesOf(ackOfNoStream),
      bytesOf(emptyAck), bytesOf(unknownType),
  };
  const std::vector<uint8_t> marker = bytesOf(keepAlive);
  const uint64_t keepAlivesBefore = connection.GetCounters().keepAliveIn;
  const auto sizeBefore = std::filesystem::file_size(file);

  // In batches that the socket's buffer holds, each closed by a valid keep-alive: once it
  // is counted, the batch before it has been read.
  constexpr int kDatagrams = 30000;
  constexpr int kBatch = 200;
  for (int sent = 0, batch = 1; sent < kDatagrams; ++batch) {
    for (int i = 0; i < kBatch && sent < kDatagrams; ++i, ++sent) peer.Send(target, kinds[sent % kinds.size()]);
    peer.Send(target, marker);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return connection.GetCounters().keepAliveIn >= keepAlivesBefore + batch; }))
        << sent;
  }
  const auto growth = std::filesystem::file_size(file) - sizeBefore;
  const std::string text = kivtest::ReadFile(file);
  // Six kinds, up to two lines each, at most kBurst times whole: a few tens of kilobytes
  // (unlimited, about 10 MB, and the earlier lines rotated away).
  EXPECT_LT(growth, 64u * 1024u) << growth;
  EXPECT_NE(text.find("before the flood"), std::string::npos);
  EXPECT_NE(text.find("invalid checksum"), std::string::npos);
  EXPECT_NE(text.find("unknown packet type 99"), std::string::npos);
  EXPECT_EQ(text.find("repeated"), std::string::npos);
  std::cout << "30,000 spoofed datagrams: the log grew by " << growth << " bytes\n";

  // A minute on (in steps the connection's time-out allows, the peer heard at each), the
  // next one brings the counts of the one before.
  uint64_t expected = keepAlivesBefore + (kDatagrams + kBatch - 1) / kBatch;
  for (int step = 0; step < 5; ++step) {
    clock.Advance(KivLogLimiter::kIntervalMs / 5);
    peer.Send(target, marker);
    ++expected;
    ASSERT_TRUE(kivtest::WaitUntil([&] { return connection.GetCounters().keepAliveIn >= expected; })) << step;
  }
  peer.Send(target, badChecksum);
  peer.Send(target, marker);
  ++expected;
  ASSERT_TRUE(kivtest::WaitUntil([&] { return connection.GetCounters().keepAliveIn >= expected; }));
  EXPECT_NE(
      kivtest::ReadFile(file).find("ZepUdpPacket: invalid checksum. ... repeated 4990 more times in the last 60 s"),
      std::string::npos)
      << kivtest::ReadFile(file).substr(0, 20000);
}

// Forged datagrams whose lines vary (stream ids, sizes), 10,000 of each kind from the peer's
// address on a connected connection, under a peer's log set-up: each kind writes its lines
// a few times whole, then counts, and all of them share the log's budget for such lines,
// so the log grows by a bounded amount a minute and keeps its first line.
TEST_F(ForgedFloodTest, VariedForgedDatagramsCostABoundedLog) {
  KivScopedTestClock& clock = _clock;
  UdpRawPeer& peer = _peer;
  ZepUdpConnection& connection = _connection;
  const std::string& file = _file;
  const std::string firstLine = kivtest::ReadFile(file).substr(0, kivtest::ReadFile(file).find('\n'));
  ASSERT_FALSE(firstLine.empty());
  const sockaddr_in target = zeptest::SocketAddress(_socket);

  const auto bytesOf = [](ZepUdpPacket& packet) {
    packet.SetChecksum();
    return std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
  };
  using Datagrams = std::vector<std::vector<uint8_t>>;
  const auto opener = [&](int i) {
    uint8_t payload[24];
    for (size_t k = 0; k < sizeof payload; ++k) payload[k] = static_cast<uint8_t>(i + k);
    ZepUdpPacket data(2, ZepUdpPacket::DATA, payload, sizeof payload);
    data.SetStreamId(i % 256);
    data.SetPacketNumber(UdpStreamOut::kFirstPacketNumber);
    data.SetFlags(ZepUdpPacket::FLAG_STREAM_OPENED | ZepUdpPacket::FLAG_END_OF_BUFFER);
    return bytesOf(data);
  };
  const auto abortOf = [&](int i) {
    ZepUdpPacket abort(2, ZepUdpPacket::PACKET_TYPE_ABORT_STREAM, nullptr, 0);
    abort.SetStreamId(i % 256);
    return bytesOf(abort);
  };
  const struct Kind {
    const char* name;
    std::function<Datagrams(int)> make;  // the datagrams of round i
    const char* line;                    // a line the kind writes
  } kinds[] = {
      {"streams opened and aborted, ids 0-255",
       [&](int i) {
         return Datagrams{opener(i), abortOf(i)};
       },
       "creating stream id"},
      {"ACK records of streams that do not exist",
       [&](int i) {
         uint8_t record[UdpAckRecord::WIRE_SIZE];
         UdpAckRecord(i % 256, 10 + i % 500, i % 60).Write(record);
         ZepUdpPacket ack(2, ZepUdpPacket::ACK_PACKET, record, sizeof record);
         return Datagrams{bytesOf(ack)};
       },
       "invalid stream"},
      {"datagrams longer than their header says",
       [&](int i) {
         ZepUdpPacket keepAlive(2, ZepUdpPacket::KEEPALIVE, nullptr, 0);
         std::vector<uint8_t> bytes = bytesOf(keepAlive);
         bytes.resize(bytes.size() + 1 + i % 400, 0x5A);
         return Datagrams{bytes};
       },
       "is not matching read size"},
  };
  ZepUdpPacket keepAlive(2, ZepUdpPacket::KEEPALIVE, nullptr, 0);
  const std::vector<uint8_t> marker = bytesOf(keepAlive);
  uint64_t expected = connection.GetCounters().keepAliveIn;
  const auto heard = [&]() {
    peer.Send(target, marker);
    ++expected;
    return kivtest::WaitUntil([&] { return connection.GetCounters().keepAliveIn >= expected; });
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto sizeBefore = std::filesystem::file_size(file);
    // In batches the socket's buffer holds, each closed by a keep-alive: once it is counted,
    // the batch before it has been read.
    constexpr int kDatagrams = 10000;
    int sent = 0;
    for (int round = 0; sent < kDatagrams; ++round) {
      for (const std::vector<uint8_t>& datagram : kind.make(round)) {
        peer.Send(target, datagram);
        ++sent;
      }
      if (round % 100 == 99) ASSERT_TRUE(heard()) << sent;
    }
    ASSERT_TRUE(heard());
    const auto growth = std::filesystem::file_size(file) - sizeBefore;
    const std::string text = kivtest::ReadFile(file);
    // Unlimited: about 200 bytes a datagram, 2 MB a kind.
    EXPECT_LT(growth, 16u * 1024u) << growth;
    EXPECT_NE(text.find(kind.line), std::string::npos);
    EXPECT_EQ(text.substr(0, firstLine.size()), firstLine);
    std::cout << kind.name << ": 10,000 datagrams grew the log by " << growth << " bytes\n";
    // A minute on, in steps the connection's time-out allows: the next kind has a new budget.
    for (int step = 0; step < 5; ++step) {
      clock.Advance(KivLogLimiter::kIntervalMs / 5);
      ASSERT_TRUE(heard()) << step;
    }
  }
  EXPECT_EQ(connection.GetState(), Zep::CONNECTED);
}

// A flood of junk on both rendezvous ports, from the peer's host and from another one,
// during the whole rendezvous: each side drains it and the pair meets as usual. (A pause
// after each refused datagram drained about ten a second: 50 a second made it time out.)
TEST_F(ZepUdpConnectionTest, ARendezvousMeetsThroughAFloodOfJunk) {
  constexpr int kPerSecond = 2000;
  constexpr int kBurst = 20;        // per 10 ms
  constexpr int kMostJunk = 20000;  // 10 s of it: far longer than the rendezvous' time-out
  ConnectedPair pair;
  const std::vector<std::vector<uint8_t>> junk = JunkDatagrams();
  // Right texts, but from a host that is not the peer's.
  UdpRawPeer stranger;
  const int fromPeerHost = zeptest::BoundUdpSocket(pair.host);
  const sockaddr_in targets[2] = {zeptest::SocketAddress(pair.socketA), zeptest::SocketAddress(pair.socketB)};
  KivMutex mutex;
  KivCondition changed;
  int sent = 0;
  bool met = false;
  std::thread flood([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0;; ++i) {
      if (i % kBurst == 0 && i > 0) {
        // Pacing, not synchronisation: kBurst datagrams every 1000 * kBurst / kPerSecond ms.
        next += std::chrono::milliseconds(1000 * kBurst / kPerSecond);
        std::this_thread::sleep_until(next);
      }
      {
        KivMutexLock lock(mutex);
        if (met || sent >= kMostJunk) return;
        ++sent;
        changed.Broadcast();
      }
      const sockaddr_in& to = targets[i % 2];
      if (i % (junk.size() + 1) == junk.size()) {
        stranger.SendRdv(to, kAck);
      } else {
        const std::vector<uint8_t>& datagram = junk[(i / 2) % junk.size()];
        sendto(fromPeerHost, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
  });
  {
    // Both ports hold junk before either side starts.
    KivMutexLock lock(mutex);
    while (sent < 4 * kBurst) changed.Wait(mutex);
  }
  const bool bothMet = pair.Meet(ZepUdpConnection::CONNECT_DIRECT, nullptr, 3000);
  int sentWhenMet = 0;
  {
    KivMutexLock lock(mutex);
    met = true;
    sentWhenMet = sent;
  }
  flood.join();
  SocketUtilities::CloseSocket(fromPeerHost);
  EXPECT_TRUE(bothMet) << pair.resultA << " " << pair.resultB;
  // The flood lasted the whole rendezvous.
  EXPECT_LT(sentWhenMet, kMostJunk);
  EXPECT_TRUE(zeptest::MoveData(*pair.a, *pair.b, 1, 64 * 1024));
}

TEST_F(ZepUdpConnectionTest, UnsupportedBehavioursSendNothing) {
  for (int behaviour : {ZepUdpConnection::CONNECT_NOT_SUPPORTED, ZepUdpConnection::CONNECT_TO_TURNSERVER}) {
    UdpRawPeer peer;
    const int socket = zeptest::BoundUdpSocket();
    ZepUdpConnection connection(2);
    sockaddr_in to = peer.Address();
    EXPECT_EQ(connection.RdVWithPeer(socket, &to, behaviour, zeptest::kLocation, zeptest::kName, 7, 1000),
              Zep::E_TRAVERSAL);
    EXPECT_TRUE(peer.ReadTypes(50).empty());
    SocketUtilities::CloseSocket(socket);
  }
}

TEST_F(ZepUdpConnectionTest, SecondRendezvousGives60) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet());
  sockaddr_in to = zeptest::SocketAddress(pair.socketB);
  EXPECT_EQ(pair.a->RdVWithPeer(pair.socketA, &to, 1, zeptest::kLocation, zeptest::kName, 7, 500),
            Zep::E_ALREADY_CONNECTED);
}

TEST_F(ZepUdpConnectionTest, AWriterThatCannotStartGives1020AndLeavesTheSocket) {
  kivthreadtest::CountingThreadSystem threads;
  threads.failCreateAt = 1;  // the writer
  UdpRawPeer peer;
  const int socket = zeptest::BoundUdpSocket();
  ZepUdpConnection connection(2);
  peer.SendRdv(zeptest::SocketAddress(socket), kAck);
  sockaddr_in to = peer.Address();
  {
    KivScopedSeam<KivThreadSystem> seam(&threads);
    EXPECT_EQ(connection.RdVWithPeer(socket, &to, 1, zeptest::kLocation, zeptest::kName, 7, 2000),
              Zep::E_THREAD_START);
  }
  EXPECT_EQ(threads.Joined().size(), 1u);  // the reader
  EXPECT_EQ(connection.GetState(), Zep::NOT_CONNECTED);
  EXPECT_EQ(connection.GetSocket(), -1);
  EXPECT_TRUE(zeptest::IsOpenDescriptor(socket));
  // The caller may try again on the same connection.
  peer.ReadTypes(20);
  peer.SendRdv(zeptest::SocketAddress(socket), kAck);
  ASSERT_EQ(connection.RdVWithPeer(socket, &to, 1, zeptest::kLocation, zeptest::kName, 7, 2000), Zep::E_OK);
  const std::vector<int> types = peer.ReadTypes(100);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], kPing);  // one ping, not a stream of them
  EXPECT_EQ(types[1], kAck);
  EXPECT_EQ(types[2], ZepUdpPacket::KEEPALIVE);
  EXPECT_EQ(connection.CloseConnection(true), Zep::E_OK);
}

TEST_F(ZepUdpConnectionTest, OperationsBeforeTheRendezvous) {
  ZepUdpConnection connection(2);
  int id = 5;
  EXPECT_EQ(connection.OpenStream(&id), Zep::E_NOT_CONNECTED);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(connection.CloseStream(0, true), Zep::E_NOT_CONNECTED);
  EXPECT_EQ(connection.CloseConnection(true), Zep::E_NOT_CONNECTED);
}

TEST_F(ZepUdpConnectionTest, StreamIdsRoundRobinAndRunOut) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet());
  int id = -1;
  ASSERT_EQ(pair.a->OpenStream(&id), Zep::E_OK);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(pair.a->CloseStream(id, true), Zep::E_OK);
  ASSERT_EQ(pair.a->OpenStream(&id), Zep::E_OK);
  EXPECT_EQ(id, 1);
  // 2..255; 0, aborted a moment ago, stays held while B may still repeat or answer it.
  for (int i = 0; i < 254; ++i) ASSERT_EQ(pair.a->OpenStream(&id), Zep::E_OK) << i;
  EXPECT_EQ(id, 255);
  kivtest::LogCapture log;
  EXPECT_EQ(pair.a->OpenStream(&id), Zep::E_NO_FREE_STREAM_ID);
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(log.Contains("all stream IDs are in use!"));
  EXPECT_EQ(pair.a->CloseStream(300, false), Zep::E_INVALID_STREAM);
}

// On the test clock, which moves only when the test says: the ABORT_STREAM goes out with no
// time passed, and again each time the clock passes the repetition period (1000 ms) while
// B's answers are lost. Two lost answers and two moves of the clock: exactly three.
TEST_F(ZepUdpConnectionTest, AbortIsSentAtOnceAndRepeatedUntilAcknowledged) {
  KivScopedTestClock clock;
  ConnectedPair pair;
  EventCount droppedAbortAcks;
  ASSERT_TRUE(pair.Meet(ZepUdpConnection::CONNECT_DIRECT, [&](bool fromA, const uint8_t* data, std::size_t) {
    if (fromA || data[2] != ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK || droppedAbortAcks.Get() == 2) return false;
    droppedAbortAcks.Add();
    return true;
  }));
  int id = -1;
  ASSERT_EQ(pair.a->OpenStream(&id), Zep::E_OK);
  const uint32_t start = kiv_get_time_ms();
  ASSERT_EQ(pair.a->CloseStream(id, true), Zep::E_OK);
  ASSERT_TRUE(droppedAbortAcks.WaitFor(1));  // B answered the first
  EXPECT_EQ(kiv_get_time_ms(), start);
  EXPECT_EQ(pair.a->GetCounters().abortOut, 1u);
  EXPECT_EQ(pair.a->GetPendingAbortCount(), 1);
  clock.Advance(1001);
  ASSERT_TRUE(droppedAbortAcks.WaitFor(2));
  EXPECT_EQ(pair.a->GetCounters().abortOut, 2u);
  clock.Advance(1001);
  EXPECT_TRUE(pair.a->WaitUntil([&] { return pair.a->GetPendingAbortCount() == 0; }, -1));
  EXPECT_EQ(pair.a->GetCounters().abortOut, 3u);
  EXPECT_EQ(pair.a->CloseStream(id, true), Zep::E_INVALID_STREAM);
}

TEST_F(ZepUdpConnectionTest, EndOfStreamRemovesTheStream) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet());
  int id = -1;
  ASSERT_EQ(pair.a->OpenStream(&id), Zep::E_OK);
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(pair.a->Send(id, bytes, 3), Zep::E_OK);
  ASSERT_EQ(pair.a->CloseStream(id, false), Zep::E_OK);
  int peerId = -1;
  ASSERT_EQ(pair.b->WaitForNewStream(&peerId, 5000), Zep::E_OK);
  // Another holder (as the writer is during a scan) keeps the closed stream in the table.
  ZepStream* held = pair.b->FindStream(peerId);
  ASSERT_NE(held, nullptr);
  uint8_t buffer[16];
  int32_t got = 0;
  int32_t result = Zep::E_OK;
  while (result == Zep::E_OK) result = pair.b->Recv(peerId, buffer, sizeof buffer, &got, 5000);
  EXPECT_EQ(result, Zep::E_END_OF_STREAM);
  EXPECT_EQ(pair.b->Recv(peerId, buffer, sizeof buffer, &got, 100), Zep::E_INVALID_STREAM);
  EXPECT_EQ(pair.b->CloseSegment(peerId), Zep::E_INVALID_STREAM);
  pair.b->ReleaseStreams(&held, 1);
  EXPECT_EQ(held, nullptr);  // the last reference deleted it
  EXPECT_EQ(pair.b->Recv(peerId, buffer, sizeof buffer, &got, 100), Zep::E_INVALID_STREAM);
}

// On the test clock: the waiter's 10 s never pass, so only the close can end its wait.
TEST_F(ZepUdpConnectionTest, CloseConnectionWakesWaitersKeepsTheSocketAndIsIdempotent) {
  KivScopedTestClock clock;
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet());
  std::atomic<int32_t> waited{-1};
  std::atomic<uint32_t> wokeAfter{0};
  std::thread waiter([&] {
    int id = 0;
    const uint32_t start = kiv_get_time_ms();
    waited = pair.a->WaitForNewStream(&id, 10000);
    wokeAfter = kiv_get_time_ms() - start;
  });
  // Each side's writer waits on the clock for its keep-alive; the third wait is the waiter's.
  ASSERT_TRUE(clock.WaitForWaiters(3));
  EXPECT_EQ(pair.a->CloseConnection(false), Zep::E_OK);
  waiter.join();
  EXPECT_EQ(waited.load(), Zep::E_NOT_CONNECTED);
  EXPECT_EQ(wokeAfter.load(), 0u);
  EXPECT_EQ(pair.a->GetState(), Zep::CLOSED);
  EXPECT_TRUE(zeptest::IsOpenDescriptor(pair.socketA));
  kivtest::LogCapture log;
  EXPECT_EQ(pair.a->CloseConnection(true), Zep::E_OK);
  EXPECT_TRUE(log.Contains("already closed"));
  EXPECT_TRUE(zeptest::IsOpenDescriptor(pair.socketA));  // the flag came too late
  int id = 0;
  EXPECT_EQ(pair.a->OpenStream(&id), Zep::E_NOT_CONNECTED);
  pair.a.reset();
  SocketUtilities::CloseSocket(pair.socketA);
  pair.resultA = Zep::E_OK;  // closed here
}

TEST_F(ZepUdpConnectionTest, KeepAliveWhenIdleAndDeadWhenThePeerGoes) {
  ZepConfig config;
  config._connectionTimeoutMs = 900;  // keep-alive after 300 ms
  ConnectedPair pair(&config);
  ASSERT_TRUE(pair.Meet());
  // The one KEEPALIVE at once, then one per idle third of the time-out.
  EXPECT_TRUE(pair.a->WaitUntil([&] { return pair.a->GetCounters().keepAliveIn >= 3; }, kEventWaitMs));
  EXPECT_EQ(pair.a->GetState(), Zep::CONNECTED);
  EXPECT_EQ(pair.b->GetState(), Zep::CONNECTED);
  ASSERT_EQ(pair.b->CloseConnection(true), Zep::E_OK);
  pair.resultB = Zep::E_OK;
  const uint32_t start = kiv_get_time_ms();
  EXPECT_TRUE(pair.a->WaitUntil([&] { return pair.a->GetState() == Zep::DEAD; }, kEventWaitMs));
  EXPECT_GE(kiv_get_time_ms() - start, 500u);  // a lower bound holds under any load
  int id = 0;
  EXPECT_EQ(pair.a->OpenStream(&id), Zep::E_NOT_CONNECTED);
}

// What readPacket makes of malformed datagrams: each is refused with 1010 and its warning.
TEST_F(ZepUdpConnectionTest, MalformedDatagramsAreRefused) {
  ZepUdpPacket valid(2, ZepUdpPacket::KEEPALIVE, nullptr, 0);
  valid.SetChecksum();
  std::vector<uint8_t> announcesNine(valid.GetBuffer(), valid.GetBuffer() + 20);
  announcesNine[9] = 9;
  std::vector<uint8_t> badChecksum(valid.GetBuffer(), valid.GetBuffer() + 12);
  badChecksum[11] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"empty", {}, "packet size is too small."},
      {"11 bytes", std::vector<uint8_t>(11, 0xCE), "packet size is too small."},
      {"size mismatch", announcesNine, "payload size of 9 is not matching read size of 20"},
      {"longer than a packet", std::vector<uint8_t>(2000, 0), "is not matching read size of 2000"},
      {"bad checksum", badChecksum, "INVALID PACKET"},
  };
  const int socket = zeptest::BoundUdpSocket();
  const sockaddr_in address = zeptest::SocketAddress(socket);
  const int sender = zeptest::BoundUdpSocket();
  ZepUdpConnection connection(2);
  UdpPacketIn packet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    sendto(sender, c.bytes.data(), c.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    EXPECT_EQ(connection.readPacket(&packet, 1000, nullptr, socket), Zep::E_INVALID_PACKET);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
  EXPECT_EQ(connection.readPacket(&packet, 20, nullptr, socket), Zep::E_TIMEOUT);
  SocketUtilities::CloseSocket(socket);
  SocketUtilities::CloseSocket(sender);
}

// A reader draining a burst reads without waiting: what has arrived, then a time-out.
TEST_F(ZepUdpConnectionTest, ReadWithoutWaitTakesWhatHasArrived) {
  const int socket = zeptest::BoundUdpSocket();
  const sockaddr_in address = zeptest::SocketAddress(socket);
  UdpRawPeer peer;
  ZepUdpConnection connection(2);
  UdpPacketIn packet;
  EXPECT_EQ(connection.readPacket(&packet, 0, nullptr, socket), Zep::E_TIMEOUT);
  peer.SendRdv(address, kPing);
  peer.SendRdv(address, kAck);
  sockaddr_in from{};
  for (int type : {kPing, kAck}) {
    pollfd readable{socket, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 1000), 1);
    ASSERT_EQ(connection.readPacket(&packet, 0, &from, socket), Zep::E_OK);
    EXPECT_EQ(packet.GetPacketType(), type);
    EXPECT_EQ(from.sin_port, peer.Address().sin_port);
  }
  EXPECT_EQ(connection.readPacket(&packet, 0, nullptr, socket), Zep::E_TIMEOUT);
  SocketUtilities::CloseSocket(socket);
}

// Five connection resets give 10, the sixth 33, and the count starts again; the rendezvous
// ends with 33 on the sixth.
TEST_F(ZepUdpConnectionTest, ResetBudget) {
  kivtest::FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  UdpRawPeer peer;
  const int socket = zeptest::BoundUdpSocket();
  ZepUdpConnection connection(2);
  peer.SendRdv(zeptest::SocketAddress(socket), kPing);  // keeps the socket readable
  UdpPacketIn packet;
  faults.FailNext(kivtest::FaultySocketSystem::kRecvFrom, ECONNRESET, 7);
  for (int32_t expected : {10, 10, 10, 10, 10, 33, 10}) {
    EXPECT_EQ(connection.readPacket(&packet, 100, nullptr, socket), expected);
  }
  faults.FailNext(kivtest::FaultySocketSystem::kRecvFrom, ECONNRESET, 5);
  kivtest::LogCapture log;
  sockaddr_in to = peer.Address();
  EXPECT_EQ(connection.RdVWithPeer(socket, &to, 1, zeptest::kLocation, zeptest::kName, 7, 5000), Zep::E_REMOTE_RESET);
  EXPECT_TRUE(log.Contains("failed - remote socket reset"));
  EXPECT_TRUE(zeptest::IsOpenDescriptor(socket));
  SocketUtilities::CloseSocket(socket);
}

// A DATA send that fails with another error than would-block ends the connection.
TEST_F(ZepUdpConnectionTest, AFailedDataSendMakesTheConnectionDead) {
  // The pair's threads call through the faults until the pair is gone: they outlive it.
  kivtest::FaultySocketSystem faults;
  ConnectedPair pair;
  ASSERT_TRUE(pair.Meet());
  // Past the KEEPALIVEs of the start: the next send of the process is A's DATA (the next
  // keep-alives are 5 s away).
  for (ZepUdpConnection* side : {pair.a.get(), pair.b.get()}) {
    ASSERT_TRUE(side->WaitUntil([&] { return side->GetCounters().keepAliveIn >= 1; }, kEventWaitMs));
  }
  KivScopedSeam<KivSocketSystem> seam(&faults);
  int id = -1;
  ASSERT_EQ(pair.a->OpenStream(&id), Zep::E_OK);
  faults.FailNext(kivtest::FaultySocketSystem::kSendTo, EPERM, 1);
  const uint8_t bytes[10] = {};
  pair.a->Send(id, bytes, sizeof bytes);
  EXPECT_TRUE(pair.a->WaitUntil([&] { return pair.a->GetState() == Zep::DEAD; }, kEventWaitMs));
  EXPECT_EQ(pair.a->Send(id, bytes, sizeof bytes), Zep::E_NOT_CONNECTED);
}

// The peer's process stops (SIGSTOP): nothing more arrives and the connection goes DEAD.
TEST_F(ZepUdpConnectionTest, DeadWhenThePeerProcessStops) {
  ZepConfig config;
  config._connectionTimeoutMs = 900;
  const int socketA = zeptest::BoundUdpSocket();
  const int socketB = zeptest::BoundUdpSocket();
  sockaddr_in toA = zeptest::SocketAddress(socketA);
  sockaddr_in toB = zeptest::SocketAddress(socketB);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The peer: meets, then lives until it is killed.
    ZepUdpConnection peer(2, config);
    if (peer.RdVWithPeer(socketB, &toA, 1, zeptest::kLocation, zeptest::kName, 7, 5000) != Zep::E_OK) _exit(1);
    for (;;) pause();
  }
  ZepUdpConnection connection(2, config);
  ASSERT_EQ(connection.RdVWithPeer(socketA, &toB, 1, zeptest::kLocation, zeptest::kName, 7, 5000), Zep::E_OK);
  // The first KEEPALIVE and three idle ones, at least 3 x 300 ms apart: the peer's keep-alives
  // held the connection past its 900 ms time-out.
  EXPECT_TRUE(connection.WaitUntil([&] { return connection.GetCounters().keepAliveIn >= 4; }, kEventWaitMs));
  EXPECT_EQ(connection.GetState(), Zep::CONNECTED);
  kill(child, SIGSTOP);
  EXPECT_TRUE(connection.WaitUntil([&] { return connection.GetState() == Zep::DEAD; }, kEventWaitMs));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  SocketUtilities::CloseSocket(socketB);
}

TEST_F(ZepUdpConnectionTest, ManagerCreatesUdpConnections) {
  const std::unique_ptr<ZepConnection> connection = _manager.CreateConnection(Zep::UDP_TRANSPORT, 1);
  ASSERT_NE(connection, nullptr);
  EXPECT_NE(dynamic_cast<ZepUdpConnection*>(connection.get()), nullptr);
  EXPECT_EQ(connection->GetState(), Zep::NOT_CONNECTED);
}

}  // namespace
