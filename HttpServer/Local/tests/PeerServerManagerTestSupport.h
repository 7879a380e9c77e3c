// What the manager's suites share: a real catalogue store, a manager whose UPnP engine stays
// on loopback without multicast, and buddies set online or offline.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/Local/HttpPeerServerManager.h"

namespace managertest {

template <typename Manager>
class PeerServerManagerTestBase : public clientcachetest::HandMadeCatalogueTest {
 protected:
  // observer: as the manager's (null: none); it outlives the manager.
  void MakeManager(PeerServerObserver* observer = nullptr) {
    KivUpnpEngineSettings engine;
    engine.port = 0;
    engine.bindAddress = "127.0.0.1";
    engine.multicast = false;
    _manager = std::make_unique<Manager>(_cache.get(), engine, observer);
  }
  void TearDown() override {
    if (!_manager) return;
    _manager->Shutdown();
    _manager->WaitShutdownCompletion();
    _manager.reset();
  }
  void SetOnline(int32_t id, bool online) {
    Seed("update PEERS set XmppPresence = " + std::string(online ? "1" : "0") +
         ", XmppPresenceDate = " + std::to_string(clientcachetest::kNow) + " where Id = " + std::to_string(id) + ";");
  }

  std::unique_ptr<Manager> _manager;
};

}  // namespace managertest
