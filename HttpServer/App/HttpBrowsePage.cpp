/*
 * Carries a browse request from its query parameters to the finished reply. A handler makes one
 * HttpBrowsePage on the request, calls ReadPeer before it uses the peer id or revision, builds an
 * element tree and passes it to Reply. Reply reserves memory from the process-wide reply budget,
 * tries HTML when the client prefers it, and falls back to XML; the reservation then travels with
 * a large body. ReplyStream takes a separate way for long listings, without HTML or a budget
 * share. Failures are written into the response, while the handler's result stays 0.
 */
#include "HttpServer/App/HttpBrowsePage.h"

#include <malloc.h>

#include <memory>

#include "Config/ConfigManager.h"
#include "Core/Client/CatalogueView.h"
#include "HttpKit/KivChunkedInputStream.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/HttpRequestHandler.h"
#include "HttpServer/HttpServerBase.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/Peer.h"
#include "Xml/XPageRequest.h"

namespace {

// Has to agree with the "/Styles" row of the route table and the folder HttpAppServer::RenderPage
// reads.
constexpr const char* kDefaultStylesheetBase = "/Styles";

// What the page's text takes about, written out: its names, texts and attributes, and the
// indentation and markup around each element.
uint64_t TextBytes(const KivXmlElement& element) {
  // An estimate: a Count element with the text "12" gives 32 + 2 * 5 + 2 = 44. The 4 per attribute
  // are its space, equals sign and two quotes; growth by escaping is not counted.
  uint64_t bytes = 32 + 2 * element.GetName().size() + element.GetText().size();
  for (const auto& [name, value] : element.GetAttributes()) bytes += name.size() + value.size() + 4;
  for (const auto& child : element.GetChildren()) bytes += TextBytes(*child);
  return bytes;
}

// Made HTML on the server, a page holds at once its element tree, the tree as a libxml2
// document, the transform's result (the page's content as a fragment, then copied into the
// page) and the HTML text: 250 MB at the peak for the 6.8 MB of XML of 16,000 songs.
constexpr uint64_t kRenderBytesPerTextByte = 36;
// A render that took this much gives the allocator's free memory back to the system: the
// arenas would keep it, and a few such pages leave the process at their peak.
constexpr uint64_t kTrimAfterRenderBytes = 32 * 1024 * 1024;

}  // namespace

HttpBrowsePage::HttpBrowsePage(HttpRequestHandler& handler, const KivHttpRequest& request,
                               KivHttpResponse& response)
    : _server(handler.GetServer()), _request(request), _response(response), _cache(handler.GetClientCache()) {
  // _hasClient keeps a missing header apart from an empty one: the profile lookups get null for
  // the first and an empty string for the second.
  const std::string* agent = request.GetHeaders().Get("User-Agent");
  if (agent != nullptr) {
    _client = *agent;
    _hasClient = true;
  }
}

const XMusicProfile* HttpBrowsePage::GetMusicProfile() const {
  return _cache != nullptr ? _cache->GetXMusicProfile(_hasClient ? _client.c_str() : nullptr) : nullptr;
}

const XPhotoProfile* HttpBrowsePage::GetPhotoProfile() const {
  return _cache != nullptr ? _cache->GetXPhotoProfile(_hasClient ? _client.c_str() : nullptr, nullptr)
                           : nullptr;
}

bool HttpBrowsePage::ReadPeer() {
  const unsigned peerId = HttpRequestHandler::GetQueryParameterUnsigned(_request, "peerId", 0);
  if (peerId == 0) {
    KIV_ERROR_LIMITED("No peerId parameter specified");
    NotFound(_response);
    return false;
  }
  if (_cache == nullptr || GetMusicProfile() == nullptr) {
    KIV_ERROR("Browse page: no catalogue");
    NotFound(_response);
    return false;
  }
  // Ids above 2147483647 turn negative here: 4294967295 is kept as -1. PeerIdText turns the id
  // back into its unsigned form for the page.
  _peerId = static_cast<int32_t>(peerId);
  _revision = _cache->GetRevisionByPeerId(_peerId);
  return true;
}

std::unique_ptr<XPageRequest> HttpBrowsePage::ReadPaging() const {
  const int start = HttpRequestHandler::GetQueryParameterInt(_request, "start", 0);
  const int count = HttpRequestHandler::GetQueryParameterInt(_request, "count", 0);
  // Without a positive count, start is ignored and the whole list is meant; count=100 with
  // start=200 gives XPageRequest(100, 200), the count first.
  if (count <= 0) return nullptr;
  return std::make_unique<XPageRequest>(count, start);
}

