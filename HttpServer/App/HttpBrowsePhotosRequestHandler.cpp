/*
 * Serves photo listings in two shapes, chosen by the path: a folder level when the second segment
 * is "Photos", otherwise one flat list that may be limited by date. Both read the peer first,
 * query the catalogue with the client's photo profile and pass the results through the same page
 * builder, with a different stylesheet. For the flat list the query parameters select a window,
 * the window becomes a cutoff day, and that day becomes a filter on the day taken.
 */
#include "HttpServer/App/HttpBrowsePhotosRequestHandler.h"

#include <time.h>

#include <memory>
#include <vector>

#include "Core/Client/CatalogueQuery.h"
#include "Core/Client/CatalogueView.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

namespace {

// In the order they are looked at: the first of 1 or more decides.
const struct {
  const char* parameter;
  PhotoDateWindow window;
} kWindows[] = {
    {"LastWeek", PhotoDateWindow::kWeek},
    {"LastMonth", PhotoDateWindow::kMonth},
    {"LastYear", PhotoDateWindow::kYear},
};

PhotoDateWindow RequestedWindow(const KivHttpRequest& request) {
  for (const auto& entry : kWindows) {
    // The default of -1 fails the test just as an explicit 0 does, so LastWeek=0 with LastMonth=1
    // gives kMonth.
    if (HttpRequestHandler::GetQueryParameterInt(request, entry.parameter, -1) >= 1) return entry.window;
  }
  return PhotoDateWindow::kNone;
}

}  // namespace

std::string PhotoWindowCutoff(int64_t nowSeconds, PhotoDateWindow window) {
  if (window == PhotoDateWindow::kNone) return {};
  const time_t now = static_cast<time_t>(nowSeconds);
  struct tm day {};
  if (gmtime_r(&now, &day) == nullptr) {
    KIV_ERROR("Photos: no calendar date for %lld", static_cast<long long>(nowSeconds));
    return {};
  }
  // A UTC midnight is a whole multiple of 86400 seconds, so a real cutoff can't equal the -1 that
  // timegm returns on failure.
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  switch (window) {
    case PhotoDateWindow::kWeek:
      // The day may drop to zero or below: 3 March becomes day -4, which timegm turns into 24
      // February in a common year.
      day.tm_mday -= 7;
      break;
    case PhotoDateWindow::kMonth:
      // In January the month becomes -1, which timegm reads as December of the year before.
      day.tm_mon -= 1;
      break;
    case PhotoDateWindow::kYear:
      // 29 February 2024 becomes 29 February 2023, which is carried to 1 March 2023.
      day.tm_year -= 1;
      break;
    case PhotoDateWindow::kNone:
      break;
  }
  // timegm carries a day past the month's end into the next month.
  const time_t cutoff = timegm(&day);
  struct tm normal {};
  char text[32];
  if (cutoff == static_cast<time_t>(-1) || gmtime_r(&cutoff, &normal) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d", &normal) == 0) {
    KIV_ERROR("Photos: no cutoff date for %lld", static_cast<long long>(nowSeconds));
    return {};
  }
  return text;
}

int HttpBrowsePhotosRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                                  KivHttpResponse& response) {
  HttpBrowsePage page(*this, request, response);
  if (!page.ReadPeer()) return 0;
  const XPhotoProfile* profile = page.GetPhotoProfile();
  if (profile == nullptr) {
    KIV_ERROR("Photos: no photo profile");
    return HttpBrowsePage::NotFound(response);
  }
  CatalogueView& cache = *page.GetClientCache();
  const int32_t peerId = page.GetPeerId();
  const int32_t revision = page.GetRevision();
  const std::unique_ptr<XPageRequest> paging = page.ReadPaging();

  const std::vector<std::string> segments = HttpSplitPath(request.GetUrl().GetPath());
  std::vector<XFile> photos, folders;
  if (segments.size() >= 2 && segments[1] == "Photos") {
    // "/Browse/Photos/A/B" gives {A, B}; "/Browse/Photos" gives an empty path, for which folders
    // are listed but no photos are queried.
    const std::vector<std::string> folderPath(segments.begin() + 2, segments.end());
    cache.GetFoldersContainingMedia(CatalogueMedia::kPhoto, peerId, -1, revision, folderPath, folders, *profile, false);
    if (!folderPath.empty()) {
      cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, peerId, -1, revision, FieldFilters(), false, folderPath,
                                   photos, *profile, paging.get());
    }
    return page.Reply(*BuildPhotoFolderPage(request, peerId, photos, folders, nullptr),
                      "PhotoFolder.xsl");
  }
  FieldFilters filters;
  const PhotoDateWindow window = RequestedWindow(request);
  if (window != PhotoDateWindow::kNone) {
    // The cutoff is computed here and bound: no SQL text comes with the request.
    const std::string cutoff = PhotoWindowCutoff(kiv_get_time_ms64() / 1000, window);
    // kNone is already excluded, so an empty cutoff means the date could not be computed; the
    // request is refused rather than answered without its limit.
    if (cutoff.empty()) return HttpBrowsePage::NotFound(response);
    filters[CatalogueField::kPhotoTakenDay] = FieldFilter{FILTER_GREATER, cutoff};
  }
  cache.GetXFilesByDisplayPath(CatalogueMedia::kPhoto, peerId, -1, revision, filters, true, {}, photos, *profile,
                               paging.get());
  return page.Reply(*BuildPhotoFolderPage(request, peerId, photos, folders, nullptr), "Photos.xsl");
}
