/*
 * Carries a file request whose kind is told by which of three optional parts is set: profile for
 * music, photo or video. SetMediaType creates the part, and the delivery profile's ApplyToRequest
 * then fills it. Copying, moving and copy assignment take over the parts and end with
 * KeepSingleProfile, so their result holds one part at most. GetMediaType works the kind out from
 * the parts, so there is no separate kind value to keep in step.
 */
#include "Xml/XRequestFileWithProfile.h"

#include <utility>

XRequestFileWithProfile::XRequestFileWithProfile(uint32_t requestId_, uint32_t fileId_,
                                                 uint32_t offsetInSeconds_,
                                                 uint32_t offsetInBytes_)
    : requestId(requestId_),
      fileId(fileId_),
      offsetInSeconds(offsetInSeconds_),
      offsetInBytes(offsetInBytes_) {}

XRequestFileWithProfile::XRequestFileWithProfile(const XRequestFileWithProfile& other)
    : KivXmlMessage<XRequestFileWithProfile>(other),
      requestId(other.requestId),
      fileId(other.fileId),
      offsetInSeconds(other.offsetInSeconds),
      offsetInBytes(other.offsetInBytes),
      profile(other.profile),
      photo(other.photo),
      video(other.video) {
  // A source with two parts set gives a copy with none, while the source itself keeps both.
  KeepSingleProfile();
}

// Moving the base first takes only the base part of other, so its members can still be read below.
XRequestFileWithProfile::XRequestFileWithProfile(XRequestFileWithProfile&& other) noexcept
    : KivXmlMessage<XRequestFileWithProfile>(std::move(other)),
      requestId(other.requestId),
      fileId(other.fileId),
      offsetInSeconds(other.offsetInSeconds),
      offsetInBytes(other.offsetInBytes),
      profile(std::move(other.profile)),
      photo(std::move(other.photo)),
      video(std::move(other.video)) {
  KeepSingleProfile();
}

XRequestFileWithProfile& XRequestFileWithProfile::operator=(const XRequestFileWithProfile& other) {
  // Self-assignment also skips KeepSingleProfile, so it leaves the parts as they are.
  if (this == &other) return *this;
  KivXmlMessage<XRequestFileWithProfile>::operator=(other);
  requestId = other.requestId;
  fileId = other.fileId;
  offsetInSeconds = other.offsetInSeconds;
  offsetInBytes = other.offsetInBytes;
  profile = other.profile;
  photo = other.photo;
  video = other.video;
  KeepSingleProfile();
  return *this;
}

void XRequestFileWithProfile::KeepSingleProfile() {
  // With several parts nothing tells which one was meant, so all are dropped and GetMediaType then
  // gives 0. A single part or none is left alone.
  if (KivXmlPartCount(profile, photo, video) > 1) {
    profile.reset();
    photo.reset();
    video.reset();
  }
}

const KivXmlClassInfo& XRequestFileWithProfile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<XRequestFileWithProfile>(
      "XRequestFileWithProfile",
      KivXmlField("requestId", &XRequestFileWithProfile::requestId),
      KivXmlField("fileId", &XRequestFileWithProfile::fileId),
      KivXmlField("offsetInSeconds", &XRequestFileWithProfile::offsetInSeconds),
      KivXmlField("offsetInBytes", &XRequestFileWithProfile::offsetInBytes),
      KivXmlField("profile", &XRequestFileWithProfile::profile),
      KivXmlField("photo", &XRequestFileWithProfile::photo),
      KivXmlField("video", &XRequestFileWithProfile::video));
  return info;
}

// Returns 0 and changes nothing once a part exists, even one of the same kind, so a filled profile
// is not replaced by an empty one. Otherwise returns 1, also for kind 0 or an unknown kind, which
// create no part.
int XRequestFileWithProfile::SetMediaType(int kind) {
  if (KivXmlPartCount(profile, photo, video) > 0) return 0;
  switch (kind) {
    case 1: profile.emplace(); break;
    case 2: photo.emplace(); break;
    case 3: video.emplace(); break;
    default: break;
  }
  return 1;
}

int XRequestFileWithProfile::GetMediaType() const {
  switch (KivXmlPartCount(profile, photo, video)) {
    case 0:
      return 0;
    case 1:
      return profile ? 1 : photo ? 2 : 3;
    default:
      // Several parts break the one-profile rule; where the assertion does not stop the program,
      // the caller gets 0, as for a request without a profile.
      KIV_ASSERT(false);
      return 0;
  }
}

XRequestType XRequestFileWithProfile::GetTestBuddyRequestType() const {
  // The limits are inclusive and tested in rising order: 32 gives the 32K stream, 33 to 64 the 64K
  // one, 65 and up the 128K one. A requested rate of 0 also lands in the lowest band, while a
  // request without a music profile gets 128K.
  if (profile && profile->requestedBitRate <= 32) return XREQUEST_TYPE_TEST_BUDDY_32K;
  if (profile && profile->requestedBitRate <= 64) return XREQUEST_TYPE_TEST_BUDDY_64K;
  return XREQUEST_TYPE_TEST_BUDDY_128K;
}
