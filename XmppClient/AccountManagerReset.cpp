// The password-reset request, mailed to the reset mailbox rather than sent over XMPP. It
// runs on the caller's thread and touches nothing of the XMPP connection.
#include <gloox/jid.h>

#include <string>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/SmtpClient/SimpleSmtpClient.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/XmppLogMask.h"

namespace {

constexpr char kResetSubject[] = "PASSWORD REQUEST";

struct ResetMail {
  PasswordResetMailConfig mail;
  std::string domain;
  std::string caFile;  // the server's certificate is checked against the peer's CA file
};

bool ReadResetSettings(ResetMail& settings) {
  auto config = ThePeerConfig.Acquire();
  if (config == nullptr) {
    KIV_ERROR("ResetPassword failed: no configuration");
    return false;
  }
  const CommonConfigClass& common = config->GetXmlDefaults().CommonConfig;
  settings.mail = common.PasswordResetMail;
  settings.domain = common.XmppServer.Domain;
  settings.caFile = config->GetTrustedCAsFilePath().ToStdString();
  const char* missing = settings.mail.Server.empty()     ? "Server"
                        : settings.mail.Password.empty() ? "Password"
                        : settings.mail.Mailbox.empty()  ? "Mailbox"
                                                         : nullptr;
  if (missing != nullptr) {
    KIV_ERROR("ResetPassword failed: config.xml PasswordResetMail lacks %s", missing);
    return false;
  }
  return true;
}

// The account's node, or empty when the name is none. The name goes into a mail body line
// that the back office acts on: a line break in it would add a request for another account.
std::string ResetNode(const char* userName) {
  const std::string name = userName != nullptr ? userName : "";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string();
  }
  gloox::JID jid;
  if (name.empty() || !jid.setUsername(name)) return std::string();
  return jid.username();
}

}  // namespace

void AccountManagerGlooxImpl::ResetPassword(const char* userName) {
  KIV_INFO("ResetPassword");
  const std::string node = ResetNode(userName);
  ResetMail settings;
  if (node.empty()) {
    KIV_ERROR("ResetPassword failed: \"%s\" is no account name", XmppTextForLog(userName ? userName : "").c_str());
  } else if (ReadResetSettings(settings)) {
    SmtpMessage message;
    message._from = settings.mail.Mailbox;
    message._to = settings.mail.Mailbox;
    message._subject = kResetSubject;
    message._textBody = "JID: " + node + "@" + settings.domain + "\r\n";
    message._asciiText = true;
    SimpleSmtpClient client(settings.mail.Server, settings.mail.Port, settings.mail.User, settings.mail.Password);
    client.SetTrustedCaFile(settings.caFile);
    if (client.Send(message) == 0) {
      _callbacks->Disconnected(XMPP_DISCONNECT_RESET_MAILED);
      return;
    }
    KIV_ERROR("ResetPassword failed: %s", XmppTextForLog(client.GetLastError().ToStdString()).c_str());
  }
  _callbacks->Disconnected(XMPP_DISCONNECT_RESET_NOT_MAILED);
}
