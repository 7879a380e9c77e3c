// The transport manager: its pools and LAN discovery, exercised over loopback with socat
// as the other peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepManager.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivSocketFaults.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

// Kept outside the unnamed namespace: a class inside it would be a type of its own, which no
// declaration elsewhere could refer to. It lets the parser be tested without sockets.
class ZepManagerTestPeer {
 public:
  static bool Parse(const std::string& text, int32_t* id) { return ZepManager::ParseDiscoveryResponse(text, id); }
};

namespace {

// Probes by binding the port on loopback, so it sends nothing to whoever holds it. The probe's own
// socket is closed again, and the answer holds only for that moment. The port is in host byte
// order.
bool UdpPortTaken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  close(fd);
  return taken;
}

kivtest::Daemon::Options UdpOnly() {
  kivtest::Daemon::Options options;
  options.portTypes = {SOCK_DGRAM};
  return options;
}

// socat answering the first datagram on its port with the output of a shell script (kept
// in a file: socat would cut a command at its colons).
struct Responder {
  kivtest::Daemon socat{"socat"};
  bool started = false;
  // The script takes the request before it answers: socat gives up on the reply when the
  // script has gone before the request could be written to it.
  explicit Responder(const std::string& reply) {
    // A failed write leaves started false, which the test asserts before it asks for anything.
    if (!kivtest::WriteFile(socat.Dir() + "/reply.sh", "dd bs=512 count=1 status=none of=/dev/null\n" + reply + "\n"))
      return;
    // UDP-RECVFROM serves a single datagram and then ends, so one Responder is good for one
    // discovery. That is also why readiness is checked by a bind: a test datagram would use up the
    // only answer.
    started = socat.Start({"socat", "-T", "5", "UDP-RECVFROM:{port0},bind=127.0.0.1", "SYSTEM:sh {dir}/reply.sh"},
                          [](kivtest::Daemon& d) { return UdpPortTaken(d.Port()); }, UdpOnly());
  }
  // In network byte order, the form TryUdpDiscovery is given everywhere in these tests.
  uint16_t Port() const { return htons(static_cast<uint16_t>(socat.Port())); }
};

class ZepManagerTest : public ::testing::Test {
 protected:
  // A manager that a test only constructed or initialized is destroyed without a shutdown; one
  // that went through Start is stopped first.
  void TearDown() override {
    if (_started) {
      _manager->Shutdown();
      EXPECT_TRUE(_manager->WaitShutdownCompletion());
    }
    _manager.reset();
  }
  // The time-out of one second keeps the tests that wait for a missing answer short.
  ZepManager& Start(bool discovery, int32_t timeoutSeconds = 1) {
    _manager = std::make_unique<ZepManager>(discovery, timeoutSeconds);
    EXPECT_TRUE(_manager->Start());
    _started = true;
    return *_manager;
  }
  // Converted to host order, for use in command lines.
  uint16_t Port() { return ntohs(_manager->GetUdpDiscoveryServerLocalPort()); }

  // A test installs it for its body; the server's thread may still be in a call through it
  // until TearDown has stopped the manager, so it outlives the manager.
  kivtest::FaultySocketSystem _sockets;
  std::unique_ptr<ZepManager> _manager;
  bool _started = false;
};

// Checks both limits of a pool: how many free packets it keeps, and how many objects may exist at
// once. For packetOut these are 434 and 434 + 32 * 64 = 2482.
TEST_F(ZepManagerTest, PoolsAreSizedFromTheSettingsAndBounded) {
  kivtest::LogCapture log;
  _manager = std::make_unique<ZepManager>(false, 1);
  EXPECT_TRUE(log.Contains("ZepManager::ZepManager(): packetOut pool size: 434  - packetIn pool size: 882"));
  EXPECT_EQ(ZepManager::GetInstance(), _manager.get());
  AllocationPool<UdpPacketOut>& out = _manager->GetPacketOutPool();
  AllocationPool<UdpPacketIn>& in = _manager->GetPacketInPool();
  EXPECT_EQ(out.GetKeepLimit(), 434);
  EXPECT_EQ(in.GetKeepLimit(), 882);
  ASSERT_EQ(out.GetObjectLimit(), 434 + 32 * 64);

  // A peer cannot make the process allocate packets without bound.
  std::vector<UdpPacketOut*> packets;
  // Takes every packet the limit allows without giving any back, so the next Acquire has to be
  // refused.
  for (int i = 0; i < out.GetObjectLimit(); ++i) {
    packets.push_back(out.Acquire());
    ASSERT_NE(packets.back(), nullptr) << i;
  }
  // Refused twice but logged once: a flood must not fill the log as well.
  EXPECT_EQ(out.Acquire(), nullptr);
  EXPECT_EQ(out.Acquire(), nullptr);
  EXPECT_EQ(log.Count("AllocationPool(packetOut): limit of 2482 objects reached"), 1);
  for (UdpPacketOut*& packet : packets) out.Release(packet);
  // Of the 2482 packets returned, 434 stay for reuse and the other 2048 are freed, so the object
  // count falls back to the keep limit.
  EXPECT_EQ(out.GetFreeCount(), 434);  // the rest were deleted
  EXPECT_EQ(out.GetObjectCount(), 434);
}

