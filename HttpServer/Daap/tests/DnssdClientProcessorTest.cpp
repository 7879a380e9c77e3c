// The announcer's names, TXT record, preferences and retries over a scripted DNS-SD API.
#include "HttpServer/Daap/DnssdClientProcessor.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Config/tests/ConfigTestSupport.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/NetworkProxy/SocketReachability.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

bool ValidUtf8(const std::string& text) {
  return IsValidUtf8(text.data(), static_cast<int32_t>(text.size()));
}

// The entries of a TXT record's bytes: each a length byte and "key=value".
Entries ParseTxt(const std::string& bytes) {
  Entries entries;
  size_t at = 0;
  while (at < bytes.size()) {
    // The cast keeps lengths of 128 to 255 positive where char is signed.
    const size_t length = static_cast<uint8_t>(bytes[at]);
    // substr would silently shorten an entry that runs past the end, so the overrun is checked
    // here.
    EXPECT_LE(at + 1 + length, bytes.size());
    const std::string entry = bytes.substr(at + 1, length);
    const size_t equals = entry.find('=');
    // An entry with no equals sign is all key, with an empty value.
    entries.emplace_back(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
    at += 1 + length;
  }
  return entries;
}

// A name has at most 63 bytes, the DNS label limit, and the suffix of a later attempt comes out of
// them: " (2)" takes 4 and leaves 59 for the key. With 58 letters and é the key would end at byte
// 60, so é goes as a whole and 58 letters remain.
TEST(DnssdNamesTest, ServiceNamesAreCutAtCharacterBoundaries) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  const struct {
    std::string key;
    int attempt;
    std::string expected;
  } cases[] = {
      {"bud - den", 1, "bud - den"},
      {"bud - den", 2, "bud - den (2)"},
      {"bud - den", 9, "bud - den (9)"},
      {std::string(63, 'a'), 1, std::string(63, 'a')},
      {std::string(64, 'a'), 1, std::string(63, 'a')},
      {std::string(62, 'a') + e, 1, std::string(62, 'a')},  // é would end at byte 64
      {std::string(61, 'a') + e + "z", 1, std::string(61, 'a') + e},
      {std::string(58, 'a') + e, 2, std::string(58, 'a') + " (2)"},
      {std::string(63, 'a'), 3, std::string(59, 'a') + " (3)"},
      {"\xE2\x82\xAC" + std::string(70, 'b'), 1, "\xE2\x82\xAC" + std::string(60, 'b')},
  };
  for (const auto& c : cases) {
    const std::string name = DnssdClientProcessor::MakeServiceName(c.key, c.attempt);
    EXPECT_EQ(name, c.expected) << c.key << " " << c.attempt;
    EXPECT_LE(name.size(), 63u);
    EXPECT_TRUE(ValidUtf8(name));
  }
}

TEST(DnssdTxtTest, EntriesAndRecordBytes) {
  // The expected ids share one pattern: the number in decimal, then in hex, then 0123456789 as
  // filler, cut to 8 characters for the database and 12 for the machine. Port 3689 is E69 in hex,
  // giving 3689E69 and one filler 0; port 52000 is CB20, giving 52000CB20, cut to 52000CB2.
  // Address -1 gives -1, FFFFFFFF and the filler 01.
  const struct {
    int32_t port;
    int32_t localAddress;
    const char* databaseId;
    const char* machineId;
  } cases[] = {
      {3689, 0, "3689E690", "000123456789"},
      {52000, 83994816, "52000CB2", "83994816501A"},
      {50001, -1, "50001C35", "-1FFFFFFFF01"},
      {64999, -2147483647 - 1, "64999FDE", "-21474836488"},
  };
  for (const auto& c : cases) {
    const Entries entries = DnssdClientProcessor::MakeTxtEntries("bud - den", c.port, c.localAddress);
    const Entries expected = {{"txtvers", "1"},
                              {"Version", "196608"},
                              {"Database ID", c.databaseId},
                              {"Machine Name", "bud - den"},
                              {"Password", "false"},
                              {"Media Kinds Shared", "1"},
                              {"Machine ID", c.machineId}};
    EXPECT_EQ(entries, expected) << c.port;
    std::string bytes;
    ASSERT_TRUE(DnssdClientProcessor::BuildTxtRecord(entries, bytes));
    EXPECT_EQ(ParseTxt(bytes), expected);
  }
}

