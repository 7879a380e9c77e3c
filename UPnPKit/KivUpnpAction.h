// One control request being answered: the action's table entry, its input values, the
// outputs set so far, the fault, and the HTTP request and connection it came on. Made per
// request and never shared, so concurrent actions on one device do not meet here.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HttpKit/KivHttpRequest.h"

struct KivUpnpActionDesc;
class KivUpnpService;

class KivUpnpAction {
 public:
  KivUpnpAction(const KivUpnpActionDesc& desc, KivUpnpService& service,
                const KivHttpRequest& request, const KivHttpRequestContext& context);

  const char* GetName() const;
  KivUpnpService& GetService() const { return _service; }
  const KivHttpRequest& GetRequest() const { return _request; }
  const KivHttpRequestContext& GetContext() const { return _context; }

  // An input by name (letter case ignored); -1 for a name the action has no input of.
  int GetArgumentValue(const std::string& name, std::string& value) const;
  // An output by name (letter case ignored); -1 (logged) for one the action lacks.
  int SetArgumentValue(const std::string& name, const std::string& value);
  // An output from the current value of the state variable the table ties it to.
  int SetOutputFromStateVariable(const std::string& name);

  // Used by the control dispatch: inputs as the table spells them.
  void SetInput(const std::string& name, std::string value);

  void SetError(int code, std::string description);
  int GetErrorCode() const { return _errorCode; }
  const std::string& GetErrorDescription() const { return _errorDescription; }

  // The outputs in table order and spelling; one not set is empty.
  std::vector<std::pair<std::string, std::string>> GetOutputs() const;

 private:
  // The table's argument of that direction and name, -1 when none.
  int FindArgument(const std::string& name, bool in) const;

  const KivUpnpActionDesc& _desc;
  KivUpnpService& _service;
  const KivHttpRequest& _request;
  const KivHttpRequestContext& _context;
  // Indexed like the table's arguments.
  std::vector<std::string> _values;
  int _errorCode = 0;
  std::string _errorDescription;
};
