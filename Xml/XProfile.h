// Delivery profiles: what one kind of player accepts. XProfile holds what every kind
// shares; XMusicProfile, XPhotoProfile and XVideoProfile add their own fields.
#pragma once

#include <string>
#include <vector>

#include "Xml/KivXmlField.h"
#include "Xml/XFileType.h"

class XRequestFileWithProfile;

class XProfile {
  KIV_XML_CLASS(XProfile)

 public:
  virtual ~XProfile() = default;

  // The request kind of the profile (XRequestFileWithProfile::SetMediaType): 0 here,
  // 1 music, 2 photo, 3 video.
  virtual int GetMediaType() const { return 0; }
  // Puts this profile into the request: sets the request's media kind, copies the
  // profile in and turns the thumbnail bit of the file id into the profile's own flag.
  // The base only sets the kind (which creates nothing).
  virtual void ApplyToRequest(XRequestFileWithProfile& request) const;

  bool isDefault = false;
  // Matched as a case-insensitive prefix of the player's User-Agent or client name.
  std::string profileName;
  std::string playerName;
  // In order of preference; the first is the target type of a transcoding.
  std::vector<XFileType> fileFormatsSupported;

 protected:
  // Sets the kind and clears the thumbnail bit; true when the bit was set.
  bool PrepareRequest(XRequestFileWithProfile& request) const;
};
