// Two real peers in a private network namespace, joined through a relay that holds one
// datagram in ten back (reordering it behind later ones), with an nft rule at the input hook
// dropping one datagram in ten on its way to either peer. Both peers open streams in turn,
// each read to its end by the other: every stream arrives byte for byte, and what went over
// the wire is read the same by the independent Python reading of the packet format.
// Needs root; skipped without it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"
#include "tests/support/KivNetns.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr int kLanes = 4;  // streams a side opens at once
constexpr int kRuns = 40;  // each: kLanes streams opened by A, then kLanes by B (LUMIVAST_ZEP_LOSS_RUNS)
constexpr int kPercent = 10;      // dropped, and held back

// A stream's bytes: its key (lane, run, opener) in the first 4, then a pattern of it.
std::vector<uint8_t> StreamBytes(uint32_t key) {
  std::mt19937 random(key);
  const std::size_t size = 4 + 200 + random() % 6000;  // up to five packets
  std::vector<uint8_t> bytes(size);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(key >> (8 * i));
  for (std::size_t i = 4; i < size; ++i) bytes[i] = static_cast<uint8_t>(random());
  return bytes;
}

// Takes every stream the peer opens and reads it to its end, each on a thread of its own.
class Acceptor {
 public:
  explicit Acceptor(ZepUdpConnection& connection) : _connection(connection), _thread([this] { Run(); }) {}
  ~Acceptor() { Stop(); }
  void Stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    for (std::thread& reader : _readers) reader.join();
    _readers.clear();
  }
  // Streams that arrived whole, by key; and every other outcome.
  std::map<uint32_t, int> GetWhole() {
    KivMutexLock lock(_mutex);
    return _whole;
  }
  std::vector<std::string> GetFailures() {
    KivMutexLock lock(_mutex);
    return _failures;
  }

 private:
  void Run() {
    while (!_stop.load()) {
      int id = -1;
      if (_connection.WaitForNewStream(&id, 100) != Zep::E_OK) continue;
      _readers.emplace_back([this, id] { Read(id); });
    }
  }
  void Read(int id) {
    std::vector<uint8_t> data;
    std::vector<uint8_t> buffer(16 * 1024);
    int32_t result = Zep::E_OK;
    while (result == Zep::E_OK || result == Zep::E_END_OF_SEGMENT) {
      int32_t got = 0;
      result = _connection.Recv(id, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, 60000);
      data.insert(data.end(), buffer.begin(), buffer.begin() + got);
    }
    KivMutexLock lock(_mutex);
    uint32_t key = 0;
    for (int i = 0; i < 4 && i < static_cast<int>(data.size()); ++i) key |= static_cast<uint32_t>(data[i]) << (8 * i);
    if (result == Zep::E_END_OF_STREAM && data.size() >= 4 && data == StreamBytes(key)) {
      ++_whole[key];
    } else {
      _failures.push_back("stream " + std::to_string(id) + ": result " + std::to_string(result) + " after " +
                          std::to_string(data.size()) + " bytes");
    }
  }

  ZepUdpConnection& _connection;
  std::atomic<bool> _stop{false};
  KivMutex _mutex;
  std::map<uint32_t, int> _whole KIV_GUARDED_BY(_mutex);
  std::vector<std::string> _failures KIV_GUARDED_BY(_mutex);
  std::vector<std::thread> _readers;  // the acceptor thread's, joined by Stop
  std::thread _thread;
};