// A 300-byte key is cut to its entry at a character boundary, not to 300 mod 256 bytes.
TEST(DnssdTxtTest, LongMachineNameFitsItsEntry) {
  std::string key;
  while (key.size() < 300) key += "\xC3\xA9";  // 300 bytes of é
  const Entries entries = DnssdClientProcessor::MakeTxtEntries(key, 3689, 0);
  const std::string& name = entries[3].second;
  EXPECT_EQ(name.size(), 242u);  // "Machine Name=" + 242 = 255
  EXPECT_TRUE(ValidUtf8(name));
  // One leading byte shifts the two-byte characters: 242 bytes would end after x, 120 characters
  // and half of another, so 241 remain.
  std::string odd = "x" + key;  // the cut falls inside a character
  const std::string oddName = DnssdClientProcessor::MakeTxtEntries(odd, 3689, 0)[3].second;
  EXPECT_EQ(oddName.size(), 241u);
  EXPECT_TRUE(ValidUtf8(oddName));
  std::string bytes;
  ASSERT_TRUE(DnssdClientProcessor::BuildTxtRecord(entries, bytes));
  EXPECT_EQ(ParseTxt(bytes)[3].second, name);
  // An entry that cannot fit is refused, not cut by the API.
  kivtest::LogCapture log;
  // The key bypasses MakeTxtEntries, which does the cutting, so an entry of 313 bytes reaches the
  // record builder.
  EXPECT_FALSE(DnssdClientProcessor::BuildTxtRecord({{"Machine Name", key}}, bytes));
  EXPECT_TRUE(log.Contains("TXT entry <Machine Name> refused"));
}

// A scripted daemon: each registration's descriptor is readable at once, and its first
// ProcessResult calls back with the next scripted code.
class FakeDnssd : public KivDnssdApi {
 public:
  struct Call {
    uint32_t interfaceIndex;
    std::string name;
    std::string type;
    uint16_t port;
    std::string txt;
  };

  int32_t Register(uint32_t interfaceIndex, const std::string& name, const char* type, uint16_t port,
                   const std::string& txt, ReplyCallback callback, Registration*& registration) override {
    std::lock_guard<std::mutex> lock(_mutex);
    // Recorded before the scripted result is looked at, so refused attempts show in calls too.
    calls.push_back({interfaceIndex, name, type, port, txt});
    if (!registerResults.empty()) {
      const int32_t result = registerResults.front();
      registerResults.erase(registerResults.begin());
      // A refusal creates no registration: the out parameter stays as it was, no callback follows
      // and live is not raised.
      if (result != 0) return result;
    }
    auto* made = new FakeRegistration;
    // The initial count of 1 makes the descriptor readable at once, as if a reply were waiting.
    made->fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    made->name = name;
    made->callback = std::move(callback);
    registration = made;
    ++live;
    return 0;
  }
  int SockFd(Registration* registration) override { return static_cast<FakeRegistration*>(registration)->fd; }
  // Delivers one reply. The code handed to the callback and the value returned are scripted
  // separately, so a test can make either one fail alone.
  int32_t ProcessResult(Registration* registration) override {
    auto* made = static_cast<FakeRegistration*>(registration);
    uint64_t value;
    // Reading resets the counter to 0, so the descriptor stops being readable; a second call on
    // the same registration gets the error and no callback.
    if (read(made->fd, &value, sizeof value) < 0) return -65537;
    int32_t reply = 0;
    int32_t result = 0;
    {
      // Held only while the script is read. The callback runs unlocked, since a call from it back
      // into this class would deadlock on the mutex.
      std::lock_guard<std::mutex> lock(_mutex);
      if (!replies.empty()) {
        reply = replies.front();
        replies.erase(replies.begin());
      }
      result = processResult;
      ++processed;
    }
    made->callback(reply, made->name.c_str(), "_daap._tcp.", "local.");
    return result;
  }
  // Closes and frees the registration, so the pointer must not be used afterwards. live returning
  // to 0 is how the tests see that none was left behind.
  void Deallocate(Registration* registration) override {
    auto* made = static_cast<FakeRegistration*>(registration);
    close(made->fd);
    delete made;
    std::lock_guard<std::mutex> lock(_mutex);
    --live;
    ++deallocated;
  }

