/*
 * Holds the arguments of one action call and its answer. _values and _escaped run parallel to the
 * table's arguments, inputs and outputs mixed, and FindArgument turns a name and a direction into
 * the index for both. The dispatch fills the inputs, the handler reads them and sets outputs or an
 * error, and the reply then collects the outputs in table order. A streamed output leaves its text
 * empty and keeps its source, measure and position instead.
 */
#include "UPnPKit/KivUpnpAction.h"

#include <strings.h>

#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivUpnpService.h"

// Keeps references to all four parameters, so they must outlive the action.
KivUpnpAction::KivUpnpAction(const KivUpnpActionDesc& desc, KivUpnpService& service, const KivHttpRequest& request,
                             const KivHttpRequestContext& context)
    : _desc(desc),
      _service(service),
      _request(request),
      _context(context),
      _values(desc.arguments.size()),
      _escaped(desc.arguments.size(), false) {}

const char* KivUpnpAction::GetName() const { return _desc.name; }

int KivUpnpAction::FindArgument(const std::string& name, bool in) const {
  for (size_t i = 0; i < _desc.arguments.size(); ++i) {
    const KivUpnpArgument& argument = _desc.arguments[i];
    // The direction is part of the match, so an input and an output of the same name stay apart.
    if (argument.in == in && strcasecmp(argument.name, name.c_str()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int KivUpnpAction::GetArgumentValue(const std::string& name, std::string& value) const {
  const int index = FindArgument(name, true);
  if (index < 0) return -1;
  value = _values[static_cast<size_t>(index)];
  return 0;
}

int KivUpnpAction::SetArgumentValue(const std::string& name, const std::string& value) {
  // The copy is an rvalue, which selects the moving overload below instead of calling this one
  // again.
  return SetArgumentValue(name, std::string(value));
}

int KivUpnpAction::SetArgumentValue(const std::string& name, std::string&& value) {
  const int index = FindArgument(name, false);
  if (index < 0) {
    KIV_ERROR("action %s has no output %s", _desc.name, name.c_str());
    return -1;
  }
  _values[static_cast<size_t>(index)] = std::move(value);
  _escaped[static_cast<size_t>(index)] = false;
  return 0;
}

int KivUpnpAction::SetEscapedArgumentValue(const std::string& name, std::string&& value) {
  const int result = SetArgumentValue(name, std::move(value));
  // Set after the call, because SetArgumentValue clears the flag.
  if (result == 0) _escaped[static_cast<size_t>(FindArgument(name, false))] = true;
  return result;
}

int KivUpnpAction::SetStreamedArgumentValue(const std::string& name, KivUpnpValueSource source,
                                            std::shared_ptr<KivUpnpValueMeasure> measure, bool escaped) {
  const int index = FindArgument(name, false);
  if (index < 0 || !source) {
    KIV_ERROR("action %s has no output %s", _desc.name, name.c_str());
    return -1;
  }
  _values[static_cast<size_t>(index)].clear();
  _escaped[static_cast<size_t>(index)] = escaped;
  // Counts the outputs before this one, as the reply numbers outputs alone: with arguments in, in,
  // out, out and the last one streamed, index is 3 and _streamedOutput becomes 1.
  _streamedOutput = 0;
  for (int i = 0; i < index; ++i) {
    if (!_desc.arguments[static_cast<size_t>(i)].in) ++_streamedOutput;
  }
  _streamedSource = std::move(source);
  _streamedMeasure = std::move(measure);
  return 0;
}

int KivUpnpAction::SetOutputFromStateVariable(const std::string& name) {
  const int index = FindArgument(name, false);
  if (index < 0) {
    KIV_ERROR("action %s has no output %s", _desc.name, name.c_str());
    return -1;
  }
  const KivUpnpArgument& argument = _desc.arguments[static_cast<size_t>(index)];
  _values[static_cast<size_t>(index)] = _service.GetStateVariable(argument.relatedStateVariable);
  _escaped[static_cast<size_t>(index)] = false;
  return 0;
}

void KivUpnpAction::SetInput(const std::string& name, std::string value) {
  const int index = FindArgument(name, true);
  if (index < 0) return;
  _values[static_cast<size_t>(index)] = std::move(value);
}

void KivUpnpAction::SetError(int code, std::string description) {
  // A code of 0 means no fault to ProcessControlRequest, so an error needs another value.
  _errorCode = code;
  _errorDescription = std::move(description);
}

std::vector<std::pair<std::string, std::string>> KivUpnpAction::GetOutputs() const {
  std::vector<std::pair<std::string, std::string>> outputs;
  for (size_t i = 0; i < _desc.arguments.size(); ++i) {
    if (_desc.arguments[i].in) continue;
    outputs.emplace_back(_desc.arguments[i].name, _values[i]);
  }
  return outputs;
}

std::vector<std::pair<std::string, std::string>> KivUpnpAction::TakeOutputs() {
  std::vector<std::pair<std::string, std::string>> outputs;
  for (size_t i = 0; i < _desc.arguments.size(); ++i) {
    if (_desc.arguments[i].in) continue;
    // Leaves the stored texts moved from, so a later GetOutputs no longer gives them; the names
    // and the escaped flags are untouched.
    outputs.emplace_back(_desc.arguments[i].name, std::move(_values[i]));
  }
  return outputs;
}

std::vector<bool> KivUpnpAction::GetEscapedOutputs() const {
  std::vector<bool> escaped;
  for (size_t i = 0; i < _desc.arguments.size(); ++i) {
    if (!_desc.arguments[i].in) escaped.push_back(_escaped[i]);
  }
  return escaped;
}