// Opens a stream, sends the key's bytes and closes once the peer acknowledged them.
bool SendStream(ZepUdpConnection& connection, uint32_t key, std::string* failure) {
  int id = -1;
  const std::vector<uint8_t> bytes = StreamBytes(key);
  int32_t result = connection.OpenStream(&id);
  if (result == Zep::E_OK) result = connection.Send(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (result == Zep::E_OK) result = connection.CloseStream(id, false);
  if (result != Zep::E_OK) *failure = "key " + std::to_string(key) + ": result " + std::to_string(result);
  return result == Zep::E_OK;
}

// The packets the input hook dropped, from the rule's counter.
long DroppedByRule(const kivtest::NetNamespace& ns) {
  std::string listing;
  ns.Run("nft list table inet zeploss", &listing);
  const std::size_t at = listing.find("counter packets ");
  return at == std::string::npos ? -1 : std::stol(listing.substr(at + 16));
}

TEST(ZepUdpLoss, StreamsInTurnFromBothSidesArriveWholeThroughLossAndReordering) {
  if (!kivtest::CanCreateNetworkNamespaces()) GTEST_SKIP() << "network namespaces need root";
  ZepManager manager(false, 1);
  kivtest::NetNamespace ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_EQ(ns.Run("ip link set lo up"), 0);

  int socketA = -1, socketB = -1;
  std::unique_ptr<zeptest::UdpRelay> relay;
  std::mt19937 holdRandom(7);  // the relay thread's
  ASSERT_TRUE(kivtest::InNetns(ns.Name(), [&] {
    socketA = zeptest::BoundUdpSocket();
    socketB = zeptest::BoundUdpSocket();
    if (socketA < 0 || socketB < 0) return false;
    relay = std::make_unique<zeptest::UdpRelay>(
        zeptest::SocketAddress(socketA), zeptest::SocketAddress(socketB), nullptr, INADDR_LOOPBACK,
        [&](bool, const uint8_t*, std::size_t) -> uint32_t {
          return holdRandom() % 100 < kPercent ? 5 + holdRandom() % 60 : 0;
        },
        true);
    return true;
  }));
  const int version = ZepManager::GetZepUdpVersion();
  auto a = std::make_unique<ZepUdpConnection>(version);
  auto b = std::make_unique<ZepUdpConnection>(version);
  {
    sockaddr_in toB = relay->ForA();
    sockaddr_in toA = relay->ForB();
    int32_t resultA = -1;
    std::thread sideA([&] {
      resultA = a->RdVWithPeer(socketA, &toB, ZepUdpConnection::CONNECT_DIRECT, zeptest::kLocation, zeptest::kName, 7,
                               5000);
    });
    const int32_t resultB =
        b->RdVWithPeer(socketB, &toA, ZepUdpConnection::CONNECT_DIRECT, zeptest::kLocation, zeptest::kName, 7, 5000);
    sideA.join();
    ASSERT_TRUE(resultA == Zep::E_OK && resultB == Zep::E_OK) << resultA << " " << resultB;
  }
  // From here on one datagram in ten to either peer is dropped at its input hook.
  const std::string ports = std::to_string(ntohs(zeptest::SocketAddress(socketA).sin_port)) + ", " +
                            std::to_string(ntohs(zeptest::SocketAddress(socketB).sin_port));
  ASSERT_EQ(ns.Run("nft add table inet zeploss"), 0);
  ASSERT_EQ(ns.Run("nft add chain inet zeploss in '{ type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(ns.Run("nft add rule inet zeploss in udp dport '{ " + ports + " }' numgen random mod 100 '<' " +
                   std::to_string(kPercent) + " counter drop"),
            0);

  const char* runsSetting = std::getenv("LUMIVAST_ZEP_LOSS_RUNS");
  const int runs = runsSetting != nullptr && std::atoi(runsSetting) > 0 ? std::atoi(runsSetting) : kRuns;
  Acceptor atA(*a);
  Acceptor atB(*b);
  KivMutex mutex;
  std::vector<std::string> sendFailures;
  // In turn: A opens kLanes streams at once, then B does, and so on. (Both opening at the
  // same moment may pick the same free id, which each side then refuses for the other.)
  for (int run = 0; run < runs; ++run) {
    for (int opener = 0; opener < 2; ++opener) {
      std::vector<std::thread> lanes;
      for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
          const uint32_t key = static_cast<uint32_t>((lane << 16) | (run << 1) | opener);
          std::string failure;
          if (!SendStream(opener == 0 ? *a : *b, key, &failure)) {
            KivMutexLock lock(mutex);
            sendFailures.push_back(failure);
          }
        });
      }
      for (std::thread& lane : lanes) lane.join();
    }
  }
  // Every close returned once its end was acknowledged, so every stream was read whole; the
  // readers' own closes follow at once.
  atA.Stop();
  atB.Stop();
  EXPECT_EQ(sendFailures, std::vector<std::string>());
  EXPECT_EQ(atA.GetFailures(), std::vector<std::string>());
  EXPECT_EQ(atB.GetFailures(), std::vector<std::string>());
  std::map<uint32_t, int> expectedAtB, expectedAtA;
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int run = 0; run < runs; ++run) {
      expectedAtB[static_cast<uint32_t>((lane << 16) | (run << 1))] = 1;
      expectedAtA[static_cast<uint32_t>((lane << 16) | (run << 1) | 1)] = 1;
    }
  }
  EXPECT_EQ(atB.GetWhole(), expectedAtB);
  EXPECT_EQ(atA.GetWhole(), expectedAtA);
  EXPECT_EQ(a->GetState(), Zep::CONNECTED);
  EXPECT_EQ(b->GetState(), Zep::CONNECTED);
  const ZepUdpCounters countersA = a->GetCounters();
  const ZepUdpCounters countersB = b->GetCounters();
  const long dropped = DroppedByRule(ns);
  std::printf("streams %d, datagrams held back %d, dropped at the input hook %ld, "
              "retransmissions %llu + %llu, late copies %llu + %llu, ends given up %llu + %llu, id in use %llu + %llu\n",
              2 * kLanes * runs, relay->Held(), dropped,
              static_cast<unsigned long long>(countersA.retransmissions),
              static_cast<unsigned long long>(countersB.retransmissions),
              static_cast<unsigned long long>(countersA.lateCopiesIn),
              static_cast<unsigned long long>(countersB.lateCopiesIn),
              static_cast<unsigned long long>(countersA.endsGivenUp),
              static_cast<unsigned long long>(countersB.endsGivenUp),
              static_cast<unsigned long long>(countersA.dropIdInUse),
              static_cast<unsigned long long>(countersB.dropIdInUse));
  EXPECT_GT(dropped, 0);
  EXPECT_GT(relay->Held(), 0);
  EXPECT_EQ(countersA.endsGivenUp + countersB.endsGivenUp, 0u);
  ASSERT_EQ(b->CloseConnection(true), Zep::E_OK);
  ASSERT_EQ(a->CloseConnection(true), Zep::E_OK);

  // The wire: each datagram passed on is whole and valid for the version, as the Python
  // reading of the format has it, and of a type the transport has always sent.
  const std::vector<std::vector<uint8_t>> capture = relay->TakeCapture();
  relay.reset();
  ASSERT_GT(capture.size(), 0u);
  std::printf("datagrams relayed %zu\n", capture.size());
  std::ostringstream input;
  for (const std::vector<uint8_t>& datagram : capture) {
    input << version << ' ' << (datagram.empty() ? "-" : "");
    for (uint8_t byte : datagram) {
      static const char kHex[] = "0123456789abcdef";
      input << kHex[byte >> 4] << kHex[byte & 15];
    }
    input << '\n';
  }
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("capture"), input.str()));
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() + "/Shared/ZepProtocol/tests/zep_packet_reference.py < " +
                                    dir.File("capture"),
                                &output),
            0);
  std::istringstream lines(output);
  std::map<int, int> types;
  for (const std::vector<uint8_t>& datagram : capture) {
    std::string accepted, crc, acks, rdv;
    ASSERT_TRUE(lines >> accepted >> crc >> acks >> rdv);
    EXPECT_EQ(accepted, "1") << "type " << int(datagram.size() > 2 ? datagram[2] : -1) << " size " << datagram.size()
                             << " version " << int(datagram.size() > 1 ? datagram[1] : -1);
    ++types[datagram[2]];
  }
  for (const auto& [type, count] : types) {
    EXPECT_TRUE(type == ZepUdpPacket::DATA || type == ZepUdpPacket::ACK_PACKET || type == ZepUdpPacket::KEEPALIVE ||
                type == ZepUdpPacket::PACKET_TYPE_ABORT_STREAM || type == ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK ||
                type == ZepUdpPacket::PACKET_TYPE_RDV_PING || type == ZepUdpPacket::PACKET_TYPE_RDV_ACK)
        << type << " x " << count;
  }
  EXPECT_GT(types[ZepUdpPacket::DATA], 0);
  EXPECT_GT(types[ZepUdpPacket::ACK_PACKET], 0);
}

}  // namespace
