// The proxy record loaded from and saved to a real store, and the HTTP port with its port
// file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "Config/tests/ConfigTestSupport.h"
#include "Shared/NetworkProxy/NetworkProxySettings.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::RawStore;
using kivtest::TempDir;
using kivtest::TestConfig;

// Store() deletes these eleven keys before it writes a case's rows. A proxy key left off the list
// would carry its value from one case into the next.
const char* const kProxyKeys[] = {
    "Network Proxy Enabled",        "Network Proxy Type",           "Network SOCKS Proxy Hostname",
    "Network SOCKS Proxy Address",  "Network SOCKS Proxy Port",     "Network HTTP Proxy Hostname",
    "Network HTTP Proxy Address",   "Network HTTP Proxy Port",      "Network HTTPS Proxy Hostname",
    "Network HTTPS Proxy Address",  "Network HTTPS Proxy Port",
};

// The text the store holds for a port: the network-order value widened to a signed 32-bit number.
// On a little-endian machine 3128 is 0x0C38, swapped to 0x380C, so Port(3128) gives "14348".
std::string Port(int hostPort) { return std::to_string(static_cast<int32_t>(htons(static_cast<uint16_t>(hostPort)))); }
std::string Address(const char* dotted) { return std::to_string(static_cast<int32_t>(inet_addr(dotted))); }

class ConfigProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_config.Start(_dir.Path())); }
  std::string StoreFile() const { return _dir.File("LumivastMedia.db"); }
  // Replaces every proxy key of the store with the given rows.
  void Store(const std::map<std::string, std::string>& rows) {
    // Deleting and inserting in one transaction lets the configuration's own connection see either
    // the old rows or the new ones, not a mix.
    RawStore raw(StoreFile());
    raw.Execute("BEGIN");
    for (const char* key : kProxyKeys) raw.Delete(key);
    for (const auto& [key, value] : rows) raw.Set(key, value);
    raw.Execute("COMMIT");
  }

  // Declared before _config so that the folder exists first and outlives the configuration, whose
  // store lies in it.
  TempDir _dir;
  TestConfig _config;
};

