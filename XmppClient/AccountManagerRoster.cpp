// The roster, the buddy operations and presence of AccountManagerGlooxImpl.
#include <gloox/error.h>
#include <gloox/presence.h>
#include <gloox/rosteritem.h>
#include <gloox/rostermanager.h>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/KivXmppClient.h"
#include "XmppClient/XmppGlooxMap.h"
#include "XmppClient/XmppLogMask.h"
#include "XmppClient/XmppRoster.h"
#include "XmppClient/XmppServerOnly.h"

namespace {

gloox::JID PlaceholderJid(const gloox::JID& jid) { return gloox::JID(RECEIVED_INVITATION_PREFIX + jid.bare()); }

}  // namespace

// Null until there is a client, so the operations below test it before they use the roster.
gloox::RosterManager* AccountManagerGlooxImpl::rosterManager() const {
  return _client ? _client->rosterManager() : nullptr;
}

// Beyond the null and empty checks, the name must come back from the JID exactly as given. If
// "Alice" came back as "alice", it would be refused, since the rest of the code finds buddies by
// comparing user names. jid is already overwritten when that test fails, so callers must not use
// it after a false.
bool AccountManagerGlooxImpl::buddyJid(const char* userName, gloox::JID& jid) const {
  if (userName == nullptr || userName[0] == '\0') {
    KIV_ERROR("XMPP: a buddy operation without a user name");
    return false;
  }
  jid = makeJid(userName, false);
  if (!jid || jid.username() != userName) {
    KIV_ERROR("XMPP: %s is no user name", XmppTextForLog(userName).c_str());
    return false;
  }
  return true;
}

void AccountManagerGlooxImpl::InviteBuddy(const char* userName, const std::vector<std::string>& groups) {
  gloox::JID jid;
  // The tests run left to right: jid is filled before anything uses it, and without a connection
  // the name is not even looked at. The invitation is then dropped without a word to the host.
  if (!isConnected() || !buddyJid(userName, jid) || rosterManager() == nullptr) return;
  gloox::StringList list(groups.begin(), groups.end());
  rosterManager()->subscribe(jid, userName, list, "");
}

// Accepting takes two halves: the acknowledgement lets the inviter see our presence, and our own
// subscription asks to see theirs. If the inviter runs this same code, their item then stands at
// S10nTo, and handleSubscriptionRequest on their side accepts our request without asking the user.
void AccountManagerGlooxImpl::AcceptInvitation(const char* userName) {
  gloox::JID jid;
  if (!isConnected() || !buddyJid(userName, jid) || rosterManager() == nullptr) return;
  gloox::RosterManager* roster = rosterManager();
  const gloox::JID placeholder = PlaceholderJid(jid);
  // The placeholder has served its purpose once the user answers. Left on the roster, it would
  // make handleSubscriptionRequest swallow a later invitation from the same user as already
  // reported.
  if (roster->getRosterItem(placeholder) != nullptr) roster->remove(placeholder);
  _invitations.Settled(jid.bare());
  roster->ackSubscriptionRequest(jid, true);
  roster->subscribe(jid, userName, gloox::StringList{MEDIA_GROUP_MUSIC}, "");
}

void AccountManagerGlooxImpl::DeclineInvitation(const char* userName) {
  gloox::JID jid;
  if (!isConnected() || !buddyJid(userName, jid) || rosterManager() == nullptr) return;
  rosterManager()->ackSubscriptionRequest(jid, false);
  _invitations.Settled(jid.bare());
  // Takes away the placeholder, and also a real roster item if the sender had one, for instance
  // from an earlier invitation of ours.
  removeRosterContact(jid);
}

void AccountManagerGlooxImpl::RemoveBuddy(const char* userName) {
  gloox::JID jid;
  if (!isConnected() || !buddyJid(userName, jid)) return;
  // The user removed may also have an invitation waiting here; it counts as answered, and
  // removeRosterContact takes its placeholder along.
  _invitations.Settled(jid.bare());
  removeRosterContact(jid);
}

