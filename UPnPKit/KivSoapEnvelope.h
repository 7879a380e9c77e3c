// A SOAP control request read from its bytes (the action element's namespace and name,
// the arguments in order), and the reply and fault documents. The reader refuses what a
// control point never needs and a hostile one could abuse: a body over 64 KiB (unparsed),
// a DOCTYPE (nothing is expanded), nesting over 16, over 64 elements, bytes that are not
// UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class KivSoapRefusal {
  kNone,
  kTooLarge,         // 413
  kDoctype,          // 400 from here on
  kTooDeep,
  kTooManyElements,
  kNotUtf8,
  kMalformed,        // not well-formed XML
  kNotSoap,          // no Envelope/Body/action element of the SOAP namespace
};

const char* KivSoapRefusalName(KivSoapRefusal refusal);

constexpr size_t kKivSoapMaxBody = 64 * 1024;
constexpr int kKivSoapMaxDepth = 16;
constexpr int kKivSoapMaxElements = 64;
constexpr const char* kKivSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

class KivSoapEnvelope {
 public:
  // Reads one request body; on a refusal the envelope is left empty.
  KivSoapRefusal Parse(std::string_view body);

  const std::string& GetActionNamespace() const { return _actionNamespace; }
  const std::string& GetActionName() const { return _actionName; }
  // Argument elements of the action in order: (local name, text).
  const std::vector<std::pair<std::string, std::string>>& GetArguments() const {
    return _arguments;
  }

  // The reply "<u:<action>Response>" with the outputs in the order given, each escaped as
  // EscapeText does unless `escaped` (indexed like them; missing: false) says its value
  // already is.
  static std::string WriteResponse(std::string_view serviceType, std::string_view actionName,
                                   const std::vector<std::pair<std::string, std::string>>& outputs,
                                   const std::vector<bool>& escaped = {});
  // The same reply in two parts, around the text of output `streamed` (sent apart; its
  // value in outputs is not used).
  static void WriteResponseAround(std::string_view serviceType, std::string_view actionName,
                                  const std::vector<std::pair<std::string, std::string>>& outputs, size_t streamed,
                                  std::string& before, std::string& after, const std::vector<bool>& escaped = {});
  // The UPnPError fault document.
  static std::string WriteFault(int errorCode, std::string_view description);
  // Text made safe for XML (control bytes, invalid UTF-8) and escaped for element content
  // (& < >; NUL kept).
  static std::string EscapeText(std::string_view text);
  static void AppendEscapedText(std::string_view text, std::string& out);

 private:
  friend struct KivSoapParseState;
  std::string _actionNamespace;
  std::string _actionName;
  std::vector<std::pair<std::string, std::string>> _arguments;
};
