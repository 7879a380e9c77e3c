/*
 * Drives the discovery logic by hand, without sockets or a real clock. Each test passes the time
 * into the calls, hands in received datagrams through OnDatagram and takes what is due for sending
 * from Collect. GetNextDeadline tells when the next Collect is worthwhile. Delays come from a
 * scripted random source, so a value has to be pushed before the call that draws it. Since both
 * are under control, the tests can check timing to the millisecond, along with message texts,
 * limits and counters.
 */
#include "UPnPKit/KivSsdpCore.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "UPnPKit/tests/SsdpTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::ScriptedSsdpRandom;
using kivtest::SsdpAddress;
using kivtest::SsdpInAddr;
using kivtest::SsdpMediaServer;
using kivtest::SsdpSearch;

// 4096 ms before the 32-bit time returns to 0: kStart + 5000 is 904. Deadlines must therefore be
// compared by difference, not by size.
constexpr uint32_t kStart = 0xfffff000u;  // the clock wraps during the tests

// One interface is set, so a round of announcements is 6 datagrams for each device.
class KivSsdpCoreTest : public ::testing::Test {
 protected:
  KivSsdpCoreTest() : _core(KivSsdpCoreSettings(), _random) {
    _core.SetInterfaces({SsdpInAddr("192.168.1.5")});
  }

  // The defaults describe a multicast search from a neighbour on the LAN; tests override just what
  // matters to them.
  void Receive(uint32_t now, const std::string& bytes, const char* from = "192.168.1.77",
               uint16_t port = 40000, bool multicast = true, const char* arrival = "192.168.1.5") {
    _core.OnDatagram(now, bytes.data(), bytes.size(), SsdpAddress(from, port), SsdpInAddr(arrival),
                     multicast);
  }

  // The value of one header of a datagram ("" when absent).
  static std::string Header(const KivSsdpDatagram& datagram, const std::string& name) {
    // The line break in front belongs to the key: without it, looking for "ST" would also match
    // the end of "HOST".
    const std::string key = "\r\n" + name + ": ";
    const size_t at = datagram.bytes.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return datagram.bytes.substr(start, datagram.bytes.find("\r\n", start) - start);
  }
  // One entry per datagram in sending order, so comparing with a list checks number, order and
  // content at once.
  static std::vector<std::string> Headers(const std::vector<KivSsdpDatagram>& datagrams,
                                          const std::string& name) {
    std::vector<std::string> values;
    for (const auto& datagram : datagrams) values.push_back(Header(datagram, name));
    return values;
  }

  // Declared before _core, which is given it on construction and goes on drawing from it.
  ScriptedSsdpRandom _random;
  KivSsdpCore _core;
};

// The order in which a device's types are announced, and in which a search for ssdp:all is
// answered.
const std::vector<std::string> kAllTypes = {
    "upnp:rootdevice",
    "uuid:dev-1",
    "urn:schemas-upnp-org:device:MediaServer:1",
    "urn:schemas-upnp-org:service:ContentDirectory:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
};

