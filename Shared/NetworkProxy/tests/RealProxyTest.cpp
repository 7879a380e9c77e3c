// Tunnels through real proxies (dante, microsocks, tinyproxy, and a scripted SOCKS4A peer),
// each started on free ports of 127.0.0.1, with echo destinations behind them: a tunnel
// counts only when the bytes come back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/NetworkProxy/NetworkProxy.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::Daemon;
using proxytest::Address;
using proxytest::EchoRoundTrip;
using proxytest::Proxy;
using proxytest::ScopedProxySettings;

// Destinations behind the proxies: 127.0.0.1 is what "localhost" names; 127.0.0.2 is the
// destination by address (127.0.0.1 itself never goes through a proxy).
constexpr uint32_t kEchoByAddress = 0x7F000002;

// On failure this records the output and returns null instead of stopping, so suite setup goes on
// to the other peers, and SetUp() skips each test on finding the null. The caller owns the process
// through the returned pointer.
std::unique_ptr<Daemon> StartEcho(const std::string& bind) {
  auto echo = std::make_unique<Daemon>("socat echo " + bind);
  // With "fork" socat serves each connection in a child and keeps listening; without it the
  // listener would end after its first client, and the tests share one echo for the whole suite.
  // EXEC:cat is what sends the bytes back.
  if (!echo->Start({"socat", "TCP-LISTEN:{port0},bind=" + bind + ",reuseaddr,fork", "EXEC:cat"},
                   Daemon::PortAnswers(), {})) {
    ADD_FAILURE() << echo->Output();
    return nullptr;
  }
  return echo;
}

// Ready when a TCP connection to the address and port of index 0 succeeds.
Daemon::ReadyTest Answers(uint32_t hostOrderAddress) {
  // The address is captured by value because the lambda outlives this call. The port is read from
  // the daemon on each try, not stored here.
  return [hostOrderAddress](Daemon& d) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Address(hostOrderAddress, d.Port());
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Closed whether or not the connection succeeded, so repeated tries do not pile up
    // descriptors.
    close(fd);
    return ok;
  };
}

// The config is a template: {port0} and {dir} stand for values that belong to the Daemon, so they
// can be filled in only once it exists. The argv must name {dir}/proxy.conf, which is where the
// text is written. As with StartEcho(), null means a failure already recorded.
std::unique_ptr<Daemon> StartWithConfig(const std::string& name, const std::string& config,
                                        const std::vector<std::string>& argv) {
  auto daemon = std::make_unique<Daemon>(name);
  Daemon::Options options;
  // Holds its own copy of the config text. A failed write is passed on as the callback's result.
  options.prepare = [config](Daemon& d) {
    return kivtest::WriteFile(d.Dir() + "/proxy.conf", d.Expand(config));
  };
  if (!daemon->Start(argv, Daemon::PortAnswers(), options)) {
    ADD_FAILURE() << daemon->Output();
    return nullptr;
  }
  return daemon;
}

const char kDanteConfig[] =
    "logoutput: stderr\n"
    "internal: 127.0.0.1 port = {port0}\n"
    "external: 127.0.0.1\n"
    "socksmethod: none\n"
    "clientmethod: none\n"
    "user.privileged: root\n"
    "user.unprivileged: nobody\n"
    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0\n log: connect disconnect error }\n"
    "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8\n log: connect disconnect error }\n";

// One config serves both tinyproxy instances. The credentials must match the "user" and "secret"
// of the case table in KivConnectThroughEachProxy.
std::string TinyproxyConfig(bool basicAuth) {
  std::string config =
      "Port {port0}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n";
  // Only root can switch to another user, so these lines are left out when the tests run under an
  // ordinary account.
  if (getuid() == 0) config += "User nobody\nGroup nogroup\n";
  if (basicAuth) config += "BasicAuth user secret\n";
  return config;
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" is
// found twice in "aaaa". The text looked for must not be empty, or the position would not advance
// and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
  return count;
}

