#include "Config/ConfigManager.h"

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivFileType.h"

ConfigManager* ThePeerConfig = nullptr;

namespace {

// Asks whichever configuration is current, so the query never outlives its object.
bool PeerConfigSupportsVideo() {
  ConfigManager* config = ThePeerConfig;
  return config != nullptr && config->IsVideoSupported();
}

}  // namespace

ConfigManager::ConfigManager() : _videoSupported(false) {
  KivSetVideoSupportQuery(&PeerConfigSupportsVideo);
}

ConfigManager::~ConfigManager() {
  // The file-type table asks ThePeerConfig at any time: never leave it naming freed memory.
  if (ThePeerConfig == this) ThePeerConfig = nullptr;
}

bool ConfigManager::SetBuddyList(const BuddyList& buddies) {
  {
    KivMutexLock lock(_buddyListMutex);
    _buddyList = buddies;
  }
  KIV_INFO("Buddy list is cached");
  return true;
}

void ConfigManager::GetBuddyList(BuddyList& buddies) const {
  KivMutexLock lock(_buddyListMutex);
  buddies = _buddyList;
}

bool ConfigManager::SetAvailableMediaBuddyList(const BuddyList& buddies) {
  {
    KivMutexLock lock(_availableMediaBuddyListMutex);
    _availableMediaBuddyList = buddies;
  }
  KIV_INFO("Available Media Buddy list is cached");
  return true;
}

void ConfigManager::GetAvailableMediaBuddyList(BuddyList& buddies) const {
  KivMutexLock lock(_availableMediaBuddyListMutex);
  buddies = _availableMediaBuddyList;
}
