// The log lines of a command written to the connection server, shared by the rendezvous loop
// and the usage report.
#pragma once

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"

// Logs a failed TcpStringIO write result; true when the command was sent.
inline bool LogConnectionServerWrite(int result) {
  switch (result) {
    case TcpStringIO::kDone:
      return true;
    case TcpStringIO::kTimeout:
      KIV_ERROR("WriteStringBlocking() timed out when connecting to RdV server");
      return false;
    case TcpStringIO::kError:
      KIV_ERROR("WriteStringBlocking() got error when connecting to RdV server");
      return false;
    default:
      KIV_ASSERT(false);
      return false;
  }
}