// The three flags are the complete new state, not additions: music and video true with photo false
// sends the roster item with just those two groups, and all false sends it with none. A null name
// becomes an empty one, which buddyJid refuses further down.
void AccountManagerGlooxImpl::SetBuddyMediaGroups(const char* userName, bool music, bool photo, bool video) {
  Buddy buddy(userName ? userName : "");
  if (music) buddy.groups.emplace_back(MEDIA_GROUP_MUSIC);
  if (photo) buddy.groups.emplace_back(MEDIA_GROUP_PHOTO);
  if (video) buddy.groups.emplace_back(MEDIA_GROUP_VIDEO);
  BuddyList list;
  list.buddies.push_back(std::move(buddy));
  UpdateRosterGroups(list);
}

// Adding a JID that is already on the roster overwrites its name and groups, so this serves for
// changes too. True means that the request was sent, not that the server took it: a refusal
// arrives later in handleRosterError.
bool AccountManagerGlooxImpl::setBuddyGroups(const std::string& userName, const std::vector<std::string>& groups) {
  for (const std::string& group : groups) {
    KIV_DEBUG("AccountManagerGlooxImpl::setBuddyGroups() userId=%s group=%s", XmppTextForLog(userName).c_str(),
              XmppTextForLog(group).c_str());
  }
  if (!isConnected()) return false;
  gloox::JID jid;
  if (!buddyJid(userName.c_str(), jid) || rosterManager() == nullptr) return false;
  rosterManager()->add(jid, userName, gloox::StringList(groups.begin(), groups.end()));
  return true;
}

BuddyList AccountManagerGlooxImpl::setRosterGroups(const BuddyList& buddies) {
  BuddyList sent;
  for (const Buddy& buddy : buddies.buddies) {
    // Buddies whose request could not be sent are left out, so that no rights are granted for
    // them. Of three buddies with one unusable name, two are returned.
    if (setBuddyGroups(buddy.name, buddy.groups)) sent.buddies.push_back(buddy);
  }
  return sent;
}

void AccountManagerGlooxImpl::UpdateRosterGroups(const BuddyList& buddies) {
  KIV_DEBUG("AccountManagerGlooxImpl::UpdateRosterGroups()");
  const BuddyList sent = setRosterGroups(buddies);
  if (!_client || _client->state() == gloox::StateDisconnected) return;
  auto config = ThePeerConfig.Acquire();
  if (!config) {
    KIV_ERROR("XMPP: no configuration: the media groups of %zu buddies not published", sent.buddies.size());
    return;
  }
  BuddyList list;
  // The stored list is the base for the changes: with alice and bob stored and a change for bob
  // alone, alice is still in what is published.
  config->GetBuddyList(list);
  grantAndPublish(sent, list, config.get());
}

// Our file server must allow a grant before our presence announces it: the buddy asks at
// once, and what it fetched under the old rights it would keep as a complete copy. The
// list goes out whole: a buddy left out of it would read its rights as gone.
void AccountManagerGlooxImpl::grantAndPublish(const BuddyList& changes, BuddyList& list, ConfigManager* config) {
  ApplyBuddyGroups(changes, list);
  // config can be null when the call comes from updateBuddyListFromRoster; UpdateRosterGroups has
  // returned by then.
  if (config) config->SetBuddyList(list);
  publishGroups(GroupEntriesOf(list));
}

void AccountManagerGlooxImpl::publishGroups(std::vector<GroupExtension::Entry> entries) {
  if (!_client) return;
  // The comparison includes the order, so the same entries in another order go out again.
  if (_published && entries == _lastPublished) return;
  auto extension = std::make_unique<GroupExtension>(std::move(entries));
  // The extension is turned into XML here just to measure it; the tag is ours to delete.
  std::unique_ptr<gloox::Tag> tag(extension->tag());
  const size_t size = tag ? tag->xml().size() : 0;
  // Leaving before _lastPublished is set keeps the record true to what buddies last received, and
  // the next call measures its list afresh. The configuration already holds the new list at this
  // point.
  if (size > kMaxPublicationBytes) {
    KIV_ERROR("XMPP: the media groups of %zu buddies take %zu bytes, over %zu: not published",
              extension->Entries().size(), size, kMaxPublicationBytes);
    return;
  }
  // Copied back from the extension because entries was moved into it, and before release() empties
  // the pointer.
  _lastPublished = extension->Entries();
  _published = true;
  _client->addPresenceExtension(extension.release());  // replaces the previous one; the client owns it
  // This sends the presence; the extension has to be attached first to travel with it.
  _client->setPresence(gloox::Presence::Available, 0);
}

