// The user's buddies with the groups each belongs to. The groups "Music", "Photo" and
// "Video" say which media kinds the user takes from that buddy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/KivXmlField.h"

class Buddy {
  KIV_XML_CLASS(Buddy)

 public:
  explicit Buddy(const std::string& name_, std::vector<std::string> groups_ = {})
      : name(name_), groups(std::move(groups_)) {}
  virtual ~Buddy() = default;

  std::string name;  // screen name
  std::vector<std::string> groups;
};

// Media kinds of a buddy (GetMediaTypes).
constexpr int32_t BUDDY_MEDIA_MUSIC = 1;
constexpr int32_t BUDDY_MEDIA_PHOTO = 2;
constexpr int32_t BUDDY_MEDIA_VIDEO = 4;

class BuddyList {
  KIV_XML_CLASS(BuddyList)

 public:
  virtual ~BuddyList() = default;

  // Appends every buddy's screen name, in list order (names is not cleared).
  void GetBuddyNames(std::vector<std::string>& names) const;
  // The media kinds taken from the buddy: the OR of its media groups over every entry
  // with that screen name; 0 when it is listed only in other groups; music (1) when it is
  // not listed, or listed without groups.
  int32_t GetMediaTypes(const std::string& screenName) const;
  // Logs every buddy and group at debug level.
  void Trace() const;

  // The list as a document (root "BuddyList") followed by two line feeds; always 1.
  int32_t ToXmlString(std::string& text) const;
  // False when the file cannot be opened or written.
  bool WriteToFile(const KivFilePath& path) const;
  // Replaces the buddies with the file's: 1 read, 0 the file cannot be opened, -2 it holds
  // no readable "BuddyList" document (the list is then unchanged).
  int32_t ReadFromFile(const KivFilePath& path);

  std::vector<Buddy> buddies;
};
