/*
 * Tests the SSDP engine by sending it search datagrams over loopback and reading both the replies
 * and the engine's counters. Most tests host a FakeDevice, which has no HTTP server and only
 * counts its starts and stops; the flood test uses real media server devices. Where nothing should
 * be answered, the tests wait for a counter to show that the datagram was handled, instead of
 * relying on silence. Two tests replace the socket system to make interface listing fail on
 * demand, one of them with a test clock as well.
 */
#include "UPnPKit/KivUpnpEngine.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivOpt/SocketUtils.h"
#include "UPnPKit/KivInterfaceAddressCache.h"
#include "UPnPKit/KivInterfaceAddresses.h"
#include "UPnPKit/KivUpnpMediaServerDevice.h"
#include "UPnPKit/tests/SsdpTestSupport.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::SsdpAddress;
using kivtest::SsdpMediaServer;
using kivtest::SsdpSearch;
using kivtest::SearchSocket;

class FakeDevice : public KivUpnpHostedDevice {
 public:
  FakeDevice(const std::string& uuid, int startResult = 0)
      : _device(SsdpMediaServer(uuid)), _startResult(startResult) {}
  // Counts the call even when it returns an error, so a failed start is still visible.
  int Start() override {
    ++starts;
    return _startResult;
  }
  int Stop() override {
    ++stops;
    return 0;
  }
  KivSsdpDevice GetSsdpDevice() override { return _device; }
  // Gives access to the stored data itself, while GetSsdpDevice returns a copy; the local-only
  // test changes it before AddDevice.
  KivSsdpDevice& Info() { return _device; }
  // Atomic, so the counts can be read whichever thread makes the calls.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  KivSsdpDevice _device;
  int _startResult;
};

// Looks for CRLF, name, colon and space, so the start line cannot match and the case of the name
// counts. In "HTTP/1.1 200 OK\r\nUSN: uuid:a\r\n" the key is found at 15 and is 7 long, so the
// value runs from 22 to the CRLF at 28. A missing header gives an empty string.
std::string HeaderOf(const std::string& bytes, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = bytes.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return bytes.substr(start, bytes.find("\r\n", start) - start);
}

// The port is chosen by the system and read with GetPort. Binding to all addresses lets searches
// arrive over loopback with multicast off.
KivUpnpEngineSettings UnicastSettings() {
  KivUpnpEngineSettings settings;
  settings.port = 0;
  settings.bindAddress = "0.0.0.0";
  settings.multicast = false;
  return settings;
}

TEST(KivUpnpEngineTest, AnswersUnicastSearchesOnLoopback) {
  KivUpnpEngine engine(UnicastSettings());
  ASSERT_EQ(0, engine.Start());
  ASSERT_NE(0, engine.GetPort());
  auto device = std::make_shared<FakeDevice>("engine-1");
  ASSERT_EQ(0, engine.AddDevice(device));
  EXPECT_EQ(1, device->starts.load());

  SearchSocket cp;
  ASSERT_TRUE(cp.Ok());
  cp.Send(engine.GetPort(), SsdpSearch("ssdp:all", -1));
  // A single ssdp:all search draws one reply for each USN of the device, six in this case.
  const auto replies = cp.ReceiveCount(6);
  ASSERT_EQ(6u, replies.size());
  std::set<std::string> usns;
  for (const auto& reply : replies) {
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ("http://127.0.0.1:50001/description.xml", HeaderOf(reply, "LOCATION"));
    usns.insert(HeaderOf(reply, "USN"));
  }
  // The set drops duplicates, so six entries prove that no USN was answered twice.
  EXPECT_EQ(6u, usns.size());
  EXPECT_EQ(1u, usns.count("uuid:engine-1"));

  // Removed: byebye (no interface here, so none on the wire), stopped, then silent.
  ASSERT_EQ(0, engine.RemoveDevice(device));
  EXPECT_EQ(1, device->stops.load());
  // A device that has already been removed is unknown to the engine, so removing it again is an
  // error and does not stop it twice.
  EXPECT_EQ(KivUpnpEngine::kEngineFailure, engine.RemoveDevice(device));
  cp.Send(engine.GetPort(), SsdpSearch("ssdp:all", -1));
  EXPECT_TRUE(engine.WaitForCounters(
      [](const KivSsdpCounters& c) { return c.searchesUnmatched == 1; }, 10000));
  // Still the six replies from the first search: the second one was handled without adding any.
  EXPECT_EQ(6u, engine.GetCounters().repliesSent);
  EXPECT_EQ(0, engine.Stop());
}

