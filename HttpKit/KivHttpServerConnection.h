// What the server's source files share and its users never see: one accepted connection,
// the note a worker's reply leaves when its client is slow, and the address text of the logs.
// The server's rooms: KivHttpServer.cpp (start, stop, routes), KivHttpServerAdmission.cpp
// (the loop's side: accepts, the address bound, the descriptor budget, eviction, parked
// reads), KivHttpServerWorkers.cpp (the pool and a connection's requests),
// KivHttpServerHolds.cpp (held requests between rounds), KivHttpServerReply.cpp (writing).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HttpKit/KivHttpRequest.h"
#include "HttpKit/KivHttpRequestReader.h"
#include "HttpKit/KivHttpServer.h"

namespace kivhttpserver {

constexpr uint32_t kCapWarningIntervalMs = 10000;

inline std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// The reply a worker writes: the first send its client does not take at once tells the loop
// that the connection now waits on its client (then the address bound counts it).
struct SlowSendNotice {
  std::function<void()> tell;
  bool told = false;
};
// Set by a worker while it serves a connection.
extern thread_local SlowSendNotice* tSlowSend;
// The server whose worker runs this thread, while it serves a connection.
extern thread_local KivHttpServer* tServing;

}  // namespace kivhttpserver

// One accepted socket: the loop reads its requests while it is parked, one worker at a time
// serves it while busy.
struct KivHttpServer::Connection {
  uint64_t id = 0;
  int fd = -1;
  KivHttpRequestContext context;
  KivHttpRequestReader reader;
  KivHttpRawRequest raw;  // the complete request handed to a worker
  bool busy = false;      // loop thread only: a worker has it
  bool held = false;      // loop thread only: waits for its next hold round
  bool refused = false;   // a refusal was sent; the rest is read and dropped
  bool evicted = false;   // loop thread only: the core let it go while a worker had it
  bool closed = false;    // loop thread only: closed, waits to be freed at the next round
  uint64_t drained = 0;
  // A held request between its rounds.
  std::unique_ptr<KivHttpRequest> heldRequest;
  KivHttpRequestContext heldContext;
  bool heldPersistent = false;
  uint64_t roundWakes = 0;  // _holdWakes when the round began
};