  // Returns a copy made under the lock, because an announcer may still be adding calls.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return calls;
  }
  int Processed() {
    std::lock_guard<std::mutex> lock(_mutex);
    return processed;
  }

  // These members are open to the tests, which set them before an announcer starts and read them
  // once it has ended; in between, the counters go through the locked getters.
  std::vector<int32_t> registerResults;  // results of Register in turn (then 0)
  std::vector<int32_t> replies;          // codes of the callbacks in turn (then 0)
  int32_t processResult = 0;
  std::vector<Call> calls;
  int live = 0;
  int deallocated = 0;
  int processed = 0;

 private:
  // Deriving from Registration lets the interface hand it around as an opaque pointer that the
  // methods here cast back.
  struct FakeRegistration : Registration {
    int fd = -1;
    std::string name;
    ReplyCallback callback;
  };
  std::mutex _mutex;
};

class DnssdProcessorTest : public ::testing::Test {
 protected:
  // The seam puts _api in the place of the real API. It is declared after _api, so it is undone
  // before the fake is destroyed.
  DnssdProcessorTest() : _seam(&_api) {
    EXPECT_TRUE(_config.Start(_dir.Path()));
    ThePeerConfig = &_config;
  }
  ~DnssdProcessorTest() override { ThePeerConfig = nullptr; }

  // Runs an announcer until its registrations settle (or it ends), then shuts it down.
  bool Run(int expectedProcessed, bool* processResult = nullptr) {
    DnssdClientProcessor processor(Peer("bud", "den"), 52000, 1);
    EXPECT_TRUE(processor.Start());
    // Counts replies handled, not Register calls. With 0 the condition already holds, so the
    // shutdown follows straight after the start.
    const bool settled = kivtest::WaitUntil([&] { return _api.Processed() >= expectedProcessed; }, 10000);
    const auto start = std::chrono::steady_clock::now();
    processor.Shutdown();
    const bool result = processor.WaitShutdownCompletion();
    // The loop wakes on the shutdown: its poll has no time-out, so a missed wake would hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Two separate results: the return value says whether the expected replies came in time,
    // processResult how the announcer ended.
    if (processResult != nullptr) *processResult = result;
    return settled;
  }

  kivtest::TempDir _dir;
  kivtest::TestConfig _config;
  FakeDnssd _api;
  KivScopedSeam<KivDnssdApi> _seam;
  kivtest::LogCapture _log;
};

TEST_F(DnssdProcessorTest, OffByDefault) {
  // Broadcast keeps its default. Neither of these local types may lead to a Register call, and
  // ending without one still counts as success.
  for (int32_t localType : {0, 2}) {
    ASSERT_TRUE(_config.SetBonjourLinuxLocalType(localType));
    bool result = false;
    Run(0, &result);
    EXPECT_TRUE(result);
    EXPECT_TRUE(_api.Calls().empty());
  }
  EXPECT_EQ(_log.Count("no announcement for host <bud - den> (Bonjour off)"), 2);
}

TEST_F(DnssdProcessorTest, AnnouncesWhereThePreferencesSay) {
  ASSERT_TRUE(_config.SetLocalAddress(83994816));
  // Index 0 means all interfaces in DNS-SD. Broadcast decides first: with it on, local type 1 does
  // not narrow the announcement to the loopback.
  const struct {
    bool broadcast;
    int32_t localType;
    int interfaceIndex;  // -1: the loopback's
  } cases[] = {{true, 0, 0}, {true, 1, 0}, {false, 1, -1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(_config.SetBonjourBroadcast(c.broadcast));
    ASSERT_TRUE(_config.SetBonjourLinuxLocalType(c.localType));
    // The fake is shared by the cases: with the old count left in place, Run(1) would be satisfied
    // before this case's reply.
    _api.calls.clear();
    _api.processed = 0;
    ASSERT_TRUE(Run(1));
    const std::vector<FakeDnssd::Call> calls = _api.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].interfaceIndex,
              static_cast<uint32_t>(c.interfaceIndex < 0 ? SocketUtilities::GetLoopbackInterfaceIndex() : 0));
    EXPECT_EQ(calls[0].name, "bud - den");
    EXPECT_EQ(calls[0].type, "_daap._tcp");
    EXPECT_EQ(calls[0].port, 52000);
    EXPECT_EQ(ParseTxt(calls[0].txt)[6], (std::pair<std::string, std::string>("Machine ID", "83994816501A")));
    EXPECT_EQ(_api.live, 0);  // withdrawn at the end
  }
  EXPECT_EQ(_log.Count("mDNS client: name now registered and active"), 3);
}

