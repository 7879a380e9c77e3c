// The manager's cycle on a real catalogue store under the test clock: a DAAP server per
// online buddy with music, the grace of a buddy gone offline, "DAAP Enabled" and the UPnP
// step beside the DAAP one.
#include "HttpServer/Local/HttpPeerServerManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/Daap/HttpDaapServer.h"
#include "HttpServer/Local/tests/PeerServerManagerTestSupport.h"
#include "Xml/DaapServerList.h"
#include "tests/support/KivWait.h"

namespace {

// Records the UPnP step's calls in place of the device.
class RecordingManager : public HttpPeerServerManager {
 public:
  using HttpPeerServerManager::HttpPeerServerManager;
  std::vector<std::string> Created() {
    KivMutexLock lock(_recordMutex);
    return _created;
  }
  int Removals() {
    KivMutexLock lock(_recordMutex);
    return _removals;
  }

 protected:
  bool CreateUpnpDevice(const Peer& peer, int32_t, bool) override {
    KivMutexLock lock(_recordMutex);
    _created.push_back(peer.screenName);
    return false;
  }
  void DeleteOfflineUpnpDevices(const std::set<std::string>&) override {
    KivMutexLock lock(_recordMutex);
    ++_removals;
  }

 private:
  KivMutex _recordMutex;
  std::vector<std::string> _created KIV_GUARDED_BY(_recordMutex);
  int _removals KIV_GUARDED_BY(_recordMutex) = 0;
};

using kivhttptest::PortOpen;

class PeerServerManagerTest : public managertest::PeerServerManagerTestBase<RecordingManager> {
 protected:
  void SetUp() override {
    PeerServerManagerTestBase::SetUp();
    _bud = Apply("bud", "den", {clientcachetest::TrackFile(1, "A", "a", "X")});
    _pal = Apply("pal", "attic", {clientcachetest::TrackFile(2, "B", "b", "Y")});
    MakeManager();  // the recording hooks never reach its engine
  }

  int32_t _bud = 0;
  int32_t _pal = 0;
};

TEST_F(PeerServerManagerTest, OneServerPerOnlineBuddyWithMusic) {
  Seed("update PEERS set MediaTypes = 2 where Id = " + std::to_string(_pal) + ";");  // photos only
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetDaapServerCount(), 1u);
  const int port = _manager->GetDaapServerPort("bud - den");
  ASSERT_NE(port, 0);
  EXPECT_TRUE(PortOpen(port));
  EXPECT_EQ(_manager->GetDaapServerPort("pal - attic"), 0);
  // The UPnP step ran for both, music or not.
  EXPECT_EQ(_manager->Created(), (std::vector<std::string>{"bud", "pal"}));

  const std::unique_ptr<DaapServerList> list = _manager->GetDaapServerList();
  ASSERT_EQ(list->servers->size(), 1u);
  EXPECT_EQ((*list->servers)[0].name, "bud - den");
  EXPECT_EQ((*list->servers)[0].host, "127.0.0.1");
  EXPECT_EQ((*list->servers)[0].port, static_cast<uint32_t>(port));

  // Announced by DNS-SD instead: the page lists none.
  ASSERT_TRUE(_config.SetBonjourBroadcast(true));
  EXPECT_TRUE(_manager->GetDaapServerList()->servers->empty());
}

TEST_F(PeerServerManagerTest, LocalPeerFollowsItsSetting) {
  const int32_t self = Apply("me", "desk", {clientcachetest::TrackFile(3, "C", "c", "Z")});
  SetOnline(self, true);
  _config._xmlDefaults.ClientConfig.DAAPShowsLocalPeerServer = false;
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetDaapServerPort("me - desk"), 0);
  EXPECT_NE(_manager->GetDaapServerPort("bud - den"), 0);
}

// Removed in the first cycle past 15 s offline; a return within them keeps the server, and
// the UPnP step is still reached for the returning buddy.
TEST_F(PeerServerManagerTest, GraceOfABuddyGoneOffline) {
  _manager->RunCycle();
  const int port = _manager->GetDaapServerPort("bud - den");
  ASSERT_NE(port, 0);
  SetOnline(_bud, false);
  _manager->RunCycle();  // first seen offline: the grace starts
  _clock.Advance(12000);
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetDaapServerPort("bud - den"), port);
  SetOnline(_bud, true);
  const size_t before = _manager->Created().size();
  _manager->RunCycle();  // back within the grace
  EXPECT_EQ(_manager->GetDaapServerPort("bud - den"), port);
  std::vector<std::string> created = _manager->Created();
  ASSERT_GT(created.size(), before);
  EXPECT_NE(std::find(created.begin() + static_cast<long>(before), created.end(), "bud"), created.end());

  SetOnline(_bud, false);
  _manager->RunCycle();
  _clock.Advance(15000);
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetDaapServerPort("bud - den"), port);
  _clock.Advance(1);
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetDaapServerPort("bud - den"), 0);
  EXPECT_FALSE(PortOpen(port));
  EXPECT_NE(_manager->GetDaapServerPort("pal - attic"), 0);
}

TEST_F(PeerServerManagerTest, DaapOffShutsEveryServerDown) {
  _manager->RunCycle();
  const int bud = _manager->GetDaapServerPort("bud - den");
  const int pal = _manager->GetDaapServerPort("pal - attic");
  ASSERT_TRUE(bud != 0 && pal != 0);
  ASSERT_TRUE(_config.SetDAAPEnabled(false));
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetDaapServerCount(), 0u);
  EXPECT_FALSE(PortOpen(bud));
  EXPECT_FALSE(PortOpen(pal));
  EXPECT_TRUE(_manager->GetDaapServerList()->servers->empty());
  EXPECT_EQ(_manager->Removals(), 2);
  EXPECT_EQ(_manager->Created().size(), 4u);  // the UPnP step runs on its own
  ASSERT_TRUE(_config.SetDAAPEnabled(true));
  _manager->RunCycle();
  EXPECT_EQ(_manager->GetDaapServerCount(), 2u);
}

// The thread's cycles on the test clock; the servers go with the manager. Other threads
// wait on the clock too, so each check moves it on by a cycle until the state is reached.
TEST_F(PeerServerManagerTest, CyclesOnTheClock) {
  ASSERT_TRUE(_manager->Start());
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _manager->GetDaapServerCount() == 2; }));
  const int port = _manager->GetDaapServerPort("bud - den");
  const int pal = _manager->GetDaapServerPort("pal - attic");
  SetOnline(_bud, false);
  ASSERT_TRUE(kivtest::WaitUntil([&] {
    if (_manager->GetDaapServerCount() == 1) return true;
    _clock.Advance(5000);
    return false;
  }));
  EXPECT_EQ(_manager->GetDaapServerPort("bud - den"), 0);
  EXPECT_EQ(_manager->GetDaapServerPort("pal - attic"), pal);
  EXPECT_FALSE(PortOpen(port));
  _manager->Shutdown();
  _manager->WaitShutdownCompletion();
  EXPECT_FALSE(PortOpen(pal));
}

}  // namespace
