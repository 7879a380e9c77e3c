// The announcer against a real avahi-daemon, read back with avahi-browse. Runs inside
// tests/support/kiv-mdns-ns.sh (its own network namespace with the daemon on lo).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Config/tests/ConfigTestSupport.h"
#include "HttpServer/Daap/DnssdClientProcessor.h"
#include "HttpServer/Daap/HttpDmapServer.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

struct Service {
  std::string name;
  int port = 0;
  std::map<std::string, std::string> txt;
};

// The services avahi-browse's parsable lines leave: "=" resolved, "-" removed.
std::map<std::string, Service> Parse(const std::string& output) {
  // The output is replayed from its start on each call, so a later line for a name replaces or
  // erases the earlier entry and what remains is the present state.
  std::map<std::string, Service> services;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    // Lines with another mark, such as + for a service found but not yet resolved, carry no port
    // or TXT data.
    if (line.size() < 2 || (line[0] != '=' && line[0] != '-') || line[1] != ';') continue;
    std::vector<std::string> fields;
    size_t at = 0;
    // Stops after the ninth field, the port. The position is then the start of the TXT text, which
    // is kept whole because its values may contain semicolons.
    for (int i = 0; i < 9 && at <= line.size(); ++i) {
      size_t semicolon = line.find(';', at);
      if (semicolon == std::string::npos) semicolon = line.size();
      fields.push_back(line.substr(at, semicolon - at));
      at = semicolon + 1;
    }
    Service service;
    // Names come escaped: "\032" is a space, "\040" a parenthesis...
    for (size_t i = 0; fields.size() > 3 && i < fields[3].size(); ++i) {
      // The three digits are decimal, not octal: \032 is character 32. The i += 3 skips the digits
      // and the loop's own step the backslash.
      if (fields[3][i] == '\\' && i + 3 < fields[3].size() && isdigit(fields[3][i + 1])) {
        service.name.push_back(static_cast<char>(std::stoi(fields[3].substr(i + 1, 3))));
        i += 3;
      } else {
        service.name.push_back(fields[3][i]);
      }
    }
    // Handled before fields[8] is read, since a removal line ends before the port field.
    if (line[0] == '-') {
      services.erase(service.name);
      continue;
    }
    service.port = std::stoi(fields[8]);
    const std::string txt = at < line.size() ? line.substr(at) : "";
    // Each TXT entry stands in quotes as key=value; it is split at the first equals sign, so a
    // value may contain more of them.
    for (size_t open = txt.find('"'); open != std::string::npos; open = txt.find('"', open)) {
      const size_t close = txt.find('"', open + 1);
      const std::string entry = txt.substr(open + 1, close - open - 1);
      const size_t equals = entry.find('=');
      service.txt[entry.substr(0, equals)] = entry.substr(equals + 1);
      open = close + 1;
    }
    services[service.name] = service;
  }
  return services;
}

// A running avahi-browse whose output tells what is announced, as it changes.
class Browser {
 public:
  Browser() : _daemon("avahi-browse") {
    // -r resolves the services, -p prints parsable lines and -k keeps the raw service type instead
    // of a readable name. The predicate is true at once because silence is a valid start: nothing
    // may be announced yet.
    EXPECT_TRUE(_daemon.Start({"avahi-browse", "-rpk", "_daap._tcp"}, [](kivtest::Daemon&) { return true; }));
  }
  std::map<std::string, Service> Services() { return Parse(_daemon.RunOutput()); }
  bool WaitUntilPresent(const std::string& name) {
    return kivtest::WaitUntil([&] { return Services().count(name) == 1; }, 10000);
  }
  bool WaitUntilGone(const std::string& name) {
    return kivtest::WaitUntil([&] { return Services().count(name) == 0; }, 10000);
  }

 private:
  kivtest::Daemon _daemon;
};

class DnssdAvahiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only beside the namespace's own daemon (CTest's DnssdAvahiTestsInNamespace).
    const char* inside = getenv("KIV_MDNS_NS_INSIDE");
    // Skipping in SetUp keeps the test body from running; the constructor has already run by then.
    if (inside == nullptr || std::string(inside) != "1") GTEST_SKIP() << "run by kiv-mdns-ns.sh";
  }
  DnssdAvahiTest() {
    EXPECT_TRUE(_config.Start(_dir.Path()));
    ThePeerConfig = &_config;
    EXPECT_TRUE(_config.SetLocalAddress(83994816));
  }
  // The global pointer is cleared before the member it points to is destroyed; _config in turn
  // goes before the directory it was started in.
  ~DnssdAvahiTest() override { ThePeerConfig = nullptr; }

  kivtest::TempDir _dir;
  kivtest::TestConfig _config;
  kivtest::LogCapture _log;
};

