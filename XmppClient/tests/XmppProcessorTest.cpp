// XmppProcessor on its thread against prosody: the login from the preferences, the
// presence handed to the client cache, the shutdown, the retries after an outage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstdio>
#include <string>

#include "Config/tests/ConfigTestSupport.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/AccountManager/RosterEntrySet.h"
#include "XmppClient/XmppAccountSide.h"
#include "XmppClient/XmppProcessor.h"
#include "XmppClient/tests/ProsodyTestFixture.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using xmpptest::PeerFolder;
using XmppProcessorTest = xmpptest::ProsodyTest;

// A port as /proc/net/tcp writes it.
std::string ToHex(int port) {
  char text[8];
  snprintf(text, sizeof text, "%04X", port);
  return text;
}

// The processor on its thread: the account from the preferences, the logout at shutdown.
TEST_F(XmppProcessorTest, ProcessorLogsInFromThePreferences) {
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("s3cret")));
  XmppProcessorSettings settings;
  // A shutdown that did not wake the thread would wait out the keep-alive (30 s).
  settings.longestWaitMs = 600000;
  XmppProcessor processor(nullptr, settings);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::LoggedIn()"));
  const auto start = std::chrono::steady_clock::now();
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(_log.Contains("XmppProcessor::Disconnected() 8"));
  EXPECT_EQ(_log.Count("XmppProcessor::Disconnected()"), 1);
  // The password is in the store sealed, and nowhere in clear.
  kivtest::RawStore store(folder.Path() + "/LumivastMedia.db");
  EXPECT_EQ(store.Get("Account Settings").rfind("{AES-256-GCM}", 0), 0u) << store.Get("Account Settings");
  EXPECT_EQ(kivtest::ReadFile(folder.Path() + "/LumivastMedia.db").find("s3cret"), std::string::npos);
  EXPECT_FALSE(_log.Contains("s3cret"));
}

// A buddy's presence reaches the client cache's row of that peer (name and location).
TEST_F(XmppProcessorTest, ProcessorHandsPresenceToTheClientCache) {
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("s3cret")));
  clientcachetest::FakeOwner owner;
  ClientCache cache(&owner, KivFilePath(KivUtf8String(folder.Path())));
  ASSERT_TRUE(cache.Initialize());
  const std::string file = folder.Path() + "/" + ClientCache::DATABASE_NAME;
  ASSERT_EQ(kivtest::Sqlite3(file, "insert into PEERS (Id, Name, Location, DateLastAliveConnection, "
                                   "DateLastSeenOnConnectionServer) values (7, 'bob', 'home', 0, 0);"),
            "");
  const auto presence = [&] { return kivtest::Sqlite3(file, "select XmppPresence from PEERS where Id = 7;"); };
  XmppProcessor processor(&cache);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::LoggedIn()"));
  kivtest::Daemon bob("slixmpp");
  kivtest::Daemon::Options options;
  options.portTypes = {};
  ASSERT_TRUE(bob.Start({"/usr/bin/python3", kivtest::SourceDir() + "/XmppClient/tests/xmpp_account_check.py",
                         "presence", std::to_string(_server->Port()), "bob@localhost/home", "b0b",
                         _server->CaFile(), "alice@localhost/home"},
                        kivtest::Daemon::OutputContains("presence sent"), options))
      << bob.Output();
  EXPECT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::PresenceUpdate( bob, home, 1)"));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return presence() == "1\n"; })) << presence();
  bob.Stop();
  EXPECT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::PresenceUpdate( bob, home, 0)"));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return presence() == "0\n"; })) << presence();
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
}

TEST_F(XmppProcessorTest, ProcessorShutsThePeerDownOnlyForAWrongPassword) {
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("not-hers")));
  KivScopedTestClock clock;
  XmppProcessor processor(nullptr);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::Disconnected() 3"));
  EXPECT_TRUE(kivtest::WaitForLine(_log, "Requesting App processor shutdown..."));
  // Not tried again: the server would only refuse it again (and may lock the account).
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(120000);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(_log.Contains("logging in again in"));
  EXPECT_EQ(_log.Count("XmppProcessor::Disconnected()"), 1);
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
}

