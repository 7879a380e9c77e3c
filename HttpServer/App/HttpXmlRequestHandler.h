// What the four handlers of the XML interface ("/xml/...") share: the request trace, the
// buddy check, the revision rule, the folder path below the handler's own path, the
// companion client's photo profile, the shutdown mark and the reply. Written once here so
// that every handler refuses and answers alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HttpServer/HttpRequestHandler.h"

class KivXmlElement;
class XPhotoProfile;

class HttpXmlRequestHandler : public HttpRequestHandler {
 public:
  // The client profile the interface always serves.
  static constexpr const char* kClientName = "TovaClient";

  explicit HttpXmlRequestHandler(HttpServerBase* server) : HttpRequestHandler(server) {}

  // A revision the client holds: below 1 or past the current one counts as none (-1).
  static int32_t CorrectRevision(int32_t revision, int32_t current);
  // The folder names after "/xml/<handler>"; false when the path has fewer than two
  // segments.
  static bool ReadFolderPath(const std::string& path, std::vector<std::string>& folders);
  // "peerId" as ids are printed (unsigned decimal) read back to the catalogue's id.
  static int32_t ReadPeerId(const KivHttpRequest& request);

 protected:
  // "<name>: url request: <url>" at debug level.
  static void TraceRequest(const char* name, const KivHttpRequest& request);
  // The buddy named by "peerId", online: false with the 404 set (and its trace) otherwise.
  bool CheckPeer(const KivHttpRequest& request, KivHttpResponse& response, int32_t& peerId);
  // The folder path of the request: false with the 404 set otherwise.
  static bool CheckFolderPath(const KivHttpRequest& request, KivHttpResponse& response,
                              std::vector<std::string>& folders);
  // The photo profile of the companion client at the default size; null without one.
  const XPhotoProfile* GetClientProfile();
  // The catalogue is shutting down (or is gone).
  bool MustShutdown();
  // "MustShutdown"="1" when shutting down, then the document as a text/xml reply. 0.
  int Reply(KivXmlElement& root, KivHttpResponse& response);
  // 404 "File Not Found" "HTTP/1.0" without a body. 0.
  static int NotFound(KivHttpResponse& response);
};
