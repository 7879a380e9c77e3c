/*
 * Runs ClientConnection against real TLS servers, a silent listener and a plain socket pair, and
 * checks results, log lines and the socket's state afterwards. The fixture builds a client context
 * that trusts the generated CA, and NewConnection puts a TLS connection over it. Tests of
 * time-outs and socket faults put a FaultySocketSystem behind the socket seam before they connect,
 * so that the TLS traffic passes through it too.
 */
#include "Shared/KivConnection/ClientConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivConnection/TlsClientContext.h"
#include "Shared/KivConnection/tests/TlsTestPeers.h"
#include "Shared/KivOpt/tests/SocketTestUtil.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"

namespace {

using sockettest::Frame;
using sockettest::Loopback;
using sockettest::Payload;

// Generous for a local peer: a step that works ends long before this, and only a failing one waits
// it out.
constexpr uint32_t kTimeoutMs = 10000;

// Never aborts; asked every 100 ms.
class NeverAbort : public AbortCallback {
 public:
  uint32_t GetPollInterval() override { return 100; }
  bool MustAbort() override { return false; }
};

// Aborts once ms have passed since its creation; asked every 100 ms.
class AbortAfter : public AbortCallback {
 public:
  explicit AbortAfter(uint32_t ms) : _start(kiv_get_time_ms()), _ms(ms) {}
  uint32_t GetPollInterval() override { return 100; }
  // With ms = 300 and a question every 100 ms, the answers at 100 and 200 are false and the one at
  // exactly 300 is true.
  bool MustAbort() override { return kiv_get_time_ms() - _start >= _ms; }

 private:
  uint32_t _start;
  uint32_t _ms;
};

// Each test gets its own TLS context. A failed ASSERT in SetUp keeps the test body from running,
// so no test starts without certificates or with a null context.
class ClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tlstest::CertificateDir().empty()) << "the openssl command made no certificates";
    _context = CreateTlsClientContext(tlstest::CaFile().c_str());
    ASSERT_NE(_context, nullptr);
  }

  // A new connection to 127.0.0.1:port that connects and runs TLS.
  std::unique_ptr<ClientConnection> NewConnection(int port, const char* expected = "cs.test",
                                                  SSL_SESSION* session = nullptr) {
    // The session, when given, now belongs to the connection, which frees it; the caller must not
    // use its pointer again.
    return std::make_unique<ClientConnection>(tlstest::NewSocket(), Loopback(port), session,
                                              true, expected, _context.get(), true);
  }

  TlsClientContextPtr _context;
  NeverAbort _neverAbort;
};

// Sends one message, reads it back and readies the connection for the next one.
void ExpectRoundTrip(ClientConnection& connection, const std::string& message) {
  // A failed ASSERT leaves only this helper: the calling test records the failure and goes on.
  ASSERT_EQ(connection.WriteStringBlocking(message.data(), static_cast<uint32_t>(message.size()),
                                           kTimeoutMs, nullptr),
            TcpStringIO::kDone);
  std::string echoed;
  ASSERT_EQ(connection.ReadStringBlocking(echoed, kTimeoutMs, nullptr), TcpStringIO::kDone);
  // A mismatch prints the two sizes and not thousands of payload bytes.
  EXPECT_TRUE(echoed == message) << echoed.size() << " bytes back of " << message.size();
  connection.Reset();
}

// One server set-up with its expected outcome. certificate is the file name of a generated pair,
// expectedName is what the client demands, and logged must appear in passing cases as well as
// failing ones.
struct CertificateCase {
  const char* what;
  const char* certificate;
  std::vector<std::string> serverArguments;
  const char* expectedName;
  bool passes;
  const char* logged;
};

