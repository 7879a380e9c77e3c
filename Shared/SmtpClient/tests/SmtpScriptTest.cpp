// The client against a scripted server on a loopback socket: one table of dialogues, each
// reply of the server given in advance (with pauses, closes, endless and hostile replies),
// each command of the client recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/SmtpClient/SimpleSmtpClient.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Markers in a scripted reply.
constexpr char kPause = '\x01';  // the bytes before it are sent, then 10 ms pass
// Honoured only as the last character, and not sent itself. Text that follows a marker starts a
// new string literal in the tables, since a hex escape would swallow following characters that are
// hex digits, as in "25\x01" "0-mail.test".
constexpr char kCloseAfter = '\x02';  // at the end of a reply: the server closes once it is sent
const std::string kClose = "<close>";      // the server closes instead of answering
const std::string kTrickle = "<trickle>";  // "250 " then one byte every 100 ms, forever
const std::string kFlood = "<flood>";      // "250-..." lines as fast as they are taken
const std::string kStall = "<stall>";      // the server reads nothing more

// A server for one connection: sends replies[0] on connect, then one reply per command
// line (after DATA's 354, per message ending in CRLF "." CRLF).
class ScriptedSmtpServer {
 public:
  // The socket listens before the constructor returns, so a client can connect at once even if the
  // thread has not reached accept yet. The port is left at 0 for the kernel to choose, and
  // getsockname reads the choice back.
  explicit ScriptedSmtpServer(std::vector<std::string> replies) : _replies(std::move(replies)) {
    _listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(_listener, 4) != 0 ||
        getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
    }
    _port = ntohs(address.sin_port);
    _thread = std::thread([this] { Serve(); });
  }
  // The thread is joined before the listener is closed, because Serve polls and accepts on that
  // descriptor.
  ~ScriptedSmtpServer() {
    Finish();
    close(_listener);
  }
  int Port() const { return _port; }
  // After the client is done: stops the server and gives what it saw.
  void Finish() {
    _stop = true;
    // The joinable check allows a second call: SendTo finishes the server and the destructor does
    // so again. After the join the test thread can read _commands and _data, which have no lock.
    if (_thread.joinable()) _thread.join();
  }
  int Connections() const { return _connections; }
  const std::vector<std::string>& Commands() const { return _commands; }
  const std::string& Data() const { return _data; }

 private:
  void Serve() {
    int fd = -1;
    while (!_stop && fd < 0) {
      pollfd wait{_listener, POLLIN, 0};
      // The short poll lets the loop notice _stop when no client ever connects, as the injection
      // test expects.
      if (poll(&wait, 1, 5) == 1) fd = accept(_listener, nullptr, nullptr);
    }
    if (fd < 0) return;
    // Each piece of a reply leaves at once, not after the client's delayed acknowledgement.
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ++_connections;
    Converse(fd);
    close(fd);
  }

  // Reply i answers the client's i-th unit, and reply 0 goes out unasked. In the full dialogue i =
  // 1 reads EHLO, i = 7 reads DATA and sends the 354, i = 8 reads the whole message and i = 9
  // reads QUIT. Every return ends the connection, as Serve then closes the descriptor.
  void Converse(int fd) {
    bool inData = false;
    for (size_t i = 0; i < _replies.size(); ++i) {
      // Tested before anything is read, so the client's next unit stays in the socket. The
      // connection is held open meanwhile: the client's writes fill the buffers and block instead
      // of failing on a close.
      if (_replies[i] == kStall) {
        while (!_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
      }
      if (i > 0) {
        std::string unit;
        if (!ReadUntil(fd, inData ? "\r\n.\r\n" : "\r\n", unit)) return;
        if (inData) {
          _data = unit;
          inData = false;
        } else {
          // The unit still ends in CR LF, which is cut here: 16 bytes of "EHLO localhost\r\n" are
          // kept as 14. An empty line is recorded as an empty string. The message in _data, by
          // contrast, keeps its terminator.
          _commands.push_back(unit.substr(0, unit.size() - 2));
        }
      }
      const std::string& reply = _replies[i];
      // Compared after the read above, so the command that meets the close is still recorded.
      if (reply == kClose) return;
      if (reply == kTrickle) {
        // No line end ever follows, so the reply never completes, yet bytes keep coming well
        // within the client's limit. A limit that restarted with each byte received would never
        // expire here.
        if (!Write(fd, "250 ")) return;
        while (!_stop && Write(fd, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
      }
      if (reply == kFlood) {
        // The work is in the condition. The hyphen after each code announces another line, so the
        // reply has no end, and the loop stops when the client closes or the test does.
        while (!_stop && Write(fd, "250-" + std::string(100, 'f') + "\r\n")) {
        }
        return;
      }
      size_t from = 0;
      // Sends the text before each marker, then steps over it. For "334 VXNlcm5h\x01" "bWU6\r\n"
      // the marker is at 12, so 12 bytes go out, from becomes 13 after the sleep, and the
      // remaining 6 bytes are sent below the loop.
      for (size_t pause; (pause = reply.find(kPause, from)) != std::string::npos; from = pause + 1) {
        if (!Write(fd, reply.substr(from, pause - from))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!reply.empty() && reply.back() == kCloseAfter) {
        // The length leaves the marker out: "220 go ahead\r\n\x02" is 15 bytes and 14 are sent.
        // The result of Write does not matter, as the connection ends either way.
        Write(fd, reply.substr(from, reply.size() - 1 - from));
        return;
      }
      if (!Write(fd, reply.substr(from))) return;
      // Searching from position 0 backwards tests only the start of the reply. Once a 354 is sent,
      // the next unit runs to the lone dot; after a refusal such as 554 it is still a single line.
      if (reply.rfind("354", 0) == 0) inData = true;
    }
    // Stays until the client closes or the test ends.
    std::string rest;
    // The explicit length keeps the leading NUL in the terminator. Without it the string would be
    // empty, find would match at once, and the server would close too early.
    ReadUntil(fd, std::string("\0never", 6), rest);
  }

  // Sends everything or returns false. The 20 ms poll brings the loop back to _stop when the
  // client takes no more bytes, and a partial send continues from sent.
  bool Write(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd wait{fd, POLLOUT, 0};
      if (_stop) return false;
      if (poll(&wait, 1, 20) != 1) continue;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test process.
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Gives one unit including its terminator. What was received beyond it stays in _buffer for the
  // next call, so commands that arrive together are still answered one by one, and the buffer is
  // searched before the socket is read again.
  bool ReadUntil(int fd, const std::string& end, std::string& unit) {
    while (!_stop) {
      const size_t at = _buffer.find(end);
      if (at != std::string::npos) {
        unit = _buffer.substr(0, at + end.size());
        _buffer.erase(0, at + end.size());
        return true;
      }
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 20) != 1) continue;
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      // Zero is the client's orderly close and a negative value an error; both end the
      // conversation, even with an incomplete unit in the buffer.
      if (n <= 0) return false;
      _buffer.append(chunk, static_cast<size_t>(n));
    }
    return false;
  }

  std::vector<std::string> _replies;
  int _listener = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _connections{0};
  // Filled by the server thread without a lock, like _data: read them only after Finish.
  std::vector<std::string> _commands;
  std::string _data;
  std::string _buffer;
  std::thread _thread;
};

const std::string kGreeting = "220 test ESMTP\r\n";
const std::string kEhloReply = "250-mail.test\r\n250-SIZE 1000\r\n250-AUTH LOGIN PLAIN\r\n250 HELP\r\n";

// The server's replies of a whole dialogue, with some of them replaced by index:
// 0 greeting, 1 EHLO, 2 AUTH LOGIN, 3 user, 4 password, 5 MAIL, 6 RCPT, 7 DATA, 8 end, 9 QUIT.
std::vector<std::string> Dialogue(std::vector<std::pair<size_t, std::string>> changes = {}) {
  std::vector<std::string> replies = {kGreeting, kEhloReply, "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n",
                                      "235 2.7.0 Authentication successful\r\n", "250 OK\r\n",
                                      "250 OK\r\n", "354 End data with <CR><LF>.<CR><LF>\r\n",
                                      "250 OK queued\r\n", "221 Bye\r\n"};
  // Indexes are not checked, and a marker shortens the list, so a change that carries one must
  // come last.
  for (const auto& [index, reply] : changes) {
    replies[index] = reply;
    if (reply == kClose || reply == kTrickle || reply == kFlood || reply == kStall) {
      // The dialogue cannot go past these markers, so later replies are dropped: kClose at index 1
      // leaves the greeting and the marker. A reply ending in kCloseAfter does not shorten the
      // list, but Converse returns there all the same.
      replies.resize(index + 1);
    }
  }
  return replies;
}

// The expected MAIL, RCPT and header lines repeat these values literally, so a change here must be
// made there too. The injection test starts from this message and spoils one field at a time.
SmtpMessage Message() {
  SmtpMessage message;
  message._from = "peer@lumivast.test";
  message._to = "help@lumivast.test";
  message._subject = "Password reset";
  message._textBody = "Please reset.";
  message._asciiText = true;
  return message;
}

struct Outcome {
  int result;
  std::string lastError;
  uint32_t ms;
};

// Runs one complete send and then stops the server, so each call needs a new one. replyMs bounds
// both an ordinary reply and the answer to the message end, while connecting keeps its own 3
// seconds.
Outcome SendTo(ScriptedSmtpServer& server, const SmtpMessage& message, const std::string& user = "user",
               uint32_t replyMs = 3000, const std::string& caFile = "") {
  SimpleSmtpClient client("127.0.0.1", server.Port(), user, "secret");
  client.SetTrustedCaFile(caFile);
  SmtpTimeLimits limits;
  limits._connectMs = 3000;
  limits._replyMs = replyMs;
  limits._dataEndMs = replyMs;
  client.SetTimeLimits(limits);
  const uint32_t start = kiv_get_time_ms();
  const int result = client.Send(message);
  // Unsigned subtraction stays right if the counter wraps during the send: from 4294967290 to 4 is
  // 10 ms.
  const uint32_t ms = kiv_get_time_ms() - start;
  // Ends a server that is still trickling, stalled or waiting, and joins its thread, so that
  // callers can read its commands and connection count.
  server.Finish();
  return {result, client.GetLastError().ToStdString(), ms};
}

struct ScriptCase {
  const char* name;
  std::vector<std::string> replies;
  int result;
  std::string lastError;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

std::vector<ScriptCase> ScriptCases() {
  std::string longEhlo;
  // Ten lines of 57 bytes and twenty of 58, plus the 10 of the last line, make 1740 bytes. The
  // reply lists no AUTH, and the case still expects the login and the whole dialogue to succeed.
  for (int i = 0; i < 30; ++i) longEhlo += "250-EXTENSION-" + std::to_string(i) + std::string(40, 'e') + "\r\n";
  longEhlo += "250 HELP\r\n";
  return {
      {"Accepted", Dialogue(), 0, ""},
      {"AuthAnswered504", Dialogue({{2, "504 5.5.4 Unrecognized authentication type\r\n"}}), -1,
       "SMTP AUTH LOGIN command failed: 504 5.5.4 Unrecognized authentication type"},
      {"ClosedAfterGreeting", Dialogue({{1, kClose}}), -1, "Connection to SMTP server closed"},
      {"ClosedMidReply", Dialogue({{1, "250-mail.test\r\n250-SI\x02"}}), -1,
       "Connection to SMTP server closed"},
      {"QuitAnswered250", Dialogue({{9, "250 OK\r\n"}}), -1, "SMTP QUIT command failed: 250 OK"},
      {"UserRejected", Dialogue({{3, "535 5.7.8 no such user\r\n"}}), -1,
       "SMTP user rejected: 535 5.7.8 no such user"},
      {"PasswordRejected", Dialogue({{4, "535 5.7.8 Authentication credentials invalid\r\n"}}), -1,
       "SMTP password rejected: 535 5.7.8 Authentication credentials invalid"},
      {"MailRefused", Dialogue({{5, "550 5.1.0 sender refused\r\n"}}), -1,
       "SMTP MAIL command failed: 550 5.1.0 sender refused"},
      {"RecipientRefused", Dialogue({{6, "550 5.1.1 no such user\r\n"}}), -1,
       "SMTP RCPT command failed: 550 5.1.1 no such user"},
      {"DataRefused", Dialogue({{7, "554 no\r\n"}}), -1, "SMTP DATA command failed: 554 no"},
      {"MessageRefused", Dialogue({{8, "552 5.3.4 too big\r\n"}}), -1,
       "SMTP message end failed: 552 5.3.4 too big"},
      {"ErrorTextIsTheLastLine", Dialogue({{1, "550-first\r\n550-second\r\n550 last\r\n"}}), -1,
       "SMTP EHLO command failed: 550 last"},
      {"MultiLineOver1000Bytes", Dialogue({{1, longEhlo}}), 0, ""},
      {"RepliesInPieces", Dialogue({{1, "25\x01" "0-mail.test\r\n\x01" "250 HELP\r\n"},
                                    {2, "334 VXNlcm5h\x01" "bWU6\r\n"}}), 0, ""},
      {"GarbageCode", Dialogue({{1, "abc hello\r\n"}}), -1,
       "Malformed reply from the SMTP server: abc hello"},
      {"CodesDiffer", Dialogue({{1, "250-mail.test\r\n334 odd\r\n"}}), -1,
       "Malformed reply from the SMTP server: 334 odd"},
      {"EndlessMultiLine", Dialogue({{1, kFlood}}), -1, "Reply from the SMTP server too long"},
      {"GreetingMalformed", Dialogue({{0, "hello there\r\n"}}), -1,
       "Malformed reply from the SMTP server: hello there"},
  };
}

class SmtpScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(SmtpScriptTest, Dialogue) {
  const ScriptCase& c = GetParam();
  ScriptedSmtpServer server(c.replies);
  kivtest::LogCapture log;
  const Outcome outcome = SendTo(server, Message());
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.lastError, c.lastError);
  // A failed dialogue must not make the client connect a second time.
  EXPECT_EQ(server.Connections(), 1);
  if (c.result == 0) {
    EXPECT_TRUE(log.Contains("Successfully finished sending SMTP message"));
  } else {
    // The log must carry the same text that GetLastError returns.
    EXPECT_TRUE(log.Contains(c.lastError)) << log.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpScriptTest, testing::ValuesIn(ScriptCases()),
                         [](const testing::TestParamInfo<ScriptCase>& info) {
                           return info.param.name;
                         });

TEST(SmtpScriptDialogue, CommandsInOrder) {
  ScriptedSmtpServer server(Dialogue());
  ASSERT_EQ(SendTo(server, Message()).result, 0);
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"EHLO localhost", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0",
                                      "MAIL FROM:<peer@lumivast.test>", "RCPT TO:<help@lumivast.test>",
                                      "DATA", "QUIT"}));
  const std::string& data = server.Data();
  // With position 0, rfind answers 0 only if the data begins with this text, so the order of the
  // headers is checked too.
  EXPECT_EQ(data.rfind("From:peer@lumivast.test\r\nTo:help@lumivast.test\r\nSubject: Password reset\r\n", 0), 0u);
  // The boundary is spelled out, so a client that builds it differently needs a new expectation
  // here. The match runs through the closing dot, which the server keeps in _data.
  EXPECT_NE(data.find("\r\nPlease reset.\r\n--8da124de-5cbc-451e-aec4-8b181d33be21--\r\n\r\n.\r\n"),
            std::string::npos);
}

