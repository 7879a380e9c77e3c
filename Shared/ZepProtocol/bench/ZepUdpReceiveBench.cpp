// What the UDP receive path costs per datagram: a raw sender in this process feeds valid
// DATA datagrams (1428-byte payloads, one message each, never beyond the receive window) on
// loopback to a connected ZepUdpConnection; its reader takes them from the socket and an
// application thread reads each one out with Recv. Prints the datagrams per core-second of
// everything but the sender (the process's CPU time, getrusage, less the sender thread's)
// and per wall-clock second.
//
//   ZepUdpReceiveBench [datagrams] [runs]   (defaults 300000 and 3; the best run counts)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/tests/ZepUdpTestPeers.h"
#include "tests/support/KivCpuTime.h"

namespace {

// Datagrams ahead of the reader: well inside the receive window (256) and the socket buffer.
constexpr uint64_t kAhead = 128;

using kivtest::ProcessCpuSeconds;
using kivtest::ThreadCpuSeconds;

double WallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

struct Result {
  double perCoreSecond = 0;
  double perWallSecond = 0;
};

bool Run(uint64_t count, Result* result) {
  const int version = ZepManager::GetZepUdpVersion();
  const uint32_t host = zeptest::PrivateLoopbackAddress();
  const int sender = zeptest::BoundUdpSocket(host);
  const int socket = zeptest::BoundUdpSocket(host);
  const sockaddr_in to = zeptest::SocketAddress(socket);
  ZepUdpConnection connection(version);
  // An RDV_ACK first: the connection answers with its own and is through.
  {
    ZepRdvPayload payload;
    payload.Build(7, zeptest::kLocation, zeptest::kName);
    ZepUdpPacket ack(version, ZepUdpPacket::PACKET_TYPE_RDV_ACK, payload.GetBuffer(), payload.GetSize());
    ack.SetChecksum();
    sendto(sender, ack.GetBuffer(), static_cast<size_t>(ack.GetDatagramSize()), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  sockaddr_in peer = zeptest::SocketAddress(sender);
  if (connection.RdVWithPeer(socket, &peer, ZepUdpConnection::CONNECT_DIRECT, zeptest::kLocation, zeptest::kName, 7,
                             5000) != Zep::E_OK) {
    std::printf("rendezvous failed\n");
    SocketUtilities::CloseSocket(sender);
    return false;
  }

  std::mutex mutex;
  std::condition_variable consumedChanged;
  uint64_t consumed = 0;
  std::atomic<bool> failed{false};
  double senderCpu = 0;
  double startWall = 0, startCpu = 0;

  std::thread reader([&] {
    int id = -1;
    if (connection.WaitForNewStream(&id, 5000) != Zep::E_OK) {
      failed = true;
      consumedChanged.notify_all();
      return;
    }
    std::vector<uint8_t> buffer(64 * 1024);
    for (uint64_t i = 0; i < count; ++i) {
      int32_t got = 0;
      if (connection.Recv(id, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, 5000) != Zep::E_OK ||
          got != ZEP_MAX_PAYLOAD_SIZE) {
        std::printf("datagram %llu: read %d bytes\n", static_cast<unsigned long long>(i), got);
        failed = true;
        consumedChanged.notify_all();
        return;
      }
      if (i == 0) {
        startWall = WallSeconds();
        startCpu = ProcessCpuSeconds();
      }
      if ((i & 15) == 15 || i + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex);
        consumed = i + 1;
        consumedChanged.notify_all();
      }
    }
  });

  std::thread feeder([&] {
    const double cpuStart = ThreadCpuSeconds();
    std::vector<uint8_t> payload(ZEP_MAX_PAYLOAD_SIZE);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    double cpuAfterFirst = cpuStart;
    for (uint64_t i = 0; i < count && !failed.load(); ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        consumedChanged.wait(lock, [&] { return i < consumed + kAhead || failed.load(); });
      }
      ZepUdpPacket data(version, ZepUdpPacket::DATA, payload.data(), ZEP_MAX_PAYLOAD_SIZE);
      uint8_t flags = ZepUdpPacket::FLAG_END_OF_BUFFER;
      if (i == 0) flags |= ZepUdpPacket::FLAG_STREAM_OPENED;
      data.SetFlags(flags);
      data.SetPacketNumber(static_cast<int>((10 + i) % (ZEP_MAX_PACKET_INDEX + 1)));
      data.SetChecksum();
      sendto(sender, data.GetBuffer(), static_cast<size_t>(data.GetDatagramSize()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (i == 0) cpuAfterFirst = ThreadCpuSeconds();
    }
    senderCpu = ThreadCpuSeconds() - cpuAfterFirst;
  });
  feeder.join();
  reader.join();
  const double wall = WallSeconds() - startWall;
  const double cpu = ProcessCpuSeconds() - startCpu - senderCpu;
  connection.CloseConnection(true);
  SocketUtilities::CloseSocket(sender);
  if (failed.load()) return false;
  result->perCoreSecond = (count - 1) / cpu;
  result->perWallSecond = (count - 1) / wall;
  std::printf("  %llu datagrams: %.3f s, receive CPU %.3f s (sender %.3f s)\n", static_cast<unsigned long long>(count),
              wall, cpu, senderCpu);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  KivSetTraceLevel(KIV_TRACE_ERROR);
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  ZepManager manager(false, 1);
  Result best;
  for (int run = 0; run < runs; ++run) {
    Result result;
    if (!Run(count, &result)) return 1;
    if (result.perCoreSecond > best.perCoreSecond) best = result;
  }
  std::printf("UDP receive path: %.0f datagrams per core-second, %.0f per second (best of %d)\n", best.perCoreSecond,
              best.perWallSecond, runs);
  return 0;
}
