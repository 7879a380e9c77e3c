// The client against a real SMTP server (aiosmtpd, tests/support/kiv_smtp_server.py), each
// stored message read back by Python's email parser (mime_dump.py): the MIME tree, the
// boundaries, the decoded parts and file names, and the header block byte for byte. Also
// through a real SOCKS5 proxy (microsocks).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/NetworkProxy/NetworkProxySettings.h"
#include "Shared/NetworkProxy/tests/ProxyTestUtil.h"
#include "Shared/SmtpClient/SimpleSmtpClient.h"
#include "Shared/SmtpClient/tests/StoredMail.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::Daemon;

// The server listens on 127.0.0.2: 127.0.0.1 never goes through a proxy.
constexpr char kServerHost[] = "127.0.0.2";
constexpr char kPython[] = "/usr/bin/python3";  // Debian's, which sees python3-aiosmtpd
// Both boundaries are written out again here, so a change to the constants in SmtpMessage.h makes
// these tests fail.
constexpr char kB1[] = "8da124de-5cbc-451e-aec4-8b181d33be21";
constexpr char kB2[] = "88888888-5cbc-451e-aec4-8b181d335555";

using Parsed = smtptest::StoredMail;

// One server process serves the whole suite. Send counts the messages it got accepted in _stored,
// and Latest uses that count to find the newest one, so a test calls Latest after a successful
// Send and before the next one.
class SmtpRealServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    _server = std::make_unique<Daemon>("aiosmtpd");
    Daemon::Options options;
    options.prepare = [](Daemon& d) { return kivtest::RunCommand("mkdir -p " + d.Dir() + "/store") == 0; };
    // The store directory passed here is the one Latest reads from, and the first login is the one
    // Send uses by default.
    if (!_server->Start({kPython, kivtest::SourceDir() + "/tests/support/kiv_smtp_server.py", kServerHost,
                         "{port0}", "{dir}/store", "peer:s3cret pass", "other:x"},
                        Daemon::OutputContains("ready"), options)) {
      ADD_FAILURE() << _server->Output();
      // A null _server makes SetUp skip every test of the suite, while the failure recorded above
      // still marks the run as failed.
      _server.reset();
    }
  }
  // Without this the static pointer would hold the daemon until the program exits.
  static void TearDownTestSuite() { _server.reset(); }
  void SetUp() override {
    if (!_server) GTEST_SKIP() << "the SMTP server did not start";
  }

  static SmtpMessage Message() {
    SmtpMessage message;
    message._from = "peer@lumivast.test";
    message._to = "help@lumivast.test";
    message._subject = "Problem report";
    message._textBody = "The peer stopped.\r\nLog attached.\r\n";
    return message;
  }

  static int Send(const SmtpMessage& message, std::string* lastError = nullptr,
                  const std::string& password = "s3cret pass") {
    // Each call makes its own client, so no connection or error text carries over from one send to
    // the next.
    SimpleSmtpClient client(kServerHost, _server->Port(), "peer", password);
    // Bounds the waits to 5 and 10 seconds, so that a server that hangs gives a failed send.
    SmtpTimeLimits limits;
    limits._connectMs = 5000;
    limits._replyMs = 10000;
    limits._dataEndMs = 10000;
    client.SetTimeLimits(limits);
    const int result = client.Send(message);
    if (lastError != nullptr) *lastError = client.GetLastError().ToStdString();
    // Counted on success only: a refused message is not stored, and counting it would make Latest
    // look for one that does not exist.
    if (result == 0) ++_stored;
    return result;
  }

  // The message stored last, as the parser sees it.
  static Parsed Latest() { return smtptest::ReadStoredMail(_server->Dir() + "/store", _stored); }

  // The 4 keeps the blank line, so a header added at the end of the block shows up in the
  // comparison. Without a blank line npos + 4 wraps to 3, and the three bytes left match none of
  // the expected blocks.
  static std::string HeaderBlock(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); }

  static std::unique_ptr<Daemon> _server;
  static int _stored;
};

std::unique_ptr<Daemon> SmtpRealServerTest::_server;
int SmtpRealServerTest::_stored = 0;

const std::string kHeaderTail = std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"") +
                                kB1 + "\"\r\n\r\n";

