/*
 * Builds the documents that several handlers send, from catalogue records and the request's query
 * fields. A Songs page starts from SongListRoot and is then either filled as an element tree or
 * handed to an HttpSongListText that takes its songs one by one; playlists go through that same
 * writer. The functions returning a string run the matching builder to its end and hand back its
 * text. Buddy names, the photo profile and the test for the own peer come from the catalogue
 * behind the server pointer, and the builders still return a document when there is none.
 */
#include "HttpServer/HttpRequestHandler.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include "Core/Client/CatalogueView.h"
#include "HttpKit/KivUrl.h"
#include "HttpKit/KivUrlQuery.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/HttpServerBase.h"
#include "HttpServer/HttpSongListText.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/KivXmlElement.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"

namespace {

// Reads [blanks][sign]digits, saturating at [low, high]; no digit reads as 0.
long long ReadSaturated(const std::string& text, long long low, long long high) {
  // Only one sign is taken, so "+-5" stops at the second one and reads as 0.
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    // Clamping after every digit keeps value * 10 far from overflowing, however long the text is.
    // With high at 4294967295, "4294967296" reaches 429496729, then 4294967296, and is cut to the
    // limit. Negative numbers are built downwards, so INT_MIN is reached without its positive
    // counterpart, which an int could not hold; with low at 0, "-5" ends as 0.
    value = negative ? std::max(low, value * 10 - digit) : std::min(high, value * 10 + digit);
  }
  return value;
}

// AddPhotoElements dereferences file.photo on the strength of this test.
bool IsPhoto(const XFile& file) { return !file.isFolder && file.photo.has_value(); }

std::string ServerAddress(const std::string& host, uint16_t port) {
  return "http://" + host + ":" + std::to_string(port);
}

}  // namespace

std::string HttpRequestHandler::PeerIdText(int32_t peerId) {
  // The cast makes a negative id print as a positive number: -1 becomes 4294967295.
  return std::to_string(static_cast<uint32_t>(peerId));
}

std::string HttpRequestHandler::EncodeName(const std::string& name) { return HttpEncodeNameForPath(name); }

// Null without a server, so the callers here test the result before they use it.
CatalogueView* HttpRequestHandler::GetClientCache() { return _server != nullptr ? _server->GetClientCache() : nullptr; }

std::string HttpRequestHandler::GetQueryParameter(const KivHttpRequest& request,
                                                  const char* name) {
  // The query is parsed anew at each call. The caller cannot tell an absent field from an empty
  // value, as both return an empty string.
  const KivUrlQuery query(request.GetUrl().GetQuery());
  const std::string* value = query.GetField(name);
  return value != nullptr ? *value : std::string();
}

int HttpRequestHandler::GetQueryParameterInt(const KivHttpRequest& request, const char* name,
                                             int defaultValue) {
  const KivUrlQuery query(request.GetUrl().GetQuery());
  const std::string* value = query.GetField(name);
  if (value == nullptr) return defaultValue;
  // The default stands for an absent field only: a field present as "abc" has no digits and gives
  // 0, not defaultValue.
  return static_cast<int>(ReadSaturated(*value, INT_MIN, INT_MAX));
}

unsigned HttpRequestHandler::GetQueryParameterUnsigned(const KivHttpRequest& request,
                                                       const char* name, unsigned defaultValue) {
  const KivUrlQuery query(request.GetUrl().GetQuery());
  const std::string* value = query.GetField(name);
  if (value == nullptr) return defaultValue;
  return static_cast<unsigned>(ReadSaturated(*value, 0, UINT_MAX));
}

bool HttpRequestHandler::RefuseCrossSite(const KivHttpRequest& request, KivHttpResponse& response,
                                         const char* what) {
  const KivUrl& url = request.GetUrl();
  // The request's own host and port are passed as the site to compare with. On false the response
  // is untouched and the caller goes on to fill it; on true the 403 is set and the caller should
  // stop there.
  if (!HttpIsCrossSiteRequest(request.GetHeaders(), url.GetHost(), url.GetPort())) return false;
  KIV_WARNING_LIMITED("%s refused: cross-site request (403)", what);
  response.SetStatus(403, "Forbidden");
  return true;
}

int HttpRequestHandler::SendThroughRing(const KivHttpRequest& request, KivHttpResponse& response,
                                        const KivHttpRequestContext& context, int32_t peerId,
                                        const Peer& peer, XFile& file, bool albumArt) {
  if (_server == nullptr) return kKivHttpFailure;
  std::shared_ptr<KivInputStream> readSide;
  std::shared_ptr<KivOutputStream> writeSide;
  HttpServerBase::CreateMediaRing(readSide, writeSide);
  const int result =
      albumArt ? _server->SendAlbumArt(request, response, context, writeSide, peerId, peer, file)
               : _server->SendRemoteMedia(request, response, context, writeSide, peerId, peer, file);
  // The read side becomes the body only when the sender reports 0. On any other result the
  // response gets no body here, and this function's hold on both ends of the ring is dropped as it
  // returns.
  if (result == 0) HttpServerBase::AttachReplyBody(response, readSide);
  return result;
}

