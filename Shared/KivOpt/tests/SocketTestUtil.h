// Loopback sockets for the socket tests: a listener and a connected pair on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Shared/KivOpt/SocketUtils.h"

namespace sockettest {

inline sockaddr_in Loopback(int port) {
  return SocketUtilities::MakeSockAddrHostOrder(INADDR_LOOPBACK, static_cast<uint16_t>(port));
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A TCP socket listening on 127.0.0.1 at a port of the system's choice.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(_fd, backlog), 0);
    EXPECT_EQ(getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    _port = ntohs(address.sin_port);
  }
  ~Listener() { close(_fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Port() const { return _port; }
  int Accept() { return accept(_fd, nullptr, nullptr); }

 private:
  int _fd;
  int _port;
};

// A connected TCP pair over loopback; the client side comes from SocketUtilities. Both
// send at once (no Nagle delay), so pieces written apart arrive apart.
class TcpPair {
 public:
  TcpPair() {
    Listener listener;
    client = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(listener.Port());
    EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    server = listener.Accept();
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    if (client >= 0) SocketUtilities::CloseSocket(client);
    CloseServer();
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  void CloseServer() {
    if (server >= 0) close(server);
    server = -1;
  }
  // Everything the server side can read within ms of quiet.
  std::string ServerReads(int ms = 200) {
    std::string all;
    char buffer[8192];
    for (;;) {
      pollfd entry = {server, POLLIN, 0};
      if (poll(&entry, 1, ms) <= 0) return all;
      const ssize_t n = recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.append(buffer, static_cast<size_t>(n));
    }
  }
  void ServerWrites(const std::string& bytes) {
    ASSERT_EQ(send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  int client = -1;
  int server = -1;
};

// A frame as the wire carries it.
inline std::string Frame(const std::string& message) {
  std::string frame;
  frame += static_cast<char>(message.size() >> 8);
  frame += static_cast<char>(message.size() & 0xFF);
  return frame + message;
}

// Bytes that differ for each position and length, so a shifted or truncated copy shows.
inline std::string Payload(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + length) & 0xFF);
  return bytes;
}

}  // namespace sockettest
