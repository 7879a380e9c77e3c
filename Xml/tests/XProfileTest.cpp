// Delivery profiles: their documents, built and read defaults, and how they are put into
// a file request.
#include "Xml/XProfile.h"

#include <gtest/gtest.h>

#include "Xml/KivXmlDocument.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/XVideoProfile.h"
#include "Xml/tests/XmlCatalogueTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmlcataloguetest::kProlog;
using xmlcataloguetest::kCodingError;

// Checks the music, photo and video profiles from two sides: the exact document each one writes,
// and what ApplyToRequest puts into a file request. The document tests compare the whole text, and
// read hand-written fragments to pin down names, numbers and defaults. The apply tests build a
// request whose file id may carry the thumbnail bit, apply a profile, then look at the file id,
// the optional parts profile, photo and video, and the log. GetMediaType ties the two sides
// together: 1 for music, 2 for photo, 3 for video, and 0 when a request holds no part or two of
// them.
TEST(XProfileTest, MusicProfileDocumentAndTypeList) {
  XMusicProfile music;
  music.profileName = "iTunes";
  music.playerName = "iTunes 7";
  music.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_OGGVORBIS};
  music.bitRateThreshold = 320;
  music.requestedBitRate = 128;
  music.vbrSupported = true;
  music.maxAlbumArtSize = 64;
  // A negative value, so the document has to keep the sign on the way out and back.
  music.transcodeFudgeFactor = -3;
  const std::string expected =
      std::string(kProlog) +
      "<profiles xsi:type=\"XMusicProfile\"><isDefault>false</isDefault>"
      "<profileName>iTunes</profileName><playerName>iTunes 7</playerName>"
      "<fileFormatsSupported>FILETYPE-MP3</fileFormatsSupported>"
      "<fileFormatsSupported>FILETYPE-OGGVORBIS</fileFormatsSupported>"
      "<bitRateThreshold>320</bitRateThreshold><requestedBitRate>128</requestedBitRate>"
      "<vbrSupported>true</vbrSupported><maxAlbumArtSize>64</maxAlbumArtSize>"
      "<albumArtOnly>false</albumArtOnly><twoByteHack>false</twoByteHack>"
      "<transcodeFudgeFactor>-3</transcodeFudgeFactor></profiles>";
  EXPECT_EQ(KivXmlToString(music, "profiles"), expected);
  XMusicProfile read;
  ASSERT_TRUE(KivXmlFromString(expected, read, "profiles"));
  EXPECT_EQ(read.fileFormatsSupported, (std::vector<XFileType>{FILETYPE_MP3, FILETYPE_OGGVORBIS}));
  // Writing the object just read covers every remaining field at once: one that was lost in
  // reading would change the text.
  EXPECT_EQ(KivXmlToString(read, "profiles"), expected);
  // Split runs of the list keep document order; numbers outside the list are kept.
  XMusicProfile split;
  ASSERT_TRUE(KivXmlFromString(
      "<p><fileFormatsSupported>FILETYPE-FLAC</fileFormatsSupported><isDefault>1</isDefault>"
      "<fileFormatsSupported>77</fileFormatsSupported></p>", split, "p"));
  EXPECT_EQ(split.fileFormatsSupported, (std::vector<XFileType>{FILETYPE_FLAC, XFileType(77)}));
  EXPECT_TRUE(split.isDefault);
  // Names are matched with their case, and an unknown one fails the whole read instead of being
  // skipped. A plain number such as 77 above passes without having a name.
  EXPECT_FALSE(KivXmlFromString("<p><fileFormatsSupported>FILETYPE-mp3</fileFormatsSupported></p>",
                                split, "p"));
}