TEST_F(ZepManagerTest, VersionsAndConnectionsNotYetAvailable) {
  _manager = std::make_unique<ZepManager>(false, 1);
  EXPECT_EQ(ZepManager::GetZepUdpVersion(), 2);
  EXPECT_EQ(ZepManager::GetZepTcpVersion(), 2);
  // What the connection server names: refused with a warning, never taken for our fault.
  const struct {
    int transport;
    int version;
  } refused[] = {{Zep::UNDEFINED_TRANSPORT, 1}, {Zep::UDP_TRANSPORT, 3}, {Zep::UDP_TRANSPORT, 0},
                 {Zep::TCP_TRANSPORT, 3}, {Zep::TCP_TRANSPORT, -1}, {99, 1}};
  for (const auto& c : refused) {
    // A fresh capture for each case, so that the count of one belongs to this case alone.
    kivtest::LogCapture log;
    EXPECT_EQ(_manager->CreateConnection(c.transport, c.version), nullptr);
    EXPECT_EQ(log.Count("ZepManager::CreateConnection(): transport " + std::to_string(c.transport) + " version " +
                        std::to_string(c.version) + " is not supported"),
              1)
        << log.Text();
    EXPECT_EQ(log.Count("Assertion failure"), 0);
  }
}

// With the same seed, rand() must give the same first number after two managers have been built.
// That fails if a manager calls srand(), and also if it draws its id from rand().
TEST(ZepManagerIdTest, DiscoveryIdsAreDrawnWithoutReseedingTheProcess) {
  srand(42);
  const int first = rand();
  srand(42);
  int32_t ids[2];
  for (int32_t& id : ids) {
    ZepManager manager(false, 1);
    id = manager.GetUdpDiscoveryServerId();
    EXPECT_GE(id, 0);
  }
  EXPECT_EQ(rand(), first) << "the process's generator was reseeded";
  EXPECT_NE(ids[0], ids[1]);
}

// Initialize binds the socket but no server is started, so the destructor alone has to close it.
// The port is read beforehand because the manager is gone when it is probed again.
TEST_F(ZepManagerTest, AManagerNeverRunGivesItsSocketBack) {
  _manager = std::make_unique<ZepManager>(true, 1);
  ASSERT_TRUE(_manager->Initialize());
  const uint16_t port = _manager->GetUdpDiscoveryServerLocalPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(UdpPortTaken(ntohs(port)));
  _manager.reset();
  EXPECT_FALSE(UdpPortTaken(ntohs(port)));
}

// Without discovery there is no port, yet an id is still drawn. TearDown shuts this manager down a
// second time, so both calls must also succeed on one that has already stopped.
TEST_F(ZepManagerTest, DiscoveryOffOnlyWaits) {
  kivtest::LogCapture log;
  ZepManager& manager = Start(false);
  EXPECT_EQ(manager.GetUdpDiscoveryServerLocalPort(), 0);
  EXPECT_GE(manager.GetUdpDiscoveryServerId(), 0);
  manager.Shutdown();
  EXPECT_TRUE(manager.WaitShutdownCompletion());
  EXPECT_TRUE(log.Contains("ZepManager::Process() immidiatley returned."));
}

