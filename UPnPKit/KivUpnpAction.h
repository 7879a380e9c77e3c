// One control request being answered: the action's table entry, its input values, the
// outputs set so far, the fault, and the HTTP request and connection it came on. Made per
// request and never shared, so concurrent actions on one device do not meet here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpKit/KivHttpPulledBody.h"
#include "HttpKit/KivHttpRequest.h"

struct KivUpnpActionDesc;
class KivUpnpService;

// The text of an output too large to hold, in pieces: each call appends the next piece to
// out (raw text; the reply escapes it) and answers kMore, kEnd or kFailed (logged).
using KivUpnpValuePieces = std::function<KivHttpPulledBody::Step(std::string& out)>;
// Opens the pieces from the beginning: once to measure the reply, once more to send it
// (after the action returned: it holds nothing of the request).
using KivUpnpValueSource = std::function<KivUpnpValuePieces()>;

// Kept measures of a streamed output, for a source whose text is asked for again: the reply
// then goes without its measuring pass. Each call is about the pieces the source opened last.
class KivUpnpValueMeasure {
 public:
  virtual ~KivUpnpValueMeasure() = default;
  // The escaped length of what those pieces will give, when a measure of it was kept.
  virtual bool Find(uint64_t& escapedBytes) = 0;
  // Those pieces, measured, gave this.
  virtual void Keep(uint64_t escapedBytes) = 0;
  // The reply came out of another length than the measure found or kept: it goes.
  virtual void Forget() = 0;
};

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
  int SetArgumentValue(const std::string& name, std::string&& value);
  // An output whose text the caller already wrote as the reply's element text (XML-safe,
  // & < > as entities): the reply takes it as it is, without a pass of its own.
  int SetEscapedArgumentValue(const std::string& name, std::string&& value);
  // An output written while the reply is sent (one per action; its text is not held);
  // escaped: its pieces come already escaped as above.
  int SetStreamedArgumentValue(const std::string& name, KivUpnpValueSource source,
                               std::shared_ptr<KivUpnpValueMeasure> measure = nullptr, bool escaped = false);
  // The streamed output's index among the outputs, or -1.
  int GetStreamedOutput() const { return _streamedOutput; }
  const KivUpnpValueSource& GetStreamedSource() const { return _streamedSource; }
  const std::shared_ptr<KivUpnpValueMeasure>& GetStreamedMeasure() const { return _streamedMeasure; }
  // An output from the current value of the state variable the table ties it to.
  int SetOutputFromStateVariable(const std::string& name);

  // Used by the control dispatch: inputs as the table spells them.
  void SetInput(const std::string& name, std::string value);

  void SetError(int code, std::string description);
  int GetErrorCode() const { return _errorCode; }
  const std::string& GetErrorDescription() const { return _errorDescription; }

  // The outputs in table order and spelling; one not set (or streamed) is empty.
  std::vector<std::pair<std::string, std::string>> GetOutputs() const;
  // The same, moved out: once, when the reply is written.
  std::vector<std::pair<std::string, std::string>> TakeOutputs();
  // Which of those outputs came already escaped (indexed like them).
  std::vector<bool> GetEscapedOutputs() const;

 private:
  // The table's argument of that direction and name, -1 when none.
  int FindArgument(const std::string& name, bool in) const;

  const KivUpnpActionDesc& _desc;
  KivUpnpService& _service;
  const KivHttpRequest& _request;
  const KivHttpRequestContext& _context;
  // Indexed like the table's arguments.
  std::vector<std::string> _values;
  std::vector<bool> _escaped;
  int _streamedOutput = -1;
  KivUpnpValueSource _streamedSource;
  std::shared_ptr<KivUpnpValueMeasure> _streamedMeasure;
  int _errorCode = 0;
  std::string _errorDescription;
};
