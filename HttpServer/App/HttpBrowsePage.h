// The frame every browse page follows: the client's delivery profiles from its User-Agent,
// the buddy named by "peerId" (404 without one) with its revision read once for every
// query of the page, the buddy attributes of the root, and the reply with the stylesheet
// instruction. One frame per request; the photo and search pages use it too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "HttpServer/HttpPageRenderer.h"
#include "HttpServer/HttpReplyBudget.h"

class CatalogueView;
class HttpRequestHandler;
class HttpServerBase;
class KivInputStream;
class KivHttpRequest;
class KivHttpResponse;
class KivXmlElement;
class XMusicProfile;
class XPageRequest;
class XPhotoProfile;

class HttpBrowsePage {
 public:
  HttpBrowsePage(HttpRequestHandler& handler, const KivHttpRequest& request, KivHttpResponse& response);

  // Null only without a catalogue (the page then answers 404).
  CatalogueView* GetClientCache() const { return _cache; }
  const KivHttpRequest& GetRequest() const { return _request; }
  // The profiles of the client the User-Agent names; null without a catalogue.
  const XMusicProfile* GetMusicProfile() const;
  const XPhotoProfile* GetPhotoProfile() const;

  // Reads "peerId" and the buddy's revision. False when there is no catalogue or the id is
  // absent, 0 or no number: the reply is then the 404, already set.
  bool ReadPeer();
  int32_t GetPeerId() const { return _peerId; }
  // The page "count" (greater than 0) and "start" ask for; null for the whole list.
  std::unique_ptr<XPageRequest> ReadPaging() const;
  int32_t GetRevision() const { return _revision; }
  // "PeerId" (unsigned), "ScreenName", "Location"; empty names (and the assertion logged)
  // for an id that names no library.
  void SetPeerAttributes(KivXmlElement& root) const;

  // Whether the page goes out as HTML: no "format", an Accept header that prefers HTML
  // (a browser's), the server's own stylesheets (HttpServerScriptsBase unset) and a server
  // that renders pages. Otherwise, and whenever rendering fails, it goes out as XML.
  bool RendersHtml() const;
  // Songs a streamed list may hold to be read whole and rendered; a longer one goes out as
  // XML, streamed, and a browser asking for HTML gets its first page instead.
  static constexpr size_t kMaxRenderedSongs = 20000;
  // The songs of one page: the stylesheets' pageSize, which paging.js also starts from.
  static constexpr int32_t kPageSongs = 100;
  // A stylesheet parameter for the HTML form (the XML carries none).
  void SetStylesheetParameter(std::string name, std::string value);

  // The page under root as the body: the HTML its stylesheet makes of the tree when
  // RendersHtml, else the XML with the stylesheet instruction for format "" or "html", as
  // text/xml. A large page takes its share of the replies' budget while it is made and sent;
  // without room it is 503 with Retry-After. Returns the handler's result (0).
  int Reply(const KivXmlElement& root, const char* stylesheet);
  // The same with the share taken before the page was built.
  int Reply(const KivXmlElement& root, const char* stylesheet, std::unique_ptr<HttpReplyBudget::Share> share);
  // A share of the budget for a page of about textBytes of XML (more when it is made HTML);
  // null when there was no room, and the reply is then 503 with Retry-After.
  std::unique_ptr<HttpReplyBudget::Share> TakeShare(uint64_t textBytes);
  // Whether a page of about textBytes of XML may be made HTML: what that takes fits the
  // replies' budget. A larger page goes to a browser as its XML, or from its first page.
  static bool HtmlFitsBudget(uint64_t textBytes);
  // A document streamed as it is written (SetListingBody); head holds its beginning, up to
  // the root's start tag at least, and takes the instruction as Reply's XML does, before
  // the stream reads it. Always XML.
  int ReplyStream(std::string& head, std::string_view rootName, const char* stylesheet,
                  std::shared_ptr<KivInputStream> body);
  // A listing of unknown length as the body: chunked for an HTTP/1.1 client, so that a cut
  // reply is seen as cut, ended by the connection's close for an HTTP/1.0 one.
  static void SetListingBody(const KivHttpRequest& request, KivHttpResponse& response,
                             std::shared_ptr<KivInputStream> body);

  // 404 "File Not Found" "HTTP/1.0" without a body; returns 0.
  static int NotFound(KivHttpResponse& response);
  // config.xml's HttpServerScriptsBase when set, else "/Styles".
  static std::string StylesheetBase();
  // Inserts <?xml-stylesheet ...?> and CR LF before the first "<rootName" of text.
  static void InsertStylesheet(std::string& text, std::string_view rootName, const std::string& href);

 private:
  // The instruction into text (unless empty) for format "" or "html"; the content type.
  void PrepareDocument(std::string& text, std::string_view rootName, const char* stylesheet);

  // "Vary: Accept" when no format fixes the answer's form.
  void MarkNegotiated();
  // The HTML of the page under root through the stylesheet as the body; false when not
  // rendered.
  // share: what the page may take of the replies' budget (HttpReplyBudget.h), moved to the
  // HTML's bytes once made.
  bool ReplyHtml(const KivXmlElement& root, const char* stylesheet, std::unique_ptr<HttpReplyBudget::Share>& share);
  // text as the body, holding its share of the budget until the client has it.
  void SetBudgetedBody(std::string text, std::unique_ptr<HttpReplyBudget::Share> share);

  HttpServerBase* _server;
  const KivHttpRequest& _request;
  KivHttpResponse& _response;
  CatalogueView* _cache;
  std::string _client;
  bool _hasClient = false;
  int32_t _peerId = 0;
  int32_t _revision = 0;
  HttpPageRenderer::Parameters _parameters;
};