TEST(SmtpScriptDialogue, EmptyUserNameIsAnEmptyLine) {
  ScriptedSmtpServer server(Dialogue());
  ASSERT_EQ(SendTo(server, Message(), "").result, 0);
  // Stops the test before the indexing below could run past the end of the list.
  ASSERT_GE(server.Commands().size(), 3u);
  EXPECT_EQ(server.Commands()[1], "AUTH LOGIN");
  EXPECT_EQ(server.Commands()[2], "");
}

// Whatever byte position the EHLO reply is cut at, it is one reply: the dialogue goes on.
TEST(SmtpScriptDialogue, EhloReplyCutAnywhere) {
  // The reply has 62 bytes, so there are 61 dialogues, each with its own server. A cut at 15
  // delivers exactly the first line, which must not pass for a whole reply; others fall inside a
  // code or between CR and LF.
  for (size_t cut = 1; cut < kEhloReply.size(); ++cut) {
    const std::string paused = kEhloReply.substr(0, cut) + kPause + kEhloReply.substr(cut);
    ScriptedSmtpServer server(Dialogue({{1, paused}}));
    const Outcome outcome = SendTo(server, Message());
    EXPECT_EQ(outcome.result, 0) << "cut at " << cut << ": " << outcome.lastError;
  }
}