TEST_F(SmtpRealServerTest, TextOnly) {
  ASSERT_EQ(Send(Message()), 0);
  const Parsed parsed = Latest();
  EXPECT_EQ(parsed.tree, "multipart/mixed(text/plain)");
  EXPECT_EQ(parsed.boundaries, std::vector<std::string>{kB1});
  ASSERT_EQ(parsed.parts.size(), 1u);
  EXPECT_EQ(parsed.parts[0].body, Message()._textBody);
  EXPECT_EQ(parsed.defects, 0);
  // Compared as raw bytes, since a parser would hide the missing space after "From:" and "To:" as
  // well as a changed header order.
  EXPECT_EQ(HeaderBlock(parsed.raw),
            "From:peer@lumivast.test\r\nTo:help@lumivast.test\r\nSubject: Problem report\r\n" + kHeaderTail);
  EXPECT_EQ(parsed.envelope, "peer 127.0.0.1\nfrom peer@lumivast.test\nto help@lumivast.test\n");
}

// The plain text has to come before the HTML, because mail readers show the last alternative they
// can handle. Boundaries are listed from the outer entity to the inner one.
TEST_F(SmtpRealServerTest, TextAndHtml) {
  SmtpMessage message = Message();
  message._htmlBody = "<html><body><p>The peer <b>stopped</b>.</p></body></html>";
  ASSERT_EQ(Send(message), 0);
  const Parsed parsed = Latest();
  EXPECT_EQ(parsed.tree, "multipart/mixed(multipart/alternative(text/plain,text/html))");
  EXPECT_EQ(parsed.boundaries, (std::vector<std::string>{kB1, kB2}));
  ASSERT_EQ(parsed.parts.size(), 2u);
  EXPECT_EQ(parsed.parts[0].body, message._textBody);
  EXPECT_EQ(parsed.parts[1].body, message._htmlBody);
  EXPECT_EQ(parsed.defects, 0);
}

TEST_F(SmtpRealServerTest, Utf8TextAndSubject) {
  SmtpMessage message = Message();
  // The first 45 bytes end exactly after "demande", which leaves 17 for the second word. The space
  // before "n" is encoded inside that second word, so it survives when the decoder drops the fold.
  message._subject = "R\xC3\xA9initialisation du mot de passe \xE2\x80\x94 demande n\xC2\xB0 42 pour Zo\xC3\xAB";
  // The literal is split before "e" because that letter is a hex digit and would otherwise be read
  // as part of the \x9F escape. The bare LF and the missing line end at the close must come back
  // unchanged, which Base64 allows.
  message._textBody = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5\n" + std::string(300, 'z');
  ASSERT_EQ(Send(message), 0);
  const Parsed parsed = Latest();
  EXPECT_EQ(parsed.subject, message._subject);
  ASSERT_EQ(parsed.parts.size(), 1u);
  EXPECT_EQ(parsed.parts[0].body, message._textBody);
  EXPECT_EQ(parsed.defects, 0);
  EXPECT_EQ(HeaderBlock(parsed.raw),
            "From:peer@lumivast.test\r\nTo:help@lumivast.test\r\n"
            "Subject: =?UTF-8?B?UsOpaW5pdGlhbGlzYXRpb24gZHUgbW90IGRlIHBhc3NlIOKAlCBkZW1hbmRl?=\r\n"
            " =?UTF-8?B?IG7CsCA0MiBwb3VyIFpvw6s=?=\r\n" + kHeaderTail);
}