// The peers are static and started once for the suite, because launching them for every test would
// be slow; their logs therefore pile up from test to test. Each test opens its own sockets and
// must not assume that it is a peer's first client.
class RealProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _echo = StartEcho("127.0.0.1");
    _echoByAddress = std::make_unique<Daemon>("socat echo 127.0.0.2");
    if (!_echoByAddress->Start({"socat", "TCP-LISTEN:{port0},bind=127.0.0.2,reuseaddr,fork", "EXEC:cat"},
                               Answers(kEchoByAddress))) {
      ADD_FAILURE() << _echoByAddress->Output();
    }
    _dante = StartWithConfig("danted", kDanteConfig, {"danted", "-f", "{dir}/proxy.conf"});
    _microsocks = std::make_unique<Daemon>("microsocks");
    // Started with a user and password, so that the table can try the right pair, a wrong password
    // and no user at all against the same process.
    if (!_microsocks->Start({"microsocks", "-i", "127.0.0.1", "-p", "{port0}", "-u", "user", "-P", "secret"},
                            Daemon::PortAnswers())) {
      ADD_FAILURE() << _microsocks->Output();
    }
    _tinyproxy = StartWithConfig("tinyproxy", TinyproxyConfig(false),
                                 {"tinyproxy", "-d", "-c", "{dir}/proxy.conf"});
    _tinyproxyAuth = StartWithConfig("tinyproxy with BasicAuth", TinyproxyConfig(true),
                                     {"tinyproxy", "-d", "-c", "{dir}/proxy.conf"});
    _socks4a = std::make_unique<Daemon>("SOCKS4A peer");
    // Readiness is taken from the line the script prints, not from a probe connection.
    if (!_socks4a->Start({"python3", kivtest::SourceDir() + "/Shared/NetworkProxy/tests/socks4a_peer.py",
                          "{port0}"},
                         Daemon::OutputContains("listening"))) {
      ADD_FAILURE() << _socks4a->Output();
    }
  }
  static void TearDownTestSuite() {
    // The list holds pointers to the static owners, so reset() empties the owners themselves. This
    // ends the processes while the test program is still running, not during static destruction.
    for (auto* daemon : {&_echo, &_echoByAddress, &_dante, &_microsocks, &_tinyproxy, &_tinyproxyAuth,
                         &_socks4a}) {
      daemon->reset();
    }
  }
  void SetUp() override {
    for (auto* daemon : {&_echo, &_echoByAddress, &_dante, &_microsocks, &_tinyproxy, &_tinyproxyAuth,
                         &_socks4a}) {
      // The test bodies dereference these pointers without a check. A skip raised in SetUp() keeps
      // the body from running at all.
      if (!*daemon) GTEST_SKIP() << "a peer did not start";
    }
  }

  // A socket connected straight to a proxy, for the connectors themselves.
  static int ConnectTo(int port) {
    const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Address(INADDR_LOOPBACK, port);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this
    // one returns the descriptor. The caller closes it.
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A proxy that accepts and then stays silent makes the read fail after 10 seconds instead of
    // hanging the suite.
    proxytest::SetReceiveTimeoutMs(fd, 10000);
    return fd;
  }

  // The port is given twice, inside the socket address and in _port, and the two have to agree.
  static ProxyDestination EchoByAddress() {
    ProxyDestination destination;
    destination._sockAddr = Address(kEchoByAddress, _echoByAddress->Port());
    destination._port = static_cast<uint16_t>(_echoByAddress->Port());
    return destination;
  }
  static ProxyDestination EchoByName() {
    ProxyDestination destination;
    destination._byName = true;
    destination._hostname = "localhost";
    destination._port = static_cast<uint16_t>(_echo->Port());
    return destination;
  }

  // Held through pointers so that they can be created in SetUpTestSuite() and destroyed in
  // TearDownTestSuite(); the case table below only borrows them.
  inline static std::unique_ptr<Daemon> _echo;
  inline static std::unique_ptr<Daemon> _echoByAddress;
  inline static std::unique_ptr<Daemon> _dante;
  inline static std::unique_ptr<Daemon> _microsocks;
  inline static std::unique_ptr<Daemon> _tinyproxy;
  inline static std::unique_ptr<Daemon> _tinyproxyAuth;
  inline static std::unique_ptr<Daemon> _socks4a;
};

