// Sends one e-mail message per Send call to an SMTP server: TCP through the proxy layer,
// STARTTLS when the server offers it (the certificate checked against the trusted CA file
// and the server's name), AUTH LOGIN, one sender and one recipient, and a MIME message
// built here (SmtpMessage.h). The credentials never go in clear except to a server on this
// machine. Synchronous: Send returns when the dialogue is over. One Send at a time per
// object (the last error belongs to it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Shared/SmtpClient/SmtpMessage.h"
#include "Shared/SmtpClient/SmtpReplyReader.h"

class SmtpConnection;

struct SmtpTimeLimits {
  uint32_t _connectMs = 30000;
  uint32_t _replyMs = 60000;     // each reply; also each stall of a write
  uint32_t _dataEndMs = 600000;  // the reply to the end of the data
};

class SimpleSmtpClient {
 public:
  static constexpr char kDefaultSupportPage[] = "https://www.lumivast.com/support";
  static constexpr char kDefaultSupportMail[] = "support@lumivast.com";

  SimpleSmtpClient(const std::string& serverName, int port, const std::string& userName,
                   const std::string& password);
  virtual ~SimpleSmtpClient();
  SimpleSmtpClient(const SimpleSmtpClient&) = delete;
  SimpleSmtpClient& operator=(const SimpleSmtpClient&) = delete;

  // 0 when the server took the message and answered QUIT with 221; else -1, with the
  // reason in the last error. A message whose addresses or subject hold forbidden bytes is
  // refused before any connection.
  int Send(const SmtpMessage& message);
  const KivUtf8String& GetLastError() const { return _lastError; }

  void SetTimeLimits(const SmtpTimeLimits& limits) { _limits = limits; }
  // The CA file that the server's certificate must chain to; without one there is no TLS.
  void SetTrustedCaFile(const std::string& path) { _caFile = path; }
  // Named in the message of a failed connect.
  void SetSupportContact(const std::string& webPage, const std::string& mailAddress);

 private:
  bool dialogue(SmtpConnection& connection, const SmtpMessage& message);
  // EHLO, and STARTTLS with a second EHLO when the server offers it: false (last error set)
  // when the dialogue cannot go on, or would have to send the credentials in clear.
  bool greetAndSecure(SmtpConnection& connection);
  // Reads one whole reply within the limit: false, with the last error set, when the
  // server closed, a socket error or the time limit came first, or the reply is malformed.
  bool readReply(SmtpConnection& connection, SmtpReply& reply, uint32_t limitMs);
  // The count of bytes written, or -1 (last error set).
  long writeData(SmtpConnection& connection, const std::string& text);
  bool sendCommand(SmtpConnection& connection, const std::string& command,
                   const char* expectedCode, const char* errorPrefix, uint32_t limitMs,
                   SmtpReply* answer = nullptr);
  bool writeAttachment(SmtpConnection& connection, const std::vector<KivFilePath>& attachments,
                       const char* boundary);
  void setError(const char* message, const std::string* detail = nullptr);

  std::string _serverName;
  int _port;
  std::string _userName;
  std::string _password;  // never logged
  std::string _caFile;
  KivUtf8String _lastError;
  SmtpTimeLimits _limits;
  std::string _supportPage = kDefaultSupportPage;
  std::string _supportMail = kDefaultSupportMail;
  SmtpReplyReader _replies;
};
