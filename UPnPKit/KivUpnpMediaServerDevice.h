// A MediaServer:1 device with ContentDirectory:1, ConnectionManager:1 and
// X_MS_MediaReceiverRegistrar:1, DLNA document DMS-1.50. A buddy's server derives from it
// and overrides the On... operations its actions are dispatched to; GetSystemUpdateID and
// the connection queries are answered here.
#pragma once

#include <string>

#include "UPnPKit/KivUpnpDevice.h"

constexpr const char* kKivMediaServerDeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char* kKivMediaServerDlnaDoc = "DMS-1.50";

class KivUpnpMediaServerDevice : public KivUpnpDevice {
 public:
  // udn: the device's uuid text (without "uuid:"); port 0 chooses one.
  KivUpnpMediaServerDevice(const std::string& friendlyName, const std::string& udn, int port,
                           bool localOnly);

  KivUpnpService* GetContentDirectory() { return _contentDirectory; }
  KivUpnpService* GetConnectionManager() { return _connectionManager; }
  KivUpnpService* GetRegistrar() { return _registrar; }

  int OnAction(KivUpnpAction& action) override;

  // The operations (0, or a failure; Browse and Search failing without a fault get 800).
  virtual int OnBrowseMetadata(KivUpnpAction& action, const std::string& objectId);
  virtual int OnBrowseDirectChildren(KivUpnpAction& action, const std::string& objectId);
  virtual int OnSearch(KivUpnpAction& action, const std::string& containerId,
                       const std::string& criteria);
  virtual int OnGetSortCapabilities(KivUpnpAction& action);
  virtual int OnGetSearchCapabilities(KivUpnpAction& action);
  virtual int OnGetProtocolInfo(KivUpnpAction& action);
  virtual int OnIsAuthorized(KivUpnpAction& action);
  virtual int OnRegisterDevice(KivUpnpAction& action);
  virtual int OnIsValidated(KivUpnpAction& action);

 private:
  int OnContentDirectoryAction(KivUpnpAction& action);
  int OnConnectionManagerAction(KivUpnpAction& action);

  KivUpnpService* _contentDirectory;
  KivUpnpService* _connectionManager;
  KivUpnpService* _registrar;
};
