#include "Shared/ZepProtocol/tests/ZepTcpTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Shared/KivOpt/SocketUtils.h"

namespace zeptest {

bool IsListening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

bool TcpRelay::Start() {
  kivtest::Daemon::Options options;
  options.portTypes = {SOCK_STREAM, SOCK_STREAM};
  return _daemon.Start({"socat", "TCP-LISTEN:{port0},bind=127.0.0.1,reuseaddr",
                        "TCP-LISTEN:{port1},bind=127.0.0.1,reuseaddr"},
                       [](kivtest::Daemon& d) { return IsListening(d.Port(0)); }, options);
}

JoinedSockets::~JoinedSockets() {
  if (a >= 0) SocketUtilities::CloseSocket(a);
  if (b >= 0) SocketUtilities::CloseSocket(b);
  relay.Stop();
}

int TcpRelay::Connect(int side) {
  const int port = _daemon.Port(side);
  for (int i = 0; i < 250 && !IsListening(port); ++i) KivSleepMs(20);
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return -1;
  sockaddr_in address = SocketUtilities::MakeSockAddrHostOrder(INADDR_LOOPBACK, static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    SocketUtilities::CloseSocket(fd);
    return -1;
  }
  return fd;
}

std::string Sha256(const uint8_t* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

std::vector<uint8_t> PatternBytes(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace zeptest
