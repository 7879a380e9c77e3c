/*
 * Keeps the process-wide pass interval in an atomic, and picks the type a song is sent as from its
 * own type, its bit rate and the player's profile.
 */
#include "Core/Client/CatalogueView.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

namespace {
std::atomic<int32_t> gPeerMaintenanceInterval{CatalogueView::PEER_MAINTENANCE_INTERVAL};
}  // namespace

void CatalogueView::SetPeerMaintenanceInterval(int32_t seconds) {
  gPeerMaintenanceInterval.store(std::max(seconds, 1));
}

int32_t CatalogueView::GetPeerMaintenanceInterval() { return gPeerMaintenanceInterval.load(); }

XFileType CatalogueView::GetFileTypeForProfile(const XFile& file, const XMusicProfile& musicProfile, bool isThisPeer,
                                               bool& mustTranscode) {
  mustTranscode = false;
  const XMusic* music = file.music ? &*file.music : nullptr;
  // Returns before the profile is read, so a raw-only song goes out unchanged even to a player
  // that does not list its type.
  if (music && music->transcodingtype == XFILE_RAW_FORMAT_ONLY) return file.fileType;
  const std::vector<XFileType>& types = musicProfile.fileFormatsSupported;
  // A profile without types has no target: MP3 is what every player takes.
  const XFileType target = types.empty() ? FILETYPE_MP3 : types.front();
  if (types.empty()) {
    KIV_WARNING("CatalogueView::GetFileTypeForProfile(): the profile lists no file type; transcoding to MP3");
    mustTranscode = true;
    return target;
  }
  // Applies to this installation's own files too; isThisPeer waives only the bit rate limit below.
  if (std::find(types.begin(), types.end(), file.fileType) == types.end()) {
    mustTranscode = true;
    return target;
  }
  const uint32_t bitrate = music ? music->bitrate : 0;
  // With 128 requested, a listed type at 128 is kept and one at 192 becomes the first listed type,
  // even if that is its own.
  if (bitrate <= musicProfile.requestedBitRate || isThisPeer) return file.fileType;
  mustTranscode = true;
  return target;
}
