// A buddy as a UPnP/DLNA media server: the content directory answered from the buddy's
// catalogue through the registered objects (HttpUPnPObjects.h), the buddy's songs, album
// art and photos served through a file server of its own, descriptions tailored to some
// clients, and a housekeeping task that publishes the catalogue's growth.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HttpServer/HttpListingMeasures.h"
#include "HttpServer/HttpRevisionMap.h"
#include "HttpServer/UPnP/HttpUPnPExtension.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/Signal1.h"
#include "UPnPKit/KivInterfaceAddressCache.h"
#include "UPnPKit/KivUpnpMediaServerDevice.h"

class CatalogueView;
class HttpServerBase;
class HttpUPnPServer;
class Peer;

// The media path of a file request: exactly three segments, the file id the leading
// digits of the third.
enum class UPnPMediaPathStatus {
  kOk,
  kNotThreeSegments,
  kBadId,  // wider than 32 bits
};
// `path` as the kit gives it (percent-decoded).
UPnPMediaPathStatus ReadUPnPMediaPath(std::string_view path, uint32_t& fileId);

// The device's UDN from a buddy's stored UUID, the same every run. A buddy without one gets
// one made from its id. A UUID made without a hardware address (no node, or a short one)
// keeps its first four groups and gets a node made from the id, with the multicast bit set
// as for a node that is no hardware address.
std::string UPnPDeviceUdn(const std::string& storedUuid, int32_t peerServerId);

class HttpUPnPServer : public KivUpnpMediaServerDevice {
 public:
  static constexpr uint32_t kAlbumArtBit = 0x40000000;
  static constexpr const char* kSortCaps = "dc:title,upnp:artist,upnp:album";
  static constexpr const char* kSearchCaps =
      "upnp:class,dc:title,upnp:artist,dc:creator,upnp:album,upnp:genre,@refID";
  static constexpr const char* kSourceProtocols =
      "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=1;"
      "DLNA.ORG_FLAGS=21100000000000000000000000000000,"
      "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAFULL;DLNA.ORG_OP=01";

  // udn: the buddy's stored uuid; port: its stored port (0: chosen, and a taken one is
  // replaced). Registers the content-directory objects.
  HttpUPnPServer(CatalogueView* clientCache, int32_t peerServerId, const std::string& friendlyName, bool showAddress,
                 const std::string& udn, int port, bool emulateMediaConnect);
  ~HttpUPnPServer() override;

  void AddExtension(std::unique_ptr<HttpUPnPExtension> extension);
  // Built at construction and never changed: walked without a lock.
  const std::vector<std::unique_ptr<HttpUPnPExtension>>& GetExtensions() const { return _extensions; }
  CatalogueView* GetClientCache() { return _clientCache; }
  int32_t GetPeerServerId() const { return _peerServerId; }
  // SystemUpdateID: the shown revision (HttpRevisionMap.h), rising also when the buddy
  // replaced its catalogue.
  int32_t GetUpdateId() const { return _updateId.load(); }
  // The copy's revision, that objects are read at.
  int32_t GetRevision() const { return _revision.load(); }
  bool IsEmulatingMediaConnect() const { return _emulateMediaConnect; }
  bool PreCreateClientConnection(const Peer& peer);
  // The file server the media requests are sent through; null before the device started.
  std::shared_ptr<HttpServerBase> GetFileServer() const;
  // The URL bases built at start ("http://<address>:<port>/Play" ...); item writers put the
  // request's own address in place of the host.
  std::string GetMediaUrl() const;
  std::string GetAlbumArtUrl() const;
  std::string GetImagesUrl() const;
  std::string GetViewUrl() const;
  // The host's interfaces for the URLs of a request that came in on loopback; listed again
  // at most once a second.
  KivInterfaceAddressCache& GetInterfaceAddresses() { return _interfaceAddresses; }
  // What streamed song pages measured, so that one asked again is read once (shared with
  // the replies still being sent).
  const std::shared_ptr<HttpListingMeasures>& GetListingMeasures() const { return _listingMeasures; }