void HttpBrowsePage::SetPeerAttributes(KivXmlElement& root) const {
  Peer peer;
  if (_cache == nullptr || !_cache->GetPeerServerNameById(_peerId, peer)) {
    KIV_WARNING_LIMITED("Browse: no buddy with id %d", static_cast<int>(_peerId));
    // Starts again from an empty Peer, so that nothing a failed lookup may have filled in reaches
    // the attributes.
    peer = Peer();
  }
  root.SetAttribute("PeerId", HttpRequestHandler::PeerIdText(_peerId));
  root.SetAttribute("ScreenName", peer.screenName);
  root.SetAttribute("Location", peer.location);
}

bool HttpBrowsePage::RendersHtml() const {
  // Any format turns server-side rendering off, even "html": that one yields XML with the
  // stylesheet instruction, for the browser to transform itself.
  return _server != nullptr && HttpRequestHandler::GetQueryParameter(_request, "format").empty() &&
         HttpPrefersHtml(_request.GetHeaders().Get("Accept")) && StylesheetBase() == kDefaultStylesheetBase;
}

void HttpBrowsePage::SetStylesheetParameter(std::string name, std::string value) {
  // Read when ReplyHtml renders, so parameters must be set before Reply is called.
  _parameters.emplace_back(std::move(name), std::move(value));
}

void HttpBrowsePage::MarkNegotiated() {
  // Without a format the same address answers XML or HTML by the request's Accept.
  if (HttpRequestHandler::GetQueryParameter(_request, "format").empty()) _response.GetHeaders().Set("Vary", "Accept");
}

// The share is taken by reference and moved only on success; after false it is still the caller's,
// for the XML body.
bool HttpBrowsePage::ReplyHtml(const KivXmlElement& root, const char* stylesheet,
                               std::unique_ptr<HttpReplyBudget::Share>& share) {
  if (!RendersHtml()) return false;
  std::string html;
  const bool rendered = _server->RenderPage(root, stylesheet, _parameters, html);
  // At 36 bytes per byte of text, a share reaches this limit at about 932,000 bytes of XML.
  if (share != nullptr && share->Bytes() >= kTrimAfterRenderBytes) malloc_trim(0);
  if (!rendered) {
    // An empty result means falling back to XML. Text left by a failed render is a page explaining
    // the failure, such as the one for missing web files, and is sent as a 503.
    if (html.empty()) return false;
    _response.SetStatus(503, "Service Unavailable");
  }
  _response.GetEntity().SetContentType("text/html; charset=utf-8");
  SetBudgetedBody(std::move(html), std::move(share));
  return true;
}

void HttpBrowsePage::SetBudgetedBody(std::string text, std::unique_ptr<HttpReplyBudget::Share> share) {
  KivHttpEntity& entity = _response.GetEntity();
  // A small body goes out without a reservation; its share ends with this call.
  if (text.size() < HttpReplyBudget::kMinBudgetedBytes || share == nullptr) {
    entity.SetBody(std::move(text));
    return;
  }
  // Read before the move below, which leaves text without its content.
  const auto length = static_cast<int64_t>(text.size());
  entity.SetInputStream(std::make_shared<HttpBudgetedBody>(std::move(text), std::move(share)));
  entity.SetContentLength(length);
}

bool HttpBrowsePage::HtmlFitsBudget(uint64_t textBytes) {
  // For 6,800,000 bytes of XML this asks for 244,800,000. It only asks; TakeShare does the
  // reserving.
  return HttpReplyBudget::Process().Fits(textBytes * kRenderBytesPerTextByte);
}

std::unique_ptr<HttpReplyBudget::Share> HttpBrowsePage::TakeShare(uint64_t textBytes) {
  // A page too large to render is charged for its XML alone, the form in which Reply will then
  // send it.
  const bool html = RendersHtml() && HtmlFitsBudget(textBytes);
  std::unique_ptr<HttpReplyBudget::Share> share =
      HttpReplyBudget::Process().Take(html ? textBytes * kRenderBytesPerTextByte : textBytes, "a browse page");
  // The reply is complete at this point, so a caller that gets null returns without calling Reply.
  if (share == nullptr) {
    // Replies in flight hold all the memory they may: the browser comes back shortly.
    MarkNegotiated();
    _response.SetStatus(503, "Service Unavailable");
    _response.GetHeaders().Set("Retry-After", "2");
    _response.GetEntity().SetBody(std::string());
  }
  return share;
}

