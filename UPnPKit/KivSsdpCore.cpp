/*
 * Decides what an SSDP responder sends and when, on a clock the caller supplies. AddDevice only
 * schedules alive rounds and RemoveDevice queues byebyes; OnDatagram filters a message and turns a
 * matching search into a pending entry, and Collect builds the datagrams that are due. The reply
 * counts, in total and per sender address, must stay equal to what _pending holds, because the
 * caps are computed from them. Nothing here locks, so calls must not overlap.
 */
#include "UPnPKit/KivSsdpCore.h"

#include <arpa/inet.h>

#include <algorithm>

#include "Shared/KivBase/KivTrace.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

std::string SsdpAddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// "prefix:N" split at the last colon: false unless N is 1 to 9 digits.
bool SplitVersion(const std::string& type, std::string& prefix, uint32_t& version) {
  // At most nine digits keep the number within 32 bits. "urn:a:device:B:12" gives prefix
  // "urn:a:device:B" and version 12; version 0 is refused at the end. The outputs mean something
  // only when true is returned.
  const size_t colon = type.rfind(':');
  if (colon == std::string::npos || colon + 1 == type.size() || type.size() - colon - 1 > 9) {
    return false;
  }
  version = 0;
  for (size_t i = colon + 1; i < type.size(); ++i) {
    if (type[i] < '0' || type[i] > '9') return false;
    version = version * 10 + static_cast<uint32_t>(type[i] - '0');
  }
  prefix = type.substr(0, colon);
  return version > 0;
}

// A search for `wanted` matches our type `ours` of the same name and a version up to ours.
bool TypeMatches(const std::string& wanted, const std::string& ours) {
  // With ours at version 2, searches for versions 1 and 2 match and one for 3 does not.
  std::string wantedPrefix, ourPrefix;
  uint32_t wantedVersion = 0, ourVersion = 0;
  return SplitVersion(wanted, wantedPrefix, wantedVersion) &&
         SplitVersion(ours, ourPrefix, ourVersion) && wantedPrefix == ourPrefix &&
         wantedVersion <= ourVersion;
}

// A zero port or address cannot be answered, and a multicast or broadcast one would spread the
// reply to many hosts.
bool IsBadSource(const sockaddr_in& from) {
  const uint32_t address = ntohl(from.sin_addr.s_addr);
  return from.sin_port == 0 || address == 0 || IN_MULTICAST(address) || address == 0xffffffffu;
}

}  // namespace

KivSsdpCore::KivSsdpCore(const KivSsdpCoreSettings& settings, KivSsdpRandom& random)
    : _settings(settings), _random(random) {}

KivSsdpCore::~KivSsdpCore() = default;

void KivSsdpCore::SetInterfaces(const std::vector<in_addr>& interfaces) {
  _interfaces = interfaces;
}

uint32_t KivSsdpCore::RandomBelow(uint32_t bound) {
  // Gives 0 to bound - 1; the test for 0 avoids a modulo by zero.
  return bound == 0 ? 0 : _random.Next() % bound;
}

uint32_t KivSsdpCore::NextAliveDelayMs() {
  // A max-age of 1800 s gives 450000 to 900000 ms, the + 1 making the upper end reachable. Each
  // round thus comes well before the previous one expires.
  const uint32_t low = _settings.maxAgeSeconds * 1000 / 4;
  const uint32_t high = _settings.maxAgeSeconds * 1000 / 2;
  return low + RandomBelow(high - low + 1);
}

bool KivSsdpCore::AddDevice(uint32_t nowMs, const KivSsdpDevice& device) {
  if (device.uuid.empty() || device.deviceType.empty()) {
    KIV_ERROR("KivSsdpCore: a device needs a uuid and a type");
    return false;
  }
  if (_devices.count(device.uuid) != 0) {
    KIV_ERROR("KivSsdpCore: device uuid:%s is already announced", device.uuid.c_str());
    return false;
  }
  Device& added = _devices[device.uuid];
  added.info = device;
  // Nothing is sent here: the first round is due at nowMs and goes out with the next Collect.
  added.nextAliveMs = nowMs;
  added.alivesLeftInBurst = 2;
  return true;
}

bool KivSsdpCore::HasDevice(const std::string& uuid) const { return _devices.count(uuid) != 0; }

