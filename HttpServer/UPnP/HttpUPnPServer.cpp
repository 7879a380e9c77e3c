/*
 * Runs one buddy's UPnP media server device: it answers the content-directory and registrar
 * actions and serves the media, art and icons behind its URLs. The constructor fills _extensions
 * from the object table; Browse picks among them by id, Search by class, and the chosen object
 * writes the reply. SetupDevice must run before media can be served, since it creates _fileServer
 * and _urlBase, both guarded by _setupMutex. A catalogue signal wakes the shared housekeeping, and
 * DoHouseKeeping then raises _updateId and publishes it.
 */
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/UPnPContainers.h"
#include "HttpServer/UPnP/UPnPHouseKeeping.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "Config/ConfigManager.h"
#include "Core/Client/CatalogueView.h"
#include "Core/Client/ClientContentCache.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/HttpFileRequestHandler.h"
#include "HttpServer/HttpServerBase.h"
#include "HttpServer/UPnP/HttpUPnPObjects.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivInterfaceAddresses.h"
#include "UPnPKit/KivUpnpAction.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"

namespace {

constexpr const char* kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr unsigned kUpdateEventRateMs = 2000;
constexpr const char* kImagesPath = "/Images";
constexpr const char* kViewPath = "/View";

// Tries the part at each offset where it still fits. The early return covers a part longer than
// the text; an empty part matches anything.
bool ContainsNoCase(const std::string& text, const char* part) {
  const size_t length = std::strlen(part);
  if (length > text.size()) return false;
  for (size_t i = 0; i + length <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, part, length) == 0) return true;
  }
  return false;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Fills in a complete 404 reply. Callers then return 0, because the request has been answered and
// only the status tells of the failure.
void FileNotFound(KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
  response.GetEntity().SetBody(std::string());
}

// Without a configuration the device is not limited to local clients.
bool UPnPLocalOnly() { return ThePeerConfig ? ThePeerConfig->GetUPnPLocalOnly() : false; }

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

