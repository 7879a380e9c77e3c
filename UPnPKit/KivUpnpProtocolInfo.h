// The protocol information a UPnP resource and a DLNA reply carry for a file name:
// "http-get:*:<MIME type>:<DLNA field>", MIME type by the name's extension, DLNA field by
// the type and the requesting player (Xbox players get "*", a PlayStation 3 its own
// field). Music and photos answer the PlayStation rule differently, so the media kind is
// an argument.
#pragma once

#include <string>
#include <string_view>

class KivHttpHeaders;

enum class KivUpnpMediaKind { kMusic, kPhoto };

class KivUpnpProtocolInfo {
 public:
  // The MIME type of a file name's extension (case-insensitive), "application/unknown"
  // for one without an entry of that kind.
  static std::string GetMimeType(std::string_view fileName, KivUpnpMediaKind kind);
  // The fourth field for a file name and the request's "User-Agent" and
  // "X-AV-Client-Info" headers.
  static std::string GetDlnaField(std::string_view fileName, KivUpnpMediaKind kind,
                                  const KivHttpHeaders& requestHeaders);
  static std::string GetProtocolInfo(std::string_view fileName, KivUpnpMediaKind kind,
                                     const KivHttpHeaders& requestHeaders);
};
