/*
 * Describes three UPnP services as constant tables, writes a table out as its XML service
 * description, and keeps the current variable values of a running service. A KivUpnpService refers
 * to its table without copying it and holds one value slot per variable, in table order, so an
 * index found in the table also addresses the slot. Names are looked up without the lock because
 * the table does not change; the slots and the change callback are read and written under the
 * mutex. A change is stored first and announced through the callback once the lock is released.
 */
#include "UPnPKit/KivUpnpService.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"

namespace {

// These names stand for the bare true and false in the positional initialisers below: kIn and kOut
// fill KivUpnpArgument::in, kEvented and kQuiet fill KivUpnpStateVariableDesc::evented.
constexpr bool kIn = true;
constexpr bool kOut = false;
constexpr bool kEvented = true;
constexpr bool kQuiet = false;

// Browse and Search: their inputs, then the same four results.
std::vector<KivUpnpArgument> WithResult(std::vector<KivUpnpArgument> arguments) {
  // Appending at the end keeps the inputs ahead of the outputs, the order UPnP requires in an
  // argument list. Browse and Search each pass six inputs and so end up with ten arguments.
  arguments.insert(arguments.end(), {{"Result", kOut, "A_ARG_TYPE_Result"},
                                     {"NumberReturned", kOut, "A_ARG_TYPE_Count"},
                                     {"TotalMatches", kOut, "A_ARG_TYPE_Count"},
                                     {"UpdateID", kOut, "A_ARG_TYPE_UpdateID"}});
  return arguments;
}

}  // namespace

const KivUpnpServiceTable& KivContentDirectoryTable() {
  // Built on the first call and kept until the program ends, which lets services hold references
  // and pointers into it. Each relatedStateVariable must name an entry in the variable list of the
  // same table. KivUpnpMediaServerDevice uses the action and argument names as string literals, so
  // a rename has to be made there too.
  static const KivUpnpServiceTable table{
      "urn:schemas-upnp-org:service:ContentDirectory:1",
      "urn:upnp-org:serviceId:ContentDirectory",
      "ContentDirectory",
      {
          {"GetSearchCapabilities", {{"SearchCaps", kOut, "SearchCapabilities"}}},
          {"GetSortCapabilities", {{"SortCaps", kOut, "SortCapabilities"}}},
          {"GetSystemUpdateID", {{"Id", kOut, "SystemUpdateID"}}},
          {"Browse", WithResult({{"ObjectID", kIn, "A_ARG_TYPE_ObjectID"},
            {"BrowseFlag", kIn, "A_ARG_TYPE_BrowseFlag"},
            {"Filter", kIn, "A_ARG_TYPE_Filter"},
            {"StartingIndex", kIn, "A_ARG_TYPE_Index"},
            {"RequestedCount", kIn, "A_ARG_TYPE_Count"},
            {"SortCriteria", kIn, "A_ARG_TYPE_SortCriteria"}})},
          {"Search", WithResult({{"ContainerID", kIn, "A_ARG_TYPE_ObjectID"},
            {"SearchCriteria", kIn, "A_ARG_TYPE_SearchCriteria"},
            {"Filter", kIn, "A_ARG_TYPE_Filter"},
            {"StartingIndex", kIn, "A_ARG_TYPE_Index"},
            {"RequestedCount", kIn, "A_ARG_TYPE_Count"},
            {"SortCriteria", kIn, "A_ARG_TYPE_SortCriteria"}})},
      },
      {
          {"SearchCapabilities", "string", kQuiet, {}},
          {"SortCapabilities", "string", kQuiet, {}},
          {"SystemUpdateID", "ui4", kEvented, {}},
          {"ContainerUpdateIDs", "string", kEvented, {}},
          {"A_ARG_TYPE_ObjectID", "string", kQuiet, {}},
          {"A_ARG_TYPE_Result", "string", kQuiet, {}},
          {"A_ARG_TYPE_SearchCriteria", "string", kQuiet, {}},
          {"A_ARG_TYPE_BrowseFlag", "string", kQuiet, {"BrowseMetadata", "BrowseDirectChildren"}},
          {"A_ARG_TYPE_Filter", "string", kQuiet, {}},
          {"A_ARG_TYPE_SortCriteria", "string", kQuiet, {}},
          {"A_ARG_TYPE_Index", "ui4", kQuiet, {}},
          {"A_ARG_TYPE_Count", "ui4", kQuiet, {}},
          {"A_ARG_TYPE_UpdateID", "ui4", kQuiet, {}},
      }};
  return table;
}