bool KivSsdpCore::RemoveDevice(uint32_t /*nowMs*/, const std::string& uuid) {
  auto found = _devices.find(uuid);
  if (found == _devices.end()) return false;
  // The byebyes are built now, while the device's types can still be read.
  QueueNotifies(found->second, false, _outbox);
  // Walks backwards because ForgetPending erases entry i, which shifts only entries already
  // visited.
  for (size_t i = _pending.size(); i-- > 0;) {
    auto& replies = _pending[i].replies;
    const size_t before = replies.size();
    replies.erase(std::remove_if(replies.begin(), replies.end(),
                                 [&](const Reply& reply) { return reply.uuid == uuid; }),
                  replies.end());
    const size_t removed = before - replies.size();
    // The counts drop here by what was removed, so ForgetPending, called with no replies left,
    // subtracts nothing more and only tidies up.
    _pendingTotal -= removed;
    auto& perSender = _pendingBySender[_pending[i].to.sin_addr.s_addr];
    perSender -= removed;
    if (replies.empty()) ForgetPending(i);
  }
  // Must stay last: Stop passes the map's own key as uuid, and erasing the device ends that
  // string's life.
  _devices.erase(found);
  return true;
}

void KivSsdpCore::Stop(uint32_t nowMs) {
  while (!_devices.empty()) RemoveDevice(nowMs, _devices.begin()->first);
}

// Removes one search and takes its remaining replies off both counts. A sender's entry goes when
// its count reaches zero, so the map holds only addresses with replies waiting.
void KivSsdpCore::ForgetPending(size_t index) {
  const uint32_t sender = _pending[index].to.sin_addr.s_addr;
  auto count = _pendingBySender.find(sender);
  if (count != _pendingBySender.end()) {
    count->second -= std::min(count->second, _pending[index].replies.size());
    if (count->second == 0) _pendingBySender.erase(count);
  }
  _pendingTotal -= _pending[index].replies.size();
  _pending.erase(_pending.begin() + static_cast<std::ptrdiff_t>(index));
}

void KivSsdpCore::TypeTexts(const Device& device, size_t which, std::string& nt,
                            std::string& usn) const {
  const std::string udn = "uuid:" + device.info.uuid;
  switch (which) {
    case 0:
      nt = "upnp:rootdevice";
      break;
    case 1:
      nt = udn;
      break;
    case 2:
      nt = device.info.deviceType;
      break;
    default:
      // Needs which below TypeCount; 3 is the first service type.
      nt = device.info.serviceTypes[which - 3];
      break;
  }
  // For uuid "ab", type 0 gives "uuid:ab::upnp:rootdevice", while type 1 is the bare "uuid:ab" in
  // both texts.
  usn = which == 1 ? udn : udn + "::" + nt;
}

// Names the address of the interface the datagram uses, so the same device has a different URL on
// each network.
std::string KivSsdpCore::Location(const Device& device, in_addr interfaceAddress) const {
  return "http://" + SsdpAddressText(interfaceAddress) + ":" + std::to_string(device.info.httpPort) +
         device.info.descriptionPath;
}

void KivSsdpCore::QueueNotifies(const Device& device, bool alive,
                                std::vector<KivSsdpDatagram>& out) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(_settings.port);
  inet_pton(AF_INET, kGroupAddress, &group.sin_addr);
  const std::string host = std::string(kGroupAddress) + ":" + std::to_string(_settings.port);
  // One datagram per interface and type: two interfaces and a device with two services make 2 * 5
  // = 10. Without interfaces nothing is queued.
  for (const in_addr& interfaceAddress : _interfaces) {
    for (size_t which = 0; which < TypeCount(device); ++which) {
      std::string nt, usn;
      TypeTexts(device, which, nt, usn);
      KivSsdpDatagram datagram;
      datagram.to = group;
      datagram.interfaceAddress = interfaceAddress;
      std::string& b = datagram.bytes;
      b = "NOTIFY * HTTP/1.1\r\nHOST: " + host + "\r\n";
      if (alive) {
        b += "CACHE-CONTROL: max-age=" + std::to_string(_settings.maxAgeSeconds) + "\r\n";
        b += "LOCATION: " + Location(device, interfaceAddress) + "\r\n";
      }
      b += "NT: " + nt + "\r\n";
      b += alive ? "NTS: ssdp:alive\r\n" : "NTS: ssdp:byebye\r\n";
      if (alive) b += "SERVER: " + _settings.serverText + "\r\n";
      b += "USN: " + usn + "\r\n\r\n";
      out.push_back(std::move(datagram));
    }
  }
}

bool KivSsdpCore::IsOwnUsn(const std::string& usn) const {
  // "uuid:ab::upnp:rootdevice" is looked up as "ab". A message without a USN fails this prefix
  // test and is not taken for ours.
  if (usn.compare(0, 5, "uuid:") != 0) return false;
  const size_t end = usn.find("::", 5);
  return _devices.count(usn.substr(5, end == std::string::npos ? end : end - 5)) != 0;
}

void KivSsdpCore::OnTruncatedDatagram() {
  ++_counters.datagrams;
  ++_counters.refused[static_cast<int>(KivSsdpRefusal::kTooLarge)];
}