TEST(KivUpnpEngineTest, DeviceThatFailsToStartIsNeverAnnounced) {
  KivUpnpEngine engine(UnicastSettings());
  ASSERT_EQ(0, engine.Start());
  auto broken = std::make_shared<FakeDevice>("broken", kKivInterfaceListFailed);
  EXPECT_EQ(kKivInterfaceListFailed, engine.AddDevice(broken));
  SearchSocket cp;
  cp.Send(engine.GetPort(), SsdpSearch("ssdp:all", -1));
  EXPECT_TRUE(engine.WaitForCounters(
      [](const KivSsdpCounters& c) { return c.searchesUnmatched == 1; }, 10000));
  EXPECT_EQ(0u, engine.GetCounters().repliesQueued);
  // A device whose Start failed is not stopped by the engine, so it has to clean up after itself.
  EXPECT_EQ(0, broken->stops.load());
}

TEST(KivUpnpEngineTest, StopStopsEveryDevice) {
  // Held outside the block so that the counters can be read after the engine is gone.
  auto a = std::make_shared<FakeDevice>("a");
  auto b = std::make_shared<FakeDevice>("b");
  {
    KivUpnpEngine engine(UnicastSettings());
    ASSERT_EQ(0, engine.Start());
    ASSERT_EQ(0, engine.AddDevice(a));
    ASSERT_EQ(0, engine.AddDevice(b));
    // A different object with a UUID already hosted is refused; the engine goes by the UUID, not
    // by the pointer.
    EXPECT_EQ(KivUpnpEngine::kEngineFailure, engine.AddDevice(std::make_shared<FakeDevice>("a")));
  }
  // No explicit Stop was made: destroying the engine at the end of the block stopped both devices,
  // once each.
  EXPECT_EQ(1, a->stops.load());
  EXPECT_EQ(1, b->stops.load());
}

// A local-only device answers the loopback network it listens to (127.0.0.x, the
// arrival's /24) but not a sender on another /24 (127.0.1.5), which its HTTP listener
// would refuse anyway.
TEST(KivUpnpEngineTest, LocalOnlyDeviceIsInvisibleToFarSenders) {
  KivUpnpEngine engine(UnicastSettings());
  ASSERT_EQ(0, engine.Start());
  auto device = std::make_shared<FakeDevice>("local-only");
  device->Info().localOnly = true;
  ASSERT_EQ(0, engine.AddDevice(device));
  SearchSocket far("127.0.1.5");
  ASSERT_TRUE(far.Ok());
  far.Send(engine.GetPort(), SsdpSearch("upnp:rootdevice", -1));
  // Waiting here means the far search has been refused before the near one is sent.
  EXPECT_TRUE(engine.WaitForCounters(
      [](const KivSsdpCounters& c) { return c.notLocalRefused == 1; }, 10000));
  SearchSocket near("127.0.0.2");
  ASSERT_TRUE(near.Ok());
  near.Send(engine.GetPort(), SsdpSearch("upnp:rootdevice", -1));
  const std::string reply = near.Receive();
  EXPECT_EQ("uuid:local-only::upnp:rootdevice", HeaderOf(reply, "USN"));
  // The far search is already counted as refused, so there is no need to wait for a late reply.
  EXPECT_EQ("", far.Receive(0));
}

TEST(KivUpnpEngineTest, RefusesOversizedDatagrams) {
  KivUpnpEngine engine(UnicastSettings());
  ASSERT_EQ(0, engine.Start());
  ASSERT_EQ(0, engine.AddDevice(std::make_shared<FakeDevice>("big")));
  SearchSocket cp;
  std::string big = SsdpSearch("ssdp:all", -1);
  // Goes in before the last two bytes, the CRLF of the closing blank line, so the search stays
  // well formed and only its size is wrong. Some 9000 bytes still fit in one UDP datagram.
  big.insert(big.size() - 2, "X-Pad: " + std::string(9000, 'p') + "\r\n");
  cp.Send(engine.GetPort(), big);
  EXPECT_TRUE(engine.WaitForCounters(
      [](const KivSsdpCounters& c) { return c.Refused(KivSsdpRefusal::kTooLarge) == 1; },
      10000));
}

TEST(KivUpnpEngineTest, InterfaceListingFailureIsReported) {
  kivtest::FaultySocketSystem faulty;
  // Routes socket system calls through the faulty one until the end of the scope; calls not told
  // to fail reach the real system.
  KivScopedSeam<KivSocketSystem> seam(&faulty);
  // Arms a single failure, so it has to be armed again before the engine starts, and the later
  // listing succeeds.
  faulty.FailNext(kivtest::FaultySocketSystem::kGetIfAddrs, ENOMEM);
  std::vector<KivInterfaceAddress> interfaces;
  EXPECT_EQ(kKivInterfaceListFailed, KivListInterfaceAddresses(interfaces));
  EXPECT_TRUE(interfaces.empty());
  // The engine cannot join the group without the listing.
  faulty.FailNext(kivtest::FaultySocketSystem::kGetIfAddrs, ENOMEM);
  KivUpnpEngineSettings settings;
  // Multicast is left at its default here, unlike in UnicastSettings, so Start has to list the
  // interfaces.
  settings.port = 0;
  KivUpnpEngine engine(settings);
  EXPECT_EQ(KivUpnpEngine::kEngineFailure, engine.Start());
  // The real listing has loopback, once, with its index.
  ASSERT_EQ(0, KivListInterfaceAddresses(interfaces));
  int loopbacks = 0;
  for (const auto& entry : interfaces) {
    if (entry.name == "lo") {
      ++loopbacks;
      // Addresses are kept in network byte order, hence the htonl.
      EXPECT_EQ(htonl(INADDR_LOOPBACK), entry.address.s_addr);
      EXPECT_NE(0u, entry.index);
    }
  }
  EXPECT_EQ(1, loopbacks);
}