// Names are compared without regard to letter case but in full, so cs.tes fails against cs.test.
// The foreign certificate bears the right name, which leaves its unknown CA as the only reason to
// fail.
TEST_F(ClientConnectionTest, ServerCertificateChecks) {
  // In the TLS 1.0 case the security level of 0 lets the server speak so old a version at all; the
  // refusal then comes from the client's minimum of TLS 1.2.
  const std::vector<CertificateCase> cases = {
      {"same name", "cs", {}, "cs.test", true, "TLS - Remote Peer Certificate Name : cs.test"},
      {"name in other case", "upper", {}, "cs.test", true,
       "TLS - Remote Peer Certificate Name : CS.Test"},
      {"expected name in other case", "cs", {}, "CS.TEST", true,
       "TLS - Remote Peer Certificate Name : cs.test"},
      {"another name", "other", {}, "cs.test", false,
       "TLS - Remote Peer Certificate Name Mismatch - expected cs.test - got other.test"},
      {"prefix of the name", "cs", {}, "cs.tes", false,
       "TLS - Remote Peer Certificate Name Mismatch - expected cs.tes - got cs.test"},
      {"another CA", "foreign", {}, "cs.test", false,
       "TLS - Certificate Verification Failed : unable to get local issuer certificate"},
      {"TLS 1.0 only", "cs", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "cs.test", false,
       "TLS Connection Establishment failed : "},
  };
  for (const CertificateCase& test : cases) {
    SCOPED_TRACE(test.what);
    kivtest::Daemon server("s_server");
    ASSERT_TRUE(tlstest::StartSServer(server, test.certificate, test.serverArguments));
    kivtest::LogCapture log;
    auto connection = NewConnection(server.Port(), test.expectedName);
    EXPECT_EQ(connection->Connect(&_neverAbort, kTimeoutMs), test.passes) << log.Text();
    EXPECT_TRUE(log.Contains(test.logged)) << log.Text();
    if (test.passes) {
      EXPECT_TRUE(log.Contains("Connection Established to (127.0.0.1:" +
                               std::to_string(server.Port()) + ") using TLS"));
      EXPECT_NE(connection->GetConnectionSocket(), -1);
      EXPECT_GE(SSL_version(connection->GetSsl()), TLS1_2_VERSION);
    } else {
      EXPECT_FALSE(log.Contains("Connection Established"));
      // The TLS handshake itself does not stop on a bad certificate, so the closed socket is what
      // shows that a failed check leaves no usable connection.
      EXPECT_EQ(connection->GetConnectionSocket(), -1);
    }
  }
}

TEST_F(ClientConnectionTest, ConnectWithoutAbortCallbackMakesOneBlockingConnect) {
  kivtest::Daemon server("s_server");
  ASSERT_TRUE(tlstest::StartSServer(server, "cs"));
  auto connection = NewConnection(server.Port());
  EXPECT_TRUE(connection->Connect(nullptr, kTimeoutMs));

  // Nothing listens on a port just found free.
  kivtest::LogCapture log;
  const int closedPort = kivtest::FreePort();
  auto refused = NewConnection(closedPort);
  EXPECT_FALSE(refused->Connect(nullptr, kTimeoutMs));
  // The log carries the errno as a number, on Linux 111 for a refused connection.
  EXPECT_TRUE(log.Contains("Error in connect( 127.0.0.1:" + std::to_string(closedPort) +
                           " ): " + std::to_string(ECONNREFUSED)))
      << log.Text();
}

// reused tells whether the second connection must resume the first one's session or run a full
// handshake.
struct ResumptionCase {
  const char* what;
  std::vector<std::string> serverArguments;
  bool reused;
};

// A server can resume from its own cache or from a ticket held by the client. The last two cases
// switch off both, so the offered session is turned down and the connection must still succeed
// through a full handshake.
TEST_F(ClientConnectionTest, SessionResumption) {
  const std::vector<ResumptionCase> cases = {
      {"TLS 1.3 ticket", {}, true},
      {"TLS 1.2 session", {"-tls1_2"}, true},
      {"TLS 1.3, no cache", {"-no_cache", "-no_ticket"}, false},
      {"TLS 1.2, no cache", {"-tls1_2", "-no_cache", "-no_ticket"}, false},
  };
  for (const ResumptionCase& test : cases) {
    SCOPED_TRACE(test.what);
    kivtest::Daemon server("s_server");
    ASSERT_TRUE(tlstest::StartSServer(server, "cs", test.serverArguments));
    SSL_SESSION* session = nullptr;
    {
      auto first = NewConnection(server.Port());
      ASSERT_TRUE(first->Connect(&_neverAbort, kTimeoutMs));
      // A TLS 1.3 server's tickets come after the handshake; this read takes them in and,
      // as the server sends nothing else, ends at its time-out instead of blocking on.
      std::string message;
      EXPECT_EQ(first->ReadStringBlocking(message, 1000, nullptr), TcpStringIO::kTimeout);
      // GetSession returns a reference of its own, so the session outlives the first connection,
      // which ends with this block.
      session = first->GetSession();
      // Holds for the servers without a cache too: the client has a session object in any case,
      // and the refusal shows only when it is offered again.
      ASSERT_NE(session, nullptr);
    }
    kivtest::LogCapture log;
    // The name given now would fail a check: a resumed session runs none.
    auto second = NewConnection(server.Port(), test.reused ? "not.checked" : "cs.test", session);
    EXPECT_TRUE(second->Connect(&_neverAbort, kTimeoutMs)) << log.Text();
    EXPECT_TRUE(log.Contains(test.reused ? "ClientConnection::doTlsHandshake - Session Reused"
                                         : "ClientConnection::doTlsHandshake - Session NOT Reused"))
        << log.Text();
    // This line comes from the name check of a full handshake, so its absence shows that the check
    // was skipped on resumption.
    EXPECT_EQ(log.Contains("TLS - Remote Peer Certificate Name : cs.test"), !test.reused);
  }
}

