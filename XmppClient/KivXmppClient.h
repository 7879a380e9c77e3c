// The XML library's client with our walker in front of its parser: the bytes of the stream
// (plain, or once decrypted) pass XmppStanzaScanner first. A stanza over its bounds is
// skipped whole (logged, the stream goes on); a broken stream ends the connection as a
// parse error. Roster pushes and
// results that do not come from the account's server are refused before the library
// applies them (it takes them from anyone).
#pragma once

#include <gloox/client.h>

#include <string>

#include "XmppClient/XmppServerOnly.h"
#include "XmppClient/XmppStanzaScanner.h"

class KivXmppClient : public gloox::Client {
 public:
  // A registration client: the server alone, no account.
  explicit KivXmppClient(const std::string& server);
  KivXmppClient(const gloox::JID& jid, const std::string& password, int port = -1);

  void handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) override;
  void handleDecryptedData(const gloox::TLSBase* base, const std::string& data) override;
  void handleConnect(const gloox::ConnectionBase* connection) override;
  void handleTag(gloox::Tag* tag) override;

  // Logs the refusal of a stanza only the server may send, at most once a minute per sender.
  void LogRefusal(const char* what, const std::string& sender);

  // For tests and fuzzing: the stream bytes as if they had come from the connection.
  void FeedForTest(const std::string& data) { handleReceivedData(nullptr, data); }

 private:
  // The bytes the parser may have into out; false (and the connection ended) when the
  // stream is broken.
  bool Filter(const std::string& data, std::string& out);

  XmppStanzaScanner _scanner;
  XmppRefusalLog _refusals;
};