void HttpRequestHandler::SetPlaylistContentType(const KivHttpRequest& request, KivHttpResponse& response,
                                                const std::string& listName) {
  // MakePlaylistText reads the same field, so the headers and the text follow one choice. The
  // match is exact: "PLS" in capitals gets the XSPF type and extension.
  const std::string format = GetQueryParameter(request, "format");
  KivHttpEntity& entity = response.GetEntity();
  // The charset goes with the type: "utf-8" is no content coding a player could undo.
  const char* extension = ".xspf";
  if (format == "pls") {
    entity.SetContentType("audio/x-scpls; charset=\"utf-8\"");
    extension = ".pls";
  } else if (format == "m3u") {
    entity.SetContentType("audio/x-mpegurl; charset=\"utf-8\"");
    extension = ".m3u";
  } else {
    std::string type = GetQueryParameter(request, "ctype");
    if (type.empty()) type = "text/xspf+xml";
    // A "+" in a query reads as a space, so a ctype sent as "application/xspf+xml" arrives as
    // "application/xspf xml"; this puts the plus back.
    std::replace(type.begin(), type.end(), ' ', '+');
    // The reply writer turns control bytes into spaces, so the value stays one header.
    entity.SetContentType(type + "; charset=\"utf-8\"");
  }
  // A download: a browser that opened a playlist in place showed a dead player or raw XML.
  entity.SetContentDisposition(PlaylistDisposition(listName, extension));
}

