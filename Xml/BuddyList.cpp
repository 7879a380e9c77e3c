/*
 * Describes buddies and their list to the XML layer, and reads, writes, logs and queries that
 * list. The methods share one state, buddies: ReadFromFile replaces it and the others only read
 * it. Each XmlInfo builds its table on the first call and returns the same object afterwards.
 */
#include "Xml/BuddyList.h"

#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/KivXmlFile.h"

namespace {

constexpr const char* kRootTag = "BuddyList";

struct Escaped {
  explicit Escaped(const std::string& text) {
    KivEscapeForLog(text.data(), text.size(), value, sizeof value);
  }
  char value[256];
};

}  // namespace

const KivXmlClassInfo& Buddy::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<Buddy>(
      "Buddy",
      KivXmlField("name", &Buddy::name),
      KivXmlField("groups", &Buddy::groups));
  return info;
}

const KivXmlClassInfo& BuddyList::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<BuddyList>(
      "BuddyList",
      KivXmlField("buddies", &BuddyList::buddies));
  return info;
}

void BuddyList::GetBuddyNames(std::vector<std::string>& names) const {
  for (const Buddy& buddy : buddies) names.push_back(buddy.name);
}

int32_t BuddyList::GetMediaTypes(const std::string& screenName) const {
  int32_t mask = 0;
  bool listedInGroups = false;
  for (const Buddy& buddy : buddies) {
    // An entry without groups is skipped before listedInGroups is set, so it ends like an unlisted
    // name.
    if (buddy.name != screenName || buddy.groups.empty()) continue;
    for (const std::string& group : buddy.groups) {
      if (group == "Music") {
        mask |= BUDDY_MEDIA_MUSIC;
      } else if (group == "Photo") {
        mask |= BUDDY_MEDIA_PHOTO;
      } else if (group == "Video") {
        mask |= BUDDY_MEDIA_VIDEO;
      }
    }
    listedInGroups = true;
  }
  // Groups "Music" and "Video" give 1 | 4 = 5; "Family" alone leaves the mask 0 but sets
  // listedInGroups, giving 0; no groups at all give 1.
  if (mask != 0) return mask;
  return listedInGroups ? 0 : BUDDY_MEDIA_MUSIC;
}

void BuddyList::Trace() const {
  for (const Buddy& buddy : buddies) {
    // Escaped once per buddy, as the group lines below reuse it.
    const Escaped name(buddy.name);
    KIV_DEBUG("BuddyList::Trace(): name=%s", name.value);
    for (const std::string& group : buddy.groups) {
      KIV_DEBUG("BuddyList::Trace(): name=%s group=%s", name.value, Escaped(group).value);
    }
  }
}

int32_t BuddyList::ToXmlString(std::string& text) const {
  text.clear();
  KivXmlWriteDocument(text, XmlInfo(), this, kRootTag);
  text.append("\n\n");
  return 1;
}

bool BuddyList::WriteToFile(const KivFilePath& path) const {
  return KivXmlWriteFile(path, *this, kRootTag);
}

int32_t BuddyList::ReadFromFile(const KivFilePath& path) {
  // A separate list takes the read, so a failure partway cannot disturb buddies.
  BuddyList read;
  const int result = KivXmlReadFile(path, read, kRootTag);
  if (result == 1) buddies = std::move(read.buddies);
  return result;
}