// Turns the library's roster into our lists in one pass: collect the entries, rebuild the buddy
// list, grant and publish it, prune the available-media list, then tell the host. Without a
// configuration the upgrade counts as not needed and nothing is stored, but the list is still
// published and reported.
void AccountManagerGlooxImpl::updateBuddyListFromRoster() {
  RosterEntrySet entries;
  gloox::RosterManager* manager = rosterManager();
  const gloox::Roster* roster = manager ? manager->roster() : nullptr;
  if (roster == nullptr) {
    KIV_ERROR("Cannot update roster. Roster is null.");
  } else {
    CollectRosterEntries(XmppRosterViews(*roster), entries);
  }
  auto config = ThePeerConfig.Acquire();
  const int status = config ? config->GetRosterUpgradeStatus() : kRosterUpgradeNotNeeded;
  XmppRosterRebuild rebuild = RebuildRoster(entries, status);
  if (config && rebuild.upgradeStatus != status) config->SetRosterUpgradeStatus(rebuild.upgradeStatus);
  // The upgrade's groups are granted with the rebuilt list: one store, one presence.
  const BuddyList upgraded = rebuild.upgrade ? setRosterGroups(rebuild.upgradeList) : BuddyList();
  grantAndPublish(upgraded, rebuild.buddies, config.get());
  if (config) {
    BuddyList available;
    config->GetAvailableMediaBuddyList(available);
    // True means that the list changed; otherwise the configuration is not written again.
    if (DropFormerBuddies(rebuild.buddies, available)) {
      KIV_INFO("XMPP: former buddies leave the available-media list");
      config->SetAvailableMediaBuddyList(available);
    }
  }
  // Comes last, so the host hears of the roster after the lists that go with it are stored.
  _callbacks->RosterUpdate(rebuild.entries);
}

// Shared by the user's own removals and by those the other side starts, so it must bear being
// called twice for one contact. The placeholder is dealt with first, whatever becomes of the real
// item.
void AccountManagerGlooxImpl::removeRosterContact(const gloox::JID& jid) {
  gloox::RosterManager* roster = rosterManager();
  if (roster == nullptr || roster->roster() == nullptr) return;
  const gloox::JID placeholder = PlaceholderJid(jid);
  if (roster->getRosterItem(placeholder) != nullptr) roster->remove(placeholder);
  const std::string bare = jid.bare();
  if (roster->getRosterItem(jid.bareJID()) == nullptr) {
    KIV_INFO("Attempt to delete an item not on the roster: %s", XmppTextForLog(bare).c_str());
  } else if (_recentlyDeleted.count(bare) != 0) {
    KIV_INFO("Attempt to delete a recently deleted item: %s", XmppTextForLog(bare).c_str());
  } else {
    KIV_INFO("Deleted roster item: %s", XmppTextForLog(bare).c_str());
    _recentlyDeleted.insert(bare);
    roster->unsubscribe(jid.bareJID(), "");
    roster->remove(jid.bareJID());
  }
}

// Sorts a request into one to ignore, one to accept at once, or a new invitation for the host. The
// result is true on every path, so what was decided shows in what was sent, not in the return
// value.
bool AccountManagerGlooxImpl::handleSubscriptionRequest(const gloox::JID& jid, const std::string&) {
  KIV_INFO_LIMITED("%s: %s", "AccountManagerGlooxImpl::handleSubscriptionRequest", XmppTextForLog(jid.bare()).c_str());
  // Our operations name buddies by user name at our domain: another domain's user would
  // be taken for ours.
  if (!XmppFromDomain(jid, _settings.domain)) return true;
  gloox::RosterManager* roster = rosterManager();
  if (roster == nullptr || roster->roster() == nullptr) return true;
  if (const gloox::RosterItem* item = roster->getRosterItem(jid.bareJID())) {
    const int subscription = static_cast<int>(item->subscription());
    KIV_INFO("Received subscription request from %s. The user is present on roster with subscription status %d",
             XmppTextForLog(jid.bare()).c_str(), subscription);
    // We are already subscribed to this user, so the request is the return half of a contact we
    // wanted, and asking again would be pointless. With S10nNoneOut, where our own invitation is
    // still unanswered, the request goes on below as an invitation.
    if (subscription == gloox::S10nTo || subscription == gloox::S10nToIn) {
      KIV_INFO(
          "Automaticaly accepting subscription request from %s. The user is present on roster with "
          "subscription status %d",
          XmppTextForLog(jid.bare()).c_str(), subscription);
      roster->ackSubscriptionRequest(jid, true);
      return true;
    }
    if (subscription == gloox::S10nBoth) return true;
  }
  const gloox::JID placeholder = PlaceholderJid(jid);
  // The placeholder is kept on the server's roster, so an invitation reported in an earlier
  // session and delivered again after a new login is recognised here.
  if (roster->getRosterItem(placeholder) != nullptr) return true;
  // Answered as a repeat: one pending at a time, and a quiet minute after a withdrawal.
  if (!_invitations.Admit(jid.bare())) {
    KIV_INFO_LIMITED("Invitation from %s not reported again yet", XmppTextForLog(jid.bare()).c_str());
    return true;
  }
  // The item appears on the local roster once the server sends it back; until then _invitations is
  // what holds off repeats.
  roster->add(placeholder, jid.username(), gloox::StringList{MEDIA_GROUP_MUSIC});
  _callbacks->InvitationReceived(jid.username().c_str());
  return true;
}

