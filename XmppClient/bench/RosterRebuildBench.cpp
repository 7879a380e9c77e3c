// What one roster rebuild costs beside the library's parse of the stanza that brought the
// roster: a 10,000-item roster (mutual buddies with groups, some pending, some invitation
// placeholders), parsed by gloox into roster items, against the rebuild over those items
// (views, entries in order, the active buddies and buddy list, the publication's XML).
// Alternating, 15 rounds each; prints the medians and the ratio rebuild / parse (goal: at
// most 1).
#include <gloox/parser.h>
#include <gloox/rosteritem.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "XmppClient/XmppRoster.h"

namespace {

constexpr int kItems = 10000;
constexpr int kRounds = 15;

std::string RosterStanza() {
  std::string text = "<iq type='result' id='roster1'><query xmlns='jabber:iq:roster'>";
  for (int i = 0; i < kItems; ++i) {
    const std::string user = "user" + std::to_string(i);
    if (i % 50 == 49) {
      text += "<item jid='" + std::string(RECEIVED_INVITATION_PREFIX) + user + "@localhost' subscription='none'/>";
    } else if (i % 10 == 9) {
      text += "<item jid='" + user + "@localhost' subscription='none' ask='subscribe'><group>Music</group></item>";
    } else {
      text += "<item jid='" + user + "@localhost' name='" + user +
              "' subscription='both'><group>Music</group><group>Photo</group></item>";
    }
  }
  return text + "</query></iq>";
}

// What the library does with the answer: the items of the query into its roster map.
class RosterBuilder : public gloox::TagHandler {
 public:
  void handleTag(gloox::Tag* tag) override {
    const gloox::Tag* query = tag->findChild("query");
    if (query == nullptr) return;
    for (const gloox::Tag* item : query->findChildren("item")) {
      auto* entry = new gloox::RosterItem(item->findAttribute("jid"), item->findAttribute("name"));
      entry->setSubscription(item->findAttribute("subscription"), item->findAttribute("ask"));
      gloox::StringList groups;
      for (const gloox::Tag* group : item->findChildren("group")) groups.push_back(group->cdata());
      entry->setGroups(groups);
      roster.emplace(entry->jidJID().bare(), entry);
    }
  }
  void Clear() {
    for (auto& item : roster) delete item.second;
    roster.clear();
  }
  ~RosterBuilder() override { Clear(); }
  gloox::Roster roster;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const std::string stanza = RosterStanza();
  std::vector<double> parse;
  std::vector<double> rebuild;
  size_t buddies = 0;
  size_t published = 0;
  for (int round = 0; round < kRounds; ++round) {
    RosterBuilder builder;
    std::string copy = stanza;
    auto start = std::chrono::steady_clock::now();
    gloox::Parser parser(&builder);
    parser.feed(copy);
    parse.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

    start = std::chrono::steady_clock::now();
    RosterEntrySet entries;
    CollectRosterEntries(XmppRosterViews(builder.roster), entries);
    const XmppRosterRebuild result = RebuildRoster(entries, kRosterUpgradeNotNeeded);
    const GroupExtension publication(GroupEntriesOf(result.buddies));
    std::unique_ptr<gloox::Tag> tag(publication.tag());
    published = tag->xml().size();
    rebuild.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    buddies = result.buddies.buddies.size();
    if (builder.roster.size() != static_cast<size_t>(kItems)) {
      fprintf(stderr, "the parse gave %zu items, not %d\n", builder.roster.size(), kItems);
      return 1;
    }
  }
  const double p = Median(parse);
  const double r = Median(rebuild);
  printf("roster of %d items: parse %.2f ms, rebuild %.2f ms (%zu active buddies, publication %zu bytes)\n", kItems,
         p, r, buddies, published);
  printf("ratio rebuild / parse: %.2f (goal <= 1)\n", r / p);
  return 0;
}
