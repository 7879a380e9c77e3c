/*
 * Runs one background thread that owns the SSDP traffic of all hosted devices, while callers on
 * other threads add, remove and stop devices. Callers never send: they change the SSDP core under
 * _mutex and then write to an eventfd, which ends the thread's poll. The thread feeds incoming
 * datagrams to the core, collects what is due under the lock, and sends it with the lock released.
 * Sockets, interface list and task are set up before the thread starts and torn down after it has
 * ended, so the thread reads them without locking. Device Start and Stop calls also happen outside
 * the lock.
 */
#include "UPnPKit/KivUpnpEngine.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "UPnPKit/KivInterfaceAddresses.h"

namespace {

// Seeded once from the system; never the process-wide rand.
class SystemSsdpRandom : public KivSsdpRandom {
 public:
  SystemSsdpRandom() {
    uint32_t seed = 0;
    // A failed or short read falls back to the clock, so construction cannot fail for lack of
    // entropy.
    if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
      seed = static_cast<uint32_t>(kiv_get_time_ms64());
    }
    _engine.seed(seed);
  }
  uint32_t Next() override { return static_cast<uint32_t>(_engine()); }

 private:
  std::mt19937 _engine;
};

KivSsdpCoreSettings CoreSettings(const KivUpnpEngineSettings& settings) {
  KivSsdpCoreSettings core;
  // Port 0 lets the system choose the bound port, but the core still needs a real number, so it
  // gets 1900.
  core.port = settings.port == 0 ? 1900 : settings.port;
  core.dropOwnMessages = settings.ignoreOwnMessages;
  return core;
}

std::string EngineAddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// One datagram's header with room for one IP_PKTINFO (arrival, or interface and source).
struct PktinfoMessage {
  // The header points into this object's own members, which is why copying is deleted: a copy's
  // pointers would still lead to the original. For receiving, the peer is a blank that recvmsg
  // fills in.
  PktinfoMessage(void* bytes, size_t length, const sockaddr_in& peer) : address(peer) {
    part.iov_base = bytes;
    part.iov_len = length;
    header.msg_name = &address;
    header.msg_namelen = sizeof(address);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
  }
  PktinfoMessage(const PktinfoMessage&) = delete;
  PktinfoMessage& operator=(const PktinfoMessage&) = delete;

  sockaddr_in address;
  iovec part{};
  char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr header{};
};

// Datagrams taken from the socket in one round at most, so that sending is not starved.
constexpr int kMaxReceivesPerRound = 64;

}  // namespace

class KivUpnpEngine::SocketTask : public KivThreadTask {
 public:
  explicit SocketTask(KivUpnpEngine& engine) : KivThreadTask("UPnPEngine"), _engine(engine) {}
  // Waiting here keeps the thread from outliving the task object whose DoRun it is executing.
  ~SocketTask() override {
    Abort();
    Wait();
  }

 private:
  void DoRun() override { _engine.Run(*this); }
  KivUpnpEngine& _engine;
};

// The core's initializer dereferences _random, so _random must stay declared ahead of _core in the
// class.
KivUpnpEngine::KivUpnpEngine(const KivUpnpEngineSettings& settings,
                             std::unique_ptr<KivSsdpRandom> random)
    : _settings(settings),
      _random(random ? std::move(random) : std::make_unique<SystemSsdpRandom>()),
      _core(CoreSettings(settings), *_random) {}

KivUpnpEngine::~KivUpnpEngine() { Stop(); }