// Another account sends a message nested deeper than the walker takes: that message is
// skipped, the processor stays logged in and reads what comes after it.
TEST_F(XmppProcessorTest, ProcessorStaysLoggedInPastADeepMessage) {
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("bob")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("b0b")));
  XmppProcessor processor(nullptr);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::RosterUpdate()"));
  std::string deep = "<message to='bob@localhost/home' type='chat'><body>x</body>";
  for (int i = 0; i < 40; ++i) deep += "<a xmlns='urn:example:deep'>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("deep"), deep + "</message>\n<message to='bob@localhost/home' type='chat'>"
                                              "<body>after the deep one</body></message>\n");
  kivtest::Daemon mallory("slixmpp");
  ASSERT_TRUE(StartHostile(mallory, "mallory@localhost/x", "m4ll", {dir.File("deep")})) << mallory.Output();
  ASSERT_TRUE(kivtest::WaitForLine(_log, "Received Message: after the deep one"));
  EXPECT_TRUE(_log.Contains("skipped: elements nested deeper than 32"));
  EXPECT_FALSE(_log.Contains("XmppProcessor::Disconnected()"));
  EXPECT_EQ(_log.Count("XmppProcessor::LoggedIn()"), 1);
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
}

// Streams that break (bytes that are no XML, an end tag of another element) end the
// connection with code 0; the processor logs in again after the first back-off step, every
// time. A stanza over 4 MiB or nested deeper than 32 is skipped, and bytes that are no
// UTF-8 in a text are dropped by the library: neither ends the connection. The server's word that another login took the resource (a
// "conflict" stream error) is not answered by taking it back.
TEST_F(XmppProcessorTest, ProcessorLogsInAgainAfterEveryBrokenStream) {
  enum Outcome { kLogsInAgain, kStaysIn, kStaysOut };
  const struct {
    const char* script;
    Outcome outcome;
    const char* disconnect;
  } cases[] = {
      {"malformed", kLogsInAgain, "XmppProcessor::Disconnected() 0"},
      {"mismatched", kLogsInAgain, "XmppProcessor::Disconnected() 0"},
      {"huge", kStaysIn, ""},
      {"deep", kStaysIn, ""},
      {"bad-utf8", kStaysIn, ""},
      {"stream-error", kStaysOut, "XmppProcessor::Disconnected() 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    _log.Clear();
    KivScopedTestClock clock;
    xmpptest::ScriptServer script(_server->Dir() + "/certs", c.script);
    ASSERT_TRUE(script.Ok()) << script.Output();
    PeerFolder::Server settings = Local();
    settings.port = script.Port();
    PeerFolder folder(settings);
    ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
    ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("s3cret")));
    XmppProcessor processor(nullptr);
    ASSERT_TRUE(processor.Start());
    ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::LoggedIn()"));
    if (c.outcome == kStaysIn) {
      EXPECT_TRUE(kivtest::WaitForLine(_log, "Received Message:"));
      EXPECT_FALSE(_log.Contains("XmppProcessor::Disconnected()"));
    } else {
      ASSERT_TRUE(kivtest::WaitForLine(_log, c.disconnect));
      ASSERT_TRUE(clock.WaitForWaiters(1));
      clock.Advance(c.outcome == kLogsInAgain ? 10000 : 120000);
      if (c.outcome == kLogsInAgain) {
        EXPECT_TRUE(_log.Contains("logging in again in 10 s"));
        EXPECT_TRUE(kivtest::WaitUntil([&] { return _log.Count("XmppProcessor::LoggedIn()") == 2; }));
      } else {
        EXPECT_TRUE(_log.Contains("another login replaced this one"));
        ASSERT_TRUE(clock.WaitForWaiters(1));
        EXPECT_EQ(_log.Count("XmppProcessor::LoggedIn()"), 1);
        EXPECT_FALSE(_log.Contains("logging in again in"));
      }
    }
    processor.Shutdown();
    EXPECT_TRUE(processor.WaitShutdownCompletion());
  }
}

