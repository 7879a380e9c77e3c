/*
 * Keeps the socket's ownership in _socket, where -1 means that there is nothing to close or use.
 * The transport overrides test it before they pass a call on, because TcpStringIO was given the
 * descriptor too and would go on using it.
 */
#include "Shared/KivConnection/Connection.h"

#include <cerrno>

#include "Shared/KivBase/KivTrace.h"

Connection::Connection(int socket, const sockaddr_in& remoteAddress, uint32_t maxStringLength)
    : TcpStringIO(socket, maxStringLength),
      _creationTime(time(nullptr)),
      _socket(socket),
      _remoteAddress(remoteAddress) {}

Connection::~Connection() { CloseSocket(); }

void Connection::CloseSocket() {
  if (_socket == -1) return;
  KIV_DEBUG("Close Socket %d", _socket);
  SocketUtilities::CloseSocket(_socket);
  // Makes a second call, such as the destructor's after an explicit close, do nothing.
  _socket = -1;
}

int Connection::TakeSocket() {
  const int socket = _socket;
  // Cleared without closing, so the destructor leaves the caller's socket alone.
  _socket = -1;
  return socket;
}

int Connection::RecvBytes(char* buffer, int length) {
  if (_socket == -1) {
    errno = EBADF;
    return -1;
  }
  return TcpStringIO::RecvBytes(buffer, length);
}

int Connection::SendBytes(const char* bytes, int length) {
  if (_socket == -1) {
    errno = EBADF;
    return -1;
  }
  return TcpStringIO::SendBytes(bytes, length);
}

int Connection::Select(bool readable, uint32_t ms) {
  if (_socket == -1) {
    KIV_ERROR("Connection::Select: the socket is closed");
    return kError;
  }
  return TcpStringIO::Select(readable, ms);
}