TEST_F(KivSsdpCoreTest, AnnouncesTwiceThenRefreshesWithinHalfTheMaxAge) {
  uint32_t deadline = 0;
  // With no device there is nothing to wait for, and the call says so by returning false.
  EXPECT_FALSE(_core.GetNextDeadline(kStart, deadline));
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  ASSERT_TRUE(_core.GetNextDeadline(kStart, deadline));
  EXPECT_EQ(kStart, deadline);

  auto first = _core.Collect(kStart);
  ASSERT_EQ(6u, first.size());
  EXPECT_EQ(
      "NOTIFY * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "CACHE-CONTROL: max-age=1800\r\n"
      "LOCATION: http://192.168.1.5:50001/description.xml\r\n"
      "NT: upnp:rootdevice\r\n"
      "NTS: ssdp:alive\r\n"
      "SERVER: Linux/6 UPnP/1.0 LumivastMedia/1.0\r\n"
      "USN: uuid:dev-1::upnp:rootdevice\r\n\r\n",
      first[0].bytes);
  EXPECT_EQ(kAllTypes, Headers(first, "NT"));
  // For the bare uuid type the USN is the same as the NT; the other types are appended after "::".
  EXPECT_EQ("uuid:dev-1", Header(first[1], "USN"));
  EXPECT_EQ("uuid:dev-1::urn:schemas-upnp-org:service:ContentDirectory:1",
            Header(first[3], "USN"));
  EXPECT_EQ(SsdpAddress("239.255.255.250", 1900).sin_addr.s_addr, first[0].to.sin_addr.s_addr);
  EXPECT_EQ(htons(1900), first[0].to.sin_port);
  // Each datagram names the interface it leaves by, and its LOCATION carries that address.
  EXPECT_EQ(SsdpInAddr("192.168.1.5").s_addr, first[0].interfaceAddress.s_addr);

  ASSERT_TRUE(_core.GetNextDeadline(kStart, deadline));
  // The second round follows 100 ms after the first; a single lost datagram then does not hide the
  // device until the refresh.
  EXPECT_EQ(kStart + 100, deadline);
  EXPECT_TRUE(_core.Collect(kStart + 99).empty());
  EXPECT_EQ(6u, _core.Collect(kStart + 100).size());

  // The refresh: low end with 0, high end with the largest draw.
  ASSERT_TRUE(_core.GetNextDeadline(kStart + 100, deadline));
  // Nothing was pushed, so the draw is 0 and the refresh comes after 450 s, a quarter of the 1800
  // s max-age.
  EXPECT_EQ(kStart + 100 + 450000, deadline);
  // Pushed before Collect, because sending this round is what draws the delay to the next: 450000
  // + 450000 ms, half the max-age.
  _random.Push(450000);
  EXPECT_EQ(6u, _core.Collect(deadline).size());
  uint32_t next = 0;
  ASSERT_TRUE(_core.GetNextDeadline(deadline, next));
  EXPECT_EQ(deadline + 900000, next);
  // Three rounds of 6.
  EXPECT_EQ(18u, _core.GetCounters().alivesSent);
}

TEST_F(KivSsdpCoreTest, DevicesRoundsSpreadOverTheWindow) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-" + std::to_string(i))));
  }
  _core.Collect(kStart);
  // Each device's refresh draws its own delay.
  _random.Push(0);
  // Used up in the order the devices were added, during the Collect that sends the second round.
  _random.Push(1000);
  _random.Push(2000);
  _core.Collect(kStart + 100);
  // 3 devices, 6 types, 2 rounds.
  EXPECT_EQ(36u, _core.GetCounters().alivesSent);
  const uint32_t base = kStart + 100 + 450000;
  uint32_t deadline = 0;
  ASSERT_TRUE(_core.GetNextDeadline(kStart + 100, deadline));
  EXPECT_EQ(base, deadline);
  // The three refreshes fall due at 0, 1000 and 2000 ms after base, so they don't leave in one
  // burst.
  EXPECT_EQ(6u, _core.Collect(base).size());
  EXPECT_TRUE(_core.Collect(base + 999).empty());
  EXPECT_EQ(6u, _core.Collect(base + 1000).size());
  EXPECT_EQ(6u, _core.Collect(base + 2000).size());
}

TEST_F(KivSsdpCoreTest, RefusesADeviceTwiceAndOneWithoutUuid) {
  EXPECT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  EXPECT_FALSE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  EXPECT_FALSE(_core.AddDevice(kStart, SsdpMediaServer("")));
  // Removing an unknown uuid is reported and changes nothing.
  EXPECT_FALSE(_core.RemoveDevice(kStart, "dev-2"));
}

TEST_F(KivSsdpCoreTest, AnswersAUnicastSearchAtOnceFromTheArrivalInterface) {
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  // Takes the first round out; the second is due at 100 ms, so at 10 ms Collect holds nothing but
  // the reply.
  _core.Collect(kStart);
  Receive(kStart + 10, SsdpSearch("urn:schemas-upnp-org:device:MediaServer:1", -1), "127.0.0.1",
          45678, false, "127.0.0.1");
  auto replies = _core.Collect(kStart + 10);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\n"
      "CACHE-CONTROL: max-age=1800\r\n"
      "EXT:\r\n"
      "LOCATION: http://127.0.0.1:50001/description.xml\r\n"
      "SERVER: Linux/6 UPnP/1.0 LumivastMedia/1.0\r\n"
      "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
      "USN: uuid:dev-1::urn:schemas-upnp-org:device:MediaServer:1\r\n"
      "Content-Length: 0\r\n\r\n",
      replies[0].bytes);
  EXPECT_EQ(SsdpAddress("127.0.0.1", 45678).sin_addr.s_addr, replies[0].to.sin_addr.s_addr);
  EXPECT_EQ(htons(45678), replies[0].to.sin_port);
  EXPECT_EQ(SsdpInAddr("127.0.0.1").s_addr, replies[0].interfaceAddress.s_addr);
  EXPECT_EQ(1u, _core.GetCounters().repliesSent);
}

