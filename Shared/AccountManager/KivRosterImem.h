// One entry of the account's roster: a buddy (or would-be buddy) and the media groups this
// account gives it.
#pragma once

#include <string>
#include <vector>

constexpr char MEDIA_GROUP_MUSIC[] = "Music";
constexpr char MEDIA_GROUP_PHOTO[] = "Photo";
constexpr char MEDIA_GROUP_VIDEO[] = "Video";

class KivRosterImem {
 public:
  // States.
  static constexpr int kMutual = 0;         // both subscribed
  static constexpr int kAskedByBoth = 1;    // the contact sees us, we asked it
  static constexpr int kWaiting = 2;        // we asked, no answer yet
  static constexpr int kInvited = 3;        // the contact asked us

  KivRosterImem() = default;
  KivRosterImem(std::string name_, int state_, bool active_, std::vector<std::string> groups_)
      : Name(std::move(name_)), State(state_), Active(active_), Groups(std::move(groups_)) {}

  bool HasMusic() const { return HasGroup(MEDIA_GROUP_MUSIC); }
  bool HasPhoto() const { return HasGroup(MEDIA_GROUP_PHOTO); }
  bool HasVideo() const { return HasGroup(MEDIA_GROUP_VIDEO); }
  bool HasGroup(const std::string& group) const {
    for (const std::string& g : Groups) {
      if (g == group) return true;
    }
    return false;
  }

  std::string Name;
  int State = kMutual;
  bool Active = false;
  std::vector<std::string> Groups;
};
