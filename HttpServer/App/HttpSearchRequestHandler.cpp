/*
 * Searches one peer's songs and renders the hits as a page or a playlist. ReadPeer has to succeed
 * first, because the peer id, revision, profile and cache are then taken from the page object.
 * Search terms and format are checked before the catalogue is queried, so a refused request costs
 * no query. Both kinds of answer are built from the same list of files.
 */
#include "HttpServer/App/HttpSearchRequestHandler.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "HttpServer/App/HttpSearchQuery.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"

namespace {

constexpr const char* kSearchTitle = "Search Songs";

// What each format answers with.
struct SearchFormat {
  const char* format;
  bool page;
};
// The empty entry stands for a request without a format, which gets the page. Names are compared
// exactly, so "XML" is refused.
const SearchFormat kSearchFormats[] = {{"", true}, {"html", true}, {"xml", true}, {"pls", false}, {"m3u", false}, {"xspf", false}};

// The stylesheet parameter of each searched field.
const std::pair<const char*, CatalogueField> kSearchFields[] = {{"searchSong", CatalogueField::kMusicName},
                                                                {"searchArtist", CatalogueField::kMusicArtist},
                                                                {"searchAlbum", CatalogueField::kMusicAlbum}};

}  // namespace

int HttpSearchRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                            KivHttpResponse& response) {
  HttpBrowsePage page(*this, request, response);
  if (!page.ReadPeer()) return 0;
  const std::unique_ptr<XPageRequest> paging = page.ReadPaging();

  const std::optional<HttpSearchQuery> search = ParseSearchQuery(request.GetUrl().GetQuery());
  if (!search) {
    // A refusal rather than an empty success.
    KIV_INFO_LIMITED("Search: no search term");
    return HttpBrowsePage::NotFound(response);
  }
  const std::string format = GetQueryParameter(request, "format");
  const SearchFormat* kind = nullptr;
  for (const auto& entry : kSearchFormats) {
    if (format == entry.format) kind = &entry;
  }
  if (kind == nullptr) {
    char escaped[128];
    // The format is the client's own text, so it is escaped before it is logged, and the buffer's
    // size is passed along to bound the result.
    KivEscapeForLog(format.data(), format.size(), escaped, sizeof escaped);
    KIV_INFO_LIMITED("Search: no format <%s>", escaped);
    return HttpBrowsePage::NotFound(response);
  }
  // A shuffle of 1 or more replaces the order of the last recognised field; 0, or no parameter,
  // keeps it.
  const CatalogueOrder order =
      GetQueryParameterInt(request, "shuffle", 0) >= 1 ? CatalogueOrder::Random() : search->order;
  const XMusicProfile& profile = *page.GetMusicProfile();
  std::vector<XFile> files;
  page.GetClientCache()->GetXFiles(CatalogueMedia::kMusic, page.GetPeerId(), -1, page.GetRevision(), search->filters,
                                   files, profile, paging.get(), order);
  if (kind->page) {
    // The HTML's search form holds what was searched for, field by field.
    for (const auto& [parameter, field] : kSearchFields) {
      // All three parameters are set, with an empty text for a field not searched: "artist=Abc"
      // gives searchArtist "Abc" and leaves searchSong and searchAlbum empty.
      const auto found = search->filters.find(field);
      page.SetStylesheetParameter(parameter, found != search->filters.end() ? found->second.value : std::string());
    }
    // Its page and playlist links are this search again, however the page is rendered.
    const std::string query = SearchLinkQuery(request.GetUrl().GetQuery());
    // The link query cannot be empty here, since ParseSearchQuery found a field in the same raw
    // text.
    return page.Reply(*BuildSongListPage(page.GetPeerId(), files, kSearchTitle,
                                         search->term.c_str(), query.c_str()),
                      "Songs.xsl");
  }
  // Only pls, m3u and xspf get this far. The builder is handed the request rather than the table
  // entry.
  response.GetEntity().SetBody(BuildPlaylist(request, profile, page.GetPeerId(), files));
  SetPlaylistContentType(request, response, search->term);
  return 0;
}