// kiv_connect through each proxy, by fake address (the proxy resolves "localhost") and by
// real address, with and without credentials.
TEST_F(RealProxyTest, KivConnectThroughEachProxy) {
  // The proxy pointer is borrowed from the fixture. The log line is looked at only when a failure
  // is expected, so successful cases leave it empty.
  struct Case {
    const char* name;
    Daemon* proxy;
    int32_t type;
    const char* username;
    const char* password;
    bool byName;
    int result;
    const char* logLine;
  } cases[] = {
      {"dante SOCKS5 by address", _dante.get(), NetworkProxySettings::SOCKS5, "", "", false, 0, ""},
      {"dante SOCKS5 by name", _dante.get(), NetworkProxySettings::SOCKS5, "", "", true, 0, ""},
      {"microsocks by name", _microsocks.get(), NetworkProxySettings::SOCKS5, "user", "secret", true, 0, ""},
      {"microsocks by address", _microsocks.get(), NetworkProxySettings::SOCKS5, "user", "secret", false, 0,
       ""},
      {"microsocks wrong password", _microsocks.get(), NetworkProxySettings::SOCKS5, "user", "wrong", true,
       -1, "The user/password auth failed"},
      {"microsocks without user", _microsocks.get(), NetworkProxySettings::SOCKS5, "", "", true, -1,
       "Server didn't pick authentication"},
      {"tinyproxy by name", _tinyproxy.get(), NetworkProxySettings::HTTP, "", "", true, 0, ""},
      {"tinyproxy by address", _tinyproxy.get(), NetworkProxySettings::HTTP, "", "", false, 0, ""},
      {"tinyproxy BasicAuth", _tinyproxyAuth.get(), NetworkProxySettings::HTTP, "user", "secret", true, 0,
       ""},
      {"tinyproxy BasicAuth wrong password", _tinyproxyAuth.get(), NetworkProxySettings::HTTP, "user",
       "wrong", true, -1, "Response code is not OK"},
      {"tinyproxy BasicAuth without user", _tinyproxyAuth.get(), NetworkProxySettings::HTTP, "", "", false,
       -1, "Response code is not OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkProxySettings settings = Proxy(c.type, c.proxy->Port());
    settings._username = c.username;
    settings._password = c.password;
    // Declared inside the loop body, so each case runs under its own settings. It comes before the
    // lookup below, which is expected to give a fake address while a proxy is set.
    ScopedProxySettings proxy(settings);

    // The destination of the by-address cases; the by-name cases overwrite it.
    sockaddr_in destination = Address(kEchoByAddress, _echoByAddress->Port());
    if (c.byName) {
      addrinfo* list = nullptr;
      const std::string service = std::to_string(_echo->Port());
      ASSERT_EQ(kiv_getaddrinfo("localhost", service.c_str(), nullptr, &list), 0);
      // Copied out before the list is freed, as ai_addr points into it.
      std::memcpy(&destination, list->ai_addr, sizeof destination);
      kiv_freeaddrinfo(list);
      ASSERT_LT(ntohl(destination.sin_addr.s_addr), 0x01000000u);  // a fake address
    }
    const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
    // Must exist before the connect, whose messages the failing cases look for.
    kivtest::LogCapture log;
    DummyCallback noAbort;
    // kiv_connect is handed over as the connect function, so the proxy handshake runs under the 10
    // second limit too.
    EXPECT_EQ(SocketUtilities::ConnectWithTimeout(fd, &destination, &noAbort, 10000, &kiv_connect), c.result)
        << log.Text() << c.proxy->RunOutput();
    // A result of 0 only says that the handshake was accepted; the echo shows that the tunnel
    // leads to the destination. The case name is part of the text, so a reply cannot be taken for
    // that of another case.
    if (c.result == 0) {
      EXPECT_EQ(EchoRoundTrip(fd, std::string("through ") + c.name), std::string("through ") + c.name);
    } else {
      // The reason is checked as well as the -1, so that a timeout or a dead proxy does not pass
      // for a refused login.
      EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    }
    SocketUtilities::CloseSocket(fd);
  }
}

TEST_F(RealProxyTest, LoopbackDestinationNeverReachesTheProxy) {
  ScopedProxySettings proxy(Proxy(NetworkProxySettings::SOCKS5, _dante->Port()));
  // A proxied connection shows in dante's log...
  const size_t accepts = Count(_dante->RunOutput(), "tcp/accept [");
  // The proxied connection comes first as a control: it shows that the counter moves, without
  // which an unchanged count later would prove nothing.
  const sockaddr_in proxied = Address(kEchoByAddress, _echoByAddress->Port());
  const int first = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(kiv_connect(first, reinterpret_cast<const sockaddr*>(&proxied), sizeof proxied), 0);
  EXPECT_EQ(EchoRoundTrip(first, "proxied"), "proxied");
  SocketUtilities::CloseSocket(first);
  // Compared with the count taken at the start, since dante is shared and earlier tests leave
  // lines of their own. With 5 lines before, 6 are expected here and still 6 at the end.
  EXPECT_EQ(Count(_dante->RunOutput(), "tcp/accept ["), accepts + 1) << _dante->RunOutput();

  // ... one to 127.0.0.1 does not.
  const int fd = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in destination = Address(INADDR_LOOPBACK, _echo->Port());
  ASSERT_EQ(kiv_connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination), 0);
  EXPECT_EQ(EchoRoundTrip(fd, "direct"), "direct");
  SocketUtilities::CloseSocket(fd);
  // An accept line could reach the log a little after the echo. The pause gives it time to show
  // up, so that the check below does not pass merely by looking too early.
  usleep(200 * 1000);
  EXPECT_EQ(Count(_dante->RunOutput(), "tcp/accept ["), accepts + 1) << _dante->RunOutput();
}

