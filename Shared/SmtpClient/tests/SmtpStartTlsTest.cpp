// The credentials against a real SMTP server (aiosmtpd) that requires STARTTLS, and one that
// offers no TLS, reached by this machine's host name: a name that is no loopback name, so
// the client treats it as a server across the network. Certificates from a throw-away CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Shared/SmtpClient/SimpleSmtpClient.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::Daemon;

// The IPv4 address the name resolves to, or empty.
std::string AddressOf(const std::string& name) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

std::string HostName() {
  char name[256] = "";
  return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

class SmtpStartTlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _name = HostName();
    const std::string address = AddressOf(_name);
    if (_name.empty() || _name == "localhost" || address.empty()) return;  // SetUp skips
    _certs = std::make_unique<kivtest::TempDir>();
    const std::string make = "/usr/bin/python3 " + kivtest::SourceDir() + "/tests/support/cs_double --make-certs ";
    ASSERT_EQ(kivtest::RunCommand(make + _certs->File("ca") + " --cn " + _name + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(kivtest::RunCommand(make + _certs->File("other") + " --cn " + _name + " >/dev/null 2>&1"), 0);
    _server = std::make_unique<Daemon>("aiosmtpd");
    Daemon::Options options;
    options.portTypes = {SOCK_STREAM, SOCK_STREAM};
    options.prepare = [](Daemon& d) { return kivtest::RunCommand("mkdir -p " + d.Dir() + "/store") == 0; };
    if (!_server->Start({"/usr/bin/python3", kivtest::SourceDir() + "/tests/support/kiv_smtp_server.py", "--starttls",
                         _certs->File("ca") + "/server.pem", _certs->File("ca") + "/server.key", "{port1}", address,
                         "{port0}", "{dir}/store", "peer:s3cret"},
                        Daemon::OutputContains("ready"), options)) {
      ADD_FAILURE() << _server->Output();
      _server.reset();
    }
  }
  static void TearDownTestSuite() {
    _server.reset();
    _certs.reset();
  }
  void SetUp() override {
    if (!_server) GTEST_SKIP() << "no host name that resolves, or the SMTP server did not start";
  }

  static int Send(const std::string& name, int port, const std::string& caFile, std::string& error) {
    SimpleSmtpClient client(name, port, "peer", "s3cret");
    SmtpTimeLimits limits;
    limits._connectMs = 5000;
    limits._replyMs = 10000;
    limits._dataEndMs = 10000;
    client.SetTimeLimits(limits);
    client.SetTrustedCaFile(caFile);
    SmtpMessage message;
    message._from = "peer@lumivast.test";
    message._to = "help@lumivast.test";
    message._subject = "Password reset";
    message._textBody = "JID: bob@localhost\r\n";
    message._asciiText = true;
    const int result = client.Send(message);
    error = client.GetLastError().ToStdString();
    return result;
  }
  static std::string AuthLog() { return kivtest::ReadFile(_server->Dir() + "/store/auth.log"); }

  static inline std::string _name;
  static inline std::unique_ptr<kivtest::TempDir> _certs;
  static inline std::unique_ptr<Daemon> _server;
  kivtest::LogCapture _log;
};

TEST_F(SmtpStartTlsTest, CredentialsGoOnlyUnderTlsToAServerAcrossTheNetwork) {
  const struct {
    const char* name;
    bool tlsPort;
    std::string caFile;
    bool sent;
    const char* error;  // a part of the last error
  } cases[] = {
      {"the server's CA", true, _certs->File("ca") + "/LumivastMediaRootCA.pem", true, ""},
      {"another CA", true, _certs->File("other") + "/LumivastMediaRootCA.pem", false, "TLS with the SMTP server failed"},
      {"no CA file", true, "", false, "No trusted CA file"},
      {"a CA file that is not there", true, _certs->File("none.pem"), false, "The trusted CA file cannot be loaded: "},
      {"no STARTTLS offered", false, _certs->File("ca") + "/LumivastMediaRootCA.pem", false,
       "offers no STARTTLS: the credentials are not sent in clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = AuthLog();
    std::string error;
    EXPECT_EQ(Send(_name, _server->Port(c.tlsPort ? 0 : 1), c.caFile, error), c.sent ? 0 : -1) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The server saw the login only when it came under TLS.
    EXPECT_EQ(AuthLog(), c.sent ? before + "auth peer\n" : before);
  }
  EXPECT_FALSE(_log.Contains("s3cret"));
}

// A server on this machine may still be reached in clear; with a CA file and STARTTLS on
// offer the dialogue is under TLS all the same, and then the name must match the certificate.
TEST_F(SmtpStartTlsTest, LoopbackNameMustStillMatchTheCertificateUnderTls) {
  std::string error;
  EXPECT_EQ(Send("localhost", _server->Port(0), _certs->File("ca") + "/LumivastMediaRootCA.pem", error), -1);
  EXPECT_NE(error.find("TLS with the SMTP server failed"), std::string::npos) << error;
  EXPECT_TRUE(_log.Contains("Certificate Name Mismatch"));
}

}  // namespace