TEST_F(ConfigProxyTest, LoadingFromTheStore) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> rows;
    // False when a type of 3 or 4 lacks a part it needs: a hostname or an address, plus a port,
    // for SOCKS, and the same for both HTTP and HTTPS under type 4. No type, or a type outside 3
    // and 4, is no failure and loads as no proxy.
    bool result;
    // The kind in the record after the load. A refused record leaves 0 here, even where the rows
    // say 3 or 4.
    int32_t type;
    const char* missing;  // the enabled proxy's error names this; nullptr: no error
  } cases[] = {
      {"absent", {}, true, 0, nullptr},
      {"absent, enabled", {{"Network Proxy Enabled", "1"}}, true, 0, "a Network Proxy Type of 3 or 4 (found 0)"},
      {"SOCKS with a name only", {{"Network Proxy Type", "3"}, {"Network SOCKS Proxy Hostname", "socks.test"}},
       false, 0, nullptr},
      {"SOCKS with a name only, enabled",
       {{"Network Proxy Enabled", "1"}, {"Network Proxy Type", "3"}, {"Network SOCKS Proxy Hostname", "socks.test"}},
       false, 0, "Network SOCKS Proxy Port:"},
      {"SOCKS without anything, enabled",
       {{"Network Proxy Enabled", "1"}, {"Network Proxy Type", "3"}, {"Network SOCKS Proxy Port", "0"}},
       false, 0, "Network SOCKS Proxy Hostname or Network SOCKS Proxy Address, Network SOCKS Proxy Port:"},
      {"SOCKS by address",
       {{"Network Proxy Enabled", "1"}, {"Network Proxy Type", "3"},
        {"Network SOCKS Proxy Address", Address("127.0.0.9")}, {"Network SOCKS Proxy Port", Port(1080)}},
       true, 3, nullptr},
      {"HTTP with an HTTPS proxy without port",
       {{"Network Proxy Enabled", "1"}, {"Network Proxy Type", "4"}, {"Network HTTP Proxy Hostname", "http.test"},
        {"Network HTTP Proxy Port", Port(3128)}, {"Network HTTPS Proxy Hostname", "https.test"}},
       false, 0, "lack Network HTTPS Proxy Port:"},
      {"HTTP complete",
       {{"Network Proxy Type", "4"}, {"Network HTTP Proxy Hostname", "http.test"},
        {"Network HTTP Proxy Port", Port(3128)}, {"Network HTTPS Proxy Address", Address("127.0.0.8")},
        {"Network HTTPS Proxy Port", Port(3129)}},
       true, 4, nullptr},
      {"SOCKS4", {{"Network Proxy Type", "1"}, {"Network SOCKS Proxy Hostname", "socks.test"},
                  {"Network SOCKS Proxy Port", Port(1080)}}, true, 0, nullptr},
      {"SOCKS4A, enabled", {{"Network Proxy Enabled", "1"}, {"Network Proxy Type", "2"},
                            {"Network SOCKS Proxy Hostname", "socks.test"}, {"Network SOCKS Proxy Port", Port(1080)}},
       true, 0, "a Network Proxy Type of 3 or 4 (found 2)"},
      {"enabled off by value", {{"Network Proxy Enabled", "0"}, {"Network Proxy Type", "7"}}, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.rows);
    kivtest::LogCapture log;
    EXPECT_EQ(_config.LoadProxySettings(), c.result);
    const ProxyConfig proxy = _config.GetProxyConfig();
    EXPECT_EQ(proxy.GetNetworkProxyType(), c.type);
    EXPECT_EQ(proxy.IsValid(), c.type != 0);
    if (c.missing != nullptr) {
      // Exactly one error is expected, however many parts are missing: the SOCKS case with port
      // "0" names the hostname or address and the port in one message.
      EXPECT_EQ(log.Count("Network Proxy Enabled is set but the proxy settings lack"), 1) << log.Text();
      EXPECT_EQ(log.Count(c.missing), 1) << log.Text();
    } else {
      // Without the switch an incomplete record still returns false but logs nothing, so the whole
      // log has to be empty.
      EXPECT_EQ(log.Text(), "");
    }
    // A refused record must be wiped rather than half filled: "SOCKS with a name only" stores
    // socks.test, yet the hostname reads empty afterwards.
    if (c.type == 0) {
      EXPECT_TRUE(proxy.GetSocksProxy().hostname.IsEmpty());
      EXPECT_EQ(proxy.GetHttpsProxy().port, 0);
    }
    // Loading never rewrites the stored keys.
    RawStore raw(StoreFile());
    for (const auto& [key, value] : c.rows) EXPECT_EQ(raw.Get(key), value) << key;
  }
}

TEST_F(ConfigProxyTest, EndpointsByRole) {
  // The HTTP hostname has no port and the HTTPS port has no host. Under type 3 neither makes the
  // load fail, and both roles stay empty.
  Store({{"Network Proxy Type", "3"}, {"Network SOCKS Proxy Address", Address("127.0.0.9")},
         {"Network SOCKS Proxy Port", Port(1080)}, {"Network HTTP Proxy Hostname", "http.test"},
         {"Network HTTPS Proxy Port", Port(3129)}});
  ASSERT_TRUE(_config.LoadProxySettings());
  ProxyConfig proxy = _config.GetProxyConfig();
  EXPECT_EQ(proxy.GetSocksProxy().address, inet_addr("127.0.0.9"));
  EXPECT_EQ(proxy.GetSocksProxy().port, htons(1080));
  EXPECT_TRUE(proxy.GetSocksProxy().hostname.IsEmpty());
  EXPECT_EQ(proxy.GetHttpProxy().address, 0u);  // a SOCKS record has no HTTP roles
  EXPECT_EQ(proxy.GetHttpsProxy().port, 0);

  Store({{"Network Proxy Type", "4"}, {"Network SOCKS Proxy Hostname", "socks.test"},
         {"Network HTTP Proxy Hostname", "http.test"}, {"Network HTTP Proxy Port", Port(3128)},
         {"Network HTTPS Proxy Hostname", "https.test"}, {"Network HTTPS Proxy Port", Port(3129)}});
  ASSERT_TRUE(_config.LoadProxySettings());
  proxy = _config.GetProxyConfig();
  EXPECT_EQ(proxy.GetHttpProxy().hostname.ToStdString(), "http.test");
  EXPECT_EQ(proxy.GetHttpProxy().port, htons(3128));
  EXPECT_EQ(proxy.GetHttpsProxy().hostname.ToStdString(), "https.test");
  EXPECT_EQ(proxy.GetHttpsProxy().port, htons(3129));
  EXPECT_TRUE(proxy.GetSocksProxy().hostname.IsEmpty());
}