// Gives the device a UDN in one of three ways: a complete stored UUID is returned unchanged, one
// with only a good 8-4-4-4- head gets a node made from the peer id, and anything else gives a
// fixed head plus the peer id. Each result depends on the arguments alone, so a device keeps its
// identity across restarts.
std::string UPnPDeviceUdn(const std::string& storedUuid, int32_t peerServerId) {
  char node[16];
  // Twelve hex digits: "01" and the peer id padded to ten, so peer 5 gives "010000000005". The
  // cast through uint32_t keeps a negative id at eight digits; widened directly it would give
  // sixteen and be cut off by the buffer.
  snprintf(node, sizeof node, "01%010" PRIx64, static_cast<uint64_t>(static_cast<uint32_t>(peerServerId)));
  // Checks the length before it forms the iterators, so a short string yields false instead of
  // reading past its end. The cast to unsigned char is needed because isxdigit is undefined for
  // negative values.
  const auto hexRun = [&](size_t at, size_t length) {
    return at + length <= storedUuid.size() &&
           std::all_of(storedUuid.begin() + static_cast<std::ptrdiff_t>(at),
                       storedUuid.begin() + static_cast<std::ptrdiff_t>(at + length),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  // 8-4-4-4- as stored; then the node.
  const bool head = storedUuid.size() >= 24 && hexRun(0, 8) && storedUuid[8] == '-' && hexRun(9, 4) &&
                    storedUuid[13] == '-' && hexRun(14, 4) && storedUuid[18] == '-' && hexRun(19, 4) &&
                    storedUuid[23] == '-';
  // 24 characters of head and 12 of node make 36; anything longer or shorter is not taken as it
  // stands.
  if (head && storedUuid.size() == 36 && hexRun(24, 12)) return storedUuid;
  if (!head) {
    char text[64];
    snprintf(text, sizeof text, "4c756d69-7661-7374-0000-%012x", static_cast<uint32_t>(peerServerId));
    KIV_WARNING("UPnP device of peer %d: no stored UUID, using %s", peerServerId, text);
    return text;
  }
  // Keeps the first 24 characters, trailing dash included, and puts the node in place of whatever
  // followed.
  const std::string udn = storedUuid.substr(0, 24) + node;
  KIV_WARNING("UPnP device of peer %d: stored UUID %s has no node, using %s", peerServerId, storedUuid.c_str(),
              udn.c_str());
  return udn;
}

// Reads the file id from the leading digits of the path's third segment. "12.mp3" gives 12, and a
// segment that starts with no digit gives 0 with kOk, which leaves it to the catalogue lookup to
// find nothing.
UPnPMediaPathStatus ReadUPnPMediaPath(std::string_view path, uint32_t& fileId) {
  fileId = 0;
  const std::vector<std::string> segments = HttpSplitPath(path);
  if (segments.size() != 3) return UPnPMediaPathStatus::kNotThreeSegments;
  uint64_t value = 0;
  for (char c : segments[2]) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so value is at most UINT32_MAX before the next multiplication and
    // cannot overflow 64 bits. "4294967295" passes; "4294967296" is kBadId, with fileId still 0.
    if (value > UINT32_MAX) return UPnPMediaPathStatus::kBadId;
  }
  fileId = static_cast<uint32_t>(value);
  return UPnPMediaPathStatus::kOk;
}

// Builds the device with its state variables, paths and objects, but starts no housekeeping and
// makes no file server; that is left to SetupDevice.
HttpUPnPServer::HttpUPnPServer(CatalogueView* clientCache, int32_t peerServerId, const std::string& friendlyName,
                               bool /*showAddress*/, const std::string& udn, int port, bool emulateMediaConnect)
    : KivUpnpMediaServerDevice(friendlyName, UPnPDeviceUdn(udn, peerServerId), port, UPnPLocalOnly()),
      _peerServerId(peerServerId),
      _clientCache(clientCache),
      _emulateMediaConnect(emulateMediaConnect) {
  // Read before the service is set up, so the variables start from the current revision and not
  // from a default that would have to be corrected by an event.
  _updateId = ReadRevision().current;
  if (KivUpnpService* directory = FindServiceByType(kContentDirectoryType)) {
    const std::string id = std::to_string(_updateId.load());
    // The value is a pair of container id and update id: at revision 42 it reads "1,42".
    directory->SetStateVariable("ContainerUpdateIDs", "1," + id);
    directory->SetEventRateMs("ContainerUpdateIDs", kUpdateEventRateMs);
    directory->SetStateVariable("SystemUpdateID", id);
    directory->SetEventRateMs("SystemUpdateID", kUpdateEventRateMs);
  }
  SetMediaPath(_emulateMediaConnect ? "/WMPNSSv4" : "/Play");
  SetAlbumArtPath("/AlbumArt");
  // Objects are added in table order, and OnSearch depends on it, because it takes the first one
  // whose class matches.
  for (const HttpUPnPObjectRow& row : HttpUPnPObjectTable()) {
    if (row.maker == nullptr) continue;
    // The objects get pointers to this server's _updateId and _revision, so they see each new
    // revision without being told. It also means they must not outlive the server, which owns them
    // in _extensions.
    HttpUPnPExtension::Setup setup{this, clientCache, peerServerId, row.objectId, row.upnpClass,
                                   &_updateId, &_revision};
    AddExtension(row.maker(setup));
  }
}

// Leaves housekeeping before the members go away, since a wake would otherwise reach a server
// being destroyed.
HttpUPnPServer::~HttpUPnPServer() {
  // The engine stopped the device; a device never started has no threads of ours.
  StopHouseKeeping();
  KivUpnpDevice::Stop();
}

// The signal carries changes of all peers, so others are filtered out here. It only wakes the
// task; the revision is read later in DoHouseKeeping, not on the signalling thread.
void HttpUPnPServer::RevisionSlot::Receive(const int32_t& peerId) {
  if (peerId == _server->_peerServerId) UPnPHouseKeeping::Shared().Wake(_server);
}

bool HttpUPnPServer::StartHouseKeeping() {
  // Leaves first, so a second start neither joins nor connects twice.
  StopHouseKeeping();
  // Only woken: the catalogue signals every stored delta, so nothing polls its revision.
  // Joined before the wake is connected: a delta stored during the first run still queues
  // another, and one stored before it is read by that run.
  if (!UPnPHouseKeeping::Shared().Join(this)) return false;
  if (_clientCache != nullptr) _clientCache->GetRevisionSignal().Connect(&_revisionSlot);
  return true;
}

// Undoes the start in reverse: the signal is cut before the task is left, so no new wake is asked
// for a server that has gone. It is also called for a server that never joined, by the destructor
// and by StartHouseKeeping itself.
void HttpUPnPServer::StopHouseKeeping() {
  Signal1<int32_t>::Disconnect(&_revisionSlot);
  UPnPHouseKeeping::Shared().Leave(this);
}

void HttpUPnPServer::AddExtension(std::unique_ptr<HttpUPnPExtension> extension) {
  if (extension) _extensions.push_back(std::move(extension));
}

bool HttpUPnPServer::PreCreateClientConnection(const Peer& peer) {
  ClientContentCache* content = _clientCache != nullptr ? _clientCache->GetClientContentCache() : nullptr;
  return content != nullptr && content->PreCreateClientConnection(peer);
}

// Returns a shared copy made under the lock, so a request keeps its file server alive even if
// SetupDevice puts a new one in place meanwhile.
std::shared_ptr<HttpServerBase> HttpUPnPServer::GetFileServer() const {
  KivMutexLock lock(_setupMutex);
  return _fileServer;
}

// Locked because SetupDevice writes _urlBase. Before that has run the base is empty and only the
// path comes back. The three getters below follow the same rule.
std::string HttpUPnPServer::GetMediaUrl() const {
  KivMutexLock lock(_setupMutex);
  return _urlBase + GetMediaPath();
}

std::string HttpUPnPServer::GetAlbumArtUrl() const {
  KivMutexLock lock(_setupMutex);
  return _urlBase + GetAlbumArtPath();
}

std::string HttpUPnPServer::GetImagesUrl() const {
  KivMutexLock lock(_setupMutex);
  return _urlBase + kImagesPath;
}

std::string HttpUPnPServer::GetViewUrl() const {
  KivMutexLock lock(_setupMutex);
  return _urlBase + kViewPath;
}

// Prepares everything that depends on the port and the network. File server and URL base are built
// in locals and published together under the lock, so an early failure leaves the old pair in
// place.
int HttpUPnPServer::SetupDevice() {
  const int port = GetPort();
  HttpServerBaseSettings settings;
  settings.clientCache = _clientCache;
  settings.port = port;
  settings.localListen = IsLocalOnly();
  auto fileServer = std::make_shared<HttpServerBase>(settings);
  _updateId = ReadRevision().current;
  std::vector<KivInterfaceAddress> interfaces;
  if (KivListInterfaceAddresses(interfaces) != 0) return kKivInterfaceListFailed;
  std::string address;
  // Takes the first interface that has a usable address; the unset address and loopback would be
  // of no use to a player on another machine.
  for (const KivInterfaceAddress& entry : interfaces) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &entry.address, text, sizeof text);
    if (std::strcmp(text, "0.0.0.0") != 0 && std::strcmp(text, "127.0.0.1") != 0) {
      address = text;
      break;
    }
  }
  // With no such interface the URLs still work for players on this machine.
  if (address.empty()) address = "127.0.0.1";
  {
    KivMutexLock lock(_setupMutex);
    _fileServer = std::move(fileServer);
    _urlBase = "http://" + address + ":" + std::to_string(port);
  }
  // The task starts last: a failed start leaves no thread behind.
  if (!StartHouseKeeping()) return -1;
  return SetupDeviceBase();
}