TEST_F(DnssdAvahiTest, AnnouncedOnlyWhenAskedAndWithdrawnAtShutdown) {
  Browser browser;
  // With broadcast off, of the types tried only local type 1 announces; with broadcast on, type 0
  // is enough.
  const struct {
    bool broadcast;
    int32_t localType;
    bool announced;
  } cases[] = {{false, 0, false}, {false, 2, false}, {true, 0, true}, {false, 1, true}};
  // The log spans all the cases, so the second silent case has to wait for a second such line and
  // not be satisfied by the first.
  int offCount = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(_config.SetBonjourBroadcast(c.broadcast));
    ASSERT_TRUE(_config.SetBonjourLinuxLocalType(c.localType));
    DnssdClientProcessor processor(Peer("bud", "den"), 52000, 1);
    ASSERT_TRUE(processor.Start());
    if (c.announced) {
      ASSERT_TRUE(browser.WaitUntilPresent("bud - den")) << c.broadcast << c.localType;
      const Service service = browser.Services().at("bud - den");
      EXPECT_EQ(service.port, 52000);
      const std::map<std::string, std::string> expected = {
          {"txtvers", "1"},        {"Version", "196608"},           {"Database ID", "52000CB2"},
          {"Machine Name", "bud - den"}, {"Password", "false"}, {"Media Kinds Shared", "1"},
          {"Machine ID", "83994816501A"}};
      EXPECT_EQ(service.txt, expected);
    } else {
      ASSERT_TRUE(kivtest::WaitForLine(_log, "no announcement for host <bud - den>", ++offCount));
      EXPECT_TRUE(browser.Services().empty());
    }
    // The browser hears of the withdrawal in its own time, so its view is polled even after the
    // processor has ended. This also leaves the name free for the next case.
    processor.Shutdown();
    EXPECT_TRUE(processor.WaitShutdownCompletion());
    EXPECT_TRUE(browser.WaitUntilGone("bud - den"));
  }
}

// A DMAP server announces its own bound port, and its shutdown withdraws it.
TEST_F(DnssdAvahiTest, DmapServerAnnouncesItsPort) {
  ASSERT_TRUE(_config.SetBonjourBroadcast(true));
  Browser browser;
  HttpDmapServer server(nullptr, 0, Peer("bud", "den"), 1234, 1);
  // The qualified call runs Processor's own Start, whatever the derived class declares.
  ASSERT_TRUE(server.Processor::Start());
  ASSERT_TRUE(browser.WaitUntilPresent("bud - den"));
  // GetPort() is the reference here, not the 1234 passed to the constructor.
  EXPECT_EQ(browser.Services().at("bud - den").port, server.GetPort());
  server.Shutdown();
  EXPECT_TRUE(server.WaitShutdownCompletion());
  EXPECT_TRUE(browser.WaitUntilGone("bud - den"));
}

TEST_F(DnssdAvahiTest, TakenNameGetsTheNextOne) {
  ASSERT_TRUE(_config.SetBonjourBroadcast(true));
  // Takes the name first and holds it to the end of the test. The wait for the established line
  // matters: a processor started earlier could win the plain name itself.
  kivtest::Daemon holder("avahi-publish");
  ASSERT_TRUE(holder.Start({"avahi-publish", "-s", "bud - den", "_daap._tcp", "1234"},
                           kivtest::Daemon::OutputContains("Established under name"),
                           kivtest::Daemon::Options{{}, nullptr, 10000}));
  DnssdClientProcessor processor(Peer("bud", "den"), 52000, 1);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "mDNS client: name now registered and active"));
  Browser browser;
  ASSERT_TRUE(browser.WaitUntilPresent("bud - den (2)"));
  ASSERT_TRUE(browser.WaitUntilPresent("bud - den"));
  // One snapshot serves both port checks, taken once both names have been seen.
  const std::map<std::string, Service> services = browser.Services();
  EXPECT_EQ(services.at("bud - den (2)").port, 52000);
  EXPECT_EQ(services.at("bud - den").port, 1234);
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
}

}  // namespace
