// The device host: one UDP socket on the SSDP port, a thread that only polls it and a wake
// descriptor until the SSDP core's next deadline, and the devices added and removed at run
// time. AddDevice starts a device (bind, set-up) and announces it only when that succeeded;
// RemoveDevice says byebye, then stops it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "UPnPKit/KivSsdpCore.h"
#include "UPnPKit/KivThreadTask.h"

// What the engine needs of a device.
class KivUpnpHostedDevice {
 public:
  virtual ~KivUpnpHostedDevice() = default;
  // Binds and sets the device up: 0, or an error (the device is then not announced).
  virtual int Start() = 0;
  virtual int Stop() = 0;
  // What SSDP announces; read after a successful Start.
  virtual KivSsdpDevice GetSsdpDevice() = 0;
};

struct KivUpnpEngineSettings {
  uint16_t port = 1900;  // 0: any (tests)
  std::string bindAddress = "0.0.0.0";
  // Interfaces to join the group on and announce by: empty = every up multicast IPv4
  // interface other than loopback; names listed are used when up.
  std::vector<std::string> interfaces;
  bool multicast = true;  // false: unicast searches only (no group, no NOTIFY)
  bool ignoreOwnMessages = true;
  int multicastTtl = 4;
};

class KivUpnpEngine {
 public:
  static constexpr int kEngineFailure = -1;

  // A null random source uses the engine's own (seeded from the system).
  explicit KivUpnpEngine(const KivUpnpEngineSettings& settings,
                         std::unique_ptr<KivSsdpRandom> random = nullptr);
  ~KivUpnpEngine();
  KivUpnpEngine(const KivUpnpEngine&) = delete;
  KivUpnpEngine& operator=(const KivUpnpEngine&) = delete;

  // Binds, joins the group and starts the thread: 0 or kEngineFailure (logged).
  int Start();
  // Byebye for every device, sent before the thread ends; then each device is stopped.
  int Stop();

  // 0, or the device's start error (logged; nothing announced).
  int AddDevice(const std::shared_ptr<KivUpnpHostedDevice>& device);
  // 0, or kEngineFailure when the device is not hosted here.
  int RemoveDevice(const std::shared_ptr<KivUpnpHostedDevice>& device);

  uint16_t GetPort() const { return _boundPort; }
  KivSsdpCounters GetCounters();
  // Waits (real time or the test clock) until the counters satisfy the test: its last answer.
  bool WaitForCounters(const std::function<bool(const KivSsdpCounters&)>& test,
                       uint32_t timeoutMs);

 private:
  class SocketTask;
  struct Interface {
    in_addr address;
    unsigned index;
  };

  bool OpenSocket();
  bool JoinGroup(std::vector<in_addr>& announced);
  void Wake();
  // The socket thread's loop.
  void Run(SocketTask& task);
  void ReceiveAll(uint32_t nowMs);
  void Send(const KivSsdpDatagram& datagram);

  KivUpnpEngineSettings _settings;
  std::unique_ptr<KivSsdpRandom> _random;
  int _socket = -1;
  int _wakeFd = -1;
  uint16_t _boundPort = 0;
  std::vector<Interface> _interfaces;
  std::unique_ptr<SocketTask> _task;

  KivMutex _mutex;
  KivCondition _roundDone;  // the thread finished a round (counters may have moved)
  KivSsdpCore _core KIV_GUARDED_BY(_mutex);
  std::map<std::string, std::shared_ptr<KivUpnpHostedDevice>> _devices KIV_GUARDED_BY(_mutex);
  bool _stopping KIV_GUARDED_BY(_mutex) = false;
  bool _started = false;
};