// Each path serves twice: as the URL path a client asks for, which ServeImage answers, and
// appended to the resource folder as the file's place on disk.
int HttpUPnPServer::SetupIcons() {
  static constexpr struct {
    const char* mimeType;
    int size;
    const char* path;
  } kIcons[] = {
      {"image/jpeg", 120, "/Images/Main-Mark_120px.jpg"},
      {"image/jpeg", 48, "/Images/Main-Mark_48px.jpg"},
      {"image/png", 120, "/Images/Main-Mark_120px.png"},
      {"image/png", 48, "/Images/Main-Mark_48px.png"},
  };
  const std::string folder = ResourceFolder();
  for (const auto& icon : kIcons) {
    AddIcon(KivUpnpIcon{icon.mimeType, icon.size, icon.size, 24, icon.path, folder + icon.path});
  }
  return 0;
}

// Housekeeping goes first, so no update is published on a device that is shutting down.
int HttpUPnPServer::Stop() {
  StopHouseKeeping();
  return KivUpnpMediaServerDevice::Stop();
}

// Reads the revision to show and, when the read also yields one for lookups, stores it in
// _revision. If it yields none, the last known value stays.
HttpShownRevision HttpUPnPServer::ReadRevision() {
  std::optional<int32_t> revision;
  const HttpShownRevision shown = _revisions.Read(_clientCache, _peerServerId, &revision);
  if (revision) _revision = *revision;
  return shown;
}