// A failure may leave _socket open; Start closes it in its common clean-up.
bool KivUpnpEngine::OpenSocket() {
  _socket = SocketUtilities::CreateSocket(AF_INET, SOCK_DGRAM, 0);
  if (_socket < 0) {
    KIV_ERROR("UPnP engine: socket() failed (errno %d)", errno);
    return false;
  }
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(_settings.port);
  if (inet_pton(AF_INET, _settings.bindAddress.c_str(), &address.sin_addr) != 1) {
    KIV_ERROR("UPnP engine: bad bind address %s", _settings.bindAddress.c_str());
    return false;
  }
  // Both options go before Bind: SO_REUSEADDR has no effect on a bind already made, and IP_PKTINFO
  // must be on before the first datagram, since ReceiveAll drops those without it.
  if (KivSockets().SetSockOpt(_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      KivSockets().SetSockOpt(_socket, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) != 0) {
    KIV_ERROR("UPnP engine: socket options failed (errno %d)", errno);
    return false;
  }
  if (KivSockets().Bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    KIV_ERROR("UPnP engine: binding %s:%u failed (errno %d)", _settings.bindAddress.c_str(),
              _settings.port, errno);
    return false;
  }
  // Reads the address back because a configured port of 0 is only resolved by Bind.
  socklen_t length = sizeof(address);
  if (KivSockets().GetSockName(_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    KIV_ERROR("UPnP engine: getsockname failed (errno %d)", errno);
    return false;
  }
  _boundPort = ntohs(address.sin_port);
  return SocketUtilities::SetBlocking(_socket, false);
}

// Fails only when the interfaces cannot be listed or the TTL cannot be set. An interface that
// refuses the join is skipped, and ending up with none is just a warning, so the engine can still
// answer unicast searches.
bool KivUpnpEngine::JoinGroup(std::vector<in_addr>& announced) {
  std::vector<KivInterfaceAddress> interfaces;
  if (KivListInterfaceAddresses(interfaces) != 0) return false;
  in_addr group{};
  inet_pton(AF_INET, KivSsdpCore::kGroupAddress, &group);
  const int ttl = _settings.multicastTtl;
  if (KivSockets().SetSockOpt(_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    KIV_ERROR("UPnP engine: IP_MULTICAST_TTL failed (errno %d)", errno);
    return false;
  }
  for (const KivInterfaceAddress& candidate : interfaces) {
    bool wanted = false;
    if (_settings.interfaces.empty()) {
      wanted = (candidate.flags & IFF_UP) && (candidate.flags & IFF_MULTICAST) &&
               !(candidate.flags & IFF_LOOPBACK);
    } else {
      for (const auto& name : _settings.interfaces) wanted = wanted || name == candidate.name;
      // A named interface only has to be up, so loopback can be used by naming it, though the
      // default choice leaves it out.
      wanted = wanted && (candidate.flags & IFF_UP);
    }
    if (!wanted) continue;
    ip_mreqn membership{};
    membership.imr_multiaddr = group;
    membership.imr_address = candidate.address;
    membership.imr_ifindex = static_cast<int>(candidate.index);
    if (KivSockets().SetSockOpt(_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                                sizeof(membership)) != 0) {
      KIV_WARNING("UPnP engine: joining the group on %s failed (errno %d)",
                  candidate.name.c_str(), errno);
      continue;
    }
    KIV_INFO("UPnP engine: SSDP on %s (%s)", candidate.name.c_str(),
             EngineAddressText(candidate.address).c_str());
    // Kept in step with the announced addresses: Send later looks up the interface index by the
    // address the core puts in a datagram.
    _interfaces.push_back({candidate.address, candidate.index});
    announced.push_back(candidate.address);
  }
  if (announced.empty()) KIV_WARNING("UPnP engine: no multicast interface to announce on");
  return true;
}

int KivUpnpEngine::Start() {
  if (_started) {
    KIV_ERROR("UPnP engine: started twice");
    return kEngineFailure;
  }
  std::vector<in_addr> announced;
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool ok = _wakeFd >= 0 && OpenSocket() && (!_settings.multicast || JoinGroup(announced));
  if (ok) {
    {
      // Done before the thread exists, so its first round sees the interfaces and a cleared
      // _stopping, which an earlier Stop leaves set.
      KivMutexLock lock(_mutex);
      _core.SetInterfaces(announced);
      _stopping = false;
    }
    _task = std::make_unique<SocketTask>(*this);
    ok = _task->Start();
  }
  if (!ok) {
    KIV_ERROR("UPnP engine: start failed");
    // The task goes before the descriptors because its destructor waits for the thread that polls
    // them.
    _task.reset();
    if (_socket >= 0) SocketUtilities::CloseSocket(_socket);
    if (_wakeFd >= 0) close(_wakeFd);
    _socket = _wakeFd = -1;
    _interfaces.clear();
    return kEngineFailure;
  }
  _started = true;
  return 0;
}

// Does nothing when not started, so the destructor can call it after an explicit Stop.
int KivUpnpEngine::Stop() {
  if (!_started) return 0;
  std::map<std::string, std::shared_ptr<KivUpnpHostedDevice>> devices;
  {
    KivMutexLock lock(_mutex);
    _core.Stop(kiv_get_time_ms());
    _stopping = true;
    // Emptying the map under the lock lets the devices be stopped later without holding it, and a
    // concurrent RemoveDevice no longer finds them.
    devices.swap(_devices);
  }
  Wake();
  _task->Wait();  // the thread sends the byebyes, then ends
  _task.reset();
  for (auto& [uuid, device] : devices) device->Stop();
  SocketUtilities::CloseSocket(_socket);
  close(_wakeFd);
  _socket = _wakeFd = -1;
  _interfaces.clear();
  _started = false;
  return 0;
}

// The device starts before the lock is taken, so a slow start does not hold up the socket thread.
// If the engine is not running or the core refuses the device, that start is undone.
int KivUpnpEngine::AddDevice(const std::shared_ptr<KivUpnpHostedDevice>& device) {
  if (!device) return kEngineFailure;
  const int started = device->Start();
  if (started != 0) {
    KIV_ERROR("UPnP engine: a device failed to start (%d); not announced", started);
    return started;
  }
  const KivSsdpDevice announced = device->GetSsdpDevice();
  bool added = false;
  {
    KivMutexLock lock(_mutex);
    if (!_stopping && _started && _core.AddDevice(kiv_get_time_ms(), announced)) {
      _devices[announced.uuid] = device;
      added = true;
    }
  }
  if (!added) {
    KIV_ERROR("UPnP engine: device uuid:%s not announced", announced.uuid.c_str());
    device->Stop();
    return kEngineFailure;
  }
  // The thread may be sleeping on a deadline computed before this device existed.
  Wake();
  return 0;
}

int KivUpnpEngine::RemoveDevice(const std::shared_ptr<KivUpnpHostedDevice>& device) {
  std::shared_ptr<KivUpnpHostedDevice> removed;
  {
    KivMutexLock lock(_mutex);
    for (auto it = _devices.begin(); it != _devices.end(); ++it) {
      // Matches by object, not by uuid, so another device object with the same uuid is not
      // removed.
      if (it->second != device) continue;
      _core.RemoveDevice(kiv_get_time_ms(), it->first);
      removed = it->second;
      _devices.erase(it);
      break;
    }
  }
  if (!removed) return kEngineFailure;
  Wake();
  removed->Stop();
  return 0;
}

KivSsdpCounters KivUpnpEngine::GetCounters() {
  KivMutexLock lock(_mutex);
  return _core.GetCounters();
}

// The test runs with _mutex held and at least once, even for a timeout of 0. After each wake-up
// only the rest is waited for: with 100 ms allowed and 30 gone, 70. The unsigned subtraction stays
// right when the clock wraps.
bool KivUpnpEngine::WaitForCounters(const std::function<bool(const KivSsdpCounters&)>& test,
                                    uint32_t timeoutMs) {
  const uint32_t start = kiv_get_time_ms();
  KivMutexLock lock(_mutex);
  for (;;) {
    if (test(_core.GetCounters())) return true;
    const uint32_t elapsed = kiv_get_time_ms() - start;
    if (elapsed >= timeoutMs) return false;
    _roundDone.TimedWait(_mutex, timeoutMs - elapsed);
  }
}

void KivUpnpEngine::Wake() {
  const uint64_t one = 1;
  // EAGAIN means the counter is full and therefore already readable, so the thread wakes anyway.
  if (_wakeFd >= 0 && write(_wakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    KIV_ERROR("UPnP engine: waking the thread failed (errno %d)", errno);
  }
}

// Stops at an empty queue or after the round's limit; what is left keeps the socket readable, so
// the next poll returns at once.
void KivUpnpEngine::ReceiveAll(uint32_t nowMs) {
  for (int round = 0; round < kMaxReceivesPerRound; ++round) {
    char buffer[KivSsdpMessage::kMaxDatagramBytes];
    PktinfoMessage received(buffer, sizeof(buffer), sockaddr_in{});
    msghdr& message = received.header;
    const sockaddr_in& from = received.address;
    const ssize_t length = KivSockets().RecvMsg(_socket, &message, MSG_DONTWAIT);
    if (length < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        KIV_WARNING("UPnP engine: recvmsg failed (errno %d)", errno);
      }
      return;
    }
    in_addr arrival{};
    bool multicast = false;
    bool found = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      arrival = info.ipi_spec_dst;
      multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
      found = true;
    }
    // Locked per datagram, so other callers can get in between during a burst.
    KivMutexLock lock(_mutex);
    // A cut-off datagram is only reported to the core; its partial text is not passed on.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      _core.OnTruncatedDatagram();
    } else if (found && message.msg_namelen == sizeof(from) && from.sin_family == AF_INET) {
      _core.OnDatagram(nowMs, buffer, static_cast<size_t>(length), from, arrival, multicast);
    }
  }
}

void KivUpnpEngine::Send(const KivSsdpDatagram& datagram) {
  in_pktinfo info{};
  // Sets the source address. For multicast the interface index is added to pick the outgoing
  // interface; for unicast it stays 0 and routing decides.
  info.ipi_spec_dst = datagram.interfaceAddress;
  if (IN_MULTICAST(ntohl(datagram.to.sin_addr.s_addr))) {
    for (const Interface& known : _interfaces) {
      if (known.address.s_addr == datagram.interfaceAddress.s_addr) {
        info.ipi_ifindex = static_cast<int>(known.index);
      }
    }
  }
  // The cast is only needed because iovec has no const form; sendmsg does not write to the bytes.
  PktinfoMessage sent(const_cast<char*>(datagram.bytes.data()), datagram.bytes.size(),
                      datagram.to);
  msghdr& message = sent.header;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(info));
  std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  if (KivSockets().SendMsg(_socket, &message, 0) < 0) {
    KIV_WARNING("UPnP engine: sending to %s:%u failed (errno %d)",
                EngineAddressText(datagram.to.sin_addr).c_str(), ntohs(datagram.to.sin_port), errno);
  }
}