TEST_F(SmtpRealServerTest, Attachments) {
  kivtest::TempDir dir;
  // A fixed seed, so every run sends the same bytes.
  std::mt19937 random(54);
  std::string binary(150000, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  ASSERT_TRUE(kivtest::WriteFile(dir.File("capture.bin"), binary));
  ASSERT_TRUE(kivtest::WriteFile(dir.File("empty.log"), ""));
  ASSERT_TRUE(kivtest::WriteFile(dir.File("odd \"name\"\\.txt"), "odd"));
  SmtpMessage message = Message();
  message._htmlBody = "<p>see attached</p>";
  // "missing.bin" was never written and "empty.log" has no content. Both are left out with a log
  // line each, and the message still goes out with the other two.
  for (const std::string name : {"capture.bin", "missing.bin", "empty.log", "odd \"name\"\\.txt"}) {
    message._attachments.emplace_back(KivUtf8String(dir.File(name)));
  }
  kivtest::LogCapture log;
  ASSERT_EQ(Send(message), 0);
  EXPECT_EQ(log.Count("Unable to base64 encode the attachment"), 2) << log.Text();
  const Parsed parsed = Latest();
  EXPECT_EQ(parsed.tree,
            "multipart/mixed(multipart/alternative(text/plain,text/html),application/octet-stream,"
            "application/octet-stream)");
  EXPECT_EQ(parsed.boundaries, (std::vector<std::string>{kB1, kB2}));
  // Text, HTML and the two attachments that could be encoded.
  ASSERT_EQ(parsed.parts.size(), 4u);
  EXPECT_EQ(parsed.parts[2].fileName, "capture.bin");
  // Not EXPECT_EQ, which would print both 150000-byte strings on a mismatch.
  EXPECT_TRUE(parsed.parts[2].body == binary);
  // The second quote and the backslash are neighbours, hence the two underscores before ".txt".
  EXPECT_EQ(parsed.parts[3].fileName, "odd _name__.txt");
  EXPECT_EQ(parsed.parts[3].body, "odd");
  EXPECT_EQ(parsed.defects, 0);
}

// Dots and bare line ends in a 7-bit text arrive as given, with CRLF ends.
TEST_F(SmtpRealServerTest, SevenBitTextWithDotsAndBareLineEnds) {
  SmtpMessage message = Message();
  message._asciiText = true;
  // Holds a lone dot both as the first line and in the middle: sent without the added dot, either
  // would end the message early. The server takes the added dots off again, so the stored lines
  // have their original count. The text ends without a line end, and the CRLF after ".end" in the
  // raw bytes is that of the delimiter.
  message._textBody = ".\n..\r\n.x\rmiddle\n.\r\n\n.end";
  ASSERT_EQ(Send(message), 0);
  const Parsed parsed = Latest();
  ASSERT_EQ(parsed.parts.size(), 1u);
  // The parser gives text lines with bare line feeds; the stored bytes have CRLF.
  EXPECT_EQ(parsed.parts[0].body, ".\n..\n.x\nmiddle\n.\n\n.end");
  EXPECT_NE(parsed.raw.find("charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                            ".\r\n..\r\n.x\r\nmiddle\r\n.\r\n\r\n.end\r\n--"),
            std::string::npos);
}

// A text marked 7-bit that is not goes out as the Base64 UTF-8 part, unchanged.
TEST_F(SmtpRealServerTest, TextMarkedSevenBitThatIsNot) {
  SmtpMessage message = Message();
  message._asciiText = true;
  // Unfit for two reasons: a two-byte character, and a line of 1200 bytes where 998 is the limit.
  message._textBody = "na\xC3\xAFve\r\n" + std::string(1200, 'l') + "\r\n";
  ASSERT_EQ(Send(message), 0);
  const Parsed parsed = Latest();
  ASSERT_EQ(parsed.parts.size(), 1u);
  EXPECT_EQ(parsed.parts[0].body, message._textBody);
  EXPECT_NE(parsed.raw.find("charset=utf-8\r\nContent-Transfer-Encoding: base64"), std::string::npos);
}

TEST_F(SmtpRealServerTest, WrongPassword) {
  std::string lastError;
  EXPECT_EQ(Send(Message(), &lastError, "wrong"), -1);
  // 535 is the SMTP reply code for failed authentication. The text after it is the server's own
  // wording, so just the start is compared.
  EXPECT_EQ(lastError.rfind("SMTP password rejected: 535 ", 0), 0u) << lastError;
}

// Through microsocks with user and password; its outgoing connections come from 127.0.0.3,
// so the server's record of the client's address shows the way the message took.
TEST_F(SmtpRealServerTest, ThroughSocks5Proxy) {
  Daemon proxy("microsocks");
  ASSERT_TRUE(proxy.Start({"microsocks", "-i", "127.0.0.1", "-p", "{port0}", "-u", "proxyuser", "-P",
                           "proxypass", "-b", "127.0.0.3"},
                          Daemon::PortAnswers()))
      << proxy.Output();
  // These outlive the block below, so the checks run after the proxy settings object is gone.
  int result = 0;
  int refused = 0;
  std::string lastError;
  {
    proxytest::ScopedProxySettings useProxy(proxytest::Socks5WithLogin(proxy.Port(), "proxyuser", "proxypass"));
    SmtpMessage message = Message();
    message._htmlBody = "<p>proxied</p>";
    result = Send(message);
    // Changes the settings in place, so the second send fails at the proxy's login and never
    // reaches the mail server. That is why the error expected is the one for connecting, not the
    // one for a rejected mail password.
    proxytest::ScopedProxySettings::Current()._password = "wrong";
    refused = Send(message, &lastError);
  }
  ASSERT_EQ(result, 0);
  // The refused send did not raise _stored, so this still reads the message that went through the
  // proxy.
  const Parsed parsed = Latest();
  EXPECT_EQ(parsed.envelope, "peer 127.0.0.3\nfrom peer@lumivast.test\nto help@lumivast.test\n");
  EXPECT_EQ(parsed.parts.size(), 2u);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(lastError.rfind("Unable to connect to the SMTP server.", 0), 0u) << lastError;
}

}  // namespace