// Before the login is reported, the roster's arrival is noted for the login to pick up; later it
// is one more change for the next rebuild.
void AccountManagerGlooxImpl::handleRoster(const gloox::Roster&) {
  if (_loggedIn) {
    _rosterRebuildPending = true;
  } else {
    _rosterPending = true;
  }
}

// Like the handlers after it, this sets a flag instead of rebuilding: ten items added within one
// Poll cost one rebuild. Placeholders we add ourselves arrive here too.
void AccountManagerGlooxImpl::handleItemAdded(const gloox::JID& jid) {
  KIV_INFO("added %s", XmppTextForLog(jid.bare()).c_str());
  _rosterRebuildPending = true;
}

void AccountManagerGlooxImpl::handleItemSubscribed(const gloox::JID& jid) {
  KIV_INFO("subscribed %s", XmppTextForLog(jid.bare()).c_str());
  _rosterRebuildPending = true;
}

// Our own group changes come back this way as well. The rebuild they cause sends no new presence
// when the entries match the last publication.
void AccountManagerGlooxImpl::handleItemUpdated(const gloox::JID& jid) {
  KIV_INFO("updated %s", XmppTextForLog(jid.bare()).c_str());
  _rosterRebuildPending = true;
}

void AccountManagerGlooxImpl::handleItemRemoved(const gloox::JID& jid) {
  KIV_INFO("removed %s", XmppTextForLog(jid.bare()).c_str());
  // The removal is confirmed, so the same user can be invited and deleted again later.
  _recentlyDeleted.erase(jid.bare());
  _rosterRebuildPending = true;
}

// Sets no rebuild flag itself: if an item is removed as a result, handleItemRemoved sets it.
void AccountManagerGlooxImpl::handleItemUnsubscribed(const gloox::JID& jid) {
  KIV_INFO("unsubscribed %s", XmppTextForLog(jid.bare()).c_str());
  removeRosterContact(jid);
}

bool AccountManagerGlooxImpl::handleUnsubscriptionRequest(const gloox::JID& jid, const std::string&) {
  KIV_INFO("unsubscription: %s", XmppTextForLog(jid.bare()).c_str());
  if (!XmppFromDomain(jid, _settings.domain)) return true;
  // Its placeholder may still be on its way from the server: removed all the same, after it.
  if (_invitations.Withdrawn(jid.bare()) && rosterManager() != nullptr &&
      rosterManager()->getRosterItem(PlaceholderJid(jid)) == nullptr) {
    rosterManager()->remove(PlaceholderJid(jid));
  }
  removeRosterContact(jid);
  return true;
}

// Traced only: the host gets presences from handlePresence, and a callback here would report them
// a second time.
void AccountManagerGlooxImpl::handleRosterPresence(const gloox::RosterItem& item, const std::string& resource,
                                                   gloox::Presence::PresenceType presence, const std::string&) {
  KIV_INFO("presence received: %s/%s -- %d", XmppTextForLog(item.jidJID().bare()).c_str(),
           XmppTextForLog(resource).c_str(), static_cast<int>(presence));
}

void AccountManagerGlooxImpl::handleSelfPresence(const gloox::RosterItem& item, const std::string& resource,
                                                 gloox::Presence::PresenceType presence, const std::string&) {
  KIV_INFO("self presence received: %s/%s -- %d", XmppTextForLog(item.jidJID().bare()).c_str(),
           XmppTextForLog(resource).c_str(), static_cast<int>(presence));
}

