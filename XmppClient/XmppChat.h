// Chat messages of one connection: one message session at a time, opened by either side,
// with message events and chat states traced. Only our domain's senders reach the host.
#pragma once

#include <gloox/chatstatehandler.h>
#include <gloox/messageeventhandler.h>
#include <gloox/messagehandler.h>
#include <gloox/messagesessionhandler.h>

#include <string>
#include <vector>

class AccountManagerCallbacks;

namespace gloox {
class ClientBase;
class JID;
}  // namespace gloox

class XmppChat : public gloox::MessageSessionHandler,
                 public gloox::MessageHandler,
                 public gloox::MessageEventHandler,
                 public gloox::ChatStateHandler {
 public:
  // Takes the client's new sessions from here on; client and callbacks outlive it, the
  // client keeps owning every session. domain: the account's.
  XmppChat(gloox::ClientBase& client, std::string domain, AccountManagerCallbacks& callbacks);

  // A new session to `to` in place of the current one.
  void Send(const gloox::JID& to, const std::string& body, const std::string& subject);
  // Sessions of other domains' senders, disposed of once the receive step is over.
  void DisposeRefusedSessions();

  void handleMessageSession(gloox::MessageSession* session) override;
  void handleMessage(const gloox::Message& message, gloox::MessageSession* session) override;
  void handleMessageEvent(const gloox::JID& from, gloox::MessageEventType event) override;
  void handleChatState(const gloox::JID& from, gloox::ChatStateType state) override;

 private:
  // The session fitted with our handler and filters.
  void adoptSession(gloox::MessageSession* session);
  void disposeSession();

  gloox::ClientBase& _client;
  const std::string _domain;
  AccountManagerCallbacks& _callbacks;
  gloox::MessageSession* _session = nullptr;
  std::vector<gloox::MessageSession*> _refusedSessions;
};
