#include "XmppClient/XmppChat.h"

#include <gloox/chatstatefilter.h>
#include <gloox/clientbase.h>
#include <gloox/message.h>
#include <gloox/messageeventfilter.h>
#include <gloox/messagesession.h>

#include <algorithm>
#include <string>
#include <utility>

#include "Shared/AccountManager/AccountManagerCallbacks.h"
#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/XmppLogMask.h"
#include "XmppClient/XmppServerOnly.h"

XmppChat::XmppChat(gloox::ClientBase& client, std::string domain, AccountManagerCallbacks& callbacks)
    : _client(client), _domain(std::move(domain)), _callbacks(callbacks) {
  _client.registerMessageSessionHandler(this, 0);
}

void XmppChat::Send(const gloox::JID& to, const std::string& body, const std::string& subject) {
  disposeSession();
  // The session registers itself with the client, which owns it.
  auto* session = new gloox::MessageSession(&_client, to, true, 0);
  adoptSession(session);
  session->send(body, subject);
}

void XmppChat::adoptSession(gloox::MessageSession* session) {
  session->registerMessageHandler(this);
  // Both filters register themselves with the session, which deletes them.
  auto* events = new gloox::MessageEventFilter(session);
  events->registerMessageEventHandler(this);
  auto* states = new gloox::ChatStateFilter(session);
  states->registerChatStateHandler(this);
  _session = session;
}

void XmppChat::disposeSession() {
  if (_session != nullptr) _client.disposeMessageSession(_session);
  _session = nullptr;
}

void XmppChat::DisposeRefusedSessions() {
  for (gloox::MessageSession* session : _refusedSessions) _client.disposeMessageSession(session);
  _refusedSessions.clear();
}

void XmppChat::handleMessageSession(gloox::MessageSession* session) {
  KIV_INFO_LIMITED("got new message session");
  if (session == nullptr) {
    KIV_ERROR("XMPP: a new message session without a session; ignored");
    return;
  }
  // Only the user name reaches the host: another domain's alice would read as ours. The
  // library delivers the message to the session after this call, so it is disposed of
  // after the receive step; without a handler it passes nothing on.
  if (!XmppFromDomain(session->target(), _domain)) {
    if (std::find(_refusedSessions.begin(), _refusedSessions.end(), session) == _refusedSessions.end()) {
      _refusedSessions.push_back(session);
    }
    return;
  }
  disposeSession();
  adoptSession(session);
}

void XmppChat::handleMessage(const gloox::Message& message, gloox::MessageSession*) {
  const std::string body = message.body();
  KIV_DEBUG_LIMITED("Received Message: %s", XmppTextForLog(body).c_str());
  if (!XmppFromDomain(message.from(), _domain)) return;
  // A chat state or an event alone is no message for the host (the filters traced it).
  if (body.empty() && message.subject().empty()) return;
  XmppMessage received;
  received.userName = message.from().username();
  received.body = body;
  received.subject = message.subject();
  received.resource = message.from().resource();
  _callbacks.MessageReceived(std::move(received));
}

void XmppChat::handleMessageEvent(const gloox::JID& from, gloox::MessageEventType event) {
  KIV_INFO_LIMITED("received message event: %d from: %s\n", static_cast<int>(event),
                   XmppTextForLog(from.full()).c_str());
}

void XmppChat::handleChatState(const gloox::JID& from, gloox::ChatStateType state) {
  KIV_INFO_LIMITED("received chat state: %d from: %s\n", static_cast<int>(state),
                   XmppTextForLog(from.full()).c_str());
}