struct SearchCase {
  const char* st;
  // The seconds over which the searcher allows answers to be spread.
  int mx;
  std::vector<std::string> replySts;  // in order
};

// Targets must match in full, with case and version: a missing, higher or longer version gets no
// answer, and neither does a uuid with one character too many.
TEST_F(KivSsdpCoreTest, AnswersEachTargetWithOurOwnTypes) {
  const std::vector<std::string> none;
  const SearchCase cases[] = {
      {"ssdp:all", 1, kAllTypes},
      {"upnp:rootdevice", 1, {"upnp:rootdevice"}},
      {"uuid:dev-1", 1, {"uuid:dev-1"}},
      {"uuid:dev-2", 1, none},
      {"uuid:dev-1x", 1, none},
      {"urn:schemas-upnp-org:device:MediaServer:1", 1,
       {"urn:schemas-upnp-org:device:MediaServer:1"}},
      {"urn:schemas-upnp-org:device:MediaServer:2", 1, none},
      {"urn:schemas-upnp-org:device:MediaServer:0", 1, none},
      {"urn:schemas-upnp-org:device:MediaServer:", 1, none},
      {"urn:schemas-upnp-org:device:MediaServer:1x", 1, none},
      {"urn:schemas-upnp-org:device:mediaserver:1", 1, none},
      {"urn:schemas-upnp-org:device:MediaRenderer:1", 1, none},
      {"urn:schemas-upnp-org:service:ContentDirectory:1", 1,
       {"urn:schemas-upnp-org:service:ContentDirectory:1"}},
      {"urn:schemas-upnp-org:service:ConnectionManager:1", 1,
       {"urn:schemas-upnp-org:service:ConnectionManager:1"}},
      {"urn:schemas-upnp-org:service:ConnectionManager:3", 1, none},
      {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1", 1,
       {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"}},
      {"ssdp:all", 0, kAllTypes},
      {"ssdp:all", 120, kAllTypes},
  };
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  _core.Collect(kStart);
  // Both rounds are out now, and no refresh comes before 450 s, so the collections below hold
  // replies only.
  _core.Collect(kStart + 100);
  uint32_t now = kStart + 1000;
  uint16_t port = 30000;
  for (const SearchCase& c : cases) {
    // The largest delay the MX allows: MX capped at 5 s.
    const uint32_t maxDelay = static_cast<uint32_t>(std::min(c.mx, 5)) * 1000;
    // A value pushed for an unmatched search would stay in the script and delay a later case.
    if (!c.replySts.empty()) _random.Push(maxDelay);  // drawn only for an answer
    Receive(now, SsdpSearch(c.st, c.mx), "192.168.1.77", ++port);
    if (maxDelay > 0) {
      // Left out for MX 0, where the reply is due in the very millisecond the search arrives.
      EXPECT_TRUE(_core.Collect(now + maxDelay - 1).empty()) << c.st;
    }
    const auto replies = _core.Collect(now + maxDelay);
    EXPECT_EQ(c.replySts, Headers(replies, "ST")) << c.st << " MX " << c.mx;
    for (const auto& reply : replies) {
      EXPECT_EQ(htons(port), reply.to.sin_port);
      EXPECT_EQ("http://192.168.1.5:50001/description.xml", Header(reply, "LOCATION"));
    }
    // 18 cases of 10 s end well before the first refresh, and each case's replies are gone before
    // the next starts.
    now += 10000;
  }
  EXPECT_EQ(0u, _core.GetPendingReplies());
  EXPECT_EQ(18u, _core.GetCounters().searches);
  EXPECT_EQ(9u, _core.GetCounters().searchesUnmatched);
}

TEST_F(KivSsdpCoreTest, CountsEachRefusal) {
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  _core.Collect(kStart);
  _core.Collect(kStart + 100);
  const std::string search = SsdpSearch("ssdp:all", 1);
  Receive(kStart + 200, SsdpSearch("ssdp:all", -1));                    // multicast, no MX
  Receive(kStart + 200, search, "192.168.1.77", 0);                     // port 0
  Receive(kStart + 200, search, "0.0.0.0");                             // no address
  Receive(kStart + 200, search, "239.255.255.250");                     // multicast sender
  Receive(kStart + 200, search, "255.255.255.255");                     // broadcast
  Receive(kStart + 200, "M-SEARCH * HTTP/1.1\r\nMAN: x\r\nST: a\r\n\r\n");  // MAN
  // A datagram cut off on reception never reaches OnDatagram, but it counts as received and as too
  // large. It is the seventh here.
  _core.OnTruncatedDatagram();
  const KivSsdpCounters& counters = _core.GetCounters();
  EXPECT_EQ(7u, counters.datagrams);
  EXPECT_EQ(1u, counters.Refused(KivSsdpRefusal::kBadMx));
  EXPECT_EQ(4u, counters.Refused(KivSsdpRefusal::kBadSource));
  EXPECT_EQ(1u, counters.Refused(KivSsdpRefusal::kBadMan));
  EXPECT_EQ(1u, counters.Refused(KivSsdpRefusal::kTooLarge));
  // Refused datagrams do not count as searches, and the Collect below shows that none left a reply
  // behind.
  EXPECT_EQ(0u, counters.searches);
  EXPECT_TRUE(_core.Collect(kStart + 10000).empty());
}

TEST_F(KivSsdpCoreTest, CoalescesIdenticalSearchesWhilePending) {
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  _core.Collect(kStart);
  _core.Collect(kStart + 100);
  // One draw covers all replies of a search. It is taken by the first one, which is then due at
  // 3200 ms; the others draw 0.
  _random.Push(3000);
  Receive(kStart + 200, SsdpSearch("ssdp:all", 3));
  Receive(kStart + 300, SsdpSearch("ssdp:all", 3));                 // same: coalesced
  Receive(kStart + 300, SsdpSearch("ssdp:all", 3), "192.168.1.77", 40001);  // other port
  Receive(kStart + 300, SsdpSearch("upnp:rootdevice", 3));          // other ST
  EXPECT_EQ(1u, _core.GetCounters().searchesCoalesced);
  // 6 for the first search, 6 for the other port and 1 for the root device; the repeated search
  // adds nothing.
  EXPECT_EQ(13u, _core.GetPendingReplies());
  // The two searches with delay 0, 6 + 1 replies, go at once and overtake the older one.
  EXPECT_EQ(7u, _core.Collect(kStart + 300).size());
  EXPECT_EQ(6u, _core.Collect(kStart + 3200).size());
  // Answered: the same search is new again.
  Receive(kStart + 4000, SsdpSearch("ssdp:all", 3));
  // Coalescing ends when the replies are sent, so the same sender gets a full answer again.
  EXPECT_EQ(6u, _core.Collect(kStart + 4000).size());
  EXPECT_EQ(1u, _core.GetCounters().searchesCoalesced);
}

TEST_F(KivSsdpCoreTest, CapsRepliesPendingPerSenderAndInAll) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-" + std::to_string(i))));
  }
  _core.Collect(kStart);
  _core.Collect(kStart + 100);
  const uint32_t now = kStart + 200;
  // 180 replies a search: the third from one address gets 152 of its 180.
  for (uint16_t port = 1; port <= 3; ++port) {
    // The longest delay keeps the replies pending while the limits fill up.
    _random.Push(5000);
    // A new port makes each search a different one, so none is coalesced, but the limit of 512
    // goes by address: 180 + 180 leaves room for 152, and 28 are dropped.
    Receive(now, SsdpSearch("ssdp:all", 5), "192.168.1.77", port);
  }
  EXPECT_EQ(512u, _core.GetPendingReplies());
  EXPECT_EQ(28u, _core.GetCounters().repliesDropped);
  // 4096 in all: 20 more senders add 3584 of their 3600.
  for (int sender = 0; sender < 20; ++sender) {
    _random.Push(5000);
    const std::string address = "192.168.1." + std::to_string(100 + sender);
    Receive(now, SsdpSearch("ssdp:all", 5), address.c_str(), 1);
  }
  EXPECT_EQ(4096u, _core.GetPendingReplies());
  // 4096 - 512 leaves 3584 places for 20 times 180 replies, so the last sender loses 16.
  EXPECT_EQ(28u + 16u, _core.GetCounters().repliesDropped);
  Receive(now, SsdpSearch("ssdp:all", 5), "192.168.1.200", 1);
  // With every place taken, a sender that has nothing pending loses its whole answer of 180.
  EXPECT_EQ(28u + 16u + 180u, _core.GetCounters().repliesDropped);
  EXPECT_EQ(4096u, _core.Collect(now + 5000).size());
  EXPECT_EQ(0u, _core.GetPendingReplies());
  // Room again once sent.
  Receive(now + 6000, SsdpSearch("ssdp:all", 0), "192.168.1.77", 1);
  // Sending frees the places, for the address that had reached its own limit as well.
  EXPECT_EQ(180u, _core.Collect(now + 6000).size());
}

