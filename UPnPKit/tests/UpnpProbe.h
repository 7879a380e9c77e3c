// A real UPnP control point for device tests (upnp_probe.py: GSSDP, GUPnP and GUPnP-AV through
// python3-gi) in host B of a namespace pair, driven by JSON commands through a FIFO:
//
//   kivtest::UpnpHosts hosts;                 // A 10.77.0.1, B 10.77.0.2 (and a second /24)
//   ASSERT_TRUE(hosts.Up(true));
//   kivtest::ScopedNetns inA(hosts.A());      // the device's sockets live in A
//   ... start the device ...
//   kivtest::UpnpProbe probe;
//   ASSERT_TRUE(probe.Start(hosts.B(), "kB2"));
//   ASSERT_TRUE(probe.WaitForDevice("home: bob:home"));
//   Json::Value reply = probe.Call({{"do", "browse"}, {"device", "home: bob:home"}, {"id", "0"}});
//
// The commands and their answers are described at the top of upnp_probe.py.
#pragma once

#include <json/json.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/KivDaemon.h"
#include "tests/support/KivNetns.h"

namespace kivtest {

// Device host A and the control point's host B on one link, kA 10.77.0.1/24 and
// kB 10.77.0.2/24; with a second network, a second link on another /24, kA2 10.79.0.1/24 and
// kB2 10.79.0.2/24. Private namespaces, so the fixed addresses and SSDP's port 1900 are ours.
class UpnpHosts {
 public:
  static constexpr const char* kA = "10.77.0.1";
  static constexpr const char* kB = "10.77.0.2";
  static constexpr const char* kSecondA = "10.79.0.1";
  static constexpr const char* kSecondB = "10.79.0.2";

  bool Up(bool secondNetwork);
  const std::string& A() const { return _hosts.A().Name(); }
  const std::string& B() const { return _hosts.B().Name(); }
  // "ip netns exec" in B: the command's exit status (output when asked).
  int RunInB(const std::string& command, std::string* output = nullptr) const {
    return _hosts.B().Run(command, output);
  }
  int RunInA(const std::string& command, std::string* output = nullptr) const {
    return _hosts.A().Run(command, output);
  }

 private:
  VethHosts _hosts;
};

class UpnpProbe {
 public:
  using Fields = std::initializer_list<std::pair<const char*, Json::Value>>;

  UpnpProbe() : _daemon("upnp_probe") {}
  ~UpnpProbe();
  UpnpProbe(const UpnpProbe&) = delete;
  UpnpProbe& operator=(const UpnpProbe&) = delete;

  // Starts the probe in the namespace on the interface (extra: more of its options); true once
  // it said it is ready.
  bool Start(const std::string& netns, const std::string& interface,
             const std::vector<std::string>& extra = {});
  // True once GUPnP has read the description and services of the device (UDN or friendly name).
  // eachLook runs before every look: a test on a test clock moves it on there, so that replies
  // to the probe's searches (delayed by a random part of MX) leave.
  bool WaitForDevice(const std::string& nameOrUdn, int timeoutMs = 20000,
                     const std::function<void()>& eachLook = nullptr);
  // Sends the command with a fresh tag and waits for its answer; on a time-out or an unreadable
  // answer, a null value (and a test failure naming the command).
  Json::Value Call(const Json::Value& command, int timeoutMs = 60000);
  Json::Value Call(Fields fields, int timeoutMs = 60000);
  // Subscribes to the device's ContentDirectory; true once GUPnP has taken the subscription:
  // its initial event reached the probe's callbacks. (GUPnP answers 200 to, and drops, an
  // initial event that overtakes its reading of the SUBSCRIBE reply: such a drop fails.)
  // delivered() is the device's count of NOTIFYs its subscribers took; eachLook as for
  // WaitForDevice.
  bool SubscribeTaken(const std::string& nameOrUdn, const std::function<uint64_t()>& delivered,
                      const std::function<void()>& eachLook = nullptr);
  // Every line of that event so far ("device", "notify", ...), read.
  std::vector<Json::Value> Events(const std::string& event) const;
  // The probe's output so far (for failure messages).
  std::string Output() const { return _daemon.RunOutput(); }
  int Stop();

 private:
  Daemon _daemon;
  int _commands = -1;
  int _nextTag = 0;
};

// A DIDL object of an answer: the text of a member, "" when absent.
inline std::string Text(const Json::Value& object, const char* member) {
  const Json::Value& value = object[member];
  return value.isString() ? value.asString() : value.isNull() ? "" : value.toStyledString();
}

}  // namespace kivtest