// The server never answers: its waits pass on the test clock, so the deadline is exact.
TEST_F(ClientConnectionTest, SilentServerEndsAtTheDeadline) {
  sockettest::Listener silent;  // accepts TCP (backlog) and never answers
  KivScopedTestClock clock;
  kivtest::FaultySocketSystem sockets;
  // Declared after sockets, so the seam is lifted before the object it points to is destroyed. The
  // connection is created later still and therefore goes first, closing its socket through the
  // seam.
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  sockets.SkipIdleWaits(&clock.Clock());
  kivtest::LogCapture log;
  auto connection = NewConnection(silent.Port());
  const int64_t start = kiv_get_time_ms64();
  // Without a callback there is no abort to ask for, so the deadline alone ends the handshake.
  EXPECT_FALSE(connection->Connect(nullptr, 1500));
  EXPECT_EQ(kiv_get_time_ms64() - start, 1500);
  // The handshake waits for the server's answer in one wait, not in a loop over a socket
  // that is always writable (connecting takes at most one more).
  EXPECT_LE(sockets.Calls(kivtest::FaultySocketSystem::kPoll), 2);
  // The log gives whole seconds: 1500 ms appears as 1s.
  EXPECT_TRUE(log.Contains("doTlsHandshake(): The timeout of 1s has expired")) << log.Text();
  EXPECT_EQ(connection->GetConnectionSocket(), -1);
  // The SSL object outlives the closed socket, which is why RecvBytes and SendBytes test the
  // descriptor as well as _ssl.
  EXPECT_NE(connection->GetSsl(), nullptr);
  // A closed connection touches no descriptor.
  std::string message;
  EXPECT_EQ(connection->ReadStringBlocking(message, 100, nullptr), TcpStringIO::kError);
  EXPECT_EQ(connection->WriteStringBlocking("x", 1, 100, nullptr), TcpStringIO::kError);
  connection.reset();
  // The time-out has closed the socket already; a second count would mean that the destructor
  // closed the same descriptor number again.
  EXPECT_EQ(log.Count("Close Socket"), 1) << log.Text();
}

// The abort is asked every 100 ms of the test clock: the handshake ends at the first
// question after 300 ms, long before its own deadline.
TEST_F(ClientConnectionTest, AbortEndsTheHandshake) {
  sockettest::Listener silent;
  KivScopedTestClock clock;
  kivtest::FaultySocketSystem sockets;
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  sockets.SkipIdleWaits(&clock.Clock());
  kivtest::LogCapture log;
  auto connection = NewConnection(silent.Port());
  // Created after the test clock is installed, since its start time must be read from the same
  // clock that the waits move on.
  AbortAfter abort(300);
  const int64_t start = kiv_get_time_ms64();
  EXPECT_FALSE(connection->Connect(&abort, 75000));
  EXPECT_EQ(kiv_get_time_ms64() - start, 300);
  EXPECT_TRUE(log.Contains("doTlsHandshake(): MustAbort")) << log.Text();
  EXPECT_EQ(connection->GetConnectionSocket(), -1);
}

