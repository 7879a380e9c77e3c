/*
 * Carries one message through an SMTP dialogue in strict lockstep: each command is written, its
 * whole reply is read, and the code must match before the next command goes out. Send checks the
 * message, resolves the host, connects and hands over to dialogue, which settles TLS before any
 * credential is sent. Received bytes collect in _replies, which outlives a single read and a
 * single Send. The step that fails sets the last error, and its callers just pass false or -1
 * upward.
 */
#include "Shared/SmtpClient/SimpleSmtpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/TlsClientContext.h"
#include "Shared/KivOpt/KivBase64.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "Shared/NetworkProxy/NetworkProxy.h"
#include "Shared/SmtpClient/SmtpConnection.h"

namespace {

constexpr size_t kReadChunk = 4096;
constexpr char kCrlf[] = "\r\n";

// One row of the dialogue's table. The code is the only reply accepted; after any other, the
// prefix and the reply's last line form the last error.
struct Command {
  std::string line;
  const char* code;
  const char* errorPrefix;
};

// AUTH LOGIN takes the user name and the password each as a base64 line: "user" becomes
// "dXNlcg==". This is an encoding, not protection, so it relies on greetAndSecure having run
// first. The caller adds the line end.
std::string Base64Line(const std::string& text) {
  std::string out;
  Base64().Encode(text.data(), text.size(), out, false);
  return out;
}

// Matches the keyword in either case and as a whole word: "starttls" counts, "STARTTLSX" does not.
// The size test comes before text[8] is looked at.
bool OffersStartTls(const SmtpReply& reply) {
  for (const std::string& text : reply._texts) {
    if (strncasecmp(text.c_str(), "STARTTLS", 8) == 0 && (text.size() == 8 || text[8] == ' ')) return true;
  }
  return false;
}

}  // namespace

SimpleSmtpClient::SimpleSmtpClient(const std::string& serverName, int port,
                                   const std::string& userName, const std::string& password)
    : _serverName(serverName), _port(port), _userName(userName), _password(password) {}

SimpleSmtpClient::~SimpleSmtpClient() { KIV_DEBUG("SimpleSmtpClient::~SimpleSmtpClient"); }

void SimpleSmtpClient::SetSupportContact(const std::string& webPage, const std::string& mailAddress) {
  _supportPage = webPage;
  _supportMail = mailAddress;
}

int SimpleSmtpClient::Send(const SmtpMessage& message) {
  // An empty string means the message is acceptable. This must come first because dialogue pastes
  // the addresses straight into command lines, where a line break would start another command.
  const std::string refusal = SmtpMime::CheckMessage(message);
  if (!refusal.empty()) {
    setError(refusal.c_str());
    return -1;
  }
  KIV_INFO("Sending SMTP message");
  sockaddr_in address;
  // The range is tested before the cast, which would otherwise turn 65561 into port 25. A bad port
  // gives the same error as a failed lookup.
  if (_port <= 0 || _port > 65535 ||
      !SocketUtilities::GetHostResolution(_serverName.c_str(), static_cast<uint16_t>(_port),
                                          address, kiv_getaddrinfo, kiv_freeaddrinfo)) {
    setError("Unable to resolve host");
    return -1;
  }
  const int socket = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket < 0) {
    setError("Unable to create socket");
    return -1;
  }
  // Made before the connection, which uses it, and freed after it.
  TlsClientContextPtr context;
  // Without a CA file the context stays null and the connection still opens: greetAndSecure
  // decides what that means once the server's offer is known.
  if (!_caFile.empty()) context = CreateTlsClientContext(_caFile.c_str());
  // The connection owns the socket from here and closes it once, whatever the outcome.
  SmtpConnection connection(socket, address, _serverName.c_str(), context.get());
  const uint32_t start = kiv_get_time_ms();
  if (!connection.Open(_limits._connectMs)) {
    // Elapsed time alone tells the two failures apart. With the default 30000 ms, a connect
    // refused after 5 ms gives the help text, one that fails at 30000 ms the timeout.
    if (kiv_get_time_ms() - start >= _limits._connectMs) {
      setError("Timed out connecting to the SMTP server");
    } else {
      const std::string text =
          "Unable to connect to the SMTP server. This is generally due to a network "
          "configuration error or the presence of a proxy. For help, see " + _supportPage +
          " or write to " + _supportMail + ".";
      setError(text.c_str());
    }
    return -1;
  }
  // The reader belongs to the client, not to the connection: bytes left from an earlier Send would
  // be taken for this server's greeting.
  _replies.Reset();
  if (!dialogue(connection, message)) return -1;
  KIV_INFO("Successfully finished sending SMTP message");
  return 0;
}

