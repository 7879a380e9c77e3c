// The SSDP side of the device host without I/O: the devices it announces, the searches it
// answers and when. The caller passes the time (kiv_get_time_ms, 32-bit wrapping) and a
// random source, feeds received datagrams to OnDatagram and sends what Collect returns;
// between calls it sleeps until GetNextDeadline.
//
// Per device: alive twice 100 ms apart when added, then again at a random time in
// [max-age/4, max-age/2]; byebye when removed or at Stop, after which nothing more is sent
// for it (replies still pending included). Searches: ST ssdp:all, upnp:rootdevice, uuid:,
// device or service type up to our version; multicast ones after a random delay in
// [0, min(MX, 5)] s, unicast ones at once, from the arrival interface.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "UPnPKit/KivSsdpMessage.h"

// The random numbers of the core (delays, alive rounds).
class KivSsdpRandom {
 public:
  virtual ~KivSsdpRandom() = default;
  virtual uint32_t Next() = 0;
};

// What the core announces of one device.
struct KivSsdpDevice {
  std::string uuid;        // without "uuid:"
  std::string deviceType;  // "urn:schemas-upnp-org:device:MediaServer:1"
  std::vector<std::string> serviceTypes;
  uint16_t httpPort = 0;
  std::string descriptionPath = "/description.xml";
  // Answers only senders its HTTP listener would accept: the arrival interface's /24 or
  // 127.0.0.1.
  bool localOnly = false;
};

// One datagram to send: to `to`, leaving by the interface of address `interfaceAddress`.
struct KivSsdpDatagram {
  sockaddr_in to{};
  in_addr interfaceAddress{};
  std::string bytes;
};

struct KivSsdpCoreSettings {
  uint16_t port = 1900;  // the group port NOTIFYs go to
  uint32_t maxAgeSeconds = 1800;
  bool dropOwnMessages = true;
  std::string serverText = "Linux/6 UPnP/1.0 LumivastMedia/1.0";
};

// Exact counts since construction.
struct KivSsdpCounters {
  uint64_t datagrams = 0;
  uint64_t refused[static_cast<int>(KivSsdpRefusal::kRefusalCount)] = {};
  uint64_t ownDropped = 0;        // USN of one of our devices
  uint64_t notifiesIgnored = 0;   // no control point here
  uint64_t searches = 0;          // accepted searches
  uint64_t searchesUnmatched = 0; // no device for the ST
  uint64_t searchesCoalesced = 0; // same sender and ST while pending
  uint64_t notLocalRefused = 0;   // a local-only device's reply to a far sender
  uint64_t repliesQueued = 0;
  uint64_t repliesDropped = 0;    // over the caps
  uint64_t repliesSent = 0;
  uint64_t alivesSent = 0;
  uint64_t byebyesSent = 0;

  uint64_t Refused(KivSsdpRefusal why) const { return refused[static_cast<int>(why)]; }
};

class KivSsdpCore {
 public:
  static constexpr const char* kGroupAddress = "239.255.255.250";
  static constexpr uint32_t kMaxMxSeconds = 5;
  static constexpr uint32_t kAliveRepeatMs = 100;
  static constexpr size_t kMaxPendingPerSender = 512;
  static constexpr size_t kMaxPendingTotal = 4096;
  static constexpr uint32_t kDropWarningEveryMs = 10000;

  // `random` outlives the core.
  KivSsdpCore(const KivSsdpCoreSettings& settings, KivSsdpRandom& random);
  ~KivSsdpCore();
  KivSsdpCore(const KivSsdpCore&) = delete;
  KivSsdpCore& operator=(const KivSsdpCore&) = delete;

  // The addresses NOTIFYs leave by (one set per interface).
  void SetInterfaces(const std::vector<in_addr>& interfaces);

  // False (logged) for an empty or known uuid. The first alive round is due at once.
  bool AddDevice(uint32_t nowMs, const KivSsdpDevice& device);
  // Byebye queued; the device's pending replies are dropped. False when unknown.
  bool RemoveDevice(uint32_t nowMs, const std::string& uuid);
  // Byebye for every device; the core is then empty.
  void Stop(uint32_t nowMs);
  bool HasDevice(const std::string& uuid) const;

  // One received datagram: `from` its sender, `arrival` the local address it came in on
  // (IP_PKTINFO), `multicast` whether it was sent to the group.
  void OnDatagram(uint32_t nowMs, const char* bytes, size_t length, const sockaddr_in& from,
                  in_addr arrival, bool multicast);
  // A datagram too large for the receive buffer (MSG_TRUNC).
  void OnTruncatedDatagram();

  // Everything due at nowMs, in order.
  std::vector<KivSsdpDatagram> Collect(uint32_t nowMs);
  // False when nothing is scheduled; else the time of the next due item (may be past).
  bool GetNextDeadline(uint32_t nowMs, uint32_t& deadlineMs) const;

  const KivSsdpCounters& GetCounters() const { return _counters; }
  // Reply datagrams waiting for their time.
  size_t GetPendingReplies() const { return _pendingTotal; }

 private:
  struct Device {
    KivSsdpDevice info;
    uint32_t nextAliveMs = 0;
    int alivesLeftInBurst = 2;  // the start burst: two rounds 100 ms apart
  };
  // One reply: device and which of its notification types (0 root, 1 uuid, 2 device type,
  // 3+ service types).
  struct Reply {
    std::string uuid;
    size_t which;
  };
  struct PendingSearch {
    uint32_t dueMs;
    sockaddr_in to;
    in_addr arrival;
    std::string st;
    std::vector<Reply> replies;
  };

  // Times compared modulo 2^32.
  static bool IsDue(uint32_t deadlineMs, uint32_t nowMs) {
    return static_cast<int32_t>(nowMs - deadlineMs) >= 0;
  }
  uint32_t RandomBelow(uint32_t bound);
  uint32_t NextAliveDelayMs();
  size_t TypeCount(const Device& device) const { return 3 + device.info.serviceTypes.size(); }
  // NT (or ST) and USN of one notification type.
  void TypeTexts(const Device& device, size_t which, std::string& nt, std::string& usn) const;
  std::string Location(const Device& device, in_addr interfaceAddress) const;
  void QueueNotifies(const Device& device, bool alive, std::vector<KivSsdpDatagram>& out);
  void OnSearch(uint32_t nowMs, const KivSsdpMessage& message, const sockaddr_in& from,
                in_addr arrival, bool multicast);
  void MatchSearch(const std::string& st, const sockaddr_in& from, in_addr arrival,
                   std::vector<Reply>& replies);
  bool IsOwnUsn(const std::string& usn) const;
  void WarnDropped(uint32_t nowMs, const sockaddr_in& from, const std::string& st);
  void ForgetPending(size_t index);

  KivSsdpCoreSettings _settings;
  KivSsdpRandom& _random;
  std::vector<in_addr> _interfaces;
  std::map<std::string, Device> _devices;  // by uuid
  std::vector<KivSsdpDatagram> _outbox;    // due at once (byebyes)
  std::vector<PendingSearch> _pending;
  std::map<uint32_t, size_t> _pendingBySender;  // sender address → reply datagrams
  size_t _pendingTotal = 0;
  bool _dropWarned = false;
  uint32_t _lastDropWarningMs = 0;
  KivSsdpCounters _counters;
};