void HttpUPnPServer::DoHouseKeeping() {
  if (_clientCache == nullptr) return;
  // Going through ReadRevision also refreshes _revision, even when the update id below turns out
  // unchanged.
  const int32_t revision = ReadRevision().current;
  // Growth from 0 counts too: a buddy online before its catalogue arrived.
  if (revision <= _updateId.load()) return;
  // Stored before the variables are set, so a client that reacts to the event finds the new number
  // in its next reply. From 41 to 42 the events carry "1,42" and "42"; an equal or lower revision
  // never gets this far.
  _updateId = revision;
  KIV_INFO("HttpUPnPServer::DoHouseKeeping(%d) Update", revision);
  if (KivUpnpService* directory = FindServiceByType(kContentDirectoryType)) {
    directory->SetStateVariable("ContainerUpdateIDs", "1," + std::to_string(revision));
    directory->SetStateVariable("SystemUpdateID", std::to_string(revision));
  }
}

std::string HttpUPnPServer::MapContainerId(const std::string& id) { return UPnPContainerName(id); }

// Finds the first usable upnp:class term and gives its value. Later class terms are ignored, as
// are terms on other properties. Without one it returns false, with partial false and classText
// untouched.
bool HttpUPnPServer::ParseSearchCriteria(std::string_view criteria, std::string& classText,
                                         bool& partial) {
  partial = false;
  std::vector<UPnPCriteriaTerm> terms;
  ScanUPnPCriteria(criteria, terms);
  for (const UPnPCriteriaTerm& term : terms) {
    if (term.property != "upnp:class" || term.op == UPnPCriteriaOp::kOther) continue;
    classText = term.value;
    // Only "contains" asks for a partial match; the other accepted operators leave the comparison
    // to the object's normal class rule.
    partial = term.op == UPnPCriteriaOp::kContains;
    return true;
  }
  return false;
}

// The object whose id is the longest that begins the requested one ("ArtistSong/1" is
// ArtistSong's, not Artist's), whatever the order of the objects' table.
HttpUPnPExtension* HttpUPnPServer::FindById(const std::string& id) const {
  HttpUPnPExtension* found = nullptr;
  for (const auto& object : _extensions) {
    if (!object->MatchesIdPrefix(id)) continue;
    // Strictly longer, so of two objects with ids of equal length the one added first stays.
    if (found == nullptr || object->GetObjectId().size() > found->GetObjectId().size()) found = object.get();
  }
  return found;
}

// A successful reply with no objects in it. Each argument is set only if those before it were, and
// the first failure is returned.
int HttpUPnPServer::SetEmptyResult(KivUpnpAction& action) const {
  std::string didl;
  HttpUPnPExtension::OpenDocument(didl);
  HttpUPnPExtension::CloseDocument(didl);
  int result = action.SetEscapedArgumentValue("Result", std::move(didl));
  if (result == 0) result = action.SetArgumentValue("NumberReturned", "0");
  if (result == 0) result = action.SetArgumentValue("TotalMatches", "0");
  if (result == 0) result = action.SetArgumentValue("UpdateID", std::to_string(GetUpdateId()));
  return result;
}

