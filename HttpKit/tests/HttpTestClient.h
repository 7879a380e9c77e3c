// What the HTTP kit's tests share: a handler made of a lambda, a raw client socket, and a
// kept-alive server that names itself in its replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "HttpKit/KivHttpRequestHandler.h"
#include "HttpKit/KivHttpServer.h"

namespace kivhttptest {

using Body = std::function<int(const KivHttpRequest&, const KivHttpRequestContext&,
                               KivHttpResponse&)>;

class LambdaHandler : public KivHttpRequestHandler {
 public:
  explicit LambdaHandler(Body body) : _body(std::move(body)) {}
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override {
    return _body(request, context, response);
  }

 private:
  Body _body;
};

// A raw client socket from one loopback address to another; -1 when it cannot connect.
inline int Connect(int port, const char* to = "127.0.0.1", const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to, &remote.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when something accepts a connection on the port.
inline bool PortOpen(int port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline void SendText(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Bytes until the peer closes or nothing comes for waitMs.
inline std::string ReadUntilClose(int fd, int waitMs = 3000) {
  std::string text;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0) break;
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  return text;
}

// True when the peer closed the connection (without sending anything).
inline bool ClosedSilently(int fd, int waitMs = 3000) { return ReadUntilClose(fd, waitMs).empty(); }

inline const std::string kStatusRequest = "GET /Status HTTP/1.1\r\nHost: h\r\n\r\n";

// A kept-alive server open to every address that answers kStatusRequest with body; null
// when it cannot start.
inline std::unique_ptr<KivHttpServer> StartStatusServer(const std::string& body, const KivHttpServerTimes& times = {}) {
  auto server = std::make_unique<KivHttpServer>(
      KivHttpServerSettings{.keepAlive = true, .reuseAddress = true, .stayAlive = true});
  server->SetTimes(times);
  server->AddRequestHandler(std::make_unique<LambdaHandler>(
                                [body](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
                                  response.GetEntity().SetBody(body);
                                  return 0;
                                }),
                            "/Status", false);
  if (server->Start() != 0) return nullptr;
  return server;
}

// True when a reply with that body comes on the connection within 10 s.
inline bool RepliedWith(int fd, const std::string& body) {
  std::string reply;
  char buffer[4096];
  while (reply.find("\r\n\r\n" + body) == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) return false;
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    reply.append(buffer, static_cast<size_t>(count));
  }
  return true;
}

// Sends kStatusRequest on the connection: true when the reply with that body comes.
inline bool Answers(int fd, const std::string& body) {
  return send(fd, kStatusRequest.data(), kStatusRequest.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(kStatusRequest.size()) &&
         RepliedWith(fd, body);
}

}  // namespace kivhttptest
