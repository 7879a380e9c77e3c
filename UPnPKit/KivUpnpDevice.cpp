#include "UPnPKit/KivUpnpDevice.h"

#include "HttpKit/KivHttpFileReply.h"
#include "HttpKit/KivHttpServer.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The one route of the device's server: everything goes through the device's hook.
class KivUpnpDevice::Handler : public KivHttpRequestHandler {
 public:
  explicit Handler(KivUpnpDevice& device) : _device(device) {}
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override {
    return _device.ProcessHttpGetRequest(request, context, response);
  }

 private:
  KivUpnpDevice& _device;
};

KivUpnpDevice::KivUpnpDevice(std::string deviceType, KivUpnpDeviceInfo info, int port,
                             bool localOnly)
    : _deviceType(std::move(deviceType)), _port(port), _localOnly(localOnly),
      _info(std::move(info)) {}

KivUpnpDevice::~KivUpnpDevice() {
  if (_server) _server->Stop();
}

int KivUpnpDevice::Start() {
  if (_server) {
    KIV_ERROR("UPnP device %s: started twice", _deviceType.c_str());
    return kKivHttpFailure;
  }
  KivHttpServerSettings settings;
  settings.port = _port;
  settings.rebindOnFailure = true;
  settings.localListen = _localOnly;
  settings.keepAlive = true;
  settings.reuseAddress = true;
  settings.checkHost = true;
  auto server = std::make_unique<KivHttpServer>(settings);
  server->AddRequestHandler(std::make_unique<Handler>(*this), "/", true);
  if (server->Start() != 0) {
    KIV_ERROR("UPnP device %s: the HTTP server did not start", _deviceType.c_str());
    return kKivHttpFailure;
  }
  _port = server->GetPort();
  _server = std::move(server);
  const int setup = SetupDevice();
  if (setup != 0) {
    KIV_ERROR("UPnP device %s: set-up failed (%d)", _deviceType.c_str(), setup);
    _server->Stop();
    _server.reset();
    return setup;
  }
  return 0;
}

int KivUpnpDevice::Stop() {
  if (_server) _server->Stop();
  return 0;
}

int KivUpnpDevice::GetPort() { return _port; }

KivUpnpDeviceInfo KivUpnpDevice::GetInfo() {
  KivMutexLock lock(_mutex);
  return _info;
}

void KivUpnpDevice::SetInfo(const KivUpnpDeviceInfo& info) {
  KivMutexLock lock(_mutex);
  _info = info;
}

KivSsdpDevice KivUpnpDevice::GetSsdpDevice() {
  KivSsdpDevice device;
  device.uuid = GetInfo().udn;
  device.deviceType = _deviceType;
  for (const auto& service : _services) device.serviceTypes.push_back(service->GetServiceType());
  device.httpPort = static_cast<uint16_t>(_port);
  device.descriptionPath = kKivUpnpDescriptionPath;
  device.localOnly = _localOnly;
  return device;
}

void KivUpnpDevice::AddService(const KivUpnpServiceTable& table) {
  _services.push_back(std::make_unique<KivUpnpService>(table));
}

KivUpnpService* KivUpnpDevice::FindServiceByType(const std::string& serviceType) {
  for (const auto& service : _services) {
    if (serviceType == service->GetServiceType()) return service.get();
  }
  return nullptr;
}

void KivUpnpDevice::AddIcon(const KivUpnpIcon& icon) {
  KivMutexLock lock(_mutex);
  _icons.push_back(icon);
}