void KivSsdpCore::OnDatagram(uint32_t nowMs, const char* bytes, size_t length,
                             const sockaddr_in& from, in_addr arrival, bool multicast) {
  ++_counters.datagrams;
  KivSsdpRefusal refusal = KivSsdpRefusal::kNone;
  KivSsdpMessage message;
  // The source is checked before parsing, so a sender that cannot be answered costs no parse.
  if (IsBadSource(from)) {
    refusal = KivSsdpRefusal::kBadSource;
  } else {
    refusal = KivSsdpMessage::Parse(bytes, length, message);
  }
  if (refusal != KivSsdpRefusal::kNone) {
    ++_counters.refused[static_cast<int>(refusal)];
    return;
  }
  if (_settings.dropOwnMessages && IsOwnUsn(message.usn)) {
    ++_counters.ownDropped;
    return;
  }
  if (message.kind == KivSsdpMessage::kNotify) {
    ++_counters.notifiesIgnored;
    return;
  }
  // A unicast search may leave MX out, since it is answered without a delay.
  if (multicast && message.mx == KivSsdpMessage::kNoMx) {
    ++_counters.refused[static_cast<int>(KivSsdpRefusal::kBadMx)];
    return;
  }
  OnSearch(nowMs, message, from, arrival, multicast);
}

void KivSsdpCore::MatchSearch(const std::string& st, const sockaddr_in& from, in_addr arrival,
                              std::vector<Reply>& replies) {
  const uint32_t sender = ntohl(from.sin_addr.s_addr);
  const bool near = sender == kLoopback ||
                    (sender & 0xffffff00u) == (ntohl(arrival.s_addr) & 0xffffff00u);
  for (const auto& [uuid, device] : _devices) {
    const size_t before = replies.size();
    // The first branch that fits decides, so service types are tried only when the device type did
    // not match. The numbers stored are the type indexes TypeTexts reads later.
    if (st == "ssdp:all") {
      for (size_t which = 0; which < TypeCount(device); ++which) replies.push_back({uuid, which});
    } else if (st == "upnp:rootdevice") {
      replies.push_back({uuid, 0});
    } else if (st == "uuid:" + uuid) {
      replies.push_back({uuid, 1});
    } else if (TypeMatches(st, device.info.deviceType)) {
      replies.push_back({uuid, 2});
    } else {
      for (size_t i = 0; i < device.info.serviceTypes.size(); ++i) {
        if (TypeMatches(st, device.info.serviceTypes[i])) replies.push_back({uuid, 3 + i});
      }
    }
    // Cuts back only what this device added, keeping other devices' replies, and counts once per
    // device however many replies go.
    if (device.info.localOnly && !near && replies.size() > before) {
      replies.resize(before);
      ++_counters.notLocalRefused;
    }
  }
}

void KivSsdpCore::OnSearch(uint32_t nowMs, const KivSsdpMessage& message,
                           const sockaddr_in& from, in_addr arrival, bool multicast) {
  ++_counters.searches;
  // A repeat from the same address and port for the same ST is covered by the replies already
  // waiting, so it uses no more of the caps.
  for (const PendingSearch& pending : _pending) {
    if (pending.to.sin_addr.s_addr == from.sin_addr.s_addr &&
        pending.to.sin_port == from.sin_port && pending.st == message.st) {
      ++_counters.searchesCoalesced;
      return;
    }
  }
  std::vector<Reply> replies;
  MatchSearch(message.st, from, arrival, replies);
  if (replies.empty()) {
    ++_counters.searchesUnmatched;
    return;
  }
  // The lookup creates a zero entry for a new sender, which is why it is erased again below when
  // no reply fits.
  size_t& perSender = _pendingBySender[from.sin_addr.s_addr];
  // The inner min calls keep the unsigned subtractions from wrapping. With 510 pending for the
  // sender and 4000 in all, room is min(2, 96) = 2, so of five replies two are kept and three
  // dropped.
  const size_t room = std::min(kMaxPendingPerSender - std::min(perSender, kMaxPendingPerSender),
                               kMaxPendingTotal - std::min(_pendingTotal, kMaxPendingTotal));
  if (replies.size() > room) {
    _counters.repliesDropped += replies.size() - room;
    replies.resize(room);
    WarnDropped(nowMs, from, message.st);
  }
  if (replies.empty()) {
    if (perSender == 0) _pendingBySender.erase(from.sin_addr.s_addr);
    return;
  }
  perSender += replies.size();
  _pendingTotal += replies.size();
  _counters.repliesQueued += replies.size();
  uint32_t delayMs = 0;
  if (multicast) {
    // OnDatagram has already refused a multicast search without MX, so the value is real. MX 3
    // gives 0 to 3000 ms, MX 120 is cut to 5 and gives 0 to 5000.
    const uint32_t mx = std::min(static_cast<uint32_t>(message.mx), kMaxMxSeconds);
    delayMs = RandomBelow(mx * 1000 + 1);
  }
  _pending.push_back({nowMs + delayMs, from, arrival, message.st, std::move(replies)});
}

