// The roster's rules without a connection: items to ordered entries, the active buddies and
// the buddy list, and a buddy's presence extension to the available-media list.
#pragma once

#include <gloox/rosterlistener.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Shared/AccountManager/RosterEntrySet.h"
#include "Xml/BuddyList.h"
#include "XmppClient/GroupExtension.h"

// A placeholder item's JID is this prefix and the inviter's bare JID.
constexpr char RECEIVED_INVITATION_PREFIX[] = "_lm_rec_inv_.";
// A roster name is cut where this begins.
constexpr char ROSTER_NAME_TAG[] = " _lm_pr:";
constexpr size_t kMaxActiveBuddies = 30;
// A publication larger than this is not sent (servers refuse large stanzas).
constexpr size_t kMaxPublicationBytes = 64 * 1024;

// Roster upgrade status ("Roster Upgrade Status").
constexpr int kRosterUpgradeUnchecked = 0;
constexpr int kRosterUpgradeNotNeeded = 1;
constexpr int kRosterUpgradeDone = 2;

// What a roster item says, as the rules read it.
struct XmppRosterItemView {
  std::string jid;  // bare JID text
  std::string name;
  int subscription = 0;  // gloox's SubscriptionType
  std::vector<std::string> groups;
};

// The entry state of a subscription value, -1 when the item is no entry.
int XmppRosterState(int subscription);
// The roster in its map's order.
std::vector<XmppRosterItemView> XmppRosterViews(const gloox::Roster& roster);
// Items sorted by JID text, as the roster map holds them.
void CollectRosterEntries(const std::vector<XmppRosterItemView>& items, RosterEntrySet& entries);

struct XmppRosterRebuild {
  int upgradeStatus = kRosterUpgradeUnchecked;  // after this rebuild
  bool upgrade = false;                         // the roster predates groups
  BuddyList upgradeList;                        // every entry, each with at least "Music"
  BuddyList buddies;                            // the active mutual buddies
  RosterEntrySet entries;                       // with Active set
};
XmppRosterRebuild RebuildRoster(const RosterEntrySet& entries, int upgradeStatus);

// The publication of a buddy list: one entry per buddy.
std::vector<GroupExtension::Entry> GroupEntriesOf(const BuddyList& buddies);

// Gives each buddy of list that changes names (exactly, as the file server looks grants up)
// the groups changes gives it; names list lacks are not added. True when list changed.
bool ApplyBuddyGroups(const BuddyList& changes, BuddyList& list);

// Drops from the available-media list every buddy that buddies (the roster's mutual ones)
// lacks: what a former buddy shared is no longer ours to fetch, whatever the connection
// server still lists. True when available changed.
bool DropFormerBuddies(const BuddyList& buddies, BuddyList& available);

// Applies the first of the sender's entries that names us to the available-media list:
// true when it named us (groups then holds that entry's groups). A buddy who gives us no
// groups is stored with one empty group name: it shares nothing.
bool ApplyGroupEntries(const std::vector<GroupExtension::Entry>& entries, const std::string& self,
                       const std::string& sender, BuddyList& available, std::vector<std::string>& groups);