bool SimpleSmtpClient::dialogue(SmtpConnection& connection, const SmtpMessage& message) {
  SmtpReply greeting;
  // The greeting's code is not examined: a refusing server fails the EHLO.
  if (!readReply(connection, greeting, _limits._replyMs)) return false;
  if (!greetAndSecure(connection)) return false;
  // The order is that of the protocol. The 334 appears twice because the server prompts for the
  // user name after AUTH LOGIN and for the password after the user name; 235 then accepts the
  // login.
  const Command commands[] = {
      {"AUTH LOGIN", "334", "SMTP AUTH LOGIN command failed: "},
      {Base64Line(_userName), "334", "SMTP user rejected: "},
      {Base64Line(_password), "235", "SMTP password rejected: "},
      {"MAIL FROM:<" + message._from + ">", "250", "SMTP MAIL command failed: "},
      {"RCPT TO:<" + message._to + ">", "250", "SMTP RCPT command failed: "},
      {"DATA", "354", "SMTP DATA command failed: "},
  };
  for (const Command& command : commands) {
    if (!sendCommand(connection, command.line + kCrlf, command.code, command.errorPrefix,
                     _limits._replyMs)) {
      return false;
    }
  }
  if (writeData(connection, SmtpMime::HeadAndBodies(message)) < 0) return false;
  if (!writeAttachment(connection, message._attachments, SmtpMime::kMixedBoundary)) return false;
  // "--" closes the last delimiter written: the closing delimiter of the mixed entity.
  if (!sendCommand(connection, "--\r\n\r\n.\r\n", "250", "SMTP message end failed: ",
                   _limits._dataEndMs)) {
    return false;
  }
  // The server has already answered 250 to the end of the data, so a failure here makes Send
  // return -1 for a message the server took.
  return sendCommand(connection, "QUIT\r\n", "221", "SMTP QUIT command failed: ", _limits._replyMs);
}

bool SimpleSmtpClient::greetAndSecure(SmtpConnection& connection) {
  SmtpReply capabilities;
  if (!sendCommand(connection, "EHLO localhost\r\n", "250", "SMTP EHLO command failed: ", _limits._replyMs,
                   &capabilities)) {
    return false;
  }
  const bool loopback = SocketUtilities::IsLoopbackName(_serverName);
  // A server on this machine without a CA file is spoken to in clear even when it offers STARTTLS.
  // With a CA file the offer is taken up, and for any other host a missing CA file ends the
  // dialogue.
  if (OffersStartTls(capabilities) && (!_caFile.empty() || !loopback)) {
    if (_caFile.empty()) {
      setError("No trusted CA file to check the SMTP server's certificate: the credentials are not sent");
      return false;
    }
    // Tested before STARTTLS is sent, since after the 220 the server expects a handshake and no
    // more commands in clear.
    if (!connection.CanStartTls()) {
      setError("The trusted CA file cannot be loaded: ", &_caFile);
      return false;
    }
    if (!sendCommand(connection, "STARTTLS\r\n", "220", "SMTP STARTTLS command failed: ", _limits._replyMs)) {
      return false;
    }
    // Bytes that came with the answer were sent before TLS: anyone on the path could have
    // put them there to be read as the first answers under TLS.
    if (_replies.Pending() > 0) {
      setError("The SMTP server sent data after its STARTTLS answer: the dialogue is ended");
      return false;
    }
    if (!connection.StartTls(_limits._replyMs)) {
      const std::string detail = _serverName;
      setError("TLS with the SMTP server failed (the certificate or its name did not pass the checks): ", &detail);
      return false;
    }
    // What the server offers is told again under TLS.
    return sendCommand(connection, "EHLO localhost\r\n", "250", "SMTP EHLO command failed: ", _limits._replyMs);
  }
  if (!loopback) {
    const std::string detail = _serverName;
    setError("The SMTP server offers no STARTTLS: the credentials are not sent in clear to ", &detail);
    return false;
  }
  return true;
}

