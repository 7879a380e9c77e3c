#include "Config/ConfigManager.h"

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

ConfigManager::~ConfigManager() = default;