TEST_F(ConfigProxyTest, SettingARecordSavesIt) {
  // Clears the proxy keys so that the listing below shows what SetProxyConfig wrote. It has no
  // "Network Proxy Enabled" row and no HTTP rows: saving a SOCKS record leaves the switch alone
  // and stores no keys for the HTTP roles.
  Store({});
  const ProxyEndpoint socks{KivUtf8String("socks.test"), inet_addr("127.0.0.9"), htons(1080)};
  ASSERT_TRUE(_config.SetProxyConfig(ProxyConfig(ProxyConfig::SOCKS5, socks)));
  EXPECT_EQ(_config.GetProxyConfig().GetSocksProxy().port, htons(1080));
  // Network byte order, as stored files have it: 1080 is 0x0438, stored as 0x3804.
  EXPECT_EQ(kivtest::Sqlite3(StoreFile(), "select Name, Value from CONFIG where Name like 'Network%' order by Name;"),
            "Network Proxy Type|3\n"
            "Network SOCKS Proxy Address|" + Address("127.0.0.9") + "\n"
            "Network SOCKS Proxy Hostname|socks.test\n"
            "Network SOCKS Proxy Port|14340\n");

  const ProxyEndpoint http{KivUtf8String("http.test"), 0, htons(3128)};
  const ProxyEndpoint https{KivUtf8String(), inet_addr("127.0.0.8"), htons(3129)};
  ASSERT_TRUE(_config.SetProxyConfig(ProxyConfig(ProxyConfig::HTTP, http, https)));
  // A second configuration on the same folder reads the store afresh. LoadProxySettings is not
  // called here, so Start itself has to load the record.
  TestConfig restarted;
  ASSERT_TRUE(restarted.Start(_dir.Path()));
  const ProxyConfig loaded = restarted.GetProxyConfig();
  EXPECT_EQ(loaded.GetNetworkProxyType(), ProxyConfig::HTTP);
  EXPECT_EQ(loaded.GetHttpProxy().hostname.ToStdString(), "http.test");
  EXPECT_EQ(loaded.GetHttpsProxy().address, inet_addr("127.0.0.8"));
  EXPECT_EQ(loaded.GetHttpsProxy().port, htons(3129));
}

// The proxy layer reads the current configuration's record on every connection.
TEST_F(ConfigProxyTest, TheProxyLayerSeesTheSettings) {
  EXPECT_FALSE(KivGetNetworkProxySettings()._enabled) << "no configuration, no proxy";
  ThePeerConfig = &_config;  // cleared again by the configuration's destructor
  EXPECT_FALSE(KivGetNetworkProxySettings()._enabled);

  const ProxyEndpoint socks{KivUtf8String("socks.test"), inet_addr("127.0.0.9"), htons(1080)};
  ASSERT_TRUE(_config.SetProxyConfig(ProxyConfig(ProxyConfig::SOCKS5, socks)));
  ASSERT_TRUE(_config.SetNetworkProxyUsername(KivUtf8String("alice")));
  ASSERT_TRUE(_config.SetNetworkProxyPassword(KivUtf8String("s3cret")));
  EXPECT_FALSE(KivGetNetworkProxySettings()._enabled) << "a record without the switch is no proxy";

  ASSERT_TRUE(_config.SetNetworkProxyEnabled(true));
  // The settings are a copy taken at the call, which is why they are fetched again after the
  // record changes below.
  NetworkProxySettings settings = KivGetNetworkProxySettings();
  EXPECT_TRUE(settings._enabled);
  EXPECT_EQ(settings._type, NetworkProxySettings::SOCKS5);
  EXPECT_EQ(settings._socksProxy._hostname, "socks.test");
  EXPECT_EQ(settings._socksProxy._address, inet_addr("127.0.0.9"));
  EXPECT_EQ(settings._socksProxy._port, htons(1080));
  EXPECT_EQ(settings._username, "alice");
  EXPECT_EQ(settings._password, "s3cret");

  const ProxyEndpoint http{KivUtf8String("http.test"), 0, htons(3128)};
  const ProxyEndpoint https{KivUtf8String(), inet_addr("127.0.0.8"), htons(3129)};
  ASSERT_TRUE(_config.SetProxyConfig(ProxyConfig(ProxyConfig::HTTP, http, https)));
  settings = KivGetNetworkProxySettings();
  EXPECT_EQ(settings._type, NetworkProxySettings::HTTP);
  EXPECT_EQ(settings._httpsProxy._address, inet_addr("127.0.0.8"));
  EXPECT_EQ(settings._httpsProxy._port, htons(3129));
}