// A server that is down at first: no shutdown, and a login once it is up, after the
// first retry (test clock).
TEST_F(XmppProcessorTest, ProcessorLogsInAgainOnceTheServerIsUp) {
  KivScopedTestClock clock;
  const int port = kivtest::FreePort();
  ASSERT_GT(port, 0);
  PeerFolder::Server server = Local();
  server.port = port;
  PeerFolder folder(server);
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("s3cret")));
  XmppProcessor processor(nullptr);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::Disconnected() 1"));
  EXPECT_TRUE(kivtest::WaitForLine(_log, "logging in again in 10 s"));
  // The server comes up on that port (a relay to prosody).
  kivtest::Daemon relay("socat");
  kivtest::Daemon::Options options;
  options.portTypes = {};
  ASSERT_TRUE(relay.Start({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                           "TCP:127.0.0.1:" + std::to_string(_server->Port())},
                          [&](kivtest::Daemon&) {
                            return kivtest::RunCommand("grep -qi ':" + ToHex(port) + " 00000000:0000 0A' /proc/net/tcp") == 0;
                          },
                          options))
      << relay.Output();
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(9999);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_FALSE(_log.Contains("XmppProcessor::LoggedIn()"));
  clock.Advance(1);
  EXPECT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::LoggedIn()"));
  EXPECT_FALSE(_log.Contains("Requesting App processor shutdown"));
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
}

// Operations other threads post run on the processor's thread; the observer hears what
// followed, after the processor.
TEST_F(XmppProcessorTest, PostedOperationsRunOnTheThreadAndTheObserverHears) {
  EXPECT_FALSE(PostAccountOperation([](AccountManager&) {}));  // no processor yet
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Config().SetAccountName(KivUtf8String("alice")));
  ASSERT_TRUE(folder.Config().SetAccountSettings(KivUtf8String("s3cret")));
  // Called on the processor's thread; read here only after a wait under the same mutex.
  struct Observer : xmpptest::RecordingCallbacks {
    void RosterUpdate(const RosterEntrySet& entries) override {
      std::lock_guard<std::mutex> lock(mutex);
      roster.clear();
      for (const KivRosterImem& e : entries) roster += e.Name + ":" + std::to_string(e.State) + " ";
    }
    std::string Roster() {
      std::lock_guard<std::mutex> lock(mutex);
      return roster;
    }
    std::mutex mutex;
    std::string roster;
  } observer;
  XmppProcessorSettings settings;
  settings.longestWaitMs = 600000;  // a post that did not wake the thread would wait this out
  XmppProcessor processor(nullptr, settings);
  processor.SetObserver(&observer);
  ASSERT_TRUE(processor.Start());
  ASSERT_TRUE(kivtest::WaitForLine(_log, "XmppProcessor::RosterUpdate()"));
  std::atomic<bool> onThread{false};
  const std::thread::id testThread = std::this_thread::get_id();
  ASSERT_TRUE(PostAccountOperation([&](AccountManager& manager) {
    onThread = std::this_thread::get_id() != testThread;
    manager.InviteBuddy("dave", {"Music"});
  }));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return observer.Roster() == "dave:2 "; })) << observer.Roster();
  EXPECT_TRUE(onThread);
  // Undo for the other tests of the suite.
  ASSERT_TRUE(PostAccountOperation([](AccountManager& manager) { manager.RemoveBuddy("dave"); }));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return observer.Roster().empty(); })) << observer.Roster();
  processor.Shutdown();
  EXPECT_TRUE(processor.WaitShutdownCompletion());
  EXPECT_FALSE(PostAccountOperation([](AccountManager&) {}));  // gone with it
}

}  // namespace
