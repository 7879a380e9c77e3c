#include "UPnPKit/KivUpnpMediaServerDevice.h"

namespace {

KivUpnpDeviceInfo MediaServerInfo(const std::string& friendlyName, const std::string& udn) {
  KivUpnpDeviceInfo info;
  info.friendlyName = friendlyName;
  info.udn = udn;
  info.dlnaDoc = kKivMediaServerDlnaDoc;
  return info;
}

}  // namespace

KivUpnpMediaServerDevice::KivUpnpMediaServerDevice(const std::string& friendlyName,
                                                   const std::string& udn, int port,
                                                   bool localOnly)
    : KivUpnpDevice(kKivMediaServerDeviceType, MediaServerInfo(friendlyName, udn), port,
                    localOnly) {
  AddService(KivContentDirectoryTable());
  AddService(KivConnectionManagerTable());
  AddService(KivMediaReceiverRegistrarTable());
  _contentDirectory = FindServiceByType(KivContentDirectoryTable().serviceType);
  _connectionManager = FindServiceByType(KivConnectionManagerTable().serviceType);
  _registrar = FindServiceByType(KivMediaReceiverRegistrarTable().serviceType);
  // Nothing is evented before the catalogue is read.
  _contentDirectory->SetStateVariable("SystemUpdateID", "0");
  _contentDirectory->SetStateVariable("ContainerUpdateIDs", "");
  for (const char* name : {"AuthorizationGrantedUpdateID", "AuthorizationDeniedUpdateID",
                           "ValidationSucceededUpdateID", "ValidationRevokedUpdateID"}) {
    _registrar->SetStateVariable(name, "0");
  }
}
