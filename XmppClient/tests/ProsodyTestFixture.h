// The suites against prosody: one server for the suite with its accounts, a log of each
// test (printed with the server's output when the test fails), and slixmpp's view.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "XmppClient/tests/ProsodyServer.h"
#include "XmppClient/tests/XmppTestSupport.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace xmpptest {

class ProsodyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _server = new ProsodyServer();
    if (!_server->Ok()) {
      ADD_FAILURE() << _server->Output();
      return;
    }
    EXPECT_TRUE(_server->Register("alice", "localhost", "s3cret"));
    EXPECT_TRUE(_server->Register("carol", "localhost", "old-pass"));
    EXPECT_TRUE(_server->Register("dave", "localhost", "gone-soon"));
    EXPECT_TRUE(_server->Register("taken", "localhost", "first"));
    EXPECT_TRUE(_server->Register("bob", "localhost", "b0b"));
    // The hostile account of the suites (StartHostile).
    EXPECT_TRUE(_server->Register("mallory", "localhost", "m4ll"));
  }
  static void TearDownTestSuite() {
    delete _server;
    _server = nullptr;
  }
  void SetUp() override {
    if (_server == nullptr || !_server->Ok()) GTEST_SKIP() << "prosody did not start";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << _log.Text() << _server->Output();
  }

  static PeerFolder::Server Local() {
    PeerFolder::Server server;
    server.port = _server->Port();
    server.caFile = _server->CaFile();
    return server;
  }

  // Whether slixmpp logs in with these credentials.
  static bool SlixmppLogsIn(const std::string& jid, const std::string& password) {
    std::string output;
    kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() + "/XmppClient/tests/xmpp_account_check.py login " +
                            std::to_string(_server->Port()) + " " + jid + " '" + password + "' " + _server->CaFile() +
                            " 2>/dev/null",
                        &output);
    return output.find("login ok") != std::string::npos;
  }

  // A hostile account of the server (slixmpp): sends the stanzas of each file in turn, the
  // first at once, each further one once the file exists; prints "IQERROR <id> <condition>"
  // for each error answer.
  static bool StartHostile(kivtest::Daemon& client, const std::string& jid, const std::string& password,
                           const std::vector<std::string>& files) {
    kivtest::Daemon::Options options;
    options.portTypes = {};
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     kivtest::SourceDir() + "/XmppClient/tests/xmpp_account_check.py",
                                     "raw",
                                     std::to_string(_server->Port()),
                                     jid,
                                     password,
                                     _server->CaFile()};
    argv.insert(argv.end(), files.begin(), files.end());
    return client.Start(argv, kivtest::Daemon::OutputContains("raw sent 1"), options);
  }

  static inline ProsodyServer* _server = nullptr;
  kivtest::LogCapture _log;
};


}  // namespace xmpptest