// The object gets the mapped id, while an error is reported with the id the client sent.
int HttpUPnPServer::OnBrowseMetadata(KivUpnpAction& action, const std::string& objectId) {
  const std::string id = MapContainerId(objectId);
  HttpUPnPExtension* object = FindById(id);
  if (object == nullptr) return HttpUPnPExtension::NoSuchObject(action, objectId);
  UPnPBrowseArguments args;
  if (HttpUPnPExtension::ReadBrowseArguments(action, args) != 0) return -1;
  return object->BrowseMetaData(action, id, args);
}

// Picks the object by id as the metadata call does, but an unknown id is not yet an error: the
// action may be a Search.
int HttpUPnPServer::OnBrowseDirectChildren(KivUpnpAction& action, const std::string& objectId) {
  const std::string id = MapContainerId(objectId);
  HttpUPnPExtension* object = FindById(id);
  if (object == nullptr) {
    // A Search with empty criteria comes here; a Browse has no criteria to read.
    std::string criteria;
    if (action.GetArgumentValue("SearchCriteria", criteria) != 0) {
      return HttpUPnPExtension::NoSuchObject(action, objectId);
    }
    // The search starts over from the root, because the container id named no object.
    return OnSearch(action, "0", criteria);
  }
  UPnPBrowseArguments args;
  if (HttpUPnPExtension::ReadBrowseArguments(action, args) != 0) return -1;
  return object->Browse(action, id, args);
}

// Chooses the object by the class in the criteria, not by the container; the container id is only
// passed on to it. When no class matches, the client gets an empty success instead of an error.
int HttpUPnPServer::OnSearch(KivUpnpAction& action, const std::string& containerId,
                             const std::string& criteria) {
  // The composer list is browsed, not searched.
  if (const char* composers = UPnPContainer(UPnPContainerKind::kComposers).id; containerId == composers) {
    return OnBrowseDirectChildren(action, composers);
  }
  const std::string id = MapContainerId(containerId);
  std::string classText;
  bool partial = false;
  const bool parsed = !criteria.empty() && ParseSearchCriteria(criteria, classText, partial);
  for (const auto& object : _extensions) {
    // Criteria from which no class could be read are compared as a whole, so a bare class name
    // works too. In that case partial is still false.
    if (!object->MatchesClass(parsed ? classText : criteria, partial)) continue;
    UPnPBrowseArguments args;
    if (HttpUPnPExtension::ReadBrowseArguments(action, args) != 0) return -1;
    return object->Search(action, id, criteria, args);
  }
  return SetEmptyResult(action);
}

int HttpUPnPServer::OnGetSortCapabilities(KivUpnpAction& action) {
  return action.SetArgumentValue("SortCaps", kSortCaps) == 0 ? 0 : -1;
}

int HttpUPnPServer::OnGetSearchCapabilities(KivUpnpAction& action) {
  return action.SetArgumentValue("SearchCaps", kSearchCaps) == 0 ? 0 : -1;
}

// Source is a constant of this server, while Sink is copied from the service's state variable. Any
// failure is reported as -1.
int HttpUPnPServer::OnGetProtocolInfo(KivUpnpAction& action) {
  if (action.SetArgumentValue("Source", kSourceProtocols) != 0) return -1;
  return action.SetOutputFromStateVariable("Sink") == 0 ? 0 : -1;
}

// Guards the three registrar actions. The addresses are compared only in local-only mode;
// otherwise any client is accepted.
bool HttpUPnPServer::IsRegistrarClientAllowed(const KivUpnpAction& action) const {
  if (!IsLocalOnly()) return true;
  const KivHttpRequestContext& context = action.GetContext();
  if (KivHttpServer::IsAcceptable(context.localAddress, context.remoteAddress)) return true;
  KIV_INFO_LIMITED("UPnP registrar: %s is not on the local network", AddressText(context.remoteAddress).c_str());
  return false;
}

int HttpUPnPServer::OnIsAuthorized(KivUpnpAction& action) {
  if (!IsRegistrarClientAllowed(action)) return -1;
  return action.SetArgumentValue("Result", "1");
}

int HttpUPnPServer::OnIsValidated(KivUpnpAction& action) {
  if (!IsRegistrarClientAllowed(action)) return -1;
  return action.SetArgumentValue("Result", "1");
}

