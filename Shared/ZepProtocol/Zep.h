// What every Zep transport shares: stream ids, transports, result codes, connection states
// and readiness statuses. Every operation of a transport returns one of these codes.
#pragma once

#include <cstdint>

#include "Shared/KivBase/KivReadResult.h"

constexpr int ZEP_MAX_STREAM_ID = 255;

namespace Zep {

constexpr int INVALID_STREAM_ID = -1;

enum TransportType : int {
  UNDEFINED_TRANSPORT = 0,
  UDP_TRANSPORT = 1,
  TCP_TRANSPORT = 2,
};

enum Result : int32_t {
  E_OK = 0,
  E_ERROR = 10,
  E_NOT_CONNECTED = 20,
  E_TIMEOUT = 21,
  E_INVALID_STREAM = 30,
  E_INVALID_ARGUMENT = 31,
  E_REMOTE_RESET = 33,
  E_NO_FREE_STREAM_ID = 40,
  E_NO_PACKET = 41,
  E_END_OF_STREAM = KivReadResult::kEndOfStream,
  E_END_OF_SEGMENT = KivReadResult::kEndOfSegment,
  E_ALREADY_CONNECTED = 60,
  E_PROTOCOL = 70,
  E_INVALID_PACKET = 1010,
  E_THREAD_START = 1020,
  E_TRAVERSAL = 1030,
};

enum ConnectionState : int {
  NOT_CONNECTED = 0,
  CONNECTED = 1,
  DEAD = 2,
  CLOSED = 3,  // final
};

enum ReadyStatus : int {
  READY_TO_READ = 0,
  READY_TO_WRITE = 1,
  READY_ERROR = 2,
};

}  // namespace Zep
