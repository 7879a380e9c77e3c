// The XML library's TCP connection, ours: the connect goes through the proxy layer
// (kiv_getaddrinfo, kiv_connect) within the attempt's time-out and an abort callback, the
// socket is created and closed through SocketUtilities, and every other call goes
// through KivSockets() with poll (the library's select fails on descriptors from 1024).
// A receive step reads until nothing is ready, at most kMaxReadPerStep bytes.
#pragma once

#include <gloox/connectiontcpclient.h>

#include <cstddef>
#include <cstdint>
#include <string>

class AbortCallback;

struct KivXmppConnectionSettings {
  // A connect gives up after this long (on kiv_get_time_ms).
  uint32_t connectTimeoutMs = 60000;
  // The most one receive step hands to the library.
  size_t maxReadPerStep = 1u << 20;
};

class KivXmppConnection : public gloox::ConnectionTCPClient {
 public:
  // abort (may be null) ends a connect in progress within its poll interval.
  KivXmppConnection(gloox::ConnectionDataHandler* handler, const gloox::LogSink& log,
                    const std::string& server, int port, AbortCallback* abort,
                    KivXmppConnectionSettings settings = KivXmppConnectionSettings());
  ~KivXmppConnection() override;

  // The resolve-and-connect step alone: a connected socket, or the negated library error
  // (-ConnDnsError when the name does not resolve, -ConnConnectionRefused when the
  // connection fails, including the time-out and an abort). Logs the library's DNS lines.
  static int Connect(const std::string& host, int port, const gloox::LogSink& log,
                     AbortCallback* abort, uint32_t timeoutMs);

  gloox::ConnectionError connect() override;
  gloox::ConnectionError recv(int timeoutUs = -1) override;
  bool send(const std::string& data) override;
  void cleanup() override;
  gloox::ConnectionBase* newInstance() const override;
  // The error of the last failed connect (ConnNoError after a success).
  gloox::ConnectionError LastConnectError() const { return _lastConnectError; }

 private:
  AbortCallback* _abort;
  KivXmppConnectionSettings _settings;
  gloox::ConnectionError _lastConnectError = gloox::ConnNoError;
  std::string _buffer;
};