TEST_F(ClientConnectionTest, ConnectedSocketIsUsableAtOnceWithoutTls) {
  sockettest::TcpPair pair;
  kivtest::LogCapture log;
  // The socket is connected already, and the address with port 1234 only shows up in the log. TLS
  // stays off because of the false argument, although a context is passed.
  ClientConnection connection(pair.client, Loopback(1234), nullptr, false, "cs.test", _context.get(),
                              true);
  pair.client = -1;  // owned by the connection now
  EXPECT_TRUE(connection.Connect(&_neverAbort, kTimeoutMs));
  EXPECT_TRUE(log.Contains("Connection Established to (127.0.0.1:1234) without TLS")) << log.Text();
  EXPECT_EQ(connection.GetSsl(), nullptr);
  ASSERT_EQ(connection.WriteStringBlocking("hello", 5, kTimeoutMs, nullptr), TcpStringIO::kDone);
  // The peer reads the framed message in clear, so framing belongs to the string layer and does
  // not depend on TLS.
  EXPECT_EQ(pair.ServerReads(), Frame("hello"));
}

TEST_F(ClientConnectionTest, MessagesRoundTripOverTls) {
  kivtest::Daemon echo("socat");
  ASSERT_TRUE(tlstest::StartTlsEcho(echo));
  auto connection = NewConnection(echo.Port());
  ASSERT_TRUE(connection->Connect(&_neverAbort, kTimeoutMs));
  // The lengths run from the shortest message to 4096, the longest one accepted here; 4097 below
  // is one byte over.
  for (size_t length : {size_t{1}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(length);
    ExpectRoundTrip(*connection, Payload(length));
  }
  // Longer than the connection's maximum: refused before anything is written.
  const std::string tooLong = Payload(4097);
  EXPECT_EQ(connection->WriteStringBlocking(tooLong.data(), 4097, kTimeoutMs, nullptr),
            TcpStringIO::kError);
  // Had any byte of the refused message been sent, the peer's echo of it would come back ahead of
  // this one and the comparison would fail.
  ExpectRoundTrip(*connection, "after");
}

TEST_F(ClientConnectionTest, TlsSurvivesShortSendsAndInterruptedReads) {
  kivtest::Daemon echo("socat");
  ASSERT_TRUE(tlstest::StartTlsEcho(echo));
  kivtest::FaultySocketSystem faults;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  faults.ShortenNextSends(7, 1000);
  // Each EINTR passes MustRetry and reaches the caller as EAGAIN, so three in a row must delay the
  // handshake without failing it.
  faults.FailNext(kivtest::FaultySocketSystem::kRecv, EINTR, 3);
  auto connection = NewConnection(echo.Port());
  ASSERT_TRUE(connection->Connect(&_neverAbort, kTimeoutMs));
  ExpectRoundTrip(*connection, Payload(3000));
  // At 7 bytes a send, the 3000-byte payload alone takes at least 429 sends (3000 / 7 = 428.6).
  // 100 is a loose lower bound that shows the sends were really cut short.
  EXPECT_GE(faults.Calls(kivtest::FaultySocketSystem::kSend), 100);
}

TEST_F(ClientConnectionTest, PeerGoneIsAnErrorNotASignal) {
  kivtest::Daemon echo("socat");
  ASSERT_TRUE(tlstest::StartTlsEcho(echo));
  auto connection = NewConnection(echo.Port());
  ASSERT_TRUE(connection->Connect(&_neverAbort, kTimeoutMs));
  // Proves that the connection worked, so the errors below come from the stopped peer.
  ExpectRoundTrip(*connection, "before");
  echo.Stop();
  kivtest::LogCapture log;
  // Closed, or reset when the echo was killed with bytes unread.
  std::string message;
  const int read = connection->ReadStringBlocking(message, kTimeoutMs, nullptr);
  EXPECT_TRUE(read == TcpStringIO::kClosed || read == TcpStringIO::kError) << read << log.Text();
  // Writes into the closed connection fail (EPIPE, never SIGPIPE).
  int result = TcpStringIO::kDone;
  // The first writes may still succeed, because the kernel accepts bytes until the peer's reset
  // arrives. The loop therefore repeats up to 20 times with a pause of 10 ms and stops at the
  // first result other than kDone.
  for (int i = 0; i < 20 && result == TcpStringIO::kDone; ++i) {
    const std::string payload = Payload(2000);
    result = connection->WriteStringBlocking(payload.data(), 2000, 1000, nullptr);
    sockettest::SleepMs(10);
  }
  EXPECT_EQ(result, TcpStringIO::kError) << log.Text();
}

}  // namespace