// Only a valid record is taken: anything else changes neither the record nor the store.
TEST_F(ConfigProxyTest, InvalidRecordsAreRefused) {
  const ProxyEndpoint socks{KivUtf8String("socks.test"), 0, htons(1080)};
  ASSERT_TRUE(_config.SetProxyConfig(ProxyConfig(ProxyConfig::SOCKS5, socks)));
  // The snapshot covers the whole CONFIG table, so a refused record that touched some other
  // setting would show up too.
  const std::string before = kivtest::Sqlite3(StoreFile(), "select Name, Value from CONFIG order by Name;");
  const ProxyEndpoint noPort{KivUtf8String("http.test"), 0, 0};
  // Each entry breaks the rules in its own way: no kind at all, kind none with a good endpoint,
  // SOCKS4, SOCKS5 without a port, HTTP whose second endpoint has no port, and HTTP with no second
  // endpoint. The last two show that one good endpoint is not enough for HTTP.
  const ProxyConfig refused[] = {
      ProxyConfig(),
      ProxyConfig(ProxyConfig::NONE, socks),
      ProxyConfig(ProxyConfig::SOCKS4, socks),
      ProxyConfig(ProxyConfig::SOCKS5, noPort),
      ProxyConfig(ProxyConfig::HTTP, socks, noPort),
      ProxyConfig(ProxyConfig::HTTP, socks),
  };
  for (const ProxyConfig& record : refused) {
    EXPECT_FALSE(_config.SetProxyConfig(record)) << record.GetNetworkProxyType();
    EXPECT_EQ(_config.GetProxyConfig().GetSocksProxy().hostname.ToStdString(), "socks.test");
  }
  EXPECT_EQ(kivtest::Sqlite3(StoreFile(), "select Name, Value from CONFIG order by Name;"), before);
}

// A save that fails part-way leaves the stored kind at none, so the next start loads no
// half-written proxy; the record in memory keeps the new values.
TEST_F(ConfigProxyTest, FailedSaveStoresNoKind) {
  RawStore raw(StoreFile());
  // The trigger lets the other rows through and aborts just the port's insert. In SQLite this
  // abort undoes the failing statement alone, so rows written before it can stay.
  ASSERT_TRUE(raw.Execute("create trigger refuse before insert on CONFIG when new.Name = "
                          "'Network SOCKS Proxy Port' begin select raise(abort, 'refused'); end;"));
  const ProxyEndpoint socks{KivUtf8String("socks.test"), 0, htons(1080)};
  EXPECT_FALSE(_config.SetProxyConfig(ProxyConfig(ProxyConfig::SOCKS5, socks)));
  // The hostname is stored while the kind is still 0, so the save has to write the real kind after
  // the endpoint's rows. Moving it first would leave 3 beside an incomplete endpoint.
  EXPECT_EQ(raw.Get("Network Proxy Type"), "0");
  EXPECT_EQ(raw.Get("Network SOCKS Proxy Hostname"), "socks.test");
  EXPECT_EQ(_config.GetProxyConfig().GetSocksProxy().port, htons(1080));
}

