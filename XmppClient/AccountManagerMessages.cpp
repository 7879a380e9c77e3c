// Chat messages: one message session at a time, opened by either side, with message
// events and chat states traced.
#include <gloox/chatstatefilter.h>
#include <gloox/message.h>
#include <gloox/messageeventfilter.h>
#include <gloox/messagesession.h>

#include <algorithm>
#include <string>
#include <utility>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/KivXmppClient.h"
#include "XmppClient/XmppLogMask.h"

void AccountManagerGlooxImpl::SendMessage(const XmppMessage& message) {
  gloox::JID to;
  if (!isConnected() || !buddyJid(message.userName.c_str(), to)) return;
  if (!message.resource.empty() && !to.setResource(message.resource)) {
    KIV_ERROR("XMPP: %s is no resource; message not sent", XmppTextForLog(message.resource).c_str());
    return;
  }
  disposeSession();
  // The session registers itself with the client, which owns it.
  auto* session = new gloox::MessageSession(_client.get(), to, true, 0);
  adoptSession(session);
  session->send(message.body, message.subject);
}

void AccountManagerGlooxImpl::adoptSession(gloox::MessageSession* session) {
  session->registerMessageHandler(this);
  // Both filters register themselves with the session, which deletes them.
  auto* events = new gloox::MessageEventFilter(session);
  events->registerMessageEventHandler(this);
  auto* states = new gloox::ChatStateFilter(session);
  states->registerChatStateHandler(this);
  _session = session;
}

void AccountManagerGlooxImpl::disposeSession() {
  if (_session != nullptr && _client) _client->disposeMessageSession(_session);
  _session = nullptr;
}

void AccountManagerGlooxImpl::disposeRefusedSessions() {
  if (_client) {
    for (gloox::MessageSession* session : _refusedSessions) _client->disposeMessageSession(session);
  }
  _refusedSessions.clear();
}

void AccountManagerGlooxImpl::handleMessageSession(gloox::MessageSession* session) {
  KIV_INFO("got new message session");
  if (session == nullptr) {
    KIV_ERROR("Assertion failure <%s>", "session");
    return;
  }
  // Only the user name reaches the host: another domain's alice would read as ours. The
  // library delivers the message to the session after this call, so it is disposed of
  // after the receive step; without a handler it passes nothing on.
  if (!fromOurDomain(session->target())) {
    if (std::find(_refusedSessions.begin(), _refusedSessions.end(), session) == _refusedSessions.end()) {
      _refusedSessions.push_back(session);
    }
    return;
  }
  disposeSession();
  adoptSession(session);
}

void AccountManagerGlooxImpl::handleMessage(const gloox::Message& message, gloox::MessageSession*) {
  const std::string body = message.body();
  KIV_DEBUG("Received Message: %s", XmppTextForLog(body).c_str());
  if (!fromOurDomain(message.from())) return;
  // A chat state or an event alone is no message for the host (the filters traced it).
  if (body.empty() && message.subject().empty()) return;
  XmppMessage received;
  received.userName = message.from().username();
  received.body = body;
  received.subject = message.subject();
  received.resource = message.from().resource();
  _callbacks->MessageReceived(std::move(received));
}

void AccountManagerGlooxImpl::handleMessageEvent(const gloox::JID& from, gloox::MessageEventType event) {
  KIV_INFO("received message event: %d from: %s\n", static_cast<int>(event), XmppTextForLog(from.full()).c_str());
}

void AccountManagerGlooxImpl::handleChatState(const gloox::JID& from, gloox::ChatStateType state) {
  KIV_INFO("received chat state: %d from: %s\n", static_cast<int>(state), XmppTextForLog(from.full()).c_str());
}
