#include "XmppClient/KivXmppClient.h"

#include "Shared/KivBase/KivTrace.h"

KivXmppClient::KivXmppClient(const std::string& server) : gloox::Client(server) {}

KivXmppClient::KivXmppClient(const gloox::JID& jid, const std::string& password, int port)
    : gloox::Client(jid, password, port) {}

bool KivXmppClient::Scan(const std::string& data) {
  const XmppStanzaScanner::Result result = _scanner.Scan(data.data(), data.size());
  if (result == XmppStanzaScanner::kOk) return true;
  KIV_ERROR("XMPP: stream refused: %s", XmppStanzaScanner::ResultText(result));
  // As a connection reports a broken stream: closed, and the listeners told of a parse error.
  gloox::ClientBase::handleDisconnect(connectionImpl(), gloox::ConnParseError);
  return false;
}

void KivXmppClient::handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) {
  // Encrypted bytes come back through handleDecryptedData.
  if (m_encryption != nullptr && m_encryptionActive) {
    gloox::Client::handleReceivedData(connection, data);
    return;
  }
  if (Scan(data)) gloox::Client::handleReceivedData(connection, data);
}

void KivXmppClient::handleDecryptedData(const gloox::TLSBase* base, const std::string& data) {
  if (Scan(data)) gloox::Client::handleDecryptedData(base, data);
}

void KivXmppClient::handleConnect(const gloox::ConnectionBase* connection) {
  // A new connection starts a new stream.
  _scanner.Reset();
  gloox::Client::handleConnect(connection);
}