TEST_F(DnssdProcessorTest, NameConflictsTryTheNextName) {
  ASSERT_TRUE(_config.SetBonjourBroadcast(true));
  // Refused at once twice, then through the callback once.
  _api.registerResults = {kDnssdNameConflict, kDnssdNameConflict};
  // Names 1 and 2 fail inside Register, name 3 is registered but its reply is a conflict, and name
  // 4 succeeds: four calls, two replies handled and two registrations to free.
  _api.replies = {kDnssdNameConflict};
  ASSERT_TRUE(Run(2));
  std::vector<std::string> names;
  for (const auto& call : _api.Calls()) names.push_back(call.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bud - den", "bud - den (2)", "bud - den (3)", "bud - den (4)"}));
  EXPECT_EQ(_api.live, 0);
  EXPECT_EQ(_api.deallocated, 2);
}

// Avahi renames a name taken elsewhere on the network by itself: the name it reports is logged.
TEST_F(DnssdProcessorTest, NameChosenByTheDaemonIsLogged) {
  ASSERT_TRUE(_config.SetBonjourBroadcast(true));
  // Not started: the replies are passed in directly, so the fake takes no part.
  DnssdClientProcessor processor(Peer("bud", "den"), 52000, 1);
  processor.RegisterReply(0, "bud - den #2", "_daap._tcp.", "local.");
  EXPECT_TRUE(_log.Contains("mDNS client: registered as <bud - den #2>"));
  // The reported name equals the requested one, so no second line is logged.
  processor.RegisterReply(0, "bud - den", "_daap._tcp.", "local.");
  EXPECT_EQ(_log.Count("registered as"), 1);
  // The newline must appear escaped as \x0A, so that a reported name cannot break a log line in
  // two.
  processor.RegisterReply(-65537, "bud - den\n", "_daap._tcp.", "local.");
  EXPECT_TRUE(_log.Contains("mDNS client Error -65537"));
  EXPECT_TRUE(_log.Contains("mDNS client got a reply for bud - den\\x0A._daap._tcp.local.:"));
}

TEST_F(DnssdProcessorTest, GivesUpAfterTheNinthName) {
  ASSERT_TRUE(_config.SetBonjourBroadcast(true));
  // Five refusals from Register use up names 1 to 5 and four conflict replies names 6 to 9, which
  // is why Run waits for 4 replies; no tenth attempt follows.
  _api.registerResults = std::vector<int32_t>(5, kDnssdNameConflict);
  _api.replies = std::vector<int32_t>(4, kDnssdNameConflict);
  bool result = true;
  Run(4, &result);
  ASSERT_TRUE(kivtest::WaitForLine(_log, "mDNS client: name in use, please choose another"));
  const std::vector<FakeDnssd::Call> calls = _api.Calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls.back().name, "bud - den (9)");
  EXPECT_EQ(_api.live, 0);
}

TEST_F(DnssdProcessorTest, FailuresEndTheAnnouncement) {
  ASSERT_TRUE(_config.SetBonjourBroadcast(true));
  // Only the first run meets this refusal. The list is empty afterwards, so the second run
  // registers and fails later, in ProcessResult, where its registration must still be released.
  _api.registerResults = {-65563};  // no daemon
  bool result = true;
  Run(0, &result);
  EXPECT_FALSE(result);
  EXPECT_TRUE(_log.Contains("_DNSServiceRegister_proc failed"));
  _api.processResult = -65537;
  ASSERT_TRUE(Run(1));
  EXPECT_TRUE(kivtest::WaitForLine(_log, "_DNSServiceProcessResult_proc returned -65537 for host <bud - den>"));
  EXPECT_EQ(_api.live, 0);
}

}  // namespace
