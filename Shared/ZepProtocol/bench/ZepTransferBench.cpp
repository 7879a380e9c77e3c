// Files moved block by block (WriteSizedBufferFromFileDescriptor to ZepInputStream) over
// Zep UDP on loopback with 1, 4 and 8 streams and over Zep TCP through a socat relay with 1
// and 4 streams, each set beside a plain TCP copy of the same bytes (direct, or through
// the same kind of relay). SHA-256 checks every transfer. Prints MB/s, the ratio to plain
// TCP, and the window bound measured in the same run:
//   UDP: 32 x 1428 B per stream per (RTT + ack interval + writer period)
//   TCP relay: 65536 B per stream per (200 ms window-update period + RTT)
// with the RTT of a one-byte echo on the same connection (best of 20). Each UDP row also
// counts the retransmissions, the packets the receiver dropped beyond its window and the
// datagrams the kernel dropped for a full socket receive buffer (RcvbufErrors of the whole
// network namespace: `unshare -n` with lo up gives an undisturbed count).
//
// The UDP sockets' buffers are held where a stock kernel leaves them for an unprivileged
// process (net.core.rmem_max and wmem_max 212,992 bytes: the kernel reports twice that),
// whatever this machine's limits, so the figures hold on any machine.
//
//   ZepTransferBench [UDP MiB] [relay MiB]   (defaults 16 and 4)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "Shared/ZepProtocol/ZepTcpConnection.h"
#include "Shared/ZepProtocol/ZepUdpConnection.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr double kUdpPayload = 1428;
constexpr double kTcpWindow = 65536;
constexpr double kTcpWindowPeriodS = 0.2;
constexpr int32_t kWaitMs = 30000;
constexpr int kStockBufferBytes = 212992;

// Both buffers of the socket as an unprivileged process on a stock kernel gets them; the
// receive buffer's size as the kernel reports it.
int HoldStockBuffers(int socket) {
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(socket, SOL_SOCKET, option, &kStockBufferBytes, sizeof kStockBufferBytes);
  }
  int size = 0;
  socklen_t length = sizeof size;
  getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

