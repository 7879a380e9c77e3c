// The account attributes kept in a vCard: e-mail address and formatted name, stored and
// fetched.
#include <gloox/tag.h>
#include <gloox/vcard.h>
#include <gloox/vcardmanager.h>

#include <memory>
#include <string>
#include <utility>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/KivXmppClient.h"
#include "XmppClient/XmppAccountResults.h"
#include "XmppClient/XmppLogMask.h"

void AccountManagerGlooxImpl::RetrieveAccountAttributes(const char* userName) {
  if (!isConnected() || !_vcardManager) return;
  gloox::JID jid = _ownJid.bareJID();
  if (userName != nullptr && userName[0] != '\0' && !buddyJid(userName, jid)) return;
  _vcardsAsked.insert(jid.bare());
  _vcardManager->fetchVCard(jid, this);
}

void AccountManagerGlooxImpl::StoreAccountAttributes(const AccountAttributes& attributes) {
  KIV_DEBUG("%s ", "AccountManagerGlooxImpl::StoreAccountAttributes()");
  if (!isConnected() || !_vcardManager) return;
  auto* vcard = new gloox::VCard();
  if (!attributes.email.empty()) vcard->addEmail(attributes.email, gloox::VCard::AddrTypeInet);
  if (!attributes.formattedName.empty()) vcard->setFormattedname(attributes.formattedName);
  _vcardManager->storeVCard(vcard, this);  // the manager owns it from here
}

void AccountManagerGlooxImpl::handleVCard(const gloox::JID& jid, const gloox::VCard* vcard) {
  // Only the account asked (or the server for our own) answers; the library matched the
  // answer by its id alone, which anyone may guess.
  const std::string asked = jid.full().empty() ? _ownJid.bare() : jid.full();
  auto pending = _vcardsAsked.find(asked);
  if (pending == _vcardsAsked.end()) {
    if (_client) _client->LogRefusal("a vCard answer", jid.full());
    return;
  }
  _vcardsAsked.erase(pending);
  // The vCard belongs to the stanza that brought it.
  AccountAttributes attributes;
  if (vcard != nullptr) {
    const std::unique_ptr<gloox::Tag> tag(vcard->tag());
    KIV_INFO("%s: Received vcard for %s. VCard: %s", "AccountManagerGlooxImpl::handleVCard()",
             XmppTextForLog(jid.full()).c_str(), tag ? XmppTextForLog(tag->xml()).c_str() : "");
    attributes = XmppReadVCardAttributes(*vcard);
  } else {
    KIV_INFO("%s: No vcard for %s", "AccountManagerGlooxImpl::handleVCard()", XmppTextForLog(jid.full()).c_str());
  }
  // The server answers for our own account without a sender.
  const std::string user = jid.username().empty() ? _ownJid.username() : jid.username();
  _callbacks->RetrieveAccountAttributesComplete(std::move(attributes), user.c_str());
}

void AccountManagerGlooxImpl::handleVCardResult(gloox::VCardHandler::VCardContext context, const gloox::JID& jid,
                                                gloox::StanzaError error) {
  if (context != gloox::VCardHandler::FetchVCard && !answeredBy(jid, _ownJid.bare(), "a vCard store answer")) return;
  // A fetch refused (the server's answer for an account with no vCard) is no failed store:
  // it is answered as a vCard that holds nothing.
  if (context == gloox::VCardHandler::FetchVCard) {
    KIV_WARNING("Failed to fetch VCard: jid: %s, error: %d", XmppTextForLog(jid.full()).c_str(),
                static_cast<int>(error));
    handleVCard(jid, nullptr);
    return;
  }
  if (error != gloox::StanzaErrorUndefined) {
    KIV_ERROR("Failed to store VCard: Context: %d, jid: %s, error: %d", static_cast<int>(context),
              XmppTextForLog(jid.full()).c_str(), static_cast<int>(error));
    if (_newAccountFlow) {
      _newAccountFlow = false;
      disconnectClient();
    } else {
      _callbacks->StoreAccountAttributesComplete(false);
    }
    return;
  }
  KIV_INFO("VCard stored: Context: %d, jid: %s", static_cast<int>(context), XmppTextForLog(jid.full()).c_str());
  if (_newAccountFlow) {
    _newAccountFlow = false;
    reportLoggedIn();
  } else {
    _callbacks->StoreAccountAttributesComplete(true);
  }
}
