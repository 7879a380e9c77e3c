// The process-wide configuration: settings read at start-up, whose getters any thread
// calls without a lock.
#pragma once

#include "Shared/KivBase/KivMutex.h"
#include "Xml/BuddyList.h"

class ConfigManager {
 public:
  // Also makes the media file-type table (which sits below the configuration) ask
  // ThePeerConfig whether video is supported.
  ConfigManager();
  virtual ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Video files are not served: nothing sets this after construction.
  bool IsVideoSupported() const { return _videoSupported; }

  // The buddy list (rebuilt from the roster) and the available-media buddy list (updated
  // from presence), each behind its own mutex; callers get and give copies.
  bool SetBuddyList(const BuddyList& buddies);
  void GetBuddyList(BuddyList& buddies) const;
  bool SetAvailableMediaBuddyList(const BuddyList& buddies);
  void GetAvailableMediaBuddyList(BuddyList& buddies) const;

 protected:
  bool _videoSupported;

 private:
  mutable KivMutex _buddyListMutex;
  BuddyList _buddyList KIV_GUARDED_BY(_buddyListMutex);
  mutable KivMutex _availableMediaBuddyListMutex;
  BuddyList _availableMediaBuddyList KIV_GUARDED_BY(_availableMediaBuddyListMutex);
};

// Created at start-up before any component that reads it, deleted at exit; the
// destructor of the configuration it names sets it back to null.
extern ConfigManager* ThePeerConfig;