  // Where "/Images" and the icons are served from (default: the configuration's resource
  // folder); before Start.
  void SetResourceFolder(std::string folder) { _resourceFolder = std::move(folder); }

  // Publishes a grown catalogue revision (ContainerUpdateIDs, SystemUpdateID). Runs on the
  // devices' shared housekeeping thread (UPnPHouseKeeping.h), woken by the catalogue's
  // revision signal (no polling).
  void DoHouseKeeping();

  static std::string MapContainerId(const std::string& id);
  // The class the criteria name: true with it (partial for "contains"); false when no
  // term names upnp:class or a malformed term comes first.
  static bool ParseSearchCriteria(std::string_view criteria, std::string& classText, bool& partial);

  int Stop() override;
  int ProcessHttpGetRequest(const KivHttpRequest& request, const KivHttpRequestContext& context,
                            KivHttpResponse& response) override;
  int ProcessGetDescription(const KivHttpRequest& request, const KivHttpRequestContext& context,
                            KivHttpResponse& response) override;
  int ProcessFileRequest(const KivHttpRequest& request, const KivHttpRequestContext& context,
                         KivHttpResponse& response) override;

  int OnBrowseMetadata(KivUpnpAction& action, const std::string& objectId) override;
  int OnBrowseDirectChildren(KivUpnpAction& action, const std::string& objectId) override;
  int OnSearch(KivUpnpAction& action, const std::string& containerId,
               const std::string& criteria) override;
  int OnGetSortCapabilities(KivUpnpAction& action) override;
  int OnGetSearchCapabilities(KivUpnpAction& action) override;
  int OnGetProtocolInfo(KivUpnpAction& action) override;
  int OnIsAuthorized(KivUpnpAction& action) override;
  int OnRegisterDevice(KivUpnpAction& action) override;
  int OnIsValidated(KivUpnpAction& action) override;

 protected:
  int SetupDevice() override;
  int SetupIcons() override;

 private:
  HttpUPnPExtension* FindById(const std::string& id) const;
  // The empty document with no objects and the update id.
  int SetEmptyResult(KivUpnpAction& action) const;
  // With "UPnP Local Only": whether the client may use the registrar (what the listener
  // admits).
  bool IsRegistrarClientAllowed(const KivUpnpAction& action) const;
  int ServeImage(const KivHttpRequest& request, KivHttpResponse& response);
  std::string ResourceFolder() const;

  // Queues the housekeeping when the buddy's catalogue moved on; connected while the device
  // is joined to it.
  class RevisionSlot : public Slot1<int32_t> {
   public:
    explicit RevisionSlot(HttpUPnPServer* server) : _server(server) {}
    void Receive(const int32_t& peerId) override;

   private:
    HttpUPnPServer* const _server;
  };
  // Joins the shared housekeeping and connects its wake; false when its thread could not start.
  bool StartHouseKeeping();
  // Reads the copy's signature and revision: stores the revision objects are read at and
  // returns the shown one (the last reading when the copy could not be read).
  HttpShownRevision ReadRevision();
  // Disconnects the wake, then leaves the housekeeping (a run under way ends first).
  void StopHouseKeeping();

  std::vector<std::unique_ptr<HttpUPnPExtension>> _extensions;
  RevisionSlot _revisionSlot{this};
  const int32_t _peerServerId;
  CatalogueView* const _clientCache;
  // Written by the housekeeping thread, read by every request.
  std::atomic<int32_t> _updateId{0};
  std::atomic<int32_t> _revision{0};
  HttpRevisionMap _revisions;
  const bool _emulateMediaConnect;
  std::string _resourceFolder;
  KivInterfaceAddressCache _interfaceAddresses;
  const std::shared_ptr<HttpListingMeasures> _listingMeasures = std::make_shared<HttpListingMeasures>();
  // Set in SetupDevice, which runs once the device's server listens.
  mutable KivMutex _setupMutex;
  std::shared_ptr<HttpServerBase> _fileServer KIV_GUARDED_BY(_setupMutex);
  std::string _urlBase KIV_GUARDED_BY(_setupMutex);  // "http://<address>:<port>"
};