int HttpUPnPServer::OnRegisterDevice(KivUpnpAction& action) {
  if (!IsRegistrarClientAllowed(action)) action.SetArgumentValue("RegistrationRespMsg", "");
  return 0;
}

// Chooses between the device's own description and one with changed model and maker fields. One
// agent name is enough by itself, while the others count only when _emulateMediaConnect is set. A
// request without a User-Agent gets the plain description, whatever its other headers say.
int HttpUPnPServer::ProcessGetDescription(const KivHttpRequest& request,
                                          const KivHttpRequestContext& context,
                                          KivHttpResponse& response) {
  const std::string* agent = request.GetHeaders().Get("User-Agent");
  const std::string* avClient = request.GetHeaders().Get("X-AV-Client-Info");
  const bool emulate =
      agent != nullptr &&
      (ContainsNoCase(*agent, "Microsoft-Windows") ||
       (_emulateMediaConnect && (ContainsNoCase(*agent, "Sonos") ||
                                 (avClient != nullptr && ContainsNoCase(*avClient, "PLAYSTATION 3")))));
  if (!emulate) return KivUpnpMediaServerDevice::ProcessGetDescription(request, context, response);
  // Written from a copy: a concurrent request never sees these fields.
  KivUpnpDeviceInfo info = GetInfo();
  info.modelName = "Windows Media Player Sharing";
  info.modelNumber = "12.0";
  info.manufacturer = "Microsoft";
  info.manufacturerUrl = "http://www.microsoft.com/";
  info.modelUrl = "http://www.microsoft.com/";
  response.GetEntity().SetBody(WriteDescription(info));
  response.GetEntity().SetContentType("text/xml");
  return 0;
}

// A folder set on the server wins over the configured one. Acquire gives a shared pointer, so the
// configuration stays alive while its folder is read; without any configuration the result is
// empty.
std::string HttpUPnPServer::ResourceFolder() const {
  if (!_resourceFolder.empty()) return _resourceFolder;
  std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire();
  return config != nullptr ? config->GetResourceFolder().ToStdString() : std::string();
}

int HttpUPnPServer::ServeImage(const KivHttpRequest& request, KivHttpResponse& response) {
  // The handler is made for this one request, so its callback's hold on this server ends with the
  // call.
  HttpFileRequestHandler images(nullptr, kImagesPath, [this] { return ResourceFolder(); });
  KivHttpRequestContext unused;
  return images.SetupResponse(request, unused, response);
}

// Takes out the images and photo views by path prefix before the base sees the request. These
// comparisons are case-sensitive, unlike those in ProcessFileRequest.
int HttpUPnPServer::ProcessHttpGetRequest(const KivHttpRequest& request,
                                          const KivHttpRequestContext& context,
                                          KivHttpResponse& response) {
  const std::string& path = request.GetUrl().GetPath();
  if (path.compare(0, std::strlen(kImagesPath), kImagesPath) == 0) return ServeImage(request, response);
  if (path.compare(0, std::strlen(kViewPath), kViewPath) == 0) {
    return ProcessFileRequest(request, context, response);
  }
  return KivUpnpMediaServerDevice::ProcessHttpGetRequest(request, context, response);
}

