// Another account of the server sends messages nested deeper than our walker takes to the
// user's bare JID: while the user is online, and while offline (the server stores them and
// hands them over at the next login). Each costs that stanza alone: the connection stays,
// and what comes after it arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/XmppStanzaScanner.h"
#include "XmppClient/tests/ProsodyTestFixture.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using xmpptest::PeerFolder;
using xmpptest::PollUntil;

// A chat message to bob's bare JID whose elements nest depth levels, the message included.
std::string DeepMessage(int depth) {
  std::string text = "<message to='bob@localhost' type='chat' id='deep" + std::to_string(depth) + "'><body>deep</body>";
  for (int i = 1; i < depth; ++i) text += "<x xmlns='urn:example:deep'>";
  for (int i = 1; i < depth; ++i) text += "</x>";
  return text + "</message>\n";
}

std::string Marker(const char* body) {
  return std::string("<message to='bob@localhost' type='chat'><body>") + body + "</body></message>\n";
}

class StanzaSkipProsodyTest : public xmpptest::ProsodyTest {
 protected:
  struct Bob {
    xmpptest::RecordingCallbacks callbacks;
    AccountManagerGlooxImpl manager{&callbacks, nullptr};
  };
  static bool LogIn(Bob& bob) {
    bob.manager.Login("bob", "b0b");
    PollUntil(bob.manager, [&] { return !bob.callbacks.Outcome().empty(); });
    return bob.callbacks.Outcome() == "LoggedIn";
  }
  static int Messages(const Bob& bob) {
    int count = 0;
    for (const std::string& e : bob.callbacks.events) count += e == "Message";
    return count;
  }
  static bool Disconnected(const Bob& bob) {
    for (const std::string& e : bob.callbacks.events) {
      if (e.rfind("Disconnected", 0) == 0) return true;
    }
    return false;
  }
  // The messages the server holds for bob while he is away, as it stores them.
  static std::string Offline() { return kivtest::ReadFile(_server->Dir() + "/data/localhost/offline/bob.list"); }
};

TEST_F(StanzaSkipProsodyTest, DeepMessagesCostOnlyThemselves) {
  ASSERT_GT(39, XmppStanzaScanner::kMaxDepth);
  PeerFolder folder(Local());
  ASSERT_TRUE(folder.Started());
  kivtest::TempDir dir;
  const std::string online = dir.File("online");
  const std::string offline = dir.File("offline");
  const std::string later = dir.File("later");

  // Online: the two deep ones, then a plain one; bob reads the plain one, still connected.
  {
    Bob bob;
    ASSERT_TRUE(LogIn(bob)) << bob.callbacks.All();
    kivtest::WriteFile(online, DeepMessage(39) + DeepMessage(100) + Marker("after the deep ones"));
    kivtest::Daemon mallory("slixmpp");
    ASSERT_TRUE(StartHostile(mallory, "mallory@localhost/x", "m4ll", {online, offline})) << mallory.Output();
    ASSERT_TRUE(PollUntil(bob.manager, [&] { return Messages(bob) == 1 || Disconnected(bob); }))
        << bob.callbacks.All();
    EXPECT_FALSE(Disconnected(bob)) << bob.callbacks.All();
    EXPECT_EQ(Messages(bob), 1) << bob.callbacks.All();
    EXPECT_EQ(_log.Count("elements nested deeper than 32"), 2) << _log.Text();
    EXPECT_EQ(_log.Count("from mallory@localhost/x"), 2) << _log.Text();
    bob.manager.Logout();
    PollUntil(bob.manager, [&] { return Disconnected(bob); });

    // Offline: the server stores all three (its file shows the last) and hands them over
    // at the next login.
    kivtest::WriteFile(offline + ".part", DeepMessage(39) + DeepMessage(100) + Marker("stored after the deep ones"));
    ASSERT_EQ(rename((offline + ".part").c_str(), offline.c_str()), 0);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Offline().find("stored after the deep ones") != std::string::npos; }))
        << mallory.Output() << Offline();
  }
  _log.Clear();
  Bob bob;
  ASSERT_TRUE(LogIn(bob)) << bob.callbacks.All();
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return Messages(bob) == 1 || Disconnected(bob); })) << bob.callbacks.All();
  EXPECT_FALSE(Disconnected(bob)) << bob.callbacks.All();
  EXPECT_EQ(_log.Count("elements nested deeper than 32"), 2) << _log.Text();

  // Online still, and still reading: one more from another sender.
  kivtest::Daemon carol("slixmpp");
  kivtest::WriteFile(later, Marker("later"));
  ASSERT_TRUE(StartHostile(carol, "carol@localhost/x", "old-pass", {later})) << carol.Output();
  ASSERT_TRUE(PollUntil(bob.manager, [&] { return Messages(bob) == 2 || Disconnected(bob); })) << bob.callbacks.All();
  EXPECT_FALSE(Disconnected(bob)) << bob.callbacks.All();
  EXPECT_EQ(Messages(bob), 2) << bob.callbacks.All();
}

}  // namespace