std::string KivUpnpDevice::WriteDescription(const KivUpnpDeviceInfo& info) {
  KivXmlElement root("root");
  root.SetAttribute("xmlns", "urn:schemas-upnp-org:device-1-0");
  if (!info.dlnaDoc.empty()) root.SetAttribute("xmlns:dlna", "urn:schemas-dlna-org:device-1-0");
  KivXmlElement& version = root.AddChild("specVersion");
  version.AddChild("major", "1");
  version.AddChild("minor", "0");
  KivXmlElement& device = root.AddChild("device");
  device.AddChild("deviceType", _deviceType);
  device.AddChild("friendlyName", info.friendlyName);
  device.AddChild("manufacturer", info.manufacturer);
  device.AddChild("manufacturerURL", info.manufacturerUrl);
  device.AddChild("modelDescription", info.modelDescription);
  device.AddChild("modelName", info.modelName);
  device.AddChild("modelNumber", info.modelNumber);
  device.AddChild("modelURL", info.modelUrl);
  device.AddChild("UDN", "uuid:" + info.udn);
  if (!info.dlnaDoc.empty()) device.AddChild("dlna:X_DLNADOC", info.dlnaDoc);
  std::vector<KivUpnpIcon> icons;
  {
    KivMutexLock lock(_mutex);
    icons = _icons;
  }
  if (!icons.empty()) {
    KivXmlElement& list = device.AddChild("iconList");
    for (const KivUpnpIcon& icon : icons) {
      KivXmlElement& entry = list.AddChild("icon");
      entry.AddChild("mimetype", icon.mimeType);
      entry.AddChild("width", std::to_string(icon.width));
      entry.AddChild("height", std::to_string(icon.height));
      entry.AddChild("depth", std::to_string(icon.depth));
      entry.AddChild("url", icon.urlPath);
    }
  }
  if (!_services.empty()) {
    KivXmlElement& list = device.AddChild("serviceList");
    for (const auto& service : _services) {
      const KivUpnpServiceTable& table = service->GetTable();
      KivXmlElement& entry = list.AddChild("service");
      entry.AddChild("serviceType", table.serviceType);
      entry.AddChild("serviceId", table.serviceId);
      entry.AddChild("SCPDURL", table.ScpdPath());
      entry.AddChild("controlURL", table.ControlPath());
      entry.AddChild("eventSubURL", table.EventPath());
    }
  }
  std::string out;
  root.Serialize(out);
  return out;
}

void KivUpnpDevice::NotFound(KivHttpResponse& response) {
  response.SetStatus(404, "Not Found");
  response.GetEntity().SetBody(std::string());
}

int KivUpnpDevice::ProcessHttpGetRequest(const KivHttpRequest& request,
                                         const KivHttpRequestContext& context,
                                         KivHttpResponse& response) {
  const std::string& path = request.GetUrl().GetPath();
  if (StartsWith(path, _mediaPath) || StartsWith(path, _albumArtPath)) {
    return ProcessFileRequest(request, context, response);
  }
  const bool read = request.GetMethod() == "GET" || request.GetMethod() == "HEAD";
  if (path == kKivUpnpDescriptionPath && read) {
    return ProcessGetDescription(request, context, response);
  }
  for (const auto& service : _services) {
    const KivUpnpServiceTable& table = service->GetTable();
    if (path == table.ScpdPath() && read) {
      response.GetEntity().SetBody(KivUpnpWriteScpd(table));
      response.GetEntity().SetContentType("text/xml; charset=\"utf-8\"");
      return 0;
    }
    if (path == table.ControlPath()) {
      return ProcessControlRequest(request, context, *service, response);
    }
    if (path == table.EventPath()) return ProcessEventRequest(request, context, *service, response);
  }
  std::string iconFile;
  {
    KivMutexLock lock(_mutex);
    for (const KivUpnpIcon& icon : _icons) {
      if (path == icon.urlPath) iconFile = icon.filePath;
    }
  }
  if (!iconFile.empty() && read) return KivHttpFileReply::SetupResponse(request, response, iconFile);
  NotFound(response);
  return 0;
}

int KivUpnpDevice::ProcessGetDescription(const KivHttpRequest& /*request*/,
                                         const KivHttpRequestContext& /*context*/,
                                         KivHttpResponse& response) {
  response.GetEntity().SetBody(WriteDescription(GetInfo()));
  response.GetEntity().SetContentType("text/xml; charset=\"utf-8\"");
  return 0;
}

int KivUpnpDevice::ProcessFileRequest(const KivHttpRequest& /*request*/,
                                      const KivHttpRequestContext& /*context*/,
                                      KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
  response.GetEntity().SetBody(std::string());
  return 0;
}

int KivUpnpDevice::ProcessControlRequest(const KivHttpRequest& /*request*/,
                                         const KivHttpRequestContext& /*context*/,
                                         const KivUpnpService& /*service*/,
                                         KivHttpResponse& response) {
  NotFound(response);
  return 0;
}

int KivUpnpDevice::ProcessEventRequest(const KivHttpRequest& /*request*/,
                                       const KivHttpRequestContext& /*context*/,
                                       const KivUpnpService& /*service*/,
                                       KivHttpResponse& response) {
  NotFound(response);
  return 0;
}