TEST(XProfileTest, PhotoImageSizeBuiltLargeReadSmall) {
  XPhotoProfile photo;
  EXPECT_EQ(photo.imageSize, XPHOTO_LARGE_IMAGE);
  EXPECT_EQ(KivXmlToString(photo, "photo"),
            std::string(kProlog) +
                "<photo xsi:type=\"XPhotoProfile\"><isDefault>false</isDefault><profileName></profileName>"
                "<playerName></playerName><imageSize>XPHOTO-LARGE-IMAGE</imageSize><maxWidth>0</maxWidth>"
                "<maxHeight>0</maxHeight><chunkingSupported>false</chunkingSupported></photo>");
  // Created by the reader (the request's optional part): reset first, so small.
  std::unique_ptr<XRequestFileWithProfile> request;
  const std::string text =
      "<XRequestFileWithProfile><xml-message-name>XRequestFileWithProfile</xml-message-name>"
      "<photo><maxWidth>640</maxWidth></photo></XRequestFileWithProfile>";
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &request));
  ASSERT_TRUE(request->photo);
  // The document gives no imageSize, so this value comes from the reset and not from the
  // constructor, which would have left XPHOTO_LARGE_IMAGE.
  EXPECT_EQ(request->photo->imageSize, XPHOTO_SMALL_IMAGE);
  EXPECT_EQ(request->photo->maxWidth, 640u);
  EXPECT_EQ(request->GetMediaType(), 2);
  const struct {
    const char* text;
    XPhotoImageSize size;
  } sizes[] = {{"XPHOTO-SMALL-IMAGE", XPHOTO_SMALL_IMAGE},
               {"XPHOTO-MEDIUM-IMAGE", XPHOTO_MEDIUM_IMAGE},
               {"XPHOTO-LARGE-IMAGE", XPHOTO_LARGE_IMAGE},
               {"XPHOTO-MAX-IMAGE-SIZE", XPHOTO_MAX_IMAGE_SIZE}};
  for (const auto& s : sizes) {
    // A new object for each name, so that no size carries over from the round before.
    XPhotoProfile read;
    ASSERT_TRUE(KivXmlFromString(std::string("<p><imageSize>") + s.text + "</imageSize></p>", read, "p"));
    EXPECT_EQ(read.imageSize, s.size);
  }
}

TEST(XProfileTest, VideoProfileDocument) {
  XVideoProfile video;
  video.videoCodec = "h264";
  video.audioCodec = "aac";
  video.videoBitRate = 1500;
  video.segmentDuration = 10;
  EXPECT_EQ(KivXmlToString(video, "video"),
            std::string(kProlog) +
                "<video xsi:type=\"XVideoProfile\"><isDefault>false</isDefault><profileName></profileName>"
                "<playerName></playerName><maxWidth>0</maxWidth><maxHeight>0</maxHeight>"
                "<videoBitRate>1500</videoBitRate><videoCodec>h264</videoCodec><audioBitRate>0</audioBitRate>"
                "<audioCodec>aac</audioCodec><requestThumbnail>false</requestThumbnail>"
                "<segmentDuration>10</segmentDuration></video>");
  EXPECT_EQ(video.GetMediaType(), 3);
  EXPECT_EQ(XMusicProfile().GetMediaType(), 1);
  EXPECT_EQ(XPhotoProfile().GetMediaType(), 2);
  EXPECT_EQ(XProfile().GetMediaType(), 0);
  // Asked through the base type, the answer must still be 3. A result of 0 would mean that
  // GetMediaType is no longer virtual.
  const XProfile& asBase = video;
  EXPECT_EQ(asBase.GetMediaType(), 3);
}

TEST(XProfileTest, ApplyMusicProfileTurnsThumbnailBitIntoAlbumArtOnly) {
  XMusicProfile music;
  music.profileName = "iTunes";
  music.requestedBitRate = 128;
  // The low bits hold the id and bit 30 the thumbnail wish: 5 | 1073741824 is 1073741829. Applying
  // the profile takes the bit off, which leaves 5, and turns it into albumArtOnly.
  XRequestFileWithProfile request(1, 5 | XRequestThumbnailImage);
  kivtest::LogCapture log(2);
  const XProfile& profile = music;
  profile.ApplyToRequest(request);
  EXPECT_EQ(request.fileId, 5u);
  EXPECT_EQ(request.GetMediaType(), 1);
  ASSERT_TRUE(request.profile);
  EXPECT_TRUE(request.profile->albumArtOnly);
  // The request gets its own copy of the profile's values, so setting albumArtOnly there cannot
  // reach the profile it came from.
  EXPECT_EQ(request.profile->requestedBitRate, 128u);
  EXPECT_EQ(request.profile->profileName, "iTunes");
  EXPECT_FALSE(music.albumArtOnly);  // the profile itself is unchanged
  // On a request without any part, applying a profile creates the right one without an error in
  // the log; compare the video over music case below.
  EXPECT_EQ(log.Count(" ERROR "), 0) << log.Text();

  // Without the bit: the file id and albumArtOnly stay.
  XRequestFileWithProfile plain(2, 5);
  music.ApplyToRequest(plain);
  EXPECT_EQ(plain.fileId, 5u);
  EXPECT_FALSE(plain.profile->albumArtOnly);
}

