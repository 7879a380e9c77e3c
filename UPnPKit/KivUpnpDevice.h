// A UPnP device of the host: its own HTTP server (stored port, rebound when taken), its
// services and icons, its description, and the hooks a device type overrides. Every
// request passes ProcessHttpGetRequest; the base routes media and album-art paths to
// ProcessFileRequest, the description to ProcessGetDescription, SCPDs and icons itself,
// control URLs to ProcessControlRequest (SOAP, dispatched to OnAction), event URLs to
// ProcessEventRequest, the rest to 404.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HttpKit/KivHttpRequest.h"
#include "HttpKit/KivHttpResponse.h"
#include "Shared/KivBase/KivMutex.h"
#include "UPnPKit/KivGenaPublisher.h"
#include "UPnPKit/KivUpnpAction.h"
#include "UPnPKit/KivUpnpEngine.h"
#include "UPnPKit/KivUpnpService.h"

class KivHttpServer;

constexpr const char* kKivUpnpDefaultManufacturer = "Lumivast Media";
constexpr const char* kKivUpnpDefaultManufacturerUrl = "http://www.lumivastmedia.com/";
constexpr const char* kKivUpnpDefaultModelDescription = "Lumivast Media Server";
constexpr const char* kKivUpnpDefaultModelName = "Windows Media Player Sharing";
constexpr const char* kKivUpnpDefaultModelNumber = "1.0";
constexpr const char* kKivUpnpDefaultModelUrl = "http://www.lumivastmedia.com/";
constexpr const char* kKivUpnpDescriptionPath = "/description.xml";

// The description's fields; passed by value, so a writer may change its copy.
struct KivUpnpDeviceInfo {
  std::string friendlyName;
  std::string manufacturer = kKivUpnpDefaultManufacturer;
  std::string manufacturerUrl = kKivUpnpDefaultManufacturerUrl;
  std::string modelDescription = kKivUpnpDefaultModelDescription;
  std::string modelName = kKivUpnpDefaultModelName;
  std::string modelNumber = kKivUpnpDefaultModelNumber;
  std::string modelUrl = kKivUpnpDefaultModelUrl;
  std::string dlnaDoc;  // "X_DLNADOC", left out when empty
  std::string udn;      // without "uuid:"
};

struct KivUpnpIcon {
  std::string mimeType;
  int width = 0;
  int height = 0;
  int depth = 0;
  std::string urlPath;   // "/Images/Main-Mark_48px.png"
  std::string filePath;  // the file served at urlPath
};

class KivUpnpDevice : public KivUpnpHostedDevice {
 public:
  // port 0: chosen at Start; a taken port falls back to a chosen one.
  KivUpnpDevice(std::string deviceType, KivUpnpDeviceInfo info, int port, bool localOnly);
  ~KivUpnpDevice() override;
  KivUpnpDevice(const KivUpnpDevice&) = delete;
  KivUpnpDevice& operator=(const KivUpnpDevice&) = delete;

  // Binds and starts the HTTP server, then SetupDevice; on failure the server is stopped.
  int Start() override;
  // The Stop hook: the base stops the HTTP server.
  int Stop() override;
  KivSsdpDevice GetSsdpDevice() override;

  // The bound port once started, else the stored one.
  int GetPort();
  bool IsLocalOnly() const { return _localOnly; }
  void SetLocalOnly(bool localOnly) { _localOnly = localOnly; }  // before Start
  KivUpnpDeviceInfo GetInfo();
  void SetInfo(const KivUpnpDeviceInfo& info);
  const std::string& GetDeviceType() const { return _deviceType; }

  // Before Start.
  void AddService(const KivUpnpServiceTable& table);
  KivUpnpService* FindServiceByType(const std::string& serviceType);
  void AddIcon(const KivUpnpIcon& icon);
  void SetMediaPath(std::string path) { _mediaPath = std::move(path); }
  void SetAlbumArtPath(std::string path) { _albumArtPath = std::move(path); }
  const std::string& GetMediaPath() const { return _mediaPath; }
  const std::string& GetAlbumArtPath() const { return _albumArtPath; }

  // The event side (subscriptions and NOTIFYs of every service); settings before Start.
  KivGenaPublisher& GetEventPublisher() { return _publisher; }

  // The description document written from `info`.
  std::string WriteDescription(const KivUpnpDeviceInfo& info);

  // Hooks (run on the server's connection threads; 0 or an error code).
  virtual int ProcessHttpGetRequest(const KivHttpRequest& request,
                                    const KivHttpRequestContext& context,
                                    KivHttpResponse& response);
  virtual int ProcessGetDescription(const KivHttpRequest& request,
                                    const KivHttpRequestContext& context,
                                    KivHttpResponse& response);
  virtual int ProcessFileRequest(const KivHttpRequest& request,
                                 const KivHttpRequestContext& context, KivHttpResponse& response);
  // A SOAP action: checked against the service's table, then OnAction; the reply or
  // the fault is written here.
  virtual int ProcessControlRequest(const KivHttpRequest& request,
                                    const KivHttpRequestContext& context,
                                    KivUpnpService& service, KivHttpResponse& response);
  // One checked action; 0, or a failure (a fault set on the action, else 501).
  virtual int OnAction(KivUpnpAction& action);
  virtual int ProcessEventRequest(const KivHttpRequest& request,
                                  const KivHttpRequestContext& context,
                                  KivUpnpService& service, KivHttpResponse& response);

 protected:
  // Called by Start once the server is bound; a device type's own set-up ends with the
  // base's (SetupDeviceBase), which calls SetupIcons.
  virtual int SetupDevice() { return SetupDeviceBase(); }
  virtual int SetupIcons() { return 0; }
  int SetupDeviceBase() { return SetupIcons(); }

 private:
  class Handler;
  static void NotFound(KivHttpResponse& response);

  const std::string _deviceType;
  int _port;
  bool _localOnly;
  std::string _mediaPath = "/Play";
  std::string _albumArtPath = "/AlbumArt";
  std::vector<std::unique_ptr<KivUpnpService>> _services;
  // Outlives the server (whose threads run its written callbacks), not the services.
  KivGenaPublisher _publisher;
  std::unique_ptr<KivHttpServer> _server;

  KivMutex _mutex;
  KivUpnpDeviceInfo _info KIV_GUARDED_BY(_mutex);
  std::vector<KivUpnpIcon> _icons KIV_GUARDED_BY(_mutex);
};
