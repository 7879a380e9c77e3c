/*
 * Delivers one event message over a fresh TCP connection and decides from the first line of the
 * reply whether it was taken. Deliver goes through connect, send and status read on a non-blocking
 * socket, with WaitFor bounding each wait; the first step to set failure makes the later ones fall
 * through to the common close. The socket in use is shared with Abort through _fd and _aborted,
 * both under _mutex.
 */
#include "UPnPKit/KivGenaClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"

namespace {

constexpr size_t kMaxStatusLine = 1024;

}  // namespace

bool KivGenaClient::WaitFor(int fd, short events, uint32_t timeoutMs) {
  pollfd entry{fd, events, 0};
  // A hang-up or socket error counts as ready, so the call that follows meets it at once instead
  // of waiting out the time-out; a time-out or a failed poll gives false.
  const int ready = KivSockets().Poll(&entry, 1, static_cast<int>(timeoutMs));
  return ready == 1 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
}

int KivGenaClient::Deliver(const KivGenaCallback& to, const std::string& message) {
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    KIV_ERROR("NOTIFY to %s: no socket (errno %d)", to.host.c_str(), errno);
    return -1;
  }
  {
    KivMutexLock lock(_mutex);
    if (_aborted) {
      SocketUtilities::CloseSocket(fd);
      return -1;
    }
    _fd = fd;
  }
  const char* failure = nullptr;
  SocketUtilities::SetBlocking(fd, false);
  if (KivSystemConnect(fd, reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address) != 0 &&
      errno != EINPROGRESS) {
    failure = "connect";
  } else if (!WaitFor(fd, POLLOUT, _times.connectMs)) {
    failure = "connect time-out";
  } else {
    int error = 0;
    socklen_t length = sizeof error;
    if (KivSockets().GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      failure = "connect";
    }
  }
  size_t sent = 0;
  while (failure == nullptr && sent < message.size()) {
    if (!WaitFor(fd, POLLOUT, _times.writeMs)) {
      failure = "write time-out";
      break;
    }
    const ssize_t n = KivSockets().Send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK) failure = "write";
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string status;
  const uint32_t start = kiv_get_time_ms();
  while (failure == nullptr && status.find("\r\n") == std::string::npos) {
    // The budget covers the whole status line, not each read: with 5000 ms allowed and 1200 spent,
    // the next wait gets 3800.
    const uint32_t spent = kiv_get_time_ms() - start;
    if (spent >= _times.statusMs || !WaitFor(fd, POLLIN, _times.statusMs - spent)) {
      failure = "status time-out";
      break;
    }
    char buffer[256];
    const ssize_t n = KivSockets().Recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) failure = "closed before the status";
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failure = "read";
    if (n > 0) status.append(buffer, static_cast<size_t>(n));
    if (status.size() > kMaxStatusLine) failure = "status line too long";
  }
  {
    KivMutexLock lock(_mutex);
    // Cleared before the close, so Abort cannot shut down a descriptor number that has since been
    // reused.
    _fd = -1;
    if (_aborted && failure == nullptr) failure = "aborted";
  }
  SocketUtilities::CloseSocket(fd);
  // In "HTTP/1.1 200 OK" the first space is at index 8 and the character after it is '2'; a 404
  // has '4' there and is refused.
  if (failure == nullptr && (status.compare(0, 5, "HTTP/") != 0 || status.find(' ') == std::string::npos ||
                             status[status.find(' ') + 1] != '2')) {
    failure = "refused";
  }
  if (failure != nullptr) {
    KIV_INFO_LIMITED("NOTIFY to %s failed: %s", to.host.c_str(), failure);
    return -1;
  }
  return 0;
}

void KivGenaClient::Abort() {
  KivMutexLock lock(_mutex);
  _aborted = true;
  if (_fd >= 0) KivSockets().Shutdown(_fd, SHUT_RDWR);
}