// A device's kept list: listed again once a second old on the clock (or when the clock
// went back); a failed listing is reported and not kept.
TEST(KivUpnpEngineTest, InterfaceListIsKeptForASecond) {
  kivtest::FaultySocketSystem faulty;
  KivScopedSeam<KivSocketSystem> seam(&faulty);
  KivScopedTestClock clock;
  KivInterfaceAddressCache cache;
  std::vector<KivInterfaceAddress> interfaces;
  // The steps build on each other, as clock and cache carry over. After the first listing the
  // clock moves kRelistMs - 1, which keeps the list, then 1 more, which makes it exactly kRelistMs
  // old and due again.
  const struct {
    const char* step;
    // Added to the clock before the call; negative moves it back.
    int64_t advanceMs;
    bool fail;
    int result;
    int listings;  // made so far
  } steps[] = {
      {"first call lists", 0, false, 0, 1},
      {"at once: kept", 0, false, 0, 1},
      {"just under a second: kept", KivInterfaceAddressCache::kRelistMs - 1, false, 0, 1},
      {"a second old: listed again", 1, false, 0, 2},
      {"a failure is reported", KivInterfaceAddressCache::kRelistMs, true, kKivInterfaceListFailed, 3},
      {"and not kept", 0, false, 0, 4},
      {"clock gone back: listed again", -5000, false, 0, 5},
      {"then kept", 10, false, 0, 5},
  };
  for (const auto& step : steps) {
    clock.Advance(step.advanceMs);
    if (step.fail) faulty.FailNext(kivtest::FaultySocketSystem::kGetIfAddrs, ENOMEM);
    EXPECT_EQ(step.result, cache.Get(interfaces)) << step.step;
    // Failed listings count too, which is why the failing step already expects 3.
    EXPECT_EQ(step.listings, faulty.Calls(kivtest::FaultySocketSystem::kGetIfAddrs)) << step.step;
    bool loopback = false;
    for (const auto& entry : interfaces) loopback = loopback || entry.name == "lo";
    // Loopback shows whether the list was filled: it must be there on success and absent after a
    // failure, so no old entries are left behind.
    EXPECT_EQ(step.result == 0, loopback) << step.step;
  }
}

// Devices come and go on one thread while searches pour in on others.
TEST(KivUpnpEngineTest, DevicesComeAndGoUnderASearchFlood) {
  KivUpnpEngine engine(UnicastSettings());
  ASSERT_EQ(0, engine.Start());
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&] {
      SearchSocket cp;
      const std::string search = SsdpSearch("ssdp:all", -1);
      while (flooding) {
        cp.Send(engine.GetPort(), search);
        // The reply itself does not matter; the thread only keeps the searches coming.
        cp.Receive(0);
      }
    });
  }
  // Real devices, each with its HTTP server.
  std::vector<std::shared_ptr<KivUpnpMediaServerDevice>> devices;
  // The second round uses the same UUIDs again, so it also shows that removal frees them: a UUID
  // still hosted would be refused.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 30; ++i) {
      devices.push_back(std::make_shared<KivUpnpMediaServerDevice>(
          "Flood", "flood-" + std::to_string(i), 0, false));
      ASSERT_EQ(0, engine.AddDevice(devices.back()));
    }
    // Some searches meet the whole set before it goes.
    const uint64_t sent = engine.GetCounters().repliesSent;
    // 180 is 30 devices with six replies each, counted from the snapshot so that replies of the
    // earlier round do not help.
    ASSERT_TRUE(engine.WaitForCounters(
        [&](const KivSsdpCounters& c) { return c.repliesSent >= sent + 180; }, 10000));
    for (auto& device : devices) ASSERT_EQ(0, engine.RemoveDevice(device));
    devices.clear();
  }
  EXPECT_TRUE(engine.WaitForCounters([](const KivSsdpCounters& c) { return c.searches > 10; },
                                     10000));
  flooding = false;
  // The senders use the engine by reference, so they are joined before it is stopped.
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(0, engine.Stop());
  const KivSsdpCounters counters = engine.GetCounters();
  // Read after Stop. A reply is queued before it is sent, so more sent than queued would mean
  // broken counting.
  EXPECT_LE(counters.repliesSent, counters.repliesQueued);
  EXPECT_GT(counters.repliesSent, 0u);
}

}  // namespace
