// Result codes and limits shared by the HTTP kit and its users.
#pragma once

#include <cstdint>

enum KivHttpResult : int {
  kKivHttpSuccess = 0,
  kKivHttpFailure = -1,
  kKivHttpInvalidSyntax = -20011,       // a URL that cannot be parsed
  kKivHttpTimeout = -20014,             // a socket wait ran out
  kKivHttpHold = -20019,                // a handler holds its request for the idle handler
  kKivHttpInvalidRequestLine = -20801,  // a request the reader refuses
};

// URL scheme ids.
enum KivUrlSchemeId : int {
  kKivUrlSchemeAny = 0,  // also the id of every scheme other than the two below
  kKivUrlSchemeHttp = 1,
  kKivUrlSchemeDaap = 2,
};

// Connections one server keeps at once (parked and served); at the cap a new one closes
// the oldest parked connection.
constexpr int kKivHttpMaxConnections = 256;
// Connections from one client address waiting on it, in every server of the process
// together; past it that address's oldest waiting one closes, whichever server holds it.
constexpr int kKivHttpMaxConnectionsPerAddress = 64;
// How long a closing reply with a written callback waits for the client's close.
constexpr uint32_t kKivHttpLingerMs = 1000;

// The waits of a server, in milliseconds.
struct KivHttpServerTimes {
  uint32_t acceptWaitMs = 5000;          // longest poll of the connection loop
  uint32_t readTimeoutMs = 3000;         // without stayAlive: the idle and between-bytes bound
  uint32_t writeTimeoutMs = 30000;       // one reply write
  uint32_t headDeadlineMs = 10000;       // a started head must be complete within this
  uint32_t idleConnectionMs = 300000;    // no request byte for this long closes (stayAlive)
  uint32_t threadKeepMs = 3000;          // an idle worker waits this long for the next request
  uint32_t holdIntervalMs = 5000;        // between two idle-handler calls of a held request
  uint32_t bodyGraceMs = 10000;          // a request body's time before its minimum rate counts
  uint32_t bodyMinBytesPerSecond = 1024;  // a request body's minimum rate after that
};

// What a server is built with. The system's servers name every field they set.
struct KivHttpServerSettings {
  int port = 0;                   // 0: chosen at Start
  bool localListen = false;       // only peers of the local /24 network or 127.0.0.1
  bool keepAlive = false;         // a connection may serve several requests
  bool rebindOnFailure = false;   // a taken port falls back to a chosen one
  unsigned maxConnections = 0;    // kept for callers; the cap is kKivHttpMaxConnections
  bool reuseAddress = false;      // bind with SO_REUSEADDR
  bool stayAlive = false;         // read time-outs do not end a connection waiting for a request
  bool checkHost = false;         // a request naming another machine gets 403 (DNS rebinding)
};
