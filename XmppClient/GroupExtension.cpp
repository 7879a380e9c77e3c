/*
 * Converts between the buddy groups element of a presence and a list of entries, each a name with
 * its groups. The filter string tells gloox which elements to hand over, the tag constructor reads
 * them within the size bounds, and tag() writes the entries out again.
 */
#include "XmppClient/GroupExtension.h"

#include <gloox/tag.h>

#include "Shared/KivBase/KivTrace.h"

GroupExtension::GroupExtension(const gloox::Tag* tag) : gloox::StanzaExtension(kGroupExtensionType) {
  if (tag == nullptr || tag->name() != "x" || tag->xmlns() != GROUPS_NAMESPACE) return;
  for (const gloox::Tag* users : tag->children()) {
    // The first child with another name ends the reading; entries read before it are kept.
    if (users->name() != "users") break;
    if (_entries.size() >= kMaxEntries) {
      KIV_WARNING("GroupExtension: more than %zu entries; the rest is ignored", kMaxEntries);
      break;
    }
    Entry entry;
    bool tooLong = false;
    bool groupsCut = false;
    for (const gloox::Tag* child : users->children()) {
      const bool isName = child->name() == "name";
      if (!isName && child->name() != "groups") continue;
      std::string text = child->cdata();
      // One text of 1024 bytes or more drops its whole entry, while the entries after it are still
      // read.
      if (text.size() > kMaxText) {
        tooLong = true;
        break;
      }
      if (isName) {
        entry.first = std::move(text);
      } else if (entry.second.size() < kMaxGroups) {
        entry.second.push_back(std::move(text));
      } else {
        // A 17th group is left out, but the entry stays with its first 16.
        groupsCut = true;
      }
    }
    if (tooLong) {
      KIV_WARNING("GroupExtension: an entry with a text over %zu bytes is skipped", kMaxText);
      continue;
    }
    if (groupsCut) KIV_WARNING("GroupExtension: an entry's groups beyond %zu are ignored", kMaxGroups);
    _entries.push_back(std::move(entry));
  }
}

const std::string& GroupExtension::filterString() const {
  static const std::string filter = std::string("/presence/x[@xmlns='") + GROUPS_NAMESPACE + "']";
  return filter;
}

gloox::Tag* GroupExtension::tag() const {
  auto* x = new gloox::Tag("x");
  x->setXmlns(GROUPS_NAMESPACE);
  for (const Entry& entry : _entries) {
    // A Tag built with a parent belongs to that parent, so the caller frees the whole tree by
    // deleting the returned x.
    auto* users = new gloox::Tag(x, "users");
    new gloox::Tag(users, "name", entry.first);
    for (const std::string& group : entry.second) new gloox::Tag(users, "groups", group);
  }
  return x;
}
