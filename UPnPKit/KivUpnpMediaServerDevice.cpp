/*
 * Sets up the services of a UPnP media server and routes each incoming action to a handler that a
 * derived class can override. The constructor registers three service tables, keeps a pointer to
 * each resulting service and gives the evented counters their first values. An action is routed
 * first by the service it belongs to and then by its name; names not handled here go to the base
 * class. Handlers return 0 or a failure, and a failing Browse or Search is given a fault code on
 * the way out if its handler set none. The default content handlers fail, because this class holds
 * no catalogue.
 */
#include "UPnPKit/KivUpnpMediaServerDevice.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"

namespace {

// A free function because its result is an argument to the base constructor, which runs before any
// member of this class exists.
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
  // The services must be added before the lookups below, whose results are dereferenced in this
  // constructor without a null check. The same pointers later identify the service of an action in
  // OnAction.
  AddService(KivContentDirectoryTable());
  AddService(KivConnectionManagerTable());
  AddService(KivMediaReceiverRegistrarTable());
  _contentDirectory = FindServiceByType(KivContentDirectoryTable().serviceType);
  _connectionManager = FindServiceByType(KivConnectionManagerTable().serviceType);
  _registrar = FindServiceByType(KivMediaReceiverRegistrarTable().serviceType);
  // Nothing is evented before the catalogue is read.
  _contentDirectory->SetStateVariable("SystemUpdateID", "0");
  _contentDirectory->SetStateVariable("ContainerUpdateIDs", "");
  // These names must match the registrar's table exactly. SetStateVariable logs and ignores a name
  // it does not find, so a misspelt one would leave its variable empty.
  for (const char* name : {"AuthorizationGrantedUpdateID", "AuthorizationDeniedUpdateID",
                           "ValidationSucceededUpdateID", "ValidationRevokedUpdateID"}) {
    _registrar->SetStateVariable(name, "0");
  }
}

// Compares service pointers, not type strings, so an action must carry the very service object
// found in the constructor. Whatever belongs to neither of the first two services is matched
// against the registrar's action names.
int KivUpnpMediaServerDevice::OnAction(KivUpnpAction& action) {
  KivUpnpService* service = &action.GetService();
  if (service == _contentDirectory) return OnContentDirectoryAction(action);
  if (service == _connectionManager) return OnConnectionManagerAction(action);
  const std::string name = action.GetName();
  if (name == "IsAuthorized") return OnIsAuthorized(action);
  if (name == "RegisterDevice") return OnRegisterDevice(action);
  if (name == "IsValidated") return OnIsValidated(action);
  return KivUpnpDevice::OnAction(action);
}

int KivUpnpMediaServerDevice::OnContentDirectoryAction(KivUpnpAction& action) {
  const std::string name = action.GetName();
  int result = 0;
  if (name == "Browse") {
    std::string objectId;
    std::string flag;
    action.GetArgumentValue("ObjectID", objectId);
    action.GetArgumentValue("BrowseFlag", flag);
    if (flag == "BrowseMetadata") {
      result = OnBrowseMetadata(action, objectId);
    } else if (flag == "BrowseDirectChildren") {
      result = OnBrowseDirectChildren(action, objectId);
    } else {
      // Returns at once with 402; a missing flag that leaves the string empty ends here as well.
      action.SetError(402, "Invalid BrowseFlag arg.");
      return -1;
    }
  } else if (name == "Search") {
    std::string containerId;
    std::string criteria;
    action.GetArgumentValue("ContainerID", containerId);
    action.GetArgumentValue("SearchCriteria", criteria);
    // A search without criteria lists the container's direct children, so a derived class sees
    // OnSearch only with a non-empty criteria string.
    result = criteria.empty() ? OnBrowseDirectChildren(action, containerId)
                              : OnSearch(action, containerId, criteria);
  } else if (name == "GetSystemUpdateID") {
    // Id is tied to SystemUpdateID in the service table, so the reply follows whatever
    // SetStateVariable last stored there.
    return action.SetOutputFromStateVariable("Id");
  } else if (name == "GetSortCapabilities") {
    return OnGetSortCapabilities(action);
  } else if (name == "GetSearchCapabilities") {
    return OnGetSearchCapabilities(action);
  } else {
    return KivUpnpDevice::OnAction(action);
  }
  // Only Browse and Search get this far. A fault the handler has set, say 701, is kept; a bare -1
  // becomes 800.
  if (result != 0 && action.GetErrorCode() == 0) action.SetError(800, "Internal error");
  return result;
}

int KivUpnpMediaServerDevice::OnConnectionManagerAction(KivUpnpAction& action) {
  const std::string name = action.GetName();
  if (name == "GetProtocolInfo") return OnGetProtocolInfo(action);
  if (name == "GetCurrentConnectionIDs") return action.SetArgumentValue("ConnectionIDs", "0");
  if (name == "GetCurrentConnectionInfo") {
    std::string id;
    action.GetArgumentValue("ConnectionID", id);
    // The comparison is on text, so only exactly "0", the one ID GetCurrentConnectionIDs reports,
    // is accepted; "00" gets 706.
    if (id != "0") {
      action.SetError(706, "Invalid connection reference");
      return -1;
    }
    // The one connection a server without ConnectionManager::PrepareForConnection has.
    static constexpr const char* kOutputs[][2] = {
        {"RcsID", "-1"}, {"AVTransportID", "-1"}, {"ProtocolInfo", ""},
        {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"}, {"Direction", "Output"},
        {"Status", "OK"}};
    for (const auto& output : kOutputs) {
      // Stops at the first output that cannot be set. The names must be those of the action's out
      // arguments in the ConnectionManager table.
      if (action.SetArgumentValue(output[0], output[1]) != 0) return -1;
    }
    return 0;
  }
  return KivUpnpDevice::OnAction(action);
}

int KivUpnpMediaServerDevice::OnBrowseMetadata(KivUpnpAction& /*action*/,
                                               const std::string& /*objectId*/) {
  // No fault is set here; the -1 reaches OnContentDirectoryAction, which turns it into 800.
  KIV_WARNING("media server %s has no content", GetInfo().friendlyName.c_str());
  return -1;
}

int KivUpnpMediaServerDevice::OnBrowseDirectChildren(KivUpnpAction& action,
                                                     const std::string& objectId) {
  // A virtual call: a class that overrides only OnBrowseMetadata gets its override run for child
  // listings and searches too.
  return OnBrowseMetadata(action, objectId);
}

int KivUpnpMediaServerDevice::OnSearch(KivUpnpAction& action, const std::string& containerId,
                                       const std::string& /*criteria*/) {
  return OnBrowseMetadata(action, containerId);
}

int KivUpnpMediaServerDevice::OnGetSortCapabilities(KivUpnpAction& action) {
  return action.SetOutputFromStateVariable("SortCaps");
}

int KivUpnpMediaServerDevice::OnGetSearchCapabilities(KivUpnpAction& action) {
  return action.SetOutputFromStateVariable("SearchCaps");
}

int KivUpnpMediaServerDevice::OnGetProtocolInfo(KivUpnpAction& action) {
  if (action.SetOutputFromStateVariable("Source") != 0) return -1;
  return action.SetOutputFromStateVariable("Sink");
}

int KivUpnpMediaServerDevice::OnIsAuthorized(KivUpnpAction& action) {
  return action.SetArgumentValue("Result", "1");
}

int KivUpnpMediaServerDevice::OnRegisterDevice(KivUpnpAction& /*action*/) { return 0; }

int KivUpnpMediaServerDevice::OnIsValidated(KivUpnpAction& action) {
  return action.SetArgumentValue("Result", "1");
}