TEST_F(ZepManagerTest, AnswersOnlyTheExactRequest) {
  kivtest::LogCapture log;
  ZepManager& manager = Start(true);
  ASSERT_NE(Port(), 0);
  // socat waits half a second for a reply after its input ends, so empty output means that none
  // came in that time.
  const std::string target = " | socat -t0.5 - UDP:127.0.0.1:" + std::to_string(Port());
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("printf ZepUdpDiscoveryRequest" + target, &output), 0);
  EXPECT_EQ(output, "ZepUdpDiscoveryResponse:" + std::to_string(manager.GetUdpDiscoveryServerId()));
  EXPECT_TRUE(log.Contains("receive discovery request message from <127.0.0.1:"));

  output.clear();
  // A single trailing newline is enough to be refused. The log shows it escaped, so a datagram
  // cannot break up log lines.
  ASSERT_EQ(kivtest::RunCommand("printf 'ZepUdpDiscoveryRequest\\n'" + target, &output), 0);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(log.Contains("unexpected Discovery request message <ZepUdpDiscoveryRequest\\x0A>"));

  // A long stray datagram is logged with its first 128 characters only.
  output.clear();
  ASSERT_EQ(kivtest::RunCommand("head -c 500 /dev/zero | tr '\\0' x" + target, &output), 0);
  EXPECT_EQ(output, "");
  // The closing bracket right after 128 characters proves that the other 372 were cut.
  EXPECT_TRUE(log.Contains("message <" + std::string(128, 'x') + ">"));
}

// The injected faults reach only this process. socat's own sends go through, so it is the server's
// reply that fails.
TEST_F(ZepManagerTest, SendFailuresAreLoggedAndTheServerCarriesOn) {
  kivtest::FaultySocketSystem& faults = _sockets;
  KivScopedSeam<KivSocketSystem> seam(&faults);
  kivtest::LogCapture log;
  ZepManager& manager = Start(true);
  const std::string request =
      "printf ZepUdpDiscoveryRequest | socat -t0.5 - UDP:127.0.0.1:" + std::to_string(Port());
  faults.FailNext(kivtest::FaultySocketSystem::kSendTo, EAGAIN);
  std::string output;
  ASSERT_EQ(kivtest::RunCommand(request, &output), 0);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(log.Contains("ZepManager::Process(): UDP Discovery server: sendto() failed with EWOULDBLOCK "));
  // Any error other than EWOULDBLOCK takes a different log message, which carries the error
  // number.
  faults.FailNext(kivtest::FaultySocketSystem::kSendTo, ENOBUFS);
  ASSERT_EQ(kivtest::RunCommand(request, &output), 0);
  EXPECT_TRUE(log.Contains("UDP Discovery server: sendto() failed, with socket/WSA error " + std::to_string(ENOBUFS)));
  // No fault is armed now: the same server answers, so neither failure ended it.
  ASSERT_EQ(kivtest::RunCommand(request, &output), 0);
  EXPECT_EQ(output, "ZepUdpDiscoveryResponse:" + std::to_string(manager.GetUdpDiscoveryServerId()));

  // The requester gives up at its first failed send.
  faults.FailNext(kivtest::FaultySocketSystem::kSendTo, EAGAIN);
  // An unanswered discovery sends four requests, as the time-out test shows. A rise of exactly one
  // proves that the failed send was not followed by another.
  const int sendsBefore = faults.Calls(kivtest::FaultySocketSystem::kSendTo);
  EXPECT_FALSE(manager.TryUdpDiscovery(htonl(INADDR_LOOPBACK), manager.GetUdpDiscoveryServerLocalPort(),
                                       manager.GetUdpDiscoveryServerId()));
  EXPECT_EQ(faults.Calls(kivtest::FaultySocketSystem::kSendTo), sendsBefore + 1);
  EXPECT_TRUE(log.Contains("ZepManager::TryUdpDiscovery(): sendto() failed with EWOULDBLOCK "));
}