TEST_F(KivSsdpCoreTest, ByebyeEndsEverythingOfTheDevice) {
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-2", 50002)));
  _core.Collect(kStart);
  _core.Collect(kStart + 100);
  _random.Push(2000);
  Receive(kStart + 200, SsdpSearch("ssdp:all", 2));
  // Six replies for each of the two devices wait on the same delay.
  EXPECT_EQ(12u, _core.GetPendingReplies());
  ASSERT_TRUE(_core.RemoveDevice(kStart + 300, "dev-1"));
  // Replies for the removed device are discarded, so none can go out after its byebye.
  EXPECT_EQ(6u, _core.GetPendingReplies());
  uint32_t deadline = 0;
  ASSERT_TRUE(_core.GetNextDeadline(kStart + 300, deadline));
  // Byebyes do not wait for the next announcement round.
  EXPECT_EQ(kStart + 300, deadline);
  const auto byebyes = _core.Collect(kStart + 300);
  ASSERT_EQ(6u, byebyes.size());
  // A byebye only takes the device back, so it carries no LOCATION, CACHE-CONTROL or SERVER.
  EXPECT_EQ(
      "NOTIFY * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "NT: upnp:rootdevice\r\n"
      "NTS: ssdp:byebye\r\n"
      "USN: uuid:dev-1::upnp:rootdevice\r\n\r\n",
      byebyes[0].bytes);
  EXPECT_EQ(kAllTypes, Headers(byebyes, "NT"));
  const auto replies = _core.Collect(kStart + 2200);
  ASSERT_EQ(6u, replies.size());
  for (const auto& reply : replies) EXPECT_EQ(0u, Header(reply, "USN").find("uuid:dev-2"));
  // Nothing more for dev-1: searches for it go unanswered, no alive comes back.
  Receive(kStart + 3000, SsdpSearch("uuid:dev-1", 0));
  EXPECT_TRUE(_core.Collect(kStart + 3000).empty());
  _core.Stop(kStart + 4000);
  // Stop says goodbye for dev-2 alone, as dev-1 has already left. After that no deadline remains.
  EXPECT_EQ(6u, _core.Collect(kStart + 4000).size());
  EXPECT_FALSE(_core.GetNextDeadline(kStart + 4000, deadline));
  EXPECT_EQ(12u, _core.GetCounters().byebyesSent);
}