TEST(SmtpScriptDialogue, EndlessReplyFailsWithinItsLimit) {
  for (size_t step : {size_t{0}, size_t{1}}) {  // the greeting, then the EHLO reply
    // At step 0 the marker is the only reply left and the bytes start on connect; at step 1 the
    // greeting is sent and EHLO is read first.
    ScriptedSmtpServer server(Dialogue({{step, kTrickle}}));
    const Outcome outcome = SendTo(server, Message(), "user", 1000);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.lastError, "Timed out waiting for a reply from the SMTP server");
    // The lower bound shows that the client waited out its limit and did not fail early for
    // another reason.
    EXPECT_GE(outcome.ms, 1000u);
    // Well under what a wait without the limit would take; room for a loaded machine.
    EXPECT_LT(outcome.ms, 5000u);
  }
}

// A server that stops taking the data: the write fails within its limit.
TEST(SmtpScriptDialogue, StalledWriteFailsWithinItsLimit) {
  kivtest::TempDir dir;
  // The data must be far more than the socket buffers on both sides can hold. Otherwise the write
  // would complete and the client would time out on the reply instead, with a different message.
  std::string big(16 << 20, 'b');
  // Puts the block number, cut to eight bits, at the start of each 4096-byte block, so
  // neighbouring blocks differ; the values repeat after 256 blocks.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  ASSERT_TRUE(kivtest::WriteFile(dir.File("big.bin"), big));
  SmtpMessage message = Message();
  message._attachments.emplace_back(KivUtf8String(dir.File("big.bin")));
  // Index 8 is the answer to the message: the server has sent its 354 and then reads none of the
  // data.
  ScriptedSmtpServer server(Dialogue({{8, kStall}}));
  const Outcome outcome = SendTo(server, message, "user", 1000);
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.lastError, "Timed out while writing to the SMTP server");
  // The 16 MiB are encoded and written in the meantime: 4.2 s seen on a loaded machine.
  EXPECT_LT(outcome.ms, 15000u);
}