void AccountManagerGlooxImpl::handleNonrosterPresence(const gloox::Presence&) {
  // Anyone may send presence: limited.
  KIV_WARNING_LIMITED("received presence from entity not in the roster.");
}

void AccountManagerGlooxImpl::handleRosterError(const gloox::IQ& iq) {
  KIV_ERROR("Roster-related error occurred.");
  // The user who asked for the change hears why it was refused.
  static const struct {
    gloox::StanzaError error;
    const char* condition;
  } kConditions[] = {
      {gloox::StanzaErrorBadRequest, "bad-request"},
      {gloox::StanzaErrorForbidden, "forbidden"},
      {gloox::StanzaErrorItemNotFound, "item-not-found"},
      {gloox::StanzaErrorNotAcceptable, "not-acceptable"},
      {gloox::StanzaErrorNotAllowed, "not-allowed"},
      {gloox::StanzaErrorResourceConstraint, "resource-constraint"},
      {gloox::StanzaErrorServiceUnavailable, "service-unavailable"},
      {gloox::StanzaErrorInternalServerError, "internal-server-error"},
  };
  const gloox::Error* error = iq.error();
  // Stays when the answer carries no error element or a condition missing from the table, so the
  // host gets a text in either case.
  const char* condition = "an error";
  for (const auto& row : kConditions) {
    if (error != nullptr && error->error() == row.error) condition = row.condition;
  }
  _callbacks->RosterRequestRefused(condition);
}

// Tells the host who came or went and, for roster contacts, takes over the media groups they grant
// us. A stranger of our domain is still reported, but with an empty group list.
void AccountManagerGlooxImpl::handlePresence(const gloox::Presence& presence) {
  const char* where = "AccountManagerGlooxImpl::handlePresence()";
  const gloox::JID& from = presence.from();
  // Buddies are named by user name alone: only our domain's users are buddies.
  if (!XmppFromDomain(from, _settings.domain)) return;
  const std::string sender = from.username();
  gloox::RosterManager* roster = rosterManager();
  const bool onRoster = roster != nullptr && roster->getRosterItem(from.bareJID()) != nullptr;
  // A stranger's presences (anyone may send them, as often as it likes) cost limited lines.
  if (onRoster) {
    KIV_INFO("%s", where);
  } else {
    KIV_INFO_LIMITED("%s: presence from %s, who is not on the roster", where, XmppTextForLog(from.full()).c_str());
  }
  std::vector<std::string> groups;
  for (const gloox::StanzaExtension* extension : presence.extensions()) {
    if (extension == nullptr) continue;
    if (onRoster) {
      KIV_INFO("%s: from=%s to=%s StanzaExtension type=%d", where, XmppTextForLog(from.full()).c_str(),
               XmppTextForLog(presence.to().full()).c_str(), extension->extensionType());
    }
    // The cast below relies on this test: other extension types are not GroupExtension objects.
    if (extension->extensionType() != kGroupExtensionType) continue;
    // The entries would be written to our configuration, so they are taken from roster contacts
    // alone.
    if (!onRoster) {
      KIV_WARNING_LIMITED("%s: media groups from %s, who is not on the roster, ignored", where,
                          XmppTextForLog(from.bare()).c_str());
      continue;
    }
    const auto* groupExtension = static_cast<const GroupExtension*>(extension);
    auto config = ThePeerConfig.Acquire();
    // Without a configuration the groups are skipped, but the presence itself is still reported.
    if (!config) continue;
    BuddyList available;
    config->GetAvailableMediaBuddyList(available);
    // The sender's list covers all its buddies, so our own user name is passed along to find what
    // concerns us. The configuration is written only when the call returns true.
    if (ApplyGroupEntries(groupExtension->Entries(), _ownJid.username(), sender, available, groups)) {
      config->SetAvailableMediaBuddyList(available);
    }
  }
  _callbacks->PresenceUpdate(sender.c_str(), from.resource().c_str(), XmppPresenceIsAvailable(presence.presence()),
                             groups);
  if (onRoster) {
    KIV_INFO("%s: presence received: %s/%s -- %d", where, XmppTextForLog(sender).c_str(),
             XmppTextForLog(from.resource()).c_str(), static_cast<int>(presence.presence()));
  }
}
