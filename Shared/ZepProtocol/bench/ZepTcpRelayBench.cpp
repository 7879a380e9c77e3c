// Zep TCP through a socat relay with 1 and 4 streams against plain TCP through the same kind
// of relay, in one run. Prints each rate, the transport's own bound (65536 B per stream per
// (200 ms window-update period + RTT)), the share of the bound and the ratio to plain TCP.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"

namespace {

using Joined = zeptest::JoinedSockets;

double Seconds(uint32_t startMs) { return (kiv_get_time_ms() - startMs) / 1000.0; }

// Round trip of one byte through the relay, best of 20.
double MeasureRttSeconds() {
  Joined j;
  if (!j.Start()) return 0;
  double best = 1;
  for (int i = 0; i < 20; ++i) {
    uint8_t byte = 1;
    const auto start = std::chrono::steady_clock::now();  // finer than the millisecond clock
    send(j.a, &byte, 1, MSG_NOSIGNAL);
    recv(j.b, &byte, 1, MSG_WAITALL);
    send(j.b, &byte, 1, MSG_NOSIGNAL);
    recv(j.a, &byte, 1, MSG_WAITALL);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

double PlainTcpRate(std::size_t bytes) {
  Joined j;
  if (!j.Start()) return 0;
  std::vector<uint8_t> out(64 * 1024, 7), in(64 * 1024);
  const uint32_t start = kiv_get_time_ms();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bytes; sent += out.size()) SocketUtilities::SendFull(j.a, out.data(), static_cast<int>(out.size()), MSG_NOSIGNAL);
  });
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = recv(j.b, in.data(), in.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  return got / Seconds(start);
}

double ZepTcpRate(int streams, std::size_t bytesPerStream) {
  Joined j;
  if (!j.Start()) return 0;
  ZepTcpConnection from(2), to(2);
  std::thread meet([&] { from.RdVWithPeer(j.a, nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "bench", "b", 1, 5000); });
  const int32_t met = to.RdVWithPeer(j.b, nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "bench", "b", 1, 5000);
  meet.join();
  if (met != Zep::E_OK || from.GetState() != Zep::CONNECTED) return 0;
  j.a = j.b = -1;  // the connections own the sockets now
  const uint32_t start = kiv_get_time_ms();
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&] {
      std::vector<uint8_t> data(bytesPerStream, 3);
      int id = -1;
      from.OpenStream(&id);
      from.Send(id, data.data(), static_cast<uint32_t>(data.size()));
      from.CloseStream(id, false);
    });
    threads.emplace_back([&] {
      int id = -1;
      to.WaitForNewStream(&id, 10000);
      std::vector<uint8_t> buffer(64 * 1024);
      int32_t count = 0;
      while (to.Recv(id, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 30000) == Zep::E_OK) {
      }
    });
  }
  for (auto& t : threads) t.join();
  return streams * bytesPerStream / Seconds(start);
}

}  // namespace

int main() {
  KivSetTraceLevel(KIV_TRACE_ERROR);
  const double rtt = MeasureRttSeconds();
  const double plain = PlainTcpRate(256u << 20);
  std::printf("relay RTT %.3f ms; plain TCP through socat %.1f MiB/s\n", rtt * 1000, plain / (1 << 20));
  std::printf("%-8s %12s %12s %8s %10s\n", "streams", "KiB/s", "bound KiB/s", "of bound", "vs plain");
  for (int streams : {1, 4}) {
    const double rate = ZepTcpRate(streams, 4u << 20);
    const double bound = streams * 65536.0 / (0.2 + rtt);
    std::printf("%-8d %12.0f %12.0f %7.1f%% %9.4f%%\n", streams, rate / 1024, bound / 1024, 100 * rate / bound,
                100 * rate / plain);
  }
  return 0;
}
