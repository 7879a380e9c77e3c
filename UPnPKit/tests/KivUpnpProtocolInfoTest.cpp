// Protocol information by file name, media kind and requesting player.
#include <gtest/gtest.h>

#include "HttpKit/KivHttpHeaders.h"
#include "UPnPKit/KivUpnpProtocolInfo.h"

namespace {

// Each row builds its own headers and asks GetProtocolInfo once. The rows fix the precedence too:
// a User-Agent with xbox or xenon in it gives "*" as the last field even when the client info
// names a PlayStation 3, as the final row shows for .png.
TEST(KivUpnpProtocolInfoTest, Table) {
  constexpr auto kMusic = KivUpnpMediaKind::kMusic;
  constexpr auto kPhoto = KivUpnpMediaKind::kPhoto;
  // One request and the answer it must give. The answer has four parts split by colons: protocol,
  // network, content type and extra DLNA parameters. An unknown type still fills the third part,
  // with application/unknown, and is never an empty answer.
  struct Case {
    // A bare extension and a whole file name both count, and letter case does not: .MP3 matches as
    // song.mp3 does. Spellings are exact otherwise, so .tiff is known as a photo and .tif is not.
    const char* name;
    KivUpnpMediaKind kind;
    const char* userAgent;   // nullptr: absent
    // The player's name may stand anywhere in the value and in mixed case, as in "x PlayStation 3
    // y". It leaves DLNA.ORG_OP=01 alone in the last part, even for an unknown type such as .ogg,
    // but a .jpg photo gets "*".
    const char* clientInfo;  // X-AV-Client-Info, nullptr: absent
    const char* expected;
  } cases[] = {
      {"song.mp3", kMusic, nullptr, nullptr, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
      {".MP3", kMusic, "VLC/3.0", nullptr, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
      {".m4a", kMusic, nullptr, nullptr,
       "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
      {".wma", kMusic, nullptr, nullptr,
       "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
      {".wav", kMusic, nullptr, nullptr, "http-get:*:audio/x-wav:DLNA.ORG_PN=WAV;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
      {".flac", kMusic, nullptr, nullptr, "http-get:*:application/unknown:*"},
      {".alac", kMusic, nullptr, nullptr, "http-get:*:application/unknown:*"},
      {"noextension", kMusic, nullptr, nullptr, "http-get:*:application/unknown:*"},
      {".mp3", kMusic, "Xbox 360 xbox", nullptr, "http-get:*:audio/mpeg:*"},
      {".mp3", kMusic, "my xenon", "PLAYSTATION 3", "http-get:*:audio/mpeg:*"},
      {".mp3", kMusic, nullptr, "x PlayStation 3 y", "http-get:*:audio/mpeg:DLNA.ORG_OP=01"},
      {".ogg", kMusic, nullptr, "PLAYSTATION 3", "http-get:*:application/unknown:DLNA.ORG_OP=01"},
      // A photo extension is no music type and the other way round.
      {".jpg", kMusic, nullptr, nullptr, "http-get:*:application/unknown:*"},
      {".mp3", kPhoto, nullptr, nullptr, "http-get:*:application/unknown:*"},
      {"a.jpg", kPhoto, nullptr, nullptr, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG"},
      {".JPEG", kPhoto, nullptr, nullptr, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG"},
      {".jp2", kPhoto, nullptr, nullptr, "http-get:*:image/jp2:DLNA.ORG_PN=JPEG_LRG"},
      {".gif", kPhoto, nullptr, nullptr, "http-get:*:image/gif:DLNA.ORG_PN=GIF_LRG"},
      {".png", kPhoto, nullptr, nullptr, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG"},
      {".bmp", kPhoto, nullptr, nullptr, "http-get:*:image/bmp:DLNA.ORG_PN=BMP_LRG"},
      {".tiff", kPhoto, nullptr, nullptr, "http-get:*:image/tiff:DLNA.ORG_PN=TIFF_LRG"},
      {".tif", kPhoto, nullptr, nullptr, "http-get:*:application/unknown:*"},
      {".jpg", kPhoto, nullptr, "PLAYSTATION 3", "http-get:*:image/jpeg:*"},
      {".png", kPhoto, nullptr, "PLAYSTATION 3", "http-get:*:image/png:DLNA.ORG_OP=01"},
      {".png", kPhoto, "XBOX", "PLAYSTATION 3", "http-get:*:image/png:*"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace tells which row failed. An absent header is
    // shown as "-", because a null pointer must not be added to a std::string.
    SCOPED_TRACE(std::string(c.name) + " " + (c.userAgent ? c.userAgent : "-") + " " +
                 (c.clientInfo ? c.clientInfo : "-"));
    KivHttpHeaders headers;
    // A null entry skips Set altogether, so the header is missing rather than present and empty.
    if (c.userAgent != nullptr) headers.Set("User-Agent", c.userAgent);
    if (c.clientInfo != nullptr) headers.Set("X-AV-Client-Info", c.clientInfo);
    EXPECT_EQ(KivUpnpProtocolInfo::GetProtocolInfo(c.name, c.kind, headers), c.expected);
  }
}

}  // namespace