const KivUpnpServiceTable& KivConnectionManagerTable() {
  // The connection IDs are signed i4 because the device answers "-1" for the ones it does not
  // have. Its fixed "Output" and "OK" replies have to stay among the allowed values listed here.
  static const KivUpnpServiceTable table{
      "urn:schemas-upnp-org:service:ConnectionManager:1",
      "urn:upnp-org:serviceId:ConnectionManager",
      "ConnectionManager",
      {
          {"GetProtocolInfo",
           {{"Source", kOut, "SourceProtocolInfo"}, {"Sink", kOut, "SinkProtocolInfo"}}},
          {"GetCurrentConnectionIDs", {{"ConnectionIDs", kOut, "CurrentConnectionIDs"}}},
          {"GetCurrentConnectionInfo",
           {{"ConnectionID", kIn, "A_ARG_TYPE_ConnectionID"},
            {"RcsID", kOut, "A_ARG_TYPE_RcsID"},
            {"AVTransportID", kOut, "A_ARG_TYPE_AVTransportID"},
            {"ProtocolInfo", kOut, "A_ARG_TYPE_ProtocolInfo"},
            {"PeerConnectionManager", kOut, "A_ARG_TYPE_ConnectionManager"},
            {"PeerConnectionID", kOut, "A_ARG_TYPE_ConnectionID"},
            {"Direction", kOut, "A_ARG_TYPE_Direction"},
            {"Status", kOut, "A_ARG_TYPE_ConnectionStatus"}}},
      },
      {
          {"SourceProtocolInfo", "string", kEvented, {}},
          {"SinkProtocolInfo", "string", kEvented, {}},
          {"CurrentConnectionIDs", "string", kEvented, {}},
          {"A_ARG_TYPE_ConnectionStatus", "string", kQuiet,
           {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel",
            "Unknown"}},
          {"A_ARG_TYPE_ConnectionManager", "string", kQuiet, {}},
          {"A_ARG_TYPE_Direction", "string", kQuiet, {"Input", "Output"}},
          {"A_ARG_TYPE_ProtocolInfo", "string", kQuiet, {}},
          {"A_ARG_TYPE_ConnectionID", "i4", kQuiet, {}},
          {"A_ARG_TYPE_AVTransportID", "i4", kQuiet, {}},
          {"A_ARG_TYPE_RcsID", "i4", kQuiet, {}},
      }};
  return table;
}

const KivUpnpServiceTable& KivMediaReceiverRegistrarTable() {
  // Variable names are local to a table: A_ARG_TYPE_Result is an int here but a string in
  // ContentDirectory. The four evented counters get their "0" from the media server's constructor,
  // under these same names.
  static const KivUpnpServiceTable table{
      "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
      "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar",
      "X_MS_MediaReceiverRegistrar",
      {
          {"IsAuthorized",
           {{"DeviceID", kIn, "A_ARG_TYPE_DeviceID"}, {"Result", kOut, "A_ARG_TYPE_Result"}}},
          {"RegisterDevice",
           {{"RegistrationReqMsg", kIn, "A_ARG_TYPE_RegistrationReqMsg"},
            {"RegistrationRespMsg", kOut, "A_ARG_TYPE_RegistrationRespMsg"}}},
          {"IsValidated",
           {{"DeviceID", kIn, "A_ARG_TYPE_DeviceID"}, {"Result", kOut, "A_ARG_TYPE_Result"}}},
      },
      {
          {"A_ARG_TYPE_DeviceID", "string", kQuiet, {}},
          {"A_ARG_TYPE_Result", "int", kQuiet, {}},
          {"A_ARG_TYPE_RegistrationReqMsg", "bin.base64", kQuiet, {}},
          {"A_ARG_TYPE_RegistrationRespMsg", "bin.base64", kQuiet, {}},
          {"AuthorizationGrantedUpdateID", "ui4", kEvented, {}},
          {"AuthorizationDeniedUpdateID", "ui4", kEvented, {}},
          {"ValidationSucceededUpdateID", "ui4", kEvented, {}},
          {"ValidationRevokedUpdateID", "ui4", kEvented, {}},
      }};
  return table;
}

// Compares the text exactly, case included, and returns null for an unknown name. The pointer
// leads into the table's vector and stays valid as long as the table is neither changed nor
// destroyed.
const KivUpnpActionDesc* KivUpnpServiceTable::FindAction(const std::string& action) const {
  for (const auto& entry : actions) {
    if (action == entry.name) return &entry;
  }
  return nullptr;
}

const KivUpnpStateVariableDesc* KivUpnpServiceTable::FindVariable(const std::string& variable) const {
  for (const auto& entry : variables) {
    if (variable == entry.name) return &entry;
  }
  return nullptr;
}

