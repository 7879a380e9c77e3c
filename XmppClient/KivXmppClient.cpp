#include "XmppClient/KivXmppClient.h"

#include <gloox/error.h>
#include <gloox/iq.h>
#include <gloox/tag.h>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/XmppLogMask.h"

KivXmppClient::KivXmppClient(const std::string& server) : gloox::Client(server) {}

KivXmppClient::KivXmppClient(const gloox::JID& jid, const std::string& password, int port)
    : gloox::Client(jid, password, port) {}

bool KivXmppClient::Filter(const std::string& data, std::string& out) {
  const XmppStanzaScanner::Result result = _scanner.Filter(data.data(), data.size(), out);
  // Anyone can send such a stanza through the server: it costs that stanza alone.
  for (const XmppStanzaScanner::Skip& skip : _scanner.TakeRecentSkips()) {
    KIV_WARNING_LIMITED("XMPP: a stanza from %s skipped: %s; the stream goes on",
                        skip.from.empty() ? "the server" : XmppTextForLog(skip.from).c_str(),
                        XmppStanzaScanner::ResultText(skip.reason));
  }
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
  std::string out;
  if (Filter(data, out) && !out.empty()) gloox::Client::handleReceivedData(connection, out);
}

void KivXmppClient::handleDecryptedData(const gloox::TLSBase* base, const std::string& data) {
  std::string out;
  if (Filter(data, out) && !out.empty()) gloox::Client::handleDecryptedData(base, out);
}

void KivXmppClient::handleConnect(const gloox::ConnectionBase* connection) {
  // A new connection starts a new stream.
  _scanner.Reset();
  gloox::Client::handleConnect(connection);
}

void KivXmppClient::LogRefusal(const char* what, const std::string& sender) {
  if (!_refusals.ShouldLog(sender)) return;
  KIV_WARNING_LIMITED("XMPP: %s from %s refused: only our server may send it (further ones from it not "
                      "logged for a minute)",
                      what, XmppTextForLog(sender).c_str());
}

void KivXmppClient::handleTag(gloox::Tag* tag) {
  if (tag != nullptr && tag->name() == "iq" && tag->hasChild("query", "xmlns", gloox::XMLNS_ROSTER)) {
    const gloox::JID from(tag->findAttribute("from"));
    if (!XmppFromServer(tag->findAttribute("from"), from.bare(), jid().bare())) {
      const std::string type = tag->findAttribute("type");
      LogRefusal("a roster stanza", from.full());
      // A request is answered as a server answers what it does not offer; an answer
      // (result, error) is dropped: it is never answered.
      if (type == "set" || type == "get") {
        gloox::IQ reply(gloox::IQ::Error, from, tag->findAttribute("id"));
        reply.addExtension(new gloox::Error(gloox::StanzaErrorTypeCancel, gloox::StanzaErrorServiceUnavailable));
        send(reply);
      }
      return;
    }
  }
  gloox::Client::handleTag(tag);
}
