// The XML library's client with our walker in front of its parser: the bytes of the stream
// (plain, or once decrypted) pass XmppStanzaScanner first, and a stanza over its bounds
// ends the connection as a parse error instead of reaching the parser. Roster pushes and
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
  // False (and the connection ended) when the walker refuses the bytes.
  bool Scan(const std::string& data);

  XmppStanzaScanner _scanner;
  XmppRefusalLog _refusals;
};
