// A TCP connection that owns its socket: closed once, by CloseSocket or at destruction.
// The byte transport of TcpStringIO is kept; once the socket is closed it reads, writes and
// waits for nothing (EBADF), so a descriptor number the system has handed out again is never
// touched through a stale connection.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "Shared/KivOpt/SocketUtils.h"

class Connection : public TcpStringIO {
 public:
  Connection(int socket, const sockaddr_in& remoteAddress, uint32_t maxStringLength);
  ~Connection() override;

  time_t GetCreationTime() const { return _creationTime; }
  const sockaddr_in& GetRemoteAddress() const { return _remoteAddress; }
  // -1 once closed.
  int GetConnectionSocket() const { return _socket; }
  // Hands the open socket to the caller, who closes it; the connection then reads, writes
  // and closes nothing (-1 when it was closed already).
  int TakeSocket();

 protected:
  int RecvBytes(char* buffer, int length) override;
  int SendBytes(const char* bytes, int length) override;
  int Select(bool readable, uint32_t ms) override;

  // Logs "Close Socket %d" and closes the socket; nothing when it is closed already.
  void CloseSocket();

 private:
  time_t _creationTime;
  int _socket;
  sockaddr_in _remoteAddress;
};
