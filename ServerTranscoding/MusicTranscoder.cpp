/*
 * Picks the transcoder for a music file by the player's profile alone. The source type is passed
 * on unchecked, so a source that cannot be decoded shows up as a failing Initialize and does not
 * fall back to the raw file.
 */
#include "ServerTranscoding/MusicTranscoder.h"

#include "ServerTranscoding/MediaTranscoderRaw.h"
#include "ServerTranscoding/MusicTranscoderGeneric.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"

std::unique_ptr<MediaTranscoder> MusicTranscoder::Create(const KivFilePath& path, int32_t sourceFileType,
                                                         const XMusicProfile& profile,
                                                         uint32_t offsetInSeconds, uint32_t offsetInBytes,
                                                         uint16_t channels, int32_t sampleRate,
                                                         const uint8_t* albumArt, uint32_t albumArtSize) {
  // The order of the profile's list is the preference: with Ogg Vorbis ahead of MP3, Ogg Vorbis is
  // chosen. Entries of other types are logged and passed over; an empty list leads straight to the
  // raw file.
  for (const XFileType target : profile.fileFormatsSupported) {
    if (target == FILETYPE_MP3 || target == FILETYPE_OGGVORBIS) {
      return std::make_unique<MusicTranscoderGeneric>(path, sourceFileType, target, profile,
                                                      offsetInSeconds, offsetInBytes, channels,
                                                      sampleRate, albumArt, albumArtSize);
    }
    KIV_INFO("Target encoding %d unsupported by the server", static_cast<int>(target));
  }
  KIV_INFO("No transcoding capabilities on this platform for source filetype %d, serving file raw",
           sourceFileType);
  return std::make_unique<MediaTranscoderRaw>(path, offsetInSeconds, offsetInBytes);
}