// The namespace's UDP datagrams dropped for a full socket receive buffer (RcvbufErrors).
unsigned long long UdpRcvbufErrors() {
  std::FILE* file = std::fopen("/proc/net/snmp", "r");
  if (file == nullptr) return 0;
  char names[512], values[512];
  unsigned long long result = 0;
  while (std::fgets(names, sizeof names, file) != nullptr && std::fgets(values, sizeof values, file) != nullptr) {
    if (std::strncmp(names, "Udp:", 4) != 0) continue;
    int column = 0, wanted = -1;
    for (char* name = std::strtok(names, " \n"); name != nullptr; name = std::strtok(nullptr, " \n"), ++column) {
      if (std::strcmp(name, "RcvbufErrors") == 0) wanted = column;
    }
    column = 0;
    for (char* value = std::strtok(values, " \n"); value != nullptr; value = std::strtok(nullptr, " \n"), ++column) {
      if (column == wanted) result = std::strtoull(value, nullptr, 10);
    }
    break;
  }
  std::fclose(file);
  return result;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class Sha256 {
 public:
  Sha256() : _context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(_context, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(_context); }
  void Add(const uint8_t* data, std::size_t size) { EVP_DigestUpdate(_context, data, size); }
  std::string Final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(_context, digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  EVP_MD_CTX* _context;
};

// Random files of equal size, one per stream, with their digests.
struct Files {
  kivtest::TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> digests;
  std::size_t size = 0;
  Files(int count, std::size_t bytes) : size(bytes) {
    std::mt19937 random(count);
    for (int i = 0; i < count; ++i) {
      std::string data(bytes, '\0');
      for (auto& c : data) c = static_cast<char>(random());
      paths.push_back(dir.File("f" + std::to_string(i)));
      kivtest::WriteFile(paths.back(), data);
      Sha256 sha;
      sha.Add(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      digests.push_back(sha.Final());
    }
  }
};

const KivCrypto::Key& SessionKey() {
  static const KivCrypto::Key key("00112233445566778899AABBCCDDEEFF");
  return key;
}

// Best one-byte echo on a stream of the connection.
double EchoRtt(ZepConnection& a, ZepConnection& b) {
  int idA = -1, idB = -1;
  uint8_t byte = 1;
  int32_t count = 0;
  if (a.OpenStream(&idA) != Zep::E_OK || a.Send(idA, &byte, 1) != Zep::E_OK) return 0;
  if (b.WaitForNewStream(&idB, kWaitMs) != Zep::E_OK) return 0;
  b.Recv(idB, &byte, 1, &count, kWaitMs);
  double best = 1;
  for (int i = 0; i < 20; ++i) {
    const double start = Now();
    a.Send(idA, &byte, 1);
    b.Recv(idB, &byte, 1, &count, kWaitMs);
    b.Send(idB, &byte, 1);
    a.Recv(idA, &byte, 1, &count, kWaitMs);
    best = std::min(best, Now() - start);
  }
  std::thread close([&] { a.CloseStream(idA, false); });
  while (b.Recv(idB, &byte, 1, &count, kWaitMs) == Zep::E_OK) {
  }
  close.join();
  return best;
}

// Each file on its own stream at once; bytes per second, or 0 when a digest differs.
double ZepRate(ZepConnection& from, ZepConnection& to, const Files& files) {
  const int streams = static_cast<int>(files.paths.size());
  std::vector<std::thread> threads;
  std::vector<std::string> got(streams);
  std::vector<int> okCount(streams, 0);
  const double start = Now();
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      int id = -1;
      const int fd = open(files.paths[s].c_str(), O_RDONLY);
      const uint8_t index = static_cast<uint8_t>(s);
      if (from.OpenStream(&id) == Zep::E_OK && from.Send(id, &index, 1) == Zep::E_OK &&
          ZepUtils::WriteSizedBufferFromFileDescriptor(&from, id, fd, &SessionKey(), 0,
                                                       static_cast<uint32_t>(files.size), nullptr) == Zep::E_OK) {
        from.CloseStream(id, false);
      }
      close(fd);
    });
    threads.emplace_back([&] {
      int id = -1;
      uint8_t index = 0;
      int32_t count = 0;
      if (to.WaitForNewStream(&id, kWaitMs) != Zep::E_OK) return;
      if (to.Recv(id, &index, 1, &count, kWaitMs) != Zep::E_OK || index >= streams) return;
      ZepInputStream in(&to, id, &SessionKey(), kWaitMs);
      std::vector<uint8_t> buffer(64 * 1024);
      Sha256 sha;
      std::size_t total = 0;
      while (total < files.size) {
        const uint32_t want = static_cast<uint32_t>(std::min(buffer.size(), files.size - total));
        if (in.ReadRaw(buffer.data(), want, &count) != Zep::E_OK) return;
        sha.Add(buffer.data(), static_cast<std::size_t>(count));
        total += static_cast<std::size_t>(count);
      }
      while (to.Recv(id, buffer.data(), 1, &count, kWaitMs) == Zep::E_OK) {
      }
      got[index] = sha.Final();
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = Now() - start;
  for (int s = 0; s < streams; ++s) {
    if (got[s] != files.digests[s]) {
      std::printf("stream %d: SHA-256 differs\n", s);
      return 0;
    }
  }
  return streams * files.size / seconds;
}

// A plain TCP copy of the file from a to b; bytes per second, or 0 when the digest differs.
double PlainRate(int a, int b, const Files& files) {
  const double start = Now();
  std::thread writer([&] {
    const int fd = open(files.paths[0].c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(ZepUtils::kFileChunk);
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
      SocketUtilities::SendFull(a, buffer.data(), static_cast<int>(n), MSG_NOSIGNAL);
    }
    close(fd);
  });
  std::vector<uint8_t> buffer(64 * 1024);
  Sha256 sha;
  std::size_t total = 0;
  while (total < files.size) {
    const ssize_t n = recv(b, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    sha.Add(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  writer.join();
  const double seconds = Now() - start;
  return sha.Final() == files.digests[0] ? files.size / seconds : 0;
}

int LoopbackSocket(int type) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  SocketUtilities::CloseSocket(fd);
  return -1;
}

sockaddr_in Address(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

double PlainLoopbackRate(const Files& files) {
  const int listener = LoopbackSocket(SOCK_STREAM);
  listen(listener, 1);
  const int a = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Address(listener);
  connect(a, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int b = accept(listener, nullptr, nullptr);
  const double rate = PlainRate(a, b, files);
  SocketUtilities::CloseSocket(a);
  close(b);
  SocketUtilities::CloseSocket(listener);
  return rate;
}

void PrintRow(const char* name, int streams, double rate, double bound, double plain) {
  std::printf("%-12s %3d %10.2f %10.2f %8.1f%% %9.2f%%\n", name, streams, rate / 1e6, bound / 1e6,
              100 * rate / bound, 100 * rate / plain);
}

void UdpRows(std::size_t bytes, const ZepConfig& config) {
  const Files single(1, bytes);
  const double plain = PlainLoopbackRate(single);
  std::printf("plain TCP on loopback: %.1f MB/s\n", plain / 1e6);
  for (int streams : {1, 4, 8}) {
    const Files files(streams, bytes / streams);
    const int version = ZepManager::GetZepUdpVersion();
    ZepUdpConnection a(version), b(version);
    const int socketA = LoopbackSocket(SOCK_DGRAM), socketB = LoopbackSocket(SOCK_DGRAM);
    sockaddr_in toB = Address(socketB), toA = Address(socketA);
    int32_t resultA = -1;
    std::thread meet([&] {
      resultA = a.RdVWithPeer(socketA, &toB, ZepUdpConnection::CONNECT_DIRECT, "bench", "b", 1, 5000);
    });
    const int32_t resultB = b.RdVWithPeer(socketB, &toA, ZepUdpConnection::CONNECT_DIRECT, "bench", "b", 1, 5000);
    meet.join();
    if (resultA != Zep::E_OK || resultB != Zep::E_OK) {
      std::printf("UDP rendezvous failed: %d %d\n", resultA, resultB);
      return;
    }
    const int buffer = HoldStockBuffers(a.GetSocket());
    HoldStockBuffers(b.GetSocket());
    const double rtt = EchoRtt(a, b);
    const double bound = streams * config._maxUnackedPacketsOut * kUdpPayload /
                         (rtt + (config._ackIntervalMs + config._writerPeriodMs) / 1000.0);
    const unsigned long long overflowsBefore = UdpRcvbufErrors();
    const double rate = ZepRate(a, b, files);
    const unsigned long long overflows = UdpRcvbufErrors() - overflowsBefore;
    const ZepUdpCounters sent = a.GetCounters();
    const ZepUdpCounters got = b.GetCounters();
    const auto n = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    std::printf("  receive buffers %d B; RTT %.3f ms; %llu first sends, %llu retransmissions, %llu dropped beyond the receive window, "
                "%llu receive-buffer overflows\n",
                buffer, rtt * 1000, n(sent.firstSends), n(sent.retransmissions), n(got.dropBeyondWindow), overflows);
    PrintRow("Zep UDP", streams, rate, bound, plain);
  }
}

using Joined = zeptest::JoinedSockets;

void RelayRows(std::size_t bytes) {
  const Files single(1, bytes);
  double plain = 0;
  {
    Joined j;
    if (j.Start()) plain = PlainRate(j.a, j.b, single);
  }
  std::printf("plain TCP through socat: %.1f MB/s\n", plain / 1e6);
  for (int streams : {1, 4}) {
    const Files files(streams, bytes / streams);
    Joined j;
    if (!j.Start()) return;
    ZepTcpConnection a(2), b(2);
    int32_t resultA = -1;
    std::thread meet([&] {
      resultA = a.RdVWithPeer(j.a, nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "bench", "b", 1, 5000);
    });
    const int32_t resultB = b.RdVWithPeer(j.b, nullptr, ZepTcpConnection::CONNECT_TO_TURNSERVER, "bench", "b", 1, 5000);
    meet.join();
    if (resultA != Zep::E_OK || resultB != Zep::E_OK) {
      std::printf("TCP relay rendezvous failed: %d %d\n", resultA, resultB);
      return;
    }
    j.a = j.b = -1;  // the connections own the sockets now
    const double rtt = EchoRtt(a, b);
    const double bound = streams * kTcpWindow / (kTcpWindowPeriodS + rtt);
    const double rate = ZepRate(a, b, files);
    std::printf("  RTT %.3f ms\n", rtt * 1000);
    PrintRow("Zep TCP/socat", streams, rate, bound, plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  KivSetTraceLevel(KIV_TRACE_ERROR);
  const std::size_t udpBytes = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16) << 20;
  const std::size_t relayBytes = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4) << 20;
  ZepManager manager(false, 1);
  std::printf("%-12s %3s %10s %10s %9s %10s\n", "transport", "n", "MB/s", "bound MB/s", "of bound", "vs plain");
  UdpRows(udpBytes, manager.GetZepConfig());
  RelayRows(relayBytes);
  return 0;
}