// Builds the tree top down. Each reference returned by AddChild is finished with before its parent
// gets another child, so no step depends on a reference surviving a later sibling.
std::string KivUpnpWriteScpd(const KivUpnpServiceTable& table) {
  KivXmlElement scpd("scpd");
  scpd.SetAttribute("xmlns", "urn:schemas-upnp-org:service-1-0");
  KivXmlElement& version = scpd.AddChild("specVersion");
  version.AddChild("major", "1");
  version.AddChild("minor", "0");
  KivXmlElement& actions = scpd.AddChild("actionList");
  for (const KivUpnpActionDesc& action : table.actions) {
    KivXmlElement& element = actions.AddChild("action");
    element.AddChild("name", action.name);
    // Added even for an action without arguments, which then gets an empty list.
    KivXmlElement& arguments = element.AddChild("argumentList");
    for (const KivUpnpArgument& argument : action.arguments) {
      KivXmlElement& entry = arguments.AddChild("argument");
      entry.AddChild("name", argument.name);
      entry.AddChild("direction", argument.in ? "in" : "out");
      entry.AddChild("relatedStateVariable", argument.relatedStateVariable);
    }
  }
  KivXmlElement& variables = scpd.AddChild("serviceStateTable");
  for (const KivUpnpStateVariableDesc& variable : table.variables) {
    KivXmlElement& entry = variables.AddChild("stateVariable");
    entry.SetAttribute("sendEvents", variable.evented ? "yes" : "no");
    entry.AddChild("name", variable.name);
    entry.AddChild("dataType", variable.dataType);
    // The list is left out when a variable has no restriction. BrowseFlag, for one, gets two
    // allowedValue entries, and ObjectID gets no list.
    if (!variable.allowedValues.empty()) {
      KivXmlElement& allowed = entry.AddChild("allowedValueList");
      for (const char* value : variable.allowedValues) allowed.AddChild("allowedValue", value);
    }
  }
  std::string out;
  scpd.Serialize(out);
  return out;
}

// The table is held by reference and must outlive the service.
KivUpnpService::KivUpnpService(const KivUpnpServiceTable& table) : _table(table) {
  KivMutexLock lock(_mutex);
  for (const KivUpnpStateVariableDesc& desc : _table.variables) {
    KivUpnpStateVariable variable;
    // Points at the table's own entry, not a copy, so the table's variable vector must never grow
    // or be reordered while a service uses it.
    variable.desc = &desc;
    _variables.push_back(variable);
  }
}

// Takes no lock because it reads only the table. The result is valid for _variables as well, since
// the constructor fills that in the same order and no method here adds or removes entries.
int KivUpnpService::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < _table.variables.size(); ++i) {
    if (name == _table.variables[i].name) return static_cast<int>(i);
  }
  return -1;
}

bool KivUpnpService::SetStateVariable(const std::string& name, const std::string& value) {
  const int index = IndexOf(name);
  if (index < 0) {
    KIV_ERROR("%s has no state variable %s", _table.serviceType, name.c_str());
    return false;
  }
  std::function<void()> changed;
  {
    KivMutexLock lock(_mutex);
    KivUpnpStateVariable& variable = _variables[static_cast<size_t>(index)];
    variable.value = value;
    // Counts every call, even one that sets the value already stored. The first "0" set on a fresh
    // variable takes the count from 0 to 1.
    ++variable.changeCount;
    // The callback is copied under the lock and run after it is released, so it can call back into
    // this service, for instance GetEventedVariables, without waiting on a lock its own thread
    // holds. It runs on the thread that set the variable, and for quiet variables too.
    changed = _changed;
  }
  if (changed) changed();
  return true;
}

void KivUpnpService::SetChangeCallback(std::function<void()> callback) {
  KivMutexLock lock(_mutex);
  // A SetStateVariable call that has already copied the old callback may still run it after this
  // returns.
  _changed = std::move(callback);
}

std::string KivUpnpService::GetStateVariable(const std::string& name) const {
  const int index = IndexOf(name);
  // An unknown name is not logged here, and the caller cannot tell it from a variable that is
  // still empty.
  if (index < 0) return std::string();
  KivMutexLock lock(_mutex);
  return _variables[static_cast<size_t>(index)].value;
}

std::vector<KivUpnpStateVariable> KivUpnpService::GetEventedVariables() const {
  std::vector<KivUpnpStateVariable> evented;
  // One lock covers the whole loop, so the copies show all variables at a single moment. Their
  // desc pointers still lead into the table.
  KivMutexLock lock(_mutex);
  for (const KivUpnpStateVariable& variable : _variables) {
    if (variable.desc->evented) evented.push_back(variable);
  }
  return evented;
}

void KivUpnpService::SetEventRateMs(const std::string& name, unsigned rateMs) {
  const int index = IndexOf(name);
  if (index < 0) {
    KIV_ERROR("%s has no state variable %s", _table.serviceType, name.c_str());
    return;
  }
  KivMutexLock lock(_mutex);
  // Only stores the period: changeCount stays as it is and the callback is not run. Whether the
  // variable is evented is not checked.
  _variables[static_cast<size_t>(index)].moderationMs = rateMs;
}

unsigned KivUpnpService::GetEventRateMs(const std::string& name) {
  const int index = IndexOf(name);
  // 0 is also the period of a variable without moderation, so it does not reveal an unknown name.
  if (index < 0) return 0;
  KivMutexLock lock(_mutex);
  return _variables[static_cast<size_t>(index)].moderationMs;
}