TEST(XProfileTest, ApplyPhotoAndVideoProfiles) {
  XPhotoProfile photo;
  photo.maxWidth = 640;
  // The bit leaves the id here too, although the photo document has no thumbnail element that
  // could take it over.
  XRequestFileWithProfile photoRequest(1, 5 | XRequestThumbnailImage);
  photo.ApplyToRequest(photoRequest);
  EXPECT_EQ(photoRequest.fileId, 5u);
  EXPECT_EQ(photoRequest.GetMediaType(), 2);
  EXPECT_EQ(photoRequest.photo->maxWidth, 640u);

  XVideoProfile video;
  XRequestFileWithProfile videoRequest(1, 7 | XRequestThumbnailImage);
  video.ApplyToRequest(videoRequest);
  EXPECT_EQ(videoRequest.fileId, 7u);
  // For video the bit becomes requestThumbnail, set only on the request's copy; the profile
  // applied keeps false.
  EXPECT_TRUE(videoRequest.video->requestThumbnail);
  EXPECT_FALSE(video.requestThumbnail);
}

TEST(XProfileTest, ApplyVideoOverMusicLogsAndLeavesTwoProfiles) {
  XRequestFileWithProfile request(1, 9);
  XMusicProfile().ApplyToRequest(request);
  kivtest::LogCapture log(0);
  // The request already holds a music part and is not switched over. The video part is created
  // beside it and the coding error is logged, so a request should be given one kind of profile
  // only.
  XVideoProfile().ApplyToRequest(request);
  EXPECT_TRUE(log.Contains(kCodingError));
  EXPECT_TRUE(log.Contains("The video part is missing: created at its defaults")) << log.Text();
  EXPECT_TRUE(request.profile && request.video);
  // With two parts there is no single answer, so GetMediaType asserts and gives 0, the same value
  // as for a request with none.
  EXPECT_EQ(request.GetMediaType(), 0);
  EXPECT_TRUE(log.Contains("Assertion failure <false>"));
  // Copies of such a request carry no profile.
  XRequestFileWithProfile copy(request);
  // The copy does not pick one of the two parts, it takes neither. Plain fields such as fileId are
  // still copied.
  EXPECT_FALSE(copy.profile || copy.photo || copy.video);
  EXPECT_EQ(copy.fileId, 9u);
}

TEST(XProfileTest, ApplyBaseProfileCreatesNothing) {
  XRequestFileWithProfile request(1, 5 | XRequestThumbnailImage);
  XProfile base;
  base.ApplyToRequest(request);
  EXPECT_FALSE(request.profile || request.photo || request.video);
  EXPECT_EQ(request.GetMediaType(), 0);
  // The base profile has media type 0, so there is no part to carry the thumbnail wish, and the
  // bit stays in the id.
  EXPECT_EQ(request.fileId, 5u | XRequestThumbnailImage);  // step 1 only
}

TEST(XProfileTest, ResetAndCopy) {
  XMusicProfile music;
  music.isDefault = true;
  music.fileFormatsSupported = {FILETYPE_MP3};
  music.twoByteHack = true;
  XMusicProfile copy = music;
  // The list is copied with the object: the copy now has two entries and the original must still
  // have one.
  copy.fileFormatsSupported.push_back(FILETYPE_WAV);
  EXPECT_EQ(music.fileFormatsSupported.size(), 1u);
  const XMusicProfile& same = copy;
  // Source and target are one object here. An assignment that emptied its list before copying
  // would end with none of the two entries.
  copy = same;  // self-assignment keeps everything
  EXPECT_EQ(copy.fileFormatsSupported.size(), 2u);
  copy.soap_default();
  EXPECT_FALSE(copy.isDefault);
  EXPECT_FALSE(copy.twoByteHack);
  EXPECT_TRUE(copy.fileFormatsSupported.empty());
  XPhotoProfile photo;
  photo.soap_default();
  // soap_default does not bring back the constructed state: a new photo profile is large, a reset
  // one is small.
  EXPECT_EQ(photo.imageSize, XPHOTO_SMALL_IMAGE);
}

}  // namespace