// Counted in polls of its one-second wait rather than in time, which a loaded machine
// stretches: the server ends at the end of the poll under way.
TEST_F(ZepManagerTest, ShutdownEndsTheServerWithinAboutASecond) {
  kivtest::FaultySocketSystem& sockets = _sockets;  // counts only
  KivScopedSeam<KivSocketSystem> seam(&sockets);
  ZepManager& manager = Start(true);
  // Shutdown has to meet a server that is already waiting; stopping it before its first poll would
  // prove nothing about ending a wait.
  ASSERT_TRUE(kivtest::WaitUntil([&] { return sockets.Calls(kivtest::FaultySocketSystem::kPoll) >= 1; }))
      << "the server never waited for a request";
  const int polls = sockets.Calls(kivtest::FaultySocketSystem::kPoll);
  const auto start = std::chrono::steady_clock::now();
  manager.Shutdown();
  EXPECT_TRUE(manager.WaitShutdownCompletion());
  // Already stopped here, so TearDown must not do it again.
  _started = false;
  // One more at most: the shutdown may come between two polls.
  EXPECT_LE(sockets.Calls(kivtest::FaultySocketSystem::kPoll) - polls, 1);
  // A wide bound that catches only a hang; the poll count above is the real check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ZepManagerTest, TryUdpDiscoveryAgainstSocat) {
  ZepManager& manager = Start(true);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  // The first datagram decides, even if the right answer follows; the pause keeps the two apart.
  // Leading zeros show that the value counts and not the number of digits. The last number is 100
  // * 2^32 + 4711, which would pass as 4711 if it were cut to 32 bits.
  const struct {
    const char* what;
    std::string reply;
    bool found;
  } cases[] = {
      {"right id, text after it", "printf ZepUdpDiscoveryResponse:4711-more", true},
      {"another id", "printf ZepUdpDiscoveryResponse:4712", false},
      {"a stray datagram first", "printf stray; sleep 0.2; printf ZepUdpDiscoveryResponse:4711", false},
      {"leading zeros", "printf ZepUdpDiscoveryResponse:000000000000000000000000004711", true},
      {"a 30-digit number", "printf ZepUdpDiscoveryResponse:123456789012345678901234567890", false},
      {"a number beyond int", "printf ZepUdpDiscoveryResponse:429496734311", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Responder responder(c.reply);
    ASSERT_TRUE(responder.started) << responder.socat.Output();
    EXPECT_EQ(manager.TryUdpDiscovery(loopback, responder.Port(), 4711), c.found);
  }
  // The manager's own server, as another peer would ask it.
  EXPECT_TRUE(manager.TryUdpDiscovery(loopback, manager.GetUdpDiscoveryServerLocalPort(),
                                      manager.GetUdpDiscoveryServerId()));
}

TEST_F(ZepManagerTest, TryUdpDiscoveryGivesUpAfterItsTimeOut) {
  kivtest::LogCapture log;
  ZepManager& manager = Start(true, 1);
  // A bound socket that never answers.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, so the system picks a free one, and getsockname reads it back for the
  // request.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager.TryUdpDiscovery(address.sin_addr.s_addr, address.sin_port, 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits slightly under the one-second time-out to allow for clock rounding; the
  // upper one leaves room for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_TRUE(log.Contains("ZepManager::TryUdpDiscovery(): result=0 isTimeout=1"));
  EXPECT_TRUE(log.Contains("discovery failed for 127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
  // The four requests arrived whole.
  char buffer[64];
  // The requests have queued in the socket meanwhile. The request text is 22 bytes long and the
  // buffer is larger, so a longer datagram would show its real size and end the count, as does an
  // empty queue.
  int requests = 0;
  while (recv(silent, buffer, sizeof buffer, MSG_DONTWAIT) == 22) ++requests;
  EXPECT_EQ(requests, 4);
  close(silent);
}

TEST(ZepManagerParse, DiscoveryResponses) {
  // A space before the number and text after it are accepted; a missing number or a different case
  // in the prefix is not. 2147483647 is the largest id that fits, and one more is refused instead
  // of wrapping to a negative id.
  const struct {
    const char* text;
    bool parsed;
    int32_t id;
  } cases[] = {
      {"ZepUdpDiscoveryResponse:42", true, 42},
      {"ZepUdpDiscoveryResponse:42 and more", true, 42},
      {"ZepUdpDiscoveryResponse: 7", true, 7},
      {"ZepUdpDiscoveryResponse:-5", true, -5},
      {"ZepUdpDiscoveryResponse:2147483647", true, 2147483647},
      {"ZepUdpDiscoveryResponse:2147483648", false, 0},
      {"ZepUdpDiscoveryResponse:123456789012345678901234567890", false, 0},
      {"ZepUdpDiscoveryResponse:", false, 0},
      {"ZepUdpDiscoveryResponse:x1", false, 0},
      {"ZepUdpDiscoveryResponse", false, 0},
      {"zepUdpDiscoveryResponse:1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int32_t id = 0;
    EXPECT_EQ(ZepManagerTestPeer::Parse(c.text, &id), c.parsed) << c.text;
    // After a failed parse only the return value is checked, so what is left in id is not laid
    // down here.
    if (c.parsed) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
}

}  // namespace