TEST_F(KivSsdpCoreTest, DropsOwnMessagesAndIgnoresNotifies) {
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("dev-1")));
  // Feeds the announcements back in, as multicast loopback does on a real socket.
  for (const auto& datagram : _core.Collect(kStart)) {
    _core.OnDatagram(kStart, datagram.bytes.data(), datagram.bytes.size(),
                     SsdpAddress("192.168.1.5", 1900), SsdpInAddr("192.168.1.5"), true);
  }
  EXPECT_EQ(6u, _core.GetCounters().ownDropped);
  const std::string other =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
      "NTS: ssdp:alive\r\nUSN: uuid:someone-else::upnp:rootdevice\r\n\r\n";
  Receive(kStart, other);
  EXPECT_EQ(1u, _core.GetCounters().notifiesIgnored);
  // A search naming our device in a USN is ours looping back too.
  std::string own = SsdpSearch("ssdp:all");
  // Goes in before the last two bytes, the empty line that ends the headers; after it the USN
  // would not be a header any more.
  own.insert(own.size() - 2, "USN: uuid:dev-1\r\n");
  Receive(kStart, own);
  EXPECT_EQ(7u, _core.GetCounters().ownDropped);
  Receive(kStart, SsdpSearch("ssdp:all"));
  // The same search from the same sender counts once the USN is gone, so the USN is what marks a
  // message as our own.
  EXPECT_EQ(1u, _core.GetCounters().searches);
}

