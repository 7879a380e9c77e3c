/*
 * Turns the XML library's roster into ordered entries and buddy lists, without touching a
 * connection. XmppRosterViews copies the items, CollectRosterEntries gives each a state and drops
 * those that are no entry, and RebuildRoster marks the active ones and builds the buddy list from
 * them. The functions after it publish or merge buddy lists, matching names exactly. Nothing is
 * kept between calls: the upgrade status goes in as an argument and comes back in the result.
 */
#include "XmppClient/XmppRoster.h"

#include <gloox/rosteritem.h>

#include <algorithm>
#include <map>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/XmppLogMask.h"

namespace {

// "alice _lm_pr:x" gives "alice": the tag begins with its own space, so none is left behind.
std::string CutName(const std::string& name) {
  const size_t tag = name.find(ROSTER_NAME_TAG);
  return tag == std::string::npos ? name : name.substr(0, tag);
}

bool IsPlaceholder(const std::string& jid) {
  return jid.compare(0, sizeof RECEIVED_INVITATION_PREFIX - 1, RECEIVED_INVITATION_PREFIX) == 0;
}

// The item's name, or for an item without one (made by another client or the server) its
// user's: every nameless item would otherwise be the one entry "".
std::string EntryName(const XmppRosterItemView& item) {
  if (!item.name.empty()) return CutName(item.name);
  // "_lm_rec_inv_.bob@host" gives "bob@host" and then "bob", so an invitation without a name
  // appears under the inviter's user name. A JID without '@' gives "".
  const std::string jid = IsPlaceholder(item.jid) ? item.jid.substr(sizeof RECEIVED_INVITATION_PREFIX - 1) : item.jid;
  const size_t at = jid.find('@');
  return at == std::string::npos ? std::string() : jid.substr(0, at);
}

}  // namespace

int XmppRosterState(int subscription) {
  // none, none+out, none+in, none+both, to, to+in, from, from+out, both. "to" is the step
  // between the contact's acceptance and its request back (which we answer at once): still
  // waiting, so that the would-be buddy does not leave the roster for a moment.
  static constexpr int kStates[] = {-1, 2, 3, 3, 2, 3, -1, 1, 0};
  // The bound follows the table's size; a value outside it gives -1, on which CollectRosterEntries
  // drops the item.
  if (subscription < 0 || subscription >= static_cast<int>(sizeof kStates / sizeof kStates[0])) {
    KIV_ERROR("Unexpected subscription value: %d", subscription);
    return -1;
  }
  return kStates[subscription];
}

std::vector<XmppRosterItemView> XmppRosterViews(const gloox::Roster& roster) {
  std::vector<XmppRosterItemView> views;
  views.reserve(roster.size());
  for (const auto& [jid, item] : roster) {
    if (item == nullptr) continue;
    const gloox::StringList groups = item->groups();
    views.push_back({jid, item->name(), static_cast<int>(item->subscription()), {groups.begin(), groups.end()}});
  }
  return views;
}

void CollectRosterEntries(const std::vector<XmppRosterItemView>& items, RosterEntrySet& entries) {
  std::map<std::string, int> subscriptions;
  // A placeholder is judged by its contact's own item, which may sort after it ('_' comes before
  // the lower-case letters), so all subscriptions are gathered first.
  for (const XmppRosterItemView& item : items) subscriptions.emplace(item.jid, item.subscription);
  for (const XmppRosterItemView& item : items) {
    int state = item.subscription == 0 ? -1 : XmppRosterState(item.subscription);
    if (item.subscription == 0 && IsPlaceholder(item.jid)) {
      state = KivRosterImem::kInvited;
      // For "_lm_rec_inv_.bob@host" this looks up "bob@host". Subscription 8 there is state 0, so
      // the invitation is dropped; with subscription 0, or no such item, it stays.
      const auto contact = subscriptions.find(item.jid.substr(sizeof RECEIVED_INVITATION_PREFIX - 1));
      if (contact != subscriptions.end()) {
        const int contactState = contact->second == 0 ? -1 : XmppRosterState(contact->second);
        // Once the contact is more than an unanswered request of ours, the invitation is moot.
        if (contactState >= 0 && contactState != KivRosterImem::kWaiting) state = -1;
      }
    }
    if (state < 0) {
      KIV_WARNING("Ignoring roster item %s with subscription value: %d", XmppTextForLog(item.jid).c_str(),
                  item.subscription);
      continue;
    }
    entries.insert(KivRosterImem(EntryName(item), state, false, item.groups));
  }
}

bool DropFormerBuddies(const BuddyList& buddies, BuddyList& available) {
  std::vector<std::string> names;
  buddies.GetBuddyNames(names);
  const auto former = [&](const Buddy& buddy) {
    return std::find(names.begin(), names.end(), buddy.name) == names.end();
  };
  // The buddies that stay keep their order; when none is former, end is the old end and the list
  // is untouched.
  const auto end = std::remove_if(available.buddies.begin(), available.buddies.end(), former);
  if (end == available.buddies.end()) return false;
  available.buddies.erase(end, available.buddies.end());
  return true;
}