// Asks the reader first and touches the socket only when no whole reply is buffered, so two
// replies that arrive together serve two calls with one read. The start time is taken once: with a
// 60000 ms limit, a piece arriving after 40000 ms leaves 20000 ms for the rest.
bool SimpleSmtpClient::readReply(SmtpConnection& connection, SmtpReply& reply, uint32_t limitMs) {
  const uint32_t start = kiv_get_time_ms();
  char buffer[kReadChunk];
  for (;;) {
    switch (_replies.Next(reply)) {
      case SmtpReplyReader::kReply:
        return true;
      case SmtpReplyReader::kMalformed:
        setError("Malformed reply from the SMTP server: ", &reply._lastLine);
        return false;
      case SmtpReplyReader::kTooLong:
        setError("Reply from the SMTP server too long");
        return false;
      default:
        break;
    }
    const int count = connection.ReadSome(buffer, sizeof buffer, start, limitMs);
    if (count > 0) {
      _replies.Append(buffer, static_cast<size_t>(count));
    } else if (count == SmtpConnection::kClosed) {
      setError("Connection to SMTP server closed");
      return false;
    } else if (count == SmtpConnection::kTimedOut) {
      setError("Timed out waiting for a reply from the SMTP server");
      return false;
    } else {
      setError("Socket error while reading from the SMTP server");
      return false;
    }
  }
}

// Callers test only for a negative result; the last error tells a timeout from a socket error. An
// empty text writes nothing and returns 0, which is success.
long SimpleSmtpClient::writeData(SmtpConnection& connection, const std::string& text) {
  const long written = connection.WriteAll(text.data(), text.size(), _limits._replyMs);
  if (written == SmtpConnection::kTimedOut) {
    setError("Timed out while writing to the SMTP server");
    return -1;
  }
  if (written < 0) {
    setError("Socket error while writing to the SMTP server");
    return -1;
  }
  return written;
}

bool SimpleSmtpClient::sendCommand(SmtpConnection& connection, const std::string& command,
                                   const char* expectedCode, const char* errorPrefix,
                                   uint32_t limitMs, SmtpReply* answer) {
  if (writeData(connection, command) < 0) return false;
  SmtpReply own;
  SmtpReply& reply = answer != nullptr ? *answer : own;
  if (!readReply(connection, reply, limitMs)) return false;
  // The match is exact, not by class of code: 251 where 250 is expected fails.
  if (std::to_string(reply._code) != expectedCode) {
    setError(errorPrefix, &reply._lastLine);
    return false;
  }
  return true;
}

bool SimpleSmtpClient::writeAttachment(SmtpConnection& connection,
                                       const std::vector<KivFilePath>& attachments,
                                       const char* boundary) {
  const Base64 encoder;
  for (const KivFilePath& path : attachments) {
    std::string encoded;
    KivFilePath fileName;
    // The file is encoded whole before any of its part is written, so one that cannot be read is
    // skipped with a warning and the message goes on without it. The delimiter already written
    // stays open for the next part or for the closing "--".
    if (!encoder.EncodeFile(path, encoded) || !path.Split(nullptr, &fileName)) {
      char logged[1024];
      KivEscapeForLog(path.GetString(), static_cast<size_t>(path.GetOctetCount()), logged,
                      sizeof logged);
      KIV_WARNING("Unable to base64 encode the attachment %s", logged);
      continue;
    }
    if (writeData(connection, SmtpMime::AttachmentHead(fileName.ToStdString())) < 0 ||
        writeData(connection, encoded) < 0 ||
        writeData(connection, std::string(kCrlf) + "--" + boundary) < 0) {
      return false;
    }
  }
  return true;
}

// The detail is copied, so it may point into a reply that dies with the caller. The last error
// keeps the text as it came; only the logged copy is escaped, since the detail can be the server's
// own words.
void SimpleSmtpClient::setError(const char* message, const std::string* detail) {
  KivUtf8String text(message);
  if (detail != nullptr && !detail->empty()) text += KivUtf8String(*detail);
  _lastError = text;
  char logged[2048];
  KivEscapeForLog(_lastError.GetString(), static_cast<size_t>(_lastError.GetOctetCount()), logged,
                  sizeof logged);
  KIV_ERROR("%s", logged);
}
