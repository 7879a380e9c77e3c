// The media groups an account gives each of its buddies, carried in its presence:
// <x xmlns=GROUPS_NAMESPACE><users><name>bob</name><groups>Music</groups>...</users>...</x>.
#pragma once

#include <gloox/stanzaextension.h>

#include <string>
#include <utility>
#include <vector>

constexpr char GROUPS_NAMESPACE[] = "http://www.lumivast.com/groups";
constexpr int kGroupExtensionType = 128;

class GroupExtension : public gloox::StanzaExtension {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;
  // Reading bounds: what a buddy's presence may make us hold.
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxGroups = 16;
  static constexpr size_t kMaxText = 1023;

  GroupExtension() : gloox::StanzaExtension(kGroupExtensionType) {}
  explicit GroupExtension(std::vector<Entry> entries)
      : gloox::StanzaExtension(kGroupExtensionType), _entries(std::move(entries)) {}
  // Reads an "x" element of our namespace; anything else gives no entries.
  explicit GroupExtension(const gloox::Tag* tag);

  const std::vector<Entry>& Entries() const { return _entries; }

  const std::string& filterString() const override;
  gloox::StanzaExtension* newInstance(const gloox::Tag* tag) const override { return new GroupExtension(tag); }
  gloox::Tag* tag() const override;
  gloox::StanzaExtension* clone() const override { return new GroupExtension(*this); }

 private:
  std::vector<Entry> _entries;
};
