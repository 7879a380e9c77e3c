// A buddy's devices before a real control point: the namespace pair of UpnpHosts, the
// engine in A on both links (entered by the test's thread, so the devices' sockets live
// there) and UPnPKit's driven probe in B on the second /24 only. Up() starts the probe
// before any device is added: under a test clock, devices are found by their
// announcements (replies to the probe's searches wait a random part of MX on that clock).
#pragma once

#include <memory>

#include "UPnPKit/KivUpnpEngine.h"
#include "UPnPKit/tests/UpnpProbe.h"
#include "tests/support/KivNetns.h"

namespace upnptest {

struct DeviceNetwork {
  bool Up() {
    if (!hosts.Up(true)) return false;
    inA = std::make_unique<kivtest::ScopedNetns>(hosts.A());
    if (!inA->Ok()) return false;
    KivUpnpEngineSettings settings;
    settings.interfaces = {"kA", "kA2"};
    engine = std::make_unique<KivUpnpEngine>(settings);
    return engine->Start() == 0 && probe.Start(hosts.B(), "kB2");
  }
  void Down() {
    probe.Stop();
    if (engine) engine->Stop();
    engine.reset();
    inA.reset();
  }

  kivtest::UpnpHosts hosts;
  std::unique_ptr<kivtest::ScopedNetns> inA;
  std::unique_ptr<KivUpnpEngine> engine;
  kivtest::UpnpProbe probe;
};

}  // namespace upnptest