std::string HttpRequestHandler::PlaylistDisposition(const std::string& listName, const char* extension) {
  // At most 100 bytes of the name, cut before a UTF-8 continuation byte.
  std::string name = listName.substr(0, 100);
  // The byte tested is the first one cut off. With 99 ASCII letters and then "é" (C3 A9), the
  // first cut keeps C3 and leaves A9, a continuation byte, outside; C3 is popped, the next byte
  // outside is then C3 itself, a lead byte, and the loop stops at 99.
  if (listName.size() > 100) {
    while (!name.empty() && (static_cast<unsigned char>(listName[name.size()]) & 0xC0) == 0x80) name.pop_back();
  }
  // Also reached when the cut above removed everything. The extension is added after the cut, so a
  // long name cannot lose it.
  if (name.empty()) name = "playlist";
  name += extension;
  // The plain form: ASCII letters, digits and a few marks, anything else "_"; the UTF-8
  // form (RFC 6266, RFC 8187) keeps every character but folder separators and controls.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string plain, encoded;
  const auto among = [](char c, std::string_view set) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           set.find(c) != std::string_view::npos;
  };
  for (const char c : name) {
    const unsigned char b = static_cast<unsigned char>(c);
    // Works on bytes, not characters: "é" becomes "__". A double quote is not in the set, since it
    // would end the quoted value early.
    plain += among(c, " -_.,()!+&'") ? c : '_';
    // Tested before the encoding, because "/" written as %2F would turn back into a separator when
    // the browser decodes the name.
    if (b < 0x20 || b == 0x7F || c == '/' || c == '\\') {
      encoded += '_';
    } else if (among(c, "!#$&+-.^_`|~")) {
      encoded += c;
    } else {
      // The high half of the byte comes first, then the low half: "é" gives %C3%A9 and a space
      // gives %20.
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0xF];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

void HttpRequestHandler::SetPageHeader(KivXmlElement& root, int32_t peerId,
                                       const char* containerName) {
  Peer peer;
  CatalogueView* cache = GetClientCache();
  if (cache == nullptr || !cache->GetPeerServerNameById(peerId, peer)) {
    KIV_WARNING_LIMITED("No buddy with id %d for the page header", static_cast<int>(peerId));
    // Reset so that nothing a failed lookup may have written is shown. The page is still built,
    // with its PeerId and with the names of an empty Peer.
    peer = Peer();
  }
  root.SetAttribute("PeerId", PeerIdText(peerId));
  root.SetAttribute("ScreenName", peer.screenName);
  root.SetAttribute("Location", peer.location);
  // Null leaves out both attributes, while an empty name still writes them. One is the name for
  // display, the other its form for a link's path.
  if (containerName != nullptr) {
    root.SetAttribute("DisplayContainer", containerName);
    root.SetAttribute("Container", HttpEncodeNameForPath(containerName));
  }
}

std::string HttpRequestHandler::BuildSongListXml(int32_t peerId, const std::vector<XFile>& files,
                                                 const char* containerName,
                                                 const char* searchTerm, const char* searchQuery) {
  std::string text;
  BuildSongListPage(peerId, files, containerName, searchTerm, searchQuery)->Serialize(text);
  return text;
}

std::unique_ptr<KivXmlElement> HttpRequestHandler::BuildSongListPage(
    int32_t peerId, const std::vector<XFile>& files, const char* containerName,
    const char* searchTerm, const char* searchQuery) {
  std::unique_ptr<KivXmlElement> root =
      SongListRoot(peerId, containerName, searchTerm, searchQuery);
  // Each record is passed on unfiltered; what becomes a song element is up to AddSong, and their
  // order is that of files.
  for (const XFile& file : files) HttpSongListText::AddSong(*root, file);
  return root;
}

std::unique_ptr<KivXmlElement> HttpRequestHandler::SongListRoot(int32_t peerId,
                                                                const char* containerName,
                                                                const char* searchTerm,
                                                                const char* searchQuery) {
  auto root = std::make_unique<KivXmlElement>("Songs");
  SetPageHeader(*root, peerId, containerName);
  // An empty search term is still written, which marks the page as a search; an empty searchQuery
  // is left out just like a null one.
  if (searchTerm != nullptr) root->SetAttribute("SearchTerm", searchTerm);
  if (searchQuery != nullptr && *searchQuery != '\0')
    root->SetAttribute("SearchQuery", searchQuery);
  return root;
}

std::unique_ptr<HttpSongListText> HttpRequestHandler::MakeSongListText(int32_t peerId,
                                                                       const char* containerName,
                                                                       const char* searchTerm,
                                                                       const char* searchQuery) {
  // The root is a temporary that dies at the end of this statement, so the writer returned must
  // not keep a reference to it.
  return HttpSongListText::MakeSongsPage(
      *SongListRoot(peerId, containerName, searchTerm, searchQuery));
}

void HttpRequestHandler::AddPhotoElements(int32_t peerId, const std::vector<XFile>& files,
                                          const XPhotoProfile& profile, const std::string& host,
                                          uint16_t port, KivXmlElement& parent,
                                          bool includeProfile) {
  static const char* const kSizes[][2] = {{"LargeImageURL", "largeImage"},
                                          {"MediumImageURL", "mediumImage"},
                                          {"SmallImageURL", "smallImage"}};
  const std::string server = ServerAddress(host, port);
  // Ends in "&" so that imageSize can follow directly: for a profile named P the query is built
  // from "clientProfile=P&imageSize=largeImage", and without the profile from
  // "imageSize=largeImage" alone.
  const std::string profileField =
      includeProfile ? "clientProfile=" + profile.profileName + "&" : std::string();
  for (const XFile& file : files) {
    if (!IsPhoto(file)) continue;
    const XPhoto& photo = *file.photo;
    const auto& formats = profile.fileFormatsSupported;
    // A type the profile does not list gets a link ending in .jpg, whatever the file is: photo 42
    // of peer 7 becomes /View/7/42.jpg. The same ending serves a listed type for which no
    // extension is known.
    const bool served = std::find(formats.begin(), formats.end(), file.fileType) != formats.end();
    const char* extension = served ? GetFileExtensionForType(file.fileType) : "jpg";
    if (extension == nullptr || *extension == '\0') extension = "jpg";
    const std::string path = KivUrl::PercentEncode(
        "/View/" + PeerIdText(peerId) + "/" + std::to_string(file.id) + "." + extension,
        false, true);
    KivXmlElement& element = parent.AddChild("Photo");
    element.SetAttribute("Id", std::to_string(file.id));
    // The three links share one path and differ only in the imageSize of their query.
    for (const auto& size : kSizes) {
      const std::string query =
          KivUrl::PercentEncode(profileField + "imageSize=" + size[1], true, true);
      element.AddChild(size[0], server + path + "?" + query);
    }
    element.AddChild("DisplayName", file.displayName);
    element.AddChild("Width", std::to_string(photo.width));
    element.AddChild("Height", std::to_string(photo.height));
    element.AddChild("DateTaken", std::to_string(photo.dateTaken));
    const std::pair<const char*, const std::string*> optional[] = {
        {"Title", &photo.title},           {"Subject", &photo.subject},
        {"Tags", &photo.tags},             {"Comments", &photo.comments},
        {"CameraMaker", &photo.cameraMaker}, {"CameraModel", &photo.cameraModel},
        {"Location", &photo.location}};
    // Empty texts get no element, whereas width, height and date above are written even when they
    // are 0.
    for (const auto& [name, value] : optional) {
      if (!value->empty()) element.AddChild(name, *value);
    }
    // Only -1 in both fields counts as no position. If just one is -1, both are written, since -1
    // is a valid coordinate too.
    if (photo.latitude != -1 || photo.longitude != -1) {
      element.AddChild("Latitude", std::to_string(photo.latitude));
      element.AddChild("Longitude", std::to_string(photo.longitude));
    }
  }
}

std::string HttpRequestHandler::BuildPhotoFolderXml(const KivHttpRequest& request, int32_t peerId,
                                                    const std::vector<XFile>& photos,
                                                    const std::vector<XFile>& folders,
                                                    const char* containerName) {
  std::string text;
  BuildPhotoFolderPage(request, peerId, photos, folders, containerName)->Serialize(text);
  return text;
}

std::unique_ptr<KivXmlElement> HttpRequestHandler::BuildPhotoFolderPage(
    const KivHttpRequest& request, int32_t peerId, const std::vector<XFile>& photos,
    const std::vector<XFile>& folders, const char* containerName) {
  const std::string& host = request.GetUrl().GetHost();
  const uint16_t port = request.GetUrl().GetPort();
  auto page = std::make_unique<KivXmlElement>("Photos");
  KivXmlElement& root = *page;
  SetPageHeader(root, peerId, containerName);
  for (const XFile& folder : folders) {
    std::string path = "/Browse/Photos";
    // One segment a name: "." and ".." (no real folder's names) would move the link.
    const auto& names = folder.displayPath;
    // Percent-encoding would not help here, since browsers treat %2E%2E as a dot segment as well.
    // The folder is dropped whole, because a path without that name would lead to another folder.
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return n == "." || n == ".."; })) {
      KIV_WARNING_LIMITED("Photos page: folder <%s> of peer %d left out, a dot name in its path",
                          KivEscapedForLog(folder.displayName, 160).c_str(), peerId);
      continue;
    }
    // Names "2019" and "Trip" give /Browse/Photos/2019/Trip; a folder with an empty displayPath
    // links to /Browse/Photos itself.
    for (const std::string& name : names) path += "/" + HttpEncodeNameForPath(name);
    KivXmlElement& element = root.AddChild("PhotoFolder");
    element.AddChild("URL", ServerAddress(host, port) + path);
    element.AddChild("DisplayName", folder.displayName);
  }
  CatalogueView* cache = GetClientCache();
  const XPhotoProfile* profile = cache != nullptr ? cache->GetXPhotoProfile("HTTP", nullptr)
                                                  : nullptr;
  // Without a profile there are no formats to choose links by, so the page goes out with its
  // sub-folders only. An empty photo list is not worth an error then.
  if (profile != nullptr) {
    AddPhotoElements(peerId, photos, *profile, host, port, root, true);
  } else if (!photos.empty()) {
    KIV_ERROR("Photos page: no photo profile, %zu photos left out", photos.size());
  }
  return page;
}