// Serves a song, album art or photo. It identifies the buddy, reads the file id, looks the file up
// by the kind its path names, and lets the file server write into a ring whose other end becomes
// the reply body. It returns 0 throughout: failures are told by the HTTP status.
int HttpUPnPServer::ProcessFileRequest(const KivHttpRequest& request,
                                       const KivHttpRequestContext& context,
                                       KivHttpResponse& response) {
  response.GetHeaders().Set("Accept-Ranges", "bytes");
  if (request.GetMethod() != "GET" && request.GetMethod() != "HEAD") {
    response.SetStatus(500, "Internal Server Error");
    response.SetProtocol("HTTP/1.0");
    response.GetEntity().SetBody(std::string());
    return 0;
  }
  const std::string& path = request.GetUrl().GetPath();
  Peer activePeer;
  // Besides checking that the buddy is known, this fills activePeer, which the send below needs.
  if (_clientCache == nullptr || !_clientCache->GetPeerServerNameById(_peerServerId, activePeer)) {
    KIV_ERROR_LIMITED("HTTP PARSE DIR REQUEST: INVALID PEER ID");
    FileNotFound(response);
    return 0;
  }
  uint32_t id = 0;
  switch (ReadUPnPMediaPath(path, id)) {
    case UPnPMediaPathStatus::kOk:
      break;
    case UPnPMediaPathStatus::kNotThreeSegments:
      // No file named: a refusal, not an empty success.
      KIV_INFO_LIMITED("UPnP media: <%s> names no file", KivEscapedForLog(path, 1024).c_str());
      FileNotFound(response);
      return 0;
    case UPnPMediaPathStatus::kBadId:
      KIV_WARNING_LIMITED("UPnP media: <%s> holds an id wider than 32 bits", KivEscapedForLog(path, 1024).c_str());
      FileNotFound(response);
      return 0;
  }
  const std::shared_ptr<HttpServerBase> fileServer = GetFileServer();
  if (fileServer == nullptr) {
    KIV_ERROR("UPnP media: the device has not started");
    FileNotFound(response);
    return 0;
  }
  // Taken once, so the lookup below works on one revision even if housekeeping raises it
  // meanwhile.
  const int32_t revision = GetRevision();
  enum class Kind { kSong, kAlbumArt, kPhoto } kind;
  std::unique_ptr<XFile> file;
  if (StartsWithNoCase(path, GetMediaPath())) {
    kind = Kind::kSong;
    file = _clientCache->GetMusicXFileById(_peerServerId, id, revision);
  } else if (StartsWithNoCase(path, GetAlbumArtPath())) {
    kind = Kind::kAlbumArt;
    // Art ids must carry the bit; without it file stays null and the request ends as not found.
    // The bit is no part of the catalogue's id, so it is removed for the lookup.
    if ((id & kAlbumArtBit) != 0) {
      file = _clientCache->GetMusicXFileById(_peerServerId, id & ~kAlbumArtBit, revision);
    }
  } else if (StartsWithNoCase(path, kViewPath)) {
    kind = Kind::kPhoto;
    // A photo may be asked for with or without the bit. The lookup ignores it, and it is put back
    // below to tell a thumbnail from the full picture.
    file = _clientCache->GetPhotoXFileById(_peerServerId, id & ~kAlbumArtBit, revision);
  } else {
    // A path under none of the three is left without a body or a new status.
    return 0;
  }
  if (file == nullptr) {
    KIV_INFO_LIMITED("UPnP media: no file %u of peer %d", id, _peerServerId);
    FileNotFound(response);
    return 0;
  }
  // Thumbnails and album art are asked for by the id with the bit set.
  if (kind != Kind::kSong && (id & kAlbumArtBit) != 0) file->id |= kAlbumArtBit;

  std::shared_ptr<KivInputStream> readSide;
  std::shared_ptr<KivOutputStream> writeSide;
  // Made before the send because the sender needs the write side. The read side stays here until
  // the outcome is known.
  HttpServerBase::CreateMediaRing(readSide, writeSide);
  const int result =
      kind == Kind::kAlbumArt
          ? fileServer->SendAlbumArt(request, response, context, writeSide, _peerServerId, activePeer, *file)
          : fileServer->SendRemoteMedia(request, response, context, writeSide, _peerServerId, activePeer,
                                         *file);
  const int status = response.GetStatusCode();
  // A buddy that is slow or whose stream ended keeps its status: the player may ask again.
  const bool retry = status == 503 || status == 504;
  // A song's failure becomes a plain 404. Status 200, 206, 503 and 504 are kept, but only with a
  // result of 0: a 503 with a non-zero result is a 404 as well. Art and photos skip this and keep
  // whatever status the sender set.
  if (kind == Kind::kSong && (result != 0 || (status != 200 && status != 206 && !retry))) {
    KIV_INFO_LIMITED("UPnP media: the send of song %u failed (%d, status %d)", id, result, status);
    FileNotFound(response);
    return 0;
  }
  // The body is attached only after a successful send; on failure both ends of the ring are
  // released here and the reply goes out without it.
  if (result == 0) HttpServerBase::AttachReplyBody(response, readSide);
  return 0;
}
