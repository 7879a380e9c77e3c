// The roster's rules over hand-built items and tags: order, active buddies, placeholders,
// the upgrade, the groups extension and a buddy's presence entries.
#include <gloox/rosteritem.h>
#include <gloox/tag.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "XmppClient/GroupExtension.h"
#include "XmppClient/XmppRoster.h"

namespace {

using Groups = std::vector<std::string>;

// "name:state:active[:group,group]" per entry, in set order.
std::string Describe(const RosterEntrySet& entries) {
  std::string text;
  for (const KivRosterImem& e : entries) {
    text += e.Name + ":" + std::to_string(e.State) + ":" + (e.Active ? "1" : "0");
    // The colon stands before the first group only, so an entry without groups ends at its active
    // digit: "f:1:0" against "a:0:0:Music". The expected strings in the tables below rely on this
    // shape.
    for (size_t i = 0; i < e.Groups.size(); ++i) text += (i == 0 ? ":" : ",") + e.Groups[i];
    text += " ";
  }
  return text;
}

// The set starts empty on each call, so a row sees nothing of the row before it. The text follows
// the set's order, not the order of the items given.
std::string Collect(std::vector<XmppRosterItemView> items) {
  RosterEntrySet entries;
  CollectRosterEntries(items, entries);
  return Describe(entries);
}

// Subscription 8 gives state 0, 7 gives 1, 1 and 4 give 2, and 2, 3 and 5 give 3. States 0 and 1
// share one class in the order, and names decide within a class, ignoring case.
TEST(XmppRosterTest, EntriesFromItems) {
  struct Case {
    const char* name;
    std::vector<XmppRosterItemView> items;  // in JID order, as the roster map holds them
    const char* expected;
  };
  // The first row shows the sorting: "f" comes last among the items, but its 7 becomes state 1,
  // which puts it in the first class right after "a" and ahead of "b" in state 2. The
  // "_lm_rec_inv_." prefix makes a placeholder only together with subscription 0; with 8 the item
  // is read as an ordinary mutual contact. An unnamed item takes the user part of its JID, without
  // that prefix, so the last row yields "dave" in state 3.
  const Case cases[] = {
      {"states by subscription, classes 0/1 then 2 then 3",
       {{"a@h", "a", 8, {"Music"}},
        {"b@h", "b", 1, {}},
        {"c@h", "c", 2, {}},
        {"d@h", "d", 3, {}},
        {"e@h", "e", 5, {}},
        {"f@h", "f", 7, {}}},
       "a:0:0:Music f:1:0 b:2:0 c:3:0 d:3:0 e:3:0 "},
      {"none, from and out-of-range values are no entries",
       {{"a@h", "a", 0, {}}, {"c@h", "c", 6, {}}, {"d@h", "d", 9, {}}, {"e@h", "e", -1, {}}},
       ""},
      // The contact accepted our invitation, its request back not here yet: still waiting,
      // not gone for a moment.
      {"to waits", {{"b@h", "b", 4, {"Music"}}}, "b:2:0:Music "},
      {"names equal but for case: the first stays",
       {{"alice@h", "Alice", 8, {"Photo"}}, {"alice2@h", "aLICE", 7, {"Music"}}},
       "Alice:0:0:Photo "},
      {"equal names of other classes both stay", {{"a@h", "Bo", 8, {}}, {"b@h", "bo", 1, {}}}, "Bo:0:0 bo:2:0 "},
      {"the name is cut at the tag", {{"alice@h", "alice _lm_pr:1f", 8, {}}}, "alice:0:0 "},
      {"a placeholder beside a mutual contact is moot",
       {{"_lm_rec_inv_.carol@h", "carol", 0, {"Music"}}, {"carol@h", "carol", 8, {}}},
       "carol:0:0 "},
      {"a placeholder beside our own pending request is an invitation",
       {{"_lm_rec_inv_.carol@h", "carol", 0, {"Music"}}, {"carol@h", "carol", 1, {}}},
       "carol:2:0 carol:3:0:Music "},
      {"a lone placeholder", {{"_lm_rec_inv_.carol@h", "carol", 0, {"Music"}}}, "carol:3:0:Music "},
      {"a placeholder of another subscription is no entry", {{"_lm_rec_inv_.carol@h", "carol", 8, {}}},
       "carol:0:0 "},
      // Items another client or the server made may have no name: all of them would be
      // one entry "".
      {"an item without a name is its user's",
       {{"_lm_rec_inv_.dave@h", "", 0, {}}, {"bob@h", "", 8, {"Music"}}, {"carol@h", "", 8, {}}},
       "bob:0:0:Music carol:0:0 dave:3:0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The active digit is 0 in every expected text: collecting leaves the flag unset, and it is
    // RebuildRoster that hands out active places.
    EXPECT_EQ(Collect(c.items), c.expected);
  }
}

// Ties the numbers used by the hand-built rows to the library: the subscription and ask strings go
// through a real gloox item, and the number that comes out must lead to the right state.
TEST(XmppRosterTest, GlooxItemsGiveTheirSubscription) {
  struct Case {
    const char* subscription;
    const char* ask;
    int state;
  };
  const Case cases[] = {{"both", "", 0}, {"from", "subscribe", 1}, {"none", "subscribe", 2}, {"to", "", 2},
                        {"from", "", -1}};
  // gloox::Roster is a map of plain pointers and deletes nothing, so the vector owns the items.
  // They must stay alive until XmppRosterViews has read them.
  gloox::Roster roster;
  std::vector<std::unique_ptr<gloox::RosterItem>> items;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // The map sorts by JID, and the digit in the name keeps that order equal to the table's, so
    // that views[i] belongs to cases[i]. This holds for up to ten rows: "u10@localhost" would sort
    // before "u1@localhost".
    const std::string jid = "u" + std::to_string(i) + "@localhost";
    items.push_back(std::make_unique<gloox::RosterItem>(jid, "u" + std::to_string(i)));
    items.back()->setSubscription(cases[i].subscription, cases[i].ask);
    items.back()->setGroups({"Music", "Photo"});
    roster[jid] = items.back().get();
  }
  const std::vector<XmppRosterItemView> views = XmppRosterViews(roster);
  // Must stop the test on a mismatch, since the loop below uses the index for both the views and
  // the cases.
  ASSERT_EQ(views.size(), items.size());
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(cases[i].subscription);
    EXPECT_EQ(views[i].groups, (Groups{"Music", "Photo"}));
    // Subscription 0 is kept away from XmppRosterState because such an item is an entry only as a
    // placeholder, which its number alone can't tell. It counts as -1 here, as the plain "from"
    // row does through the function.
    const int subscription = views[i].subscription;
    EXPECT_EQ(subscription == 0 ? -1 : XmppRosterState(subscription), cases[i].state);
  }
}

