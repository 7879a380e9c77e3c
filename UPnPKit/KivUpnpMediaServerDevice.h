// A MediaServer:1 device with ContentDirectory:1, ConnectionManager:1 and
// X_MS_MediaReceiverRegistrar:1, DLNA document DMS-1.50. A buddy's server derives from it.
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

 private:
  KivUpnpService* _contentDirectory;
  KivUpnpService* _connectionManager;
  KivUpnpService* _registrar;
};