XmppRosterRebuild RebuildRoster(const RosterEntrySet& entries, int upgradeStatus) {
  XmppRosterRebuild result;
  result.upgradeStatus = upgradeStatus;
  // Decided once: with any other status the caller's value is returned and no upgrade is made.
  if (upgradeStatus == kRosterUpgradeUnchecked) {
    bool needed = false;
    bool decided = false;
    for (const KivRosterImem& entry : entries) {
      KIV_DEBUG("%s: KivRosterImem::State=%d groups_size=%d", "AccountManagerGlooxImpl::updateBuddyListFromRoster()",
                entry.State, static_cast<int>(entry.Groups.size()));
      if (entry.State != KivRosterImem::kMutual) continue;
      // One mutual entry whose first group has a name settles it, even after entries without
      // groups: {} and then {"Music"} gives NotNeeded, {} alone gives Done. Without mutual entries
      // needed stays false, which gives NotNeeded too.
      if (!entry.Groups.empty() && !entry.Groups.front().empty()) {
        decided = true;
        break;
      }
      needed = true;
    }
    result.upgradeStatus = !decided && needed ? kRosterUpgradeDone : kRosterUpgradeNotNeeded;
    result.upgrade = !decided && needed;
  }
  if (result.upgrade) {
    KIV_DEBUG("%s: Upgrading", "AccountManagerGlooxImpl::updateBuddyListFromRoster()");
    for (const KivRosterImem& entry : entries) {
      // Entries of every state are taken, also those the check above passed over. {} and {""}
      // become the music group; other lists stay as they are.
      const bool none = entry.Groups.empty() || (entry.Groups.size() == 1 && entry.Groups.front().empty());
      result.upgradeList.buddies.emplace_back(entry.Name,
                                              none ? std::vector<std::string>{MEDIA_GROUP_MUSIC} : entry.Groups);
    }
  }
  size_t served = 0;
  for (const KivRosterImem& entry : entries) {
    KivRosterImem copy = entry;
    const bool serving = entry.State == KivRosterImem::kMutual || entry.State == KivRosterImem::kAskedByBoth;
    // Both serving states take a slot, but only mutual entries become buddies: with 5 asked by
    // both among the first 30, buddies gets 25. Serving entries after the 30th stay in the result
    // without being made active.
    if (serving && served < kMaxActiveBuddies) {
      ++served;
      copy.Active = true;
      if (entry.State == KivRosterImem::kMutual) result.buddies.buddies.emplace_back(entry.Name, entry.Groups);
    }
    result.entries.insert(std::move(copy));
  }
  return result;
}

std::vector<GroupExtension::Entry> GroupEntriesOf(const BuddyList& buddies) {
  std::vector<GroupExtension::Entry> entries;
  entries.reserve(buddies.buddies.size());
  for (const Buddy& buddy : buddies.buddies) entries.emplace_back(buddy.name, buddy.groups);
  return entries;
}

bool ApplyBuddyGroups(const BuddyList& changes, BuddyList& list) {
  bool changed = false;
  // If changes names a buddy twice, the later groups win. Groups equal to the present ones do not
  // count as a change.
  for (const Buddy& change : changes.buddies) {
    for (Buddy& buddy : list.buddies) {
      if (buddy.name != change.name) continue;
      // Every entry of the name: the file server grants the union of them.
      if (buddy.groups != change.groups) {
        buddy.groups = change.groups;
        changed = true;
      }
    }
  }
  return changed;
}

bool ApplyGroupEntries(const std::vector<GroupExtension::Entry>& entries, const std::string& self,
                       const std::string& sender, BuddyList& available, std::vector<std::string>& groups) {
  for (const GroupExtension::Entry& entry : entries) {
    if (entry.first != self) continue;
    const char* where = "AccountManagerGlooxImpl::handlePresence()";
    KIV_DEBUG("%s: Found myself. Updating Available Media Buddy List", where);
    std::vector<std::string> stored = entry.second.empty() ? std::vector<std::string>{std::string()} : entry.second;
    bool found = false;
    for (Buddy& buddy : available.buddies) {
      if (buddy.name != sender) continue;
      KIV_DEBUG("%s: Found the buddy. Updating Available Media Buddy List", where);
      buddy.groups = stored;
      found = true;
      break;
    }
    if (!found) {
      KIV_DEBUG("%s: Need new entry for this buddy. Updating Available Media Buddy List", where);
      available.buddies.emplace_back(sender, std::move(stored));
    }
    // The caller gets the groups as sent: for a buddy who gives us none this is empty, while the
    // list holds one empty name.
    groups = entry.second;
    return true;
  }
  // Nobody named us: available and groups are left as they were.
  return false;
}