TEST(KivSsdpCoreOwnTest, KeepsOwnMessagesWhenAsked) {
  ScriptedSsdpRandom random;
  KivSsdpCoreSettings settings;
  settings.dropOwnMessages = false;
  KivSsdpCore core(settings, random);
  core.SetInterfaces({SsdpInAddr("10.1.2.3")});
  ASSERT_TRUE(core.AddDevice(1, SsdpMediaServer("dev-1")));
  for (const auto& datagram : core.Collect(1)) {
    core.OnDatagram(1, datagram.bytes.data(), datagram.bytes.size(),
                    SsdpAddress("10.1.2.3", 1900), SsdpInAddr("10.1.2.3"), true);
  }
  EXPECT_EQ(0u, core.GetCounters().ownDropped);
  // With the setting off, the device's own announcements are treated like those of any other and
  // counted as ignored.
  EXPECT_EQ(6u, core.GetCounters().notifiesIgnored);
}

// A local-only device is invisible to the senders its HTTP listener would refuse.
TEST_F(KivSsdpCoreTest, LocalOnlyDeviceAnswersOnlyItsNetwork) {
  // One local-only and one open device share the core, so each sender shows both outcomes in a
  // single search.
  auto local = SsdpMediaServer("local");
  local.localOnly = true;
  ASSERT_TRUE(_core.AddDevice(kStart, local));
  ASSERT_TRUE(_core.AddDevice(kStart, SsdpMediaServer("open", 50002)));
  _core.Collect(kStart);
  _core.Collect(kStart + 100);
  struct Case {
    const char* from;
    const char* arrival;
    std::set<std::string> uuids;
  };
  const Case cases[] = {
      {"192.168.1.77", "192.168.1.5", {"local", "open"}},
      {"192.168.2.77", "192.168.1.5", {"open"}},
      {"10.0.0.9", "192.168.1.5", {"open"}},
      {"127.0.0.1", "127.0.0.1", {"local", "open"}},
      {"127.0.0.2", "127.0.0.1", {"local", "open"}},  // same /24 as the arrival address
  };
  uint32_t now = kStart + 1000;
  for (const Case& c : cases) {
    // With MX 0 the replies are due at once, and the root device target gives one per device that
    // is willing to answer.
    Receive(now, SsdpSearch("upnp:rootdevice", 0), c.from, 1234, false, c.arrival);
    std::set<std::string> uuids;
    for (const auto& reply : _core.Collect(now)) {
      const std::string usn = Header(reply, "USN");
      // Cuts the plain name out of "uuid:local::upnp:rootdevice", from behind the 5 characters of
      // "uuid:" up to the "::".
      uuids.insert(usn.substr(5, usn.find("::") - 5));
    }
    EXPECT_EQ(c.uuids, uuids) << c.from;
    now += 1000;
  }
  // One for each of the two senders outside the arrival address's /24; the open device still
  // answered them.
  EXPECT_EQ(2u, _core.GetCounters().notLocalRefused);
}

}  // namespace

namespace {

// Drops are logged at most once per 10 s.
TEST(KivSsdpCoreWarningTest, DropWarningIsRateLimited) {
  kivtest::LogCapture log;
  ScriptedSsdpRandom random(5000);
  KivSsdpCore core(KivSsdpCoreSettings(), random);
  for (int i = 0; i < 100; ++i) {
    // 100 devices of 6 types make 600 replies a search, more than the 512 one address may have
    // pending.
    ASSERT_TRUE(core.AddDevice(0, SsdpMediaServer("warn-" + std::to_string(i))));
  }
  const std::string all = SsdpSearch("ssdp:all", 5);
  // Each call uses another port, so the searches are not coalesced and each one runs into the
  // limit.
  auto send = [&](uint32_t now, uint16_t port) {
    core.OnDatagram(now, all.data(), all.size(), SsdpAddress("192.168.1.9", port),
                    SsdpInAddr("192.168.1.5"), true);
  };
  send(0, 1);     // 600 wanted, 512 kept
  send(0, 2);     // all dropped
  send(9999, 3);  // still within the 10 s
  EXPECT_EQ(1, log.Count("too many replies pending"));
  // The first search loses 600 - 512 = 88, the next two lose all 600. Every drop is counted,
  // although only the first was logged.
  EXPECT_EQ(88u + 600u + 600u, core.GetCounters().repliesDropped);
  // Empties the queue, so the next search again gets 512 places and drops 88.
  EXPECT_EQ(512u, core.Collect(10000).size());  // no interface: replies only
  send(10000, 4);
  // Exactly 10 s after the first warning another one is let through.
  EXPECT_EQ(2, log.Count("too many replies pending"));
  EXPECT_EQ(3u * 600u - 512u + 88u, core.GetCounters().repliesDropped);
}

}  // namespace