void KivUpnpEngine::Run(SocketTask& task) {
  for (;;) {
    int timeoutMs = -1;
    {
      KivMutexLock lock(_mutex);
      const uint32_t now = kiv_get_time_ms();
      uint32_t deadline = 0;
      if (_stopping) {
        timeoutMs = 0;
      } else if (_core.GetNextDeadline(now, deadline)) {
        // The signed difference survives clock wrap: deadline 5 at now 0xFFFFFFFB gives 10. A
        // deadline 30 ms past gives -30, which becomes 0, because a negative timeout would make
        // poll wait forever.
        const int32_t left = static_cast<int32_t>(deadline - now);
        timeoutMs = left < 0 ? 0 : left;
      }
    }
    pollfd fds[2] = {{_socket, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
    const int ready = KivSockets().Poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      KIV_ERROR("UPnP engine: poll failed (errno %d)", errno);
      task.Abort();
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t wakes = 0;
      // Reading resets the counter, merging several wakes into one; otherwise poll would keep
      // returning at once. It comes before Collect, so a wake arriving later stays pending for the
      // next round.
      if (read(_wakeFd, &wakes, sizeof(wakes)) < 0 && errno != EAGAIN) {
        KIV_ERROR("UPnP engine: reading the wake counter failed (errno %d)", errno);
      }
    }
    const uint32_t now = kiv_get_time_ms();
    if (ready > 0 && (fds[0].revents & POLLIN)) ReceiveAll(now);
    std::vector<KivSsdpDatagram> out;
    bool stopping = false;
    {
      // Taking both under one lock means that a round which sees _stopping has collected after the
      // core's Stop, so it can send the result and leave.
      KivMutexLock lock(_mutex);
      out = _core.Collect(now);
      stopping = _stopping;
    }
    for (const KivSsdpDatagram& datagram : out) Send(datagram);
    {
      // Signalled after sending, so a waiter rechecks the counters once the round's work is done.
      KivMutexLock lock(_mutex);
      _roundDone.Broadcast();
    }
    if (stopping || task.IsAborted()) return;
  }
}