std::string HttpRequestHandler::BuildPlaylist(const KivHttpRequest& request,
                                              const XMusicProfile& profile, int32_t peerId,
                                              const std::vector<XFile>& files) {
  const std::unique_ptr<HttpSongListText> text = MakePlaylistText(request, profile, peerId, files.size());
  for (const XFile& file : files) text->Add(file);
  // Must follow the last Add and precede the reading of the text, which is complete only after it.
  text->End();
  // The writer is destroyed on return, so its text is moved out rather than copied, which matters
  // for a long list.
  return std::move(text->Text());
}

std::unique_ptr<HttpSongListText> HttpRequestHandler::MakePlaylistText(const KivHttpRequest& request,
                                                                       const XMusicProfile& profile,
                                                                       int32_t peerId, size_t entries) {
  // Built from the host and port the request came in on, so the player uses the address that
  // already worked for the list. The port is written even when it is 80; for port 8080 and peer id
  // -1 the prefix ends in ":8080/Play/4294967295/".
  const std::string server =
      ServerAddress(request.GetUrl().GetHost(), request.GetUrl().GetPort()) + "/Play/" +
      PeerIdText(peerId) + "/";
  CatalogueView* cache = GetClientCache();
  // One lookup of the buddy for the whole list, not one per song.
  const bool isThisPeer = cache != nullptr && cache->IsThisPeer(peerId);
  // Without a catalogue the writer gets a null profile and the peer is treated as a remote one.
  return HttpSongListText::MakePlaylist(GetQueryParameter(request, "format"), server,
                                        cache != nullptr ? &profile : nullptr, isThisPeer, entries);
}