class ConfigHttpPortTest : public ConfigProxyTest {
 protected:
  std::string PortFile() const { return _dir.File("LumivastMedia.ini"); }
};

TEST_F(ConfigHttpPortTest, FirstAnswerIsTheUsualPort) {
  RawStore raw(StoreFile());
  // A port already stored does not matter to the first call: it answers 8087 and overwrites the
  // row with it.
  raw.Set("HTTP Port", "9000");
  EXPECT_EQ(_config.GetHttpPort(), 8087);
  EXPECT_EQ(raw.Get("HTTP Port"), "8087");
  const std::string file = kivtest::ReadFile(PortFile());
  // The explicit length takes 16 characters: 10 for "HTTP Port=", 4 for the digits and 2 for the
  // newlines. The file has no terminating zero byte.
  EXPECT_EQ(file, std::string("HTTP Port=8087\n\n", 16));
  EXPECT_EQ(file.size(), 16u);

  raw.Set("HTTP Port", "9001");
  EXPECT_EQ(_config.GetHttpPort(), 9001);  // later calls answer the store
  raw.Delete("HTTP Port");
  // A missing row reads as 0, and 0 means no port.
  EXPECT_EQ(_config.GetHttpPort(), 0);
  EXPECT_FALSE(_config.HasHttpPort());

  // There is no range check: a negative number is stored and mirrored as it is, and HasHttpPort
  // counts it as a port.
  EXPECT_TRUE(_config.SetHttpPort(-12));
  EXPECT_EQ(kivtest::ReadFile(PortFile()), "HTTP Port=-12\n\n");
  EXPECT_TRUE(_config.HasHttpPort());
  // Clearing writes 0 to the row and the file rather than removing either.
  _config.ClearHttpPort();
  EXPECT_EQ(kivtest::ReadFile(PortFile()), "HTTP Port=0\n\n");
  EXPECT_EQ(raw.Get("HTTP Port"), "0");
  EXPECT_FALSE(_config.HasHttpPort());
}

// The port file is a mirror: its failures are logged and the store's result is the answer.
TEST_F(ConfigHttpPortTest, PortFileFailuresAreLoggedOnly) {
  struct Case {
    const char* name;
    // Puts an obstacle at the port file's path; false if it could not be set up. Captureless
    // lambdas convert to this plain function pointer. The folder makes opening fail, while
    // /dev/full opens and fails on the write, so each case reaches its own error message.
    bool (*prepare)(const std::string& file);
    const char* logged;
  } cases[] = {
      {"a folder in its place", [](const std::string& file) { return mkdir(file.c_str(), 0700) == 0; },
       "Major ERROR: could not open file "},
      {"a full disk", [](const std::string& file) { return symlink("/dev/full", file.c_str()) == 0; },
       "Major ERROR: could not write to file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestConfig config;
    ASSERT_TRUE(config.Start(dir.Path()));
    const std::string file = dir.File("LumivastMedia.ini");
    ASSERT_TRUE(c.prepare(file));
    kivtest::LogCapture log;
    EXPECT_TRUE(config.SetHttpPort(8088));
    EXPECT_EQ(log.Count(c.logged + file + " with error: "), 1) << log.Text();
    EXPECT_EQ(RawStore(dir.File("LumivastMedia.db")).Get("HTTP Port"), "8088");
  }
}

TEST_F(ConfigHttpPortTest, StoreFailureIsTheResult) {
  RawStore raw(StoreFile());
  ASSERT_TRUE(raw.Execute("create trigger refuse before insert on CONFIG when new.Name = 'HTTP Port' "
                          "begin select raise(abort, 'refused'); end;"));
  EXPECT_FALSE(_config.SetHttpPort(8090));
  // The file gets 8090 even though the store refused it, so the two can differ after a failure.
  EXPECT_EQ(kivtest::ReadFile(PortFile()), "HTTP Port=8090\n\n");
  // The earlier SetHttpPort does not count as the first call, and the refused write of 8087 does
  // not change the answer.
  EXPECT_EQ(_config.GetHttpPort(), 8087);  // the first call answers 8087 all the same
  EXPECT_EQ(_config.GetHttpPort(), 0);     // nothing stored
}

}  // namespace
