// Delivery profiles: which form of a file a local player gets, chosen by the text the
// player identifies itself with.
#include <cstring>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"

namespace {

// Maps A to Z alone, and leaves bytes outside ASCII as they are: 'C' - 'A' + 'a' gives 'c'.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the profile name begins the client text, ASCII letters compared without case
// (so that the answer does not hang on the process locale).
bool MatchesClient(const std::string& profileName, const char* client) {
  // Checking the length first keeps client[i] inside the text. The profile "abc" fits the client
  // "ABCplayer/2" but not "ab"; an empty profile name fits any client.
  const size_t clientLength = strlen(client);
  if (profileName.size() > clientLength) return false;
  for (size_t i = 0; i < profileName.size(); ++i) {
    if (AsciiLower(profileName[i]) != AsciiLower(client[i])) return false;
  }
  return true;
}

KivLoggableText LogText(const char* text) { return KivLoggableText(text, strlen(text)); }

}  // namespace

// Fills the configured profiles, if there is a configuration, and the defaults in either case. The
// Get methods hand out pointers into these members.
void ClientCache::loadProfiles() {
  if (ThePeerConfig != nullptr) {
    ThePeerConfig->LoadMusicClients(_musicClients);
    ThePeerConfig->LoadPhotoClients(_photoClients);
  }

  // Testing widens the default music profile: WMA beside MP3, and 880 in place of 160 for both bit
  // rate values.
  const bool dlnaTesting = ThePeerConfig != nullptr && ThePeerConfig->GetXmlDefaults().ClientConfig.DLNATesting;
  XMusicProfile& music = _defaultMusicProfile;
  music.isDefault = true;
  music.profileName = "Default";
  music.playerName = dlnaTesting ? "DLNA Tester" : "Default";
  music.fileFormatsSupported = dlnaTesting ? std::vector<XFileType>{FILETYPE_MP3, FILETYPE_WMA}
                                           : std::vector<XFileType>{FILETYPE_MP3};
  music.bitRateThreshold = dlnaTesting ? 880 : 160;
  music.requestedBitRate = dlnaTesting ? 880 : 160;
  music.vbrSupported = false;
  music.albumArtOnly = false;
  music.twoByteHack = false;
  music.maxAlbumArtSize = 0;
  music.transcodeFudgeFactor = 0;

  // The position in this table is also the image size stored in the profile, so its order has to
  // follow XPhotoImageSize.
  static const uint32_t kSides[XPHOTO_MAX_IMAGE_SIZE] = {120, 600, 1024};
  for (int size = 0; size < XPHOTO_MAX_IMAGE_SIZE; ++size) {
    XPhotoProfile& photo = _defaultPhotoProfiles[size];
    photo.isDefault = true;
    photo.profileName = "Default";
    photo.playerName = "Default";
    photo.fileFormatsSupported = {FILETYPE_PNG, FILETYPE_JPEG};
    photo.chunkingSupported = false;
    photo.imageSize = static_cast<XPhotoImageSize>(size);
    photo.maxWidth = kSides[size];
    photo.maxHeight = kSides[size];
  }
}

// The first fitting profile wins, so a short name listed before a longer one with the same
// beginning hides it. The answer is not null.
const XMusicProfile* ClientCache::GetXMusicProfile(const char* client) const {
  if (client == nullptr) return &_defaultMusicProfile;
  for (const XMusicProfile& profile : _musicClients.profiles) {
    if (MatchesClient(profile.profileName, client)) return &profile;
  }
  return &_defaultMusicProfile;
}

const XPhotoProfile* ClientCache::GetXPhotoProfile(const char* client, const char* sizeName) const {
  static const char kWhere[] = "ClientCache::GetXPhotoProfile()";
  KIV_DEBUG("%s: client=%s ", kWhere, client ? LogText(client).Get() : "(null)");
  // Medium serves for a missing size name and for one that is neither of the two below.
  int size = XPHOTO_MEDIUM_IMAGE;
  if (sizeName != nullptr) {
    if (strcmp(sizeName, "largeImage") == 0) {
      size = XPHOTO_LARGE_IMAGE;
    } else if (strcmp(sizeName, "smallImage") == 0) {
      size = XPHOTO_SMALL_IMAGE;
    }
  }
  if (client != nullptr) {
    for (const XPhotoProfile& profile : _photoClients.profiles) {
      KIV_DEBUG("%s: profileName=%s ", kWhere, LogText(profile.profileName.c_str()).Get());
      // Name and size must both fit. A client known only in another size gets the default profile
      // of the size it asked for.
      if (MatchesClient(profile.profileName, client) && profile.imageSize == size) return &profile;
    }
  }
  return &_defaultPhotoProfiles[size];
}
