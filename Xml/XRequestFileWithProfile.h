// A request for one file with the player's delivery profile: the server transcodes or
// shrinks the file to fit it. At most one profile is meant to be present.
#pragma once

#include <cstdint>
#include <optional>

#include "Xml/KivXml.h"
#include "Xml/KivXmlField.h"
#include "Xml/KivXmlPart.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"
#include "Xml/XRequestConstants.h"
#include "Xml/XRequestFile.h"
#include "Xml/XVideoProfile.h"

class XRequestFileWithProfile : public KivXmlMessage<XRequestFileWithProfile> {
  KIV_XML_CLASS_OWN_COPY(XRequestFileWithProfile)

 public:
  static constexpr const char* kXmlElementName = "XRequestFileWithProfile";

  XRequestFileWithProfile() = default;
  XRequestFileWithProfile(uint32_t requestId, uint32_t fileId, uint32_t offsetInSeconds = 0,
                          uint32_t offsetInBytes = 0);
  // Copies the profile only when exactly one is present.
  XRequestFileWithProfile(const XRequestFileWithProfile& other);
  XRequestFileWithProfile(XRequestFileWithProfile&& other) noexcept;
  XRequestFileWithProfile& operator=(const XRequestFileWithProfile& other);
  virtual ~XRequestFileWithProfile() = default;

  // Kind 1 creates a music, 2 a photo, 3 a video profile; another kind creates nothing.
  // 0 when a profile is present already (nothing changes), else 1.
  int SetMediaType(int kind);
  // 1, 2 or 3 for the one profile present; 0 for none, and 0 (logged) for several.
  int GetMediaType() const;

  // The demo buddy's stream for this request: a music profile asking for at most 32
  // kbit/s gives TEST-BUDDY-32K, at most 64 TEST-BUDDY-64K; anything else 128K.
  XRequestType GetTestBuddyRequestType() const;

  // For changing: a missing profile is logged and created.
  XMusicProfile* MusicProfile() { return KivXmlPartForChange(profile, "profile"); }
  XPhotoProfile* PhotoProfile() { return KivXmlPartForChange(photo, "photo"); }
  XVideoProfile* VideoProfile() { return KivXmlPartForChange(video, "video"); }
  // For reading: a missing profile is logged and answered with null.
  const XMusicProfile* MusicProfile() const {
    return KivXmlPartForRead(profile, "profile", KIV_XML_PART_MISSING_SERIOUS);
  }
  const XPhotoProfile* PhotoProfile() const {
    return KivXmlPartForRead(photo, "photo", KIV_XML_PART_MISSING);
  }
  const XVideoProfile* VideoProfile() const {
    return KivXmlPartForRead(video, "video", KIV_XML_PART_MISSING);
  }

  uint32_t requestId = 0;
  uint32_t fileId = 0;  // may carry XRequestThumbnailImage until a profile is applied
  uint32_t offsetInSeconds = 0;
  // With a music profile and offsetInSeconds != 0: the start as a fraction of the file
  // in units of 1/XRequestMaxFileRatio; otherwise a byte offset.
  uint32_t offsetInBytes = 0;
  std::optional<XMusicProfile> profile;  // element "profile", not "music"
  std::optional<XPhotoProfile> photo;
  std::optional<XVideoProfile> video;

 private:
  // Keeps the profile only when it is the only one.
  void KeepSingleProfile();
};