// Calls the connectors directly on a socket already connected to the peer, with no proxy settings
// involved.
TEST_F(RealProxyTest, Socks4ConnectorsOnRealPeers) {
  {
    SCOPED_TRACE("dante SOCKS4 granted");
    const int fd = ConnectTo(_dante->Port());
    // Plain SOCKS4 carries only an IPv4 address, hence the destination by address; "me" is the
    // user id sent with it.
    EXPECT_EQ(NetworkProxy::Socks4Connect(fd, EchoByAddress(), "me"), 0) << _dante->RunOutput();
    EXPECT_EQ(EchoRoundTrip(fd, "socks4"), "socks4");
    SocketUtilities::CloseSocket(fd);
  }
  {
    // dante takes 0.0.0.1 for an address and refuses.
    SCOPED_TRACE("dante SOCKS4A refused");
    const int fd = ConnectTo(_dante->Port());
    kivtest::LogCapture log;
    EXPECT_EQ(NetworkProxy::Socks4aConnect(fd, EchoByName(), "me"), -1);
    EXPECT_TRUE(log.Contains("Error response (code=91, msg=Request rejected or failed)")) << log.Text();
    SocketUtilities::CloseSocket(fd);
  }
  {
    SCOPED_TRACE("SOCKS4A peer by name");
    const int fd = ConnectTo(_socks4a->Port());
    EXPECT_EQ(NetworkProxy::Socks4aConnect(fd, EchoByName(), "me"), 0) << _socks4a->RunOutput();
    EXPECT_EQ(EchoRoundTrip(fd, "socks4a"), "socks4a");
    SocketUtilities::CloseSocket(fd);
    char port[5];
    // Four hex digits, high byte first, as the port travels in the request: 40000 gives "9c40".
    // With the terminator that fills the five chars.
    std::snprintf(port, sizeof port, "%04x", _echo->Port());
    EXPECT_NE(_socks4a->RunOutput().find(std::string("request 0401") + port + "00000001" + "6d6500" +
                                         "6c6f63616c686f737400"),
              std::string::npos)
        << _socks4a->RunOutput();
  }
}

// OpenSSH's dynamic forward speaks SOCKS4A: a throwaway sshd (its own keys, free port, a
// private /run in a mount namespace of its own for its privilege-separation folder) and
// "ssh -N -D" to it.
TEST_F(RealProxyTest, Socks4aThroughOpenSshDynamicForward) {
  if (getuid() != 0) GTEST_SKIP() << "a private /run for sshd needs root";
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  Daemon sshd("sshd");
  Daemon::Options options;
  options.prepare = [](Daemon& d) {
    // Lets the callback run more than once: if the host key is there, the keys are kept and only
    // the config is written anew. ssh-keygen would otherwise stop to ask about overwriting the
    // file.
    if (access((d.Dir() + "/host_key").c_str(), F_OK) != 0 &&
        (kivtest::RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + d.Dir() + "/host_key") != 0 ||
         kivtest::RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + d.Dir() + "/client_key") != 0 ||
         kivtest::RunCommand("cp " + d.Dir() + "/client_key.pub " + d.Dir() + "/authorized_keys") != 0)) {
      return false;
    }
    return kivtest::WriteFile(d.Dir() + "/sshd_config",
                              d.Expand("Port {port0}\nListenAddress 127.0.0.1\nHostKey {dir}/host_key\n"
                                       "AuthorizedKeysFile {dir}/authorized_keys\nPidFile {dir}/sshd.pid\n"
                                       "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                       "AllowTcpForwarding yes\n"));
  };
  // The tmpfs covers /run only inside the new mount namespace, so the host's /run stays as it is.
  // "exec" puts sshd in place of the shell, so the started process is sshd itself; -D keeps it in
  // the foreground and -e sends its log to stderr.
  ASSERT_TRUE(sshd.Start({"unshare", "-m", "sh", "-c",
                          "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                          "exec /usr/sbin/sshd -D -e -f {dir}/sshd_config"},
                         Daemon::PortAnswers(), options))
      << sshd.Output();
  Daemon forward("ssh -D");
  // BatchMode turns a login problem into an error instead of a prompt, and ExitOnForwardFailure
  // ends ssh if it cannot open the forward. With /dev/null as config and known-hosts file, the
  // account's own ssh setup has no influence.
  ASSERT_TRUE(forward.Start({"ssh", "-N", "-F", "/dev/null", "-D", "127.0.0.1:{port0}", "-p",
                             std::to_string(sshd.Port()), "-i", sshd.Dir() + "/client_key", "-o",
                             "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                             "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                             std::string(user->pw_name) + "@127.0.0.1"},
                            Daemon::PortAnswers()))
      << forward.Output() << sshd.Output();

  const int fd = ConnectTo(forward.Port());
  kivtest::LogCapture log;
  // ssh passes the name on, and sshd at the far end resolves it and connects to _echo.
  EXPECT_EQ(NetworkProxy::Socks4aConnect(fd, EchoByName(), "me"), 0) << log.Text() << forward.Output();
  EXPECT_EQ(EchoRoundTrip(fd, "through sshd"), "through sshd");
  SocketUtilities::CloseSocket(fd);
}

}  // namespace
