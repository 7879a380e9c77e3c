// A UPnP service as one table (actions, their arguments with direction and related state
// variable, the state variables with type, evented flag and allowed values), from which
// the SCPD document is written and layer D dispatches; and the service's current state
// variable values.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "UPnPKit/KivUpnpStateVariable.h"

struct KivUpnpArgument {
  const char* name;
  bool in;  // false: out
  const char* relatedStateVariable;
};

struct KivUpnpActionDesc {
  const char* name;
  std::vector<KivUpnpArgument> arguments;
};

struct KivUpnpStateVariableDesc {
  const char* name;
  const char* dataType;  // "string", "ui4", "i4", "bin.base64"...
  bool evented;
  std::vector<const char*> allowedValues;
};

struct KivUpnpServiceTable {
  const char* serviceType;  // "urn:schemas-upnp-org:service:ContentDirectory:1"
  const char* serviceId;    // "urn:upnp-org:serviceId:ContentDirectory"
  const char* name;         // the paths' name: "/ContentDirectory/scpd.xml" ...
  std::vector<KivUpnpActionDesc> actions;
  std::vector<KivUpnpStateVariableDesc> variables;

  const KivUpnpActionDesc* FindAction(const std::string& action) const;
  const KivUpnpStateVariableDesc* FindVariable(const std::string& variable) const;
  std::string ScpdPath() const { return std::string("/") + name + "/scpd.xml"; }
  std::string ControlPath() const { return std::string("/") + name + "/control"; }
  std::string EventPath() const { return std::string("/") + name + "/event"; }
};

// The three services of a media server.
const KivUpnpServiceTable& KivContentDirectoryTable();
const KivUpnpServiceTable& KivConnectionManagerTable();
const KivUpnpServiceTable& KivMediaReceiverRegistrarTable();

// The service description document of a table.
std::string KivUpnpWriteScpd(const KivUpnpServiceTable& table);

class KivUpnpService {
 public:
  explicit KivUpnpService(const KivUpnpServiceTable& table);
  KivUpnpService(const KivUpnpService&) = delete;
  KivUpnpService& operator=(const KivUpnpService&) = delete;
  const KivUpnpServiceTable& GetTable() const { return _table; }
  const char* GetServiceType() const { return _table.serviceType; }

  // False (logged) for a variable the table does not have.
  bool SetStateVariable(const std::string& name, const std::string& value);
  // "" for an unset or unknown variable.
  std::string GetStateVariable(const std::string& name) const;
  // Called (outside the service's lock) after every change of a variable; the event
  // publisher sets it before it starts and keeps it for the service's life.
  void SetChangeCallback(std::function<void()> callback);
  // Copies of the evented variables, in table order.
  std::vector<KivUpnpStateVariable> GetEventedVariables() const;
  // Evented variables change at most once per this many ms (layer D sends the events).
  void SetEventRateMs(const std::string& name, unsigned rateMs);
  unsigned GetEventRateMs(const std::string& name);

 private:
  const KivUpnpServiceTable& _table;
  // The variable's index in the table (and in _variables), -1 when it has none.
  int IndexOf(const std::string& name) const;

  mutable KivMutex _mutex;
  std::vector<KivUpnpStateVariable> _variables KIV_GUARDED_BY(_mutex);
  std::function<void()> _changed KIV_GUARDED_BY(_mutex);
};