int HttpBrowsePage::Reply(const KivXmlElement& root, const char* stylesheet) {
  std::unique_ptr<HttpReplyBudget::Share> share = TakeShare(TextBytes(root));
  if (share == nullptr) return 0;
  return Reply(root, stylesheet, std::move(share));
}

int HttpBrowsePage::Reply(const KivXmlElement& root, const char* stylesheet,
                          std::unique_ptr<HttpReplyBudget::Share> share) {
  MarkNegotiated();
  // Measured again on the finished tree, as the share may have been taken on an estimate made
  // before the page was built.
  const uint64_t textBytes = TextBytes(root);
  if (HtmlFitsBudget(textBytes)) {
    if (ReplyHtml(root, stylesheet, share)) return 0;
  } else if (RendersHtml()) {
    KIV_INFO_LIMITED("Browse page: %llu bytes of XML would take more than the replies' budget made HTML; sent as XML",
             static_cast<unsigned long long>(textBytes));
  }
  std::string text;
  root.Serialize(text);
  // The instruction has to go in before SetBudgetedBody, which moves the text away and fixes its
  // length.
  PrepareDocument(text, root.GetName(), stylesheet);
  SetBudgetedBody(std::move(text), std::move(share));
  return 0;
}

int HttpBrowsePage::ReplyStream(std::string& head, std::string_view rootName, const char* stylesheet,
                                std::shared_ptr<KivInputStream> body) {
  MarkNegotiated();
  PrepareDocument(head, rootName, stylesheet);
  SetListingBody(_request, _response, std::move(body));
  return 0;
}

void HttpBrowsePage::SetListingBody(const KivHttpRequest& request, KivHttpResponse& response,
                                    std::shared_ptr<KivInputStream> body) {
  KivHttpEntity& entity = response.GetEntity();
  if (request.GetProtocol() == "HTTP/1.0") {
    entity.SetInputStream(std::move(body));
    entity.SetContentLength(KivHttpEntity::kLengthUnknown);
    return;
  }
  // Chunked framing marks its own end with a zero-length chunk, so no content length is set.
  response.GetHeaders().Set("Transfer-Encoding", "chunked");
  entity.SetInputStream(std::make_shared<KivChunkedInputStream>(std::move(body)));
}

void HttpBrowsePage::PrepareDocument(std::string& text, std::string_view rootName, const char* stylesheet) {
  const std::string format = HttpRequestHandler::GetQueryParameter(_request, "format");
  // Other formats get the document unchanged. Empty text has no root to put the instruction
  // before.
  if (!text.empty() && (format.empty() || format == "html")) {
    InsertStylesheet(text, rootName, StylesheetBase() + "/" + stylesheet);
  }
  KivHttpEntity& entity = _response.GetEntity();
  entity.SetContentType("text/xml; charset=\"utf-8\"");
}

int HttpBrowsePage::NotFound(KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
  return 0;
}

std::string HttpBrowsePage::StylesheetBase() {
  std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire();
  if (config != nullptr) {
    // The text may belong to the configuration, which config keeps alive until the return has
    // copied it.
    const std::string& base = config->GetXmlDefaults().ClientConfig.HttpServerScriptsBase;
    if (!base.empty()) return base;
  }
  return kDefaultStylesheetBase;
}

void HttpBrowsePage::InsertStylesheet(std::string& text, std::string_view rootName, const std::string& href) {
  // Searching for the root's name skips the XML declaration, which must stay first in the
  // document.
  const size_t at = text.find("<" + std::string(rootName));
  if (at == std::string::npos) {
    KIV_ERROR("Browse page: no <%.*s> to put the stylesheet before", static_cast<int>(rootName.size()),
              rootName.data());
    return;
  }
  // The base comes from config.xml: escaped as an attribute value so it cannot end the
  // instruction's pseudo-attribute.
  std::string escaped;
  for (char c : href) {
    switch (c) {
      case '"':
        escaped += "&quot;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      // Without this, a question mark followed by a closing bracket would end the instruction
      // early.
      case '?':
        escaped += "%3f";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would count as -61 and
        // become a space. Only real control characters are replaced.
        escaped += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  text.insert(at, "<?xml-stylesheet type=\"text/xsl\" href=\"" + escaped + "\"?>\r\n");
}