// There are 31 mutual buddies and two others, 33 entries for 30 active places. "AAA" sorts first
// and takes one, "b00" to "b28" take the other 29, and "B29" and "b30" go without.
TEST(XmppRosterTest, ThirtyActiveBuddiesByNameWithoutCase) {
  std::vector<XmppRosterItemView> items;
  for (int i = 0; i < 31; ++i) {
    // Upper and lower case mixed: the order folds case.
    char name[8];
    // Even numbers get a small b and odd ones a capital B. A byte-wise order would put all the
    // capitals first, so "b00" followed by "B01" comes out only when case is folded.
    snprintf(name, sizeof name, "%c%02d", i % 2 ? 'B' : 'b', i);
    items.push_back({std::string(name) + "@h", name, 8, {"Music"}});
  }
  // By name alone this entry would lead the list, but state 2 puts it behind every mutual buddy.
  // It also equals "AAA" without case, and both stay because their classes differ.
  items.push_back({"pending@h", "aaa", 1, {}});
  items.push_back({"half@h", "AAA", 7, {}});
  RosterEntrySet entries;
  CollectRosterEntries(items, entries);
  const XmppRosterRebuild rebuild = RebuildRoster(entries, kRosterUpgradeNotNeeded);
  // The buddy list holds active entries of state 0 only: 30 active places less the one "AAA" holds
  // in state 1 leaves 29.
  ASSERT_EQ(rebuild.buddies.buddies.size(), 29u);  // "AAA" (state 1) takes an active place
  EXPECT_EQ(rebuild.buddies.buddies.front().name, "b00");
  EXPECT_EQ(rebuild.buddies.buddies.back().name, "b28");
  std::vector<std::string> order;
  for (const KivRosterImem& e : rebuild.entries) order.push_back(e.Name + (e.Active ? "+" : "-"));
  ASSERT_EQ(order.size(), 33u);
  EXPECT_EQ(order.front(), "AAA+");
  EXPECT_EQ(order[29], "b28+");
  EXPECT_EQ(order[30], "B29-");
  EXPECT_EQ(order[31], "b30-");
  EXPECT_EQ(order[32], "aaa-");  // state 2 is never active
}

