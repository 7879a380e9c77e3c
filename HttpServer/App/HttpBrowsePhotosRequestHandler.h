// The photo pages of a buddy: "All Photos" (every photo, or those taken in the last week,
// month or year) and the folder pages under "/Browse/Photos", which walk the photo folders
// one level at a time with the photos of the folder in view.
#pragma once

#include <cstdint>
#include <string>

#include "HttpServer/HttpRequestHandler.h"

enum class PhotoDateWindow { kNone, kWeek, kMonth, kYear };

// The day a window's photos must be taken after, "YYYY-MM-DD" in UTC: today less seven
// days, a month or a year, a day past the month's end carried into the next month as
// SQLite's date modifiers do (31 March less a month is 2 or 3 March). Empty for kNone.
std::string PhotoWindowCutoff(int64_t nowSeconds, PhotoDateWindow window);

class HttpBrowsePhotosRequestHandler : public HttpRequestHandler {
 public:
  explicit HttpBrowsePhotosRequestHandler(HttpServerBase* server) : HttpRequestHandler(server) {}

  // 0; the 404 without a peerId.
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override;
};