void KivSsdpCore::WarnDropped(uint32_t nowMs, const sockaddr_in& from, const std::string& st) {
  // The unsigned difference stays right when the clock wraps. The flag is needed because the
  // initial time of 0 does not mean a warning was given.
  if (_dropWarned && nowMs - _lastDropWarningMs < kDropWarningEveryMs) return;
  _dropWarned = true;
  _lastDropWarningMs = nowMs;
  // Room for four characters per byte of a longest ST, plus the final NUL.
  char escaped[4 * KivSsdpMessage::kMaxStBytes + 1];
  KivEscapeForLog(st.data(), st.size(), escaped, sizeof(escaped));
  KIV_WARNING_LIMITED("SSDP: too many replies pending, dropping replies to %s:%u for ST <%s>",
                      SsdpAddressText(from.sin_addr).c_str(), ntohs(from.sin_port), escaped);
}

std::vector<KivSsdpDatagram> KivSsdpCore::Collect(uint32_t nowMs) {
  // The outbox holds only byebyes, so its size is their count. They go ahead of the alives, so a
  // device removed and added again ends up announced.
  std::vector<KivSsdpDatagram> out = std::move(_outbox);
  _outbox.clear();
  _counters.byebyesSent += out.size();
  for (auto& [uuid, device] : _devices) {
    if (!IsDue(device.nextAliveMs, nowMs)) continue;
    const size_t before = out.size();
    QueueNotifies(device, true, out);
    _counters.alivesSent += out.size() - before;
    // The count goes 2 to 1, repeating after 100 ms, then 1 to 0, moving to random delays. Later
    // rounds take it to -1 and it is set back to 0.
    if (--device.alivesLeftInBurst > 0) {
      device.nextAliveMs = nowMs + kAliveRepeatMs;
    } else {
      device.alivesLeftInBurst = 0;
      device.nextAliveMs = nowMs + NextAliveDelayMs();
    }
  }
  // Due searches, earliest first (ties in arrival order).
  std::vector<size_t> due;
  for (size_t i = 0; i < _pending.size(); ++i) {
    if (IsDue(_pending[i].dueMs, nowMs)) due.push_back(i);
  }
  // The signed difference orders times correctly across the 32-bit wrap, as long as they lie less
  // than 2^31 ms apart.
  std::stable_sort(due.begin(), due.end(), [&](size_t a, size_t b) {
    return static_cast<int32_t>(_pending[a].dueMs - _pending[b].dueMs) < 0;
  });
  for (size_t index : due) {
    const PendingSearch& search = _pending[index];
    for (const Reply& reply : search.replies) {
      // The lookup cannot fail, since RemoveDevice takes a device's replies out of _pending before
      // erasing it.
      const Device& device = _devices.at(reply.uuid);
      std::string st, usn;
      TypeTexts(device, reply.which, st, usn);
      KivSsdpDatagram datagram;
      datagram.to = search.to;
      datagram.interfaceAddress = search.arrival;
      datagram.bytes = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" +
                       std::to_string(_settings.maxAgeSeconds) + "\r\nEXT:\r\nLOCATION: " +
                       Location(device, search.arrival) + "\r\nSERVER: " + _settings.serverText +
                       "\r\nST: " + st + "\r\nUSN: " + usn + "\r\nContent-Length: 0\r\n\r\n";
      out.push_back(std::move(datagram));
      ++_counters.repliesSent;
    }
  }
  // Back to index order, then erased from the highest down: with 1 and 3 due, erasing 3 first
  // leaves 1 in place.
  std::sort(due.begin(), due.end());
  for (size_t i = due.size(); i-- > 0;) ForgetPending(due[i]);
  return out;
}

bool KivSsdpCore::GetNextDeadline(uint32_t nowMs, uint32_t& deadlineMs) const {
  bool any = false;
  // Keeps the earliest time by wrapping comparison. deadlineMs is read only once it has been set,
  // and stays untouched when the result is false.
  auto consider = [&](uint32_t at) {
    if (!any || static_cast<int32_t>(at - deadlineMs) < 0) deadlineMs = at;
    any = true;
  };
  if (!_outbox.empty()) consider(nowMs);
  for (const auto& [uuid, device] : _devices) {
    // Without interfaces an alive round would send nothing, so it gives no reason to wake.
    if (!_interfaces.empty()) consider(device.nextAliveMs);
  }
  for (const PendingSearch& search : _pending) consider(search.dueMs);
  return any;
}