// Status 0 means not yet checked, 1 checked with nothing to do, and 2 upgraded. Only a start from
// 0 can lead to an upgrade; 1 and 2 come back unchanged with an empty list, even when a mutual
// buddy has no groups.
TEST(XmppRosterTest, UpgradeOnceForARosterWithoutGroups) {
  struct Case {
    const char* name;
    std::vector<XmppRosterItemView> items;
    int status;
    int expectedStatus;
    const char* upgradeList;  // "name:group,..." per buddy
  };
  // In the first row "b" has one group with an empty name, which counts as having none, so it gets
  // Music just as "a" does. "c" isn't mutual but is listed too, with the Photo it already has. In
  // the second row the grouped "a" settles the check, and "b" stays without groups.
  const Case cases[] = {
      {"mutual buddies without groups", {{"a@h", "a", 8, {}}, {"b@h", "b", 8, {""}}, {"c@h", "c", 1, {"Photo"}}}, 0, 2,
       "a:Music b:Music c:Photo "},
      {"a grouped mutual buddy first ends the check", {{"a@h", "a", 8, {"Photo"}}, {"b@h", "b", 8, {}}}, 0, 1, ""},
      {"no mutual buddy", {{"a@h", "a", 1, {}}}, 0, 1, ""},
      {"never again", {{"a@h", "a", 8, {}}}, 2, 2, ""},
      {"checked before", {{"a@h", "a", 8, {}}}, 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RosterEntrySet entries;
    CollectRosterEntries(c.items, entries);
    const XmppRosterRebuild rebuild = RebuildRoster(entries, c.status);
    EXPECT_EQ(rebuild.upgradeStatus, c.expectedStatus);
    std::string list;
    for (const Buddy& b : rebuild.upgradeList.buddies) {
      list += b.name + ":";
      for (size_t i = 0; i < b.groups.size(); ++i) list += (i ? "," : "") + b.groups[i];
      list += " ";
    }
    EXPECT_EQ(list, c.upgradeList);
    // The flag and the list must agree: an upgrade is announced exactly when there are buddies to
    // write back.
    EXPECT_EQ(rebuild.upgrade, list.size() > 0);
  }
}

// "name:g,g " per buddy, in list order.
std::string DescribeList(const BuddyList& list) {
  std::string text;
  for (const Buddy& b : list.buddies) {
    text += b.name + ":";
    for (size_t i = 0; i < b.groups.size(); ++i) text += (i ? "," : "") + b.groups[i];
    text += " ";
  }
  return text;
}

// What the file server grants follows a change for a listed buddy at once; no one joins.
TEST(XmppRosterTest, GroupChangesToTheBuddyList) {
  struct Case {
    const char* name;
    std::vector<Buddy> list;
    std::vector<Buddy> changes;
    bool changed;
    const char* after;
    // The value is a sum of bits: Music 1, Photo 2, Video 4, so Music and Video together give 5. A
    // name with no entry in the list gets 1, which is why bob still has music in the empty-list
    // row.
    int32_t bobMedia;  // what the file server grants bob afterwards
  };
  const std::vector<Buddy> bobAndCarol = {Buddy("bob", {"Music"}), Buddy("carol", {"Music", "Photo"})};
  // The result tells whether any groups really changed, not whether a name matched: giving bob the
  // Music he already has returns false. In the row with two entries for bob, updating just the
  // first would leave Photo and Music in the union, 3 instead of the expected 2.
  const Case cases[] = {
      {"a listed buddy's groups replaced", bobAndCarol, {Buddy("bob", {"Music", "Photo"})}, true,
       "bob:Music,Photo carol:Music,Photo ", 3},
      {"taken away", bobAndCarol, {Buddy("bob", {"Video"})}, true, "bob:Video carol:Music,Photo ", 4},
      {"the same groups", bobAndCarol, {Buddy("bob", {"Music"})}, false, "bob:Music carol:Music,Photo ", 1},
      {"a buddy not listed is not added", bobAndCarol, {Buddy("erin", {"Photo"})}, false,
       "bob:Music carol:Music,Photo ", 1},
      {"names match exactly", bobAndCarol, {Buddy("Bob", {"Photo"})}, false, "bob:Music carol:Music,Photo ", 1},
      {"several changes, the last for a name counts", bobAndCarol,
       {Buddy("carol", {"Video"}), Buddy("bob", {"Photo"}), Buddy("bob", {"Music", "Video"})}, true,
       "bob:Music,Video carol:Video ", 5},
      // The server grants the union of a name's entries: an entry left behind keeps its kinds.
      {"every entry of the name", {Buddy("bob", {"Music"}), Buddy("bob", {"Music"})}, {Buddy("bob", {"Photo"})}, true,
       "bob:Photo bob:Photo ", 2},
      {"an empty list stays empty", {}, {Buddy("bob", {"Photo"})}, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuddyList list;
    // Copied from the row, because ApplyBuddyGroups changes the list in place.
    list.buddies = c.list;
    BuddyList changes;
    changes.buddies = c.changes;
    EXPECT_EQ(ApplyBuddyGroups(changes, list), c.changed);
    EXPECT_EQ(DescribeList(list), c.after);
    EXPECT_EQ(list.GetMediaTypes("bob"), c.bobMedia);
  }
}

// An "x" element of the namespace with the given children.
std::unique_ptr<gloox::Tag> GroupsTag(const std::string& ns = GROUPS_NAMESPACE) {
  auto x = std::make_unique<gloox::Tag>("x");
  x->setXmlns(ns);
  return x;
}

// A gloox tag made with a parent adds itself to that parent, which then owns and deletes it. The
// plain new calls therefore need no delete, and the returned pointer is good only as long as x
// lives.
gloox::Tag* AddUsers(gloox::Tag* x, const std::string& name, const Groups& groups) {
  auto* users = new gloox::Tag(x, "users");
  new gloox::Tag(users, "name", name);
  for (const std::string& g : groups) new gloox::Tag(users, "groups", g);
  return users;
}

TEST(GroupExtensionTest, RoundTrip) {
  // Covers an entry without groups, which must come back as an entry and not vanish, and a name
  // made of characters that XML text has to escape.
  const std::vector<GroupExtension::Entry> entries = {{"bob", {"Music", "Photo"}}, {"carol", {}}, {"d&<>", {"Video"}}};
  const GroupExtension extension(entries);
  std::unique_ptr<gloox::Tag> tag(extension.tag());
  EXPECT_EQ(tag->xmlns(), GROUPS_NAMESPACE);
  const GroupExtension read(tag.get());
  EXPECT_EQ(read.Entries(), entries);
  EXPECT_EQ(read.extensionType(), 128);
  // This is the way gloox builds an extension for a received stanza: it calls newInstance on a
  // registered object and hands over the tag. The caller owns the result, and the cast is needed
  // because the return type is the base class.
  std::unique_ptr<gloox::StanzaExtension> fresh(GroupExtension().newInstance(tag.get()));
  EXPECT_EQ(static_cast<GroupExtension*>(fresh.get())->Entries(), entries);
}

TEST(GroupExtensionTest, ReadingRules) {
  {
    SCOPED_TRACE("a second child not users ends the reading");
    auto x = GroupsTag();
    // The entry read before the foreign child is kept; carol, who follows it, is not reached.
    AddUsers(x.get(), "bob", {"Music"});
    new gloox::Tag(x.get(), "other");
    AddUsers(x.get(), "carol", {"Photo"});
    EXPECT_EQ(GroupExtension(x.get()).Entries(), (std::vector<GroupExtension::Entry>{{"bob", {"Music"}}}));
  }
  {
    SCOPED_TRACE("the last name counts, other children ignored");
    auto x = GroupsTag();
    auto* users = AddUsers(x.get(), "first", {"Music"});
    new gloox::Tag(users, "extra", "x");
    // The later name replaces "first" while the Music read before it stays with the entry. Name
    // and groups are gathered over all the children, whatever their order.
    new gloox::Tag(users, "name", "second");
    EXPECT_EQ(GroupExtension(x.get()).Entries(), (std::vector<GroupExtension::Entry>{{"second", {"Music"}}}));
  }
  {
    SCOPED_TRACE("another namespace gives nothing");
    auto x = GroupsTag("http://example.org/groups");
    AddUsers(x.get(), "bob", {"Music"});
    EXPECT_TRUE(GroupExtension(x.get()).Entries().empty());
  }
  {
    SCOPED_TRACE("bounds: entries, groups, text size");
    auto x = GroupsTag();
    // Text of 1024 characters is too long for a name or a group. Such an entry is dropped whole
    // rather than cut, and reading goes on: "many" becomes entry 0, and after "long" is dropped
    // "u0" becomes entry 1. The 20 groups of "many" are cut to kMaxGroups instead.
    AddUsers(x.get(), std::string(1024, 'n'), {"Music"});
    AddUsers(x.get(), "many", Groups(20, "Music"));
    AddUsers(x.get(), "long", {std::string(1024, 'g')});
    for (int i = 0; i < 1100; ++i) AddUsers(x.get(), "u" + std::to_string(i), {});
    const GroupExtension read(x.get());
    ASSERT_EQ(read.Entries().size(), GroupExtension::kMaxEntries);
    EXPECT_EQ(read.Entries()[0].first, "many");
    EXPECT_EQ(read.Entries()[0].second.size(), GroupExtension::kMaxGroups);
    EXPECT_EQ(read.Entries()[1].first, "u0");
  }
}

// The entries come from carol's presence and say what she gives to whom. The first one naming us,
// bob, is stored under her name in the available list, replacing what was there or adding her.
TEST(XmppRosterTest, PresenceEntriesToTheAvailableList) {
  struct Case {
    const char* name;
    BuddyList before;
    std::vector<GroupExtension::Entry> entries;
    bool named;
    const char* after;  // "name:g,g " per buddy
    int32_t carolMedia;
  };
  BuddyList known;
  known.buddies.emplace_back("carol", Groups{"Music"});
  // An entry with empty groups gives 0, while a buddy with no entry at all would be given music.
  // That difference is why carol has to be added even when she shares nothing. "bobby" shows that
  // the whole name must match, not its beginning.
  const Case cases[] = {
      {"a new buddy with groups", {}, {{"bob", {"Music", "Photo"}}}, true, "carol:Music,Photo ", 3},
      {"the first entry naming us counts", {}, {{"x", {"Video"}}, {"bob", {"Photo"}}, {"bob", {"Music"}}}, true,
       "carol:Photo ", 2},
      {"a known buddy giving nothing", known, {{"bob", {}}}, true, "carol: ", 0},
      // Stored as "shares nothing", not read as music.
      {"a new buddy giving nothing", {}, {{"bob", {}}}, true, "carol: ", 0},
      {"not named: unchanged", known, {{"bobby", {"Photo"}}}, false, "carol:Music ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuddyList list = c.before;
    Groups groups;
    EXPECT_EQ(ApplyGroupEntries(c.entries, "bob", "carol", list, groups), c.named);
    std::string text;
    for (const Buddy& b : list.buddies) {
      text += b.name + ":";
      for (size_t i = 0; i < b.groups.size(); ++i) text += (i ? "," : "") + b.groups[i];
      text += " ";
    }
    EXPECT_EQ(text, c.after);
    EXPECT_EQ(list.GetMediaTypes("carol"), c.carolMedia);
  }
}

// A buddy who left the roster's mutual buddies leaves the available-media list (what it
// shared is no longer fetched); the others stay as they were.
TEST(XmppRosterTest, FormerBuddiesLeaveTheAvailableList) {
  // Builds a list from name and groups pairs, so that a row can state both lists in place.
  const auto list = [](const std::vector<std::pair<std::string, Groups>>& buddies) {
    BuddyList made;
    for (const auto& [name, groups] : buddies) made.buddies.emplace_back(name, groups);
    return made;
  };
  const struct {
    const char* name;
    BuddyList buddies;
    BuddyList available;
    bool changed;
    const char* after;
  } cases[] = {
      {"one removed", list({{"bob", {"Music"}}}), list({{"bob", {"Photo"}}, {"carol", {"Music"}}}), true, "bob "},
      {"all removed", list({}), list({{"bob", {"Photo"}}}), true, ""},
      {"none removed", list({{"bob", {}}, {"carol", {}}}), list({{"carol", {"Music"}}}), false, "carol "},
      {"names compared exactly", list({{"Bob", {}}}), list({{"bob", {"Music"}}}), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuddyList available = c.available;
    // The roster's list is only read; the available list is changed in place, hence the copy
    // above.
    EXPECT_EQ(DropFormerBuddies(c.buddies, available), c.changed);
    std::string text;
    for (const Buddy& b : available.buddies) text += b.name + " ";
    EXPECT_EQ(text, c.after);
  }
}

}  // namespace