// STARTTLS on offer, with a CA file: whatever the server does instead of a clean TLS start
// ends the dialogue before the credentials. Without a CA file a server on this machine is
// still spoken to in clear.
TEST(SmtpScriptDialogue, StartTlsGoneWrongEndsBeforeTheCredentials) {
  const std::string offer = "250-mail.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n";
  // No case here completes a handshake, so no certificate is ever judged against this file. It is
  // there to have the client take up the STARTTLS offer.
  const std::string ca = "/etc/ssl/certs/ca-certificates.crt";
  const struct {
    const char* name;
    std::vector<std::string> replies;
    std::string caFile;
    int result;
    const char* lastError;
    std::vector<std::string> commands;
  } cases[] = {
      {"refused", {kGreeting, offer, "454 4.7.0 TLS not available\r\n"}, ca, -1,
       "SMTP STARTTLS command failed: 454 4.7.0 TLS not available", {"EHLO localhost", "STARTTLS"}},
      // Bytes after the 220 came in clear: read under TLS they would answer our commands.
      {"answers injected after 220", {kGreeting, offer, "220 go ahead\r\n250 OK\r\n334 VXNlcm5hbWU6\r\n"}, ca, -1,
       "The SMTP server sent data after its STARTTLS answer", {"EHLO localhost", "STARTTLS"}},
      {"no TLS after 220", {kGreeting, offer, "220 go ahead\r\n\x02"}, ca, -1,
       "TLS with the SMTP server failed", {"EHLO localhost", "STARTTLS"}},
      {"no CA file, this machine", Dialogue({{1, offer}}), "", 0, "",
       {"EHLO localhost", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0", "MAIL FROM:<peer@lumivast.test>",
        "RCPT TO:<help@lumivast.test>", "DATA", "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.replies);
    const Outcome outcome = SendTo(server, Message(), "user", 1000, c.caFile);
    EXPECT_EQ(outcome.result, c.result) << outcome.lastError;
    // Compares only the beginning, which leaves room for details after the fixed text. An empty
    // expectation matches any text, so the last case rests on the result and the commands.
    EXPECT_EQ(outcome.lastError.rfind(c.lastError, 0), 0u) << outcome.lastError;
    EXPECT_EQ(server.Commands(), c.commands);
  }
}

TEST(SmtpScriptDialogue, InjectionIsRefusedBeforeConnecting) {
  // The value with a NUL needs its explicit length of 4; built from the literal alone it would
  // stop before the NUL and be an ordinary address.
  const struct {
    std::string SmtpMessage::*field;
    std::string value;
    const char* named;
  } cases[] = {
      {&SmtpMessage::_to, "b@x>\r\nRCPT TO:<c@y", "to address"},
      {&SmtpMessage::_to, "b@x> NOTIFY=NEVER", "to address"},
      {&SmtpMessage::_from, "a@x>\r\nRSET", "from address"},
      {&SmtpMessage::_from, std::string("a@x\0", 4), "from address"},
      {&SmtpMessage::_subject, "Hi\r\nBcc: c@y", "subject"},
      {&SmtpMessage::_subject, "Hi\n.\nQUIT", "subject"},
  };
  for (const auto& c : cases) {
    ScriptedSmtpServer server(Dialogue());
    SmtpMessage message = Message();
    // The member pointer replaces a single field of an otherwise valid message, and the server
    // would accept the dialogue, so a refusal can only come from that field.
    message.*c.field = c.value;
    const Outcome outcome = SendTo(server, message);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_NE(outcome.lastError.find(c.named), std::string::npos) << outcome.lastError;
    // SendTo has already joined the server thread, so the count is final.
    EXPECT_EQ(server.Connections(), 0);
  }
}

TEST(SmtpScriptDialogue, ConnectAndResolveFailures) {
  // A port nobody listens on: bound, then closed.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The bind used port 0, so the port the kernel chose has to be read back before the descriptor
  // is closed.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  SimpleSmtpClient refused("127.0.0.1", ntohs(address.sin_port), "u", "p");
  // Both strings must turn up unchanged in the text of the connection failure below.
  refused.SetSupportContact("https://help.example/smtp", "help@example.test");
  EXPECT_EQ(refused.Send(Message()), -1);
  EXPECT_EQ(refused.GetLastError().ToStdString(),
            "Unable to connect to the SMTP server. This is generally due to a network configuration "
            "error or the presence of a proxy. For help, see https://help.example/smtp or write to "
            "help@example.test.");
  // The .invalid domain is reserved and never resolves in the public DNS, so the failure comes
  // before any connection.
  SimpleSmtpClient unknown("no-such-host.invalid", 25, "u", "p");
  EXPECT_EQ(unknown.Send(Message()), -1);
  EXPECT_EQ(unknown.GetLastError().ToStdString(), "Unable to resolve host");
}

TEST(SmtpScriptDialogue, PasswordNeverLogged) {
  ScriptedSmtpServer server(Dialogue({{4, "535 5.7.8 bad\r\n"}}));
  kivtest::LogCapture log;
  // Built directly, since SendTo has a fixed password. This one contains a distinctive word that
  // would not turn up in the log by chance.
  SimpleSmtpClient client("127.0.0.1", server.Port(), "user", "Hunter2-secret");
  EXPECT_EQ(client.Send(Message()), -1);
  server.Finish();
  // Looks for part of the password only, so a log line that cut it short after these characters
  // would still fail the test.
  EXPECT_FALSE(log.Contains("Hunter2")) << log.Text();
  EXPECT_FALSE(log.Contains("SHVudGVyMi1zZWNyZXQ")) << log.Text();
}

}  // namespace
