/*
 * Reads a SOAP request in one expat pass and writes replies and faults as plain strings. Parse
 * checks size and encoding first, then runs expat, whose callbacks share one KivSoapParseState and
 * write straight into the envelope. The element depth decides what a name means, and the first
 * refusal stops the parse. The writing half keeps no state: its functions join fixed envelope text
 * with the caller's names and escaped values.
 */
#include "UPnPKit/KivSoapEnvelope.h"

#include <expat.h>

#include <cstdint>

#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Xml/KivXmlSafeText.h"

// Keeps the reader's progress; expat calls back into it.
struct KivSoapParseState {
  XML_Parser parser = nullptr;
  KivSoapEnvelope* envelope = nullptr;
  KivSoapRefusal refusal = KivSoapRefusal::kNone;
  // Number of open elements, counting the one just started: 1 is the Envelope, 2 a Header or Body,
  // 3 the action, 4 an argument.
  int depth = 0;
  int elements = 0;
  bool inBody = false;
  bool haveAction = false;
  bool inArgument = false;

  void SetAction(std::string ns, std::string local) {
    envelope->_actionNamespace = std::move(ns);
    envelope->_actionName = std::move(local);
  }
  void AddArgument(std::string local) { envelope->_arguments.emplace_back(std::move(local), ""); }
  void AppendText(const XML_Char* text, int length) {
    // back() needs an argument to exist; OnText calls this only while inArgument is set, which
    // OnStart does right after AddArgument.
    envelope->_arguments.back().second.append(text, static_cast<size_t>(length));
  }

  // Keeps the first reason and stops expat for good (XML_FALSE: not resumable). Expat may still
  // deliver a few callbacks after a stop, which is why OnStart and OnText test refusal first.
  void Refuse(KivSoapRefusal why) {
    if (refusal == KivSoapRefusal::kNone) refusal = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

namespace {

// Expat joins namespace and local name with this; a local name never holds it.
constexpr char kSeparator = ' ';

// "urn:x Browse" gives ns "urn:x" and local "Browse". A name in no namespace comes without a
// separator and gets an empty ns. The last separator is used because only the local part is sure
// not to hold one.
void SplitName(const XML_Char* name, std::string& ns, std::string& local) {
  const std::string_view text(name);
  const size_t at = text.rfind(kSeparator);
  if (at == std::string_view::npos) {
    ns.clear();
    local.assign(text);
  } else {
    ns.assign(text.substr(0, at));
    local.assign(text.substr(at + 1));
  }
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto* state = static_cast<KivSoapParseState*>(data);
  if (state->refusal != KivSoapRefusal::kNone) return;
  ++state->depth;
  // Envelope, Header and Body count too: the 64th element passes and the 65th is refused.
  if (++state->elements > kKivSoapMaxElements) return state->Refuse(KivSoapRefusal::kTooManyElements);
  if (state->depth > kKivSoapMaxDepth) return state->Refuse(KivSoapRefusal::kTooDeep);
  std::string ns;
  std::string local;
  SplitName(name, ns, local);
  switch (state->depth) {
    case 1:
      if (ns != kKivSoapEnvelopeNamespace || local != "Envelope") {
        state->Refuse(KivSoapRefusal::kNotSoap);
      }
      return;
    case 2:
      if (ns != kKivSoapEnvelopeNamespace || (local != "Body" && local != "Header")) {
        return state->Refuse(KivSoapRefusal::kNotSoap);
      }
      if (local == "Body") {
        // One body only.
        if (state->haveAction) return state->Refuse(KivSoapRefusal::kNotSoap);
        state->inBody = true;
      }
      return;
    case 3:
      // Elements inside a Header get no further than this: they count towards the limits but are
      // otherwise ignored.
      if (!state->inBody) return;
      // A second element beside the action in the Body is refused, so a request names one action.
      if (state->haveAction) return state->Refuse(KivSoapRefusal::kNotSoap);
      state->haveAction = true;
      state->SetAction(ns, local);
      return;
    case 4:
      if (!state->inBody) return;
      state->AddArgument(local);
      state->inArgument = true;
      return;
    default:
      // Arguments are plain text.
      if (state->inBody) state->Refuse(KivSoapRefusal::kNotSoap);
      return;
  }
}

// The depth is still that of the element being closed, so the flags are cleared before it is
// lowered.
void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  auto* state = static_cast<KivSoapParseState*>(data);
  if (state->depth == 4) state->inArgument = false;
  if (state->depth == 2) state->inBody = false;
  --state->depth;
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<KivSoapParseState*>(data);
  // Expat may hand over one text in several pieces, for example around "&amp;", so pieces are
  // appended. Whitespace between elements falls outside an argument and is dropped here.
  if (state->refusal != KivSoapRefusal::kNone || !state->inArgument || state->depth != 4) return;
  state->AppendText(text, length);
}

// Expat calls this before it reads an internal subset, so entities declared there are never
// defined or expanded.
void XMLCALL OnDoctype(void* data, const XML_Char* /*name*/, const XML_Char* /*systemId*/,
                       const XML_Char* /*publicId*/, int /*hasInternalSubset*/) {
  static_cast<KivSoapParseState*>(data)->Refuse(KivSoapRefusal::kDoctype);
}

constexpr const char* kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr const char* kEnvelopeEnd = "</s:Body></s:Envelope>\n";

}  // namespace

// The switch has no default, which lets a compiler warn about a refusal without a name; "?"
// answers for a value outside the enum.
const char* KivSoapRefusalName(KivSoapRefusal refusal) {
  switch (refusal) {
    case KivSoapRefusal::kNone: return "none";
    case KivSoapRefusal::kTooLarge: return "body too large";
    case KivSoapRefusal::kDoctype: return "DOCTYPE";
    case KivSoapRefusal::kTooDeep: return "nested too deep";
    case KivSoapRefusal::kTooManyElements: return "too many elements";
    case KivSoapRefusal::kNotUtf8: return "not UTF-8";
    case KivSoapRefusal::kMalformed: return "malformed XML";
    case KivSoapRefusal::kNotSoap: return "not a SOAP action";
  }
  return "?";
}

KivSoapRefusal KivSoapEnvelope::Parse(std::string_view body) {
  _actionNamespace.clear();
  _actionName.clear();
  _arguments.clear();
  // Comes first so that later work is bounded and the size fits the int32_t and int casts below.
  if (body.size() > kKivSoapMaxBody) return KivSoapRefusal::kTooLarge;
  if (!IsValidUtf8(body.data(), static_cast<int32_t>(body.size()))) return KivSoapRefusal::kNotUtf8;

  // The encoding is fixed: a declaration naming another one changes nothing.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", kSeparator);
  if (parser == nullptr) return KivSoapRefusal::kMalformed;
  KivSoapParseState state;
  state.parser = parser;
  state.envelope = this;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  XML_SetStartDoctypeDeclHandler(parser, OnDoctype);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks these bytes as the whole document, so one that ends with elements still open is
  // an error.
  const XML_Status status =
      XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
  XML_ParserFree(parser);
  // A stopped parse also returns an error status, so the recorded refusal must win; the status
  // alone decides only when no callback refused.
  KivSoapRefusal result = state.refusal;
  if (result == KivSoapRefusal::kNone && status != XML_STATUS_OK) result = KivSoapRefusal::kMalformed;
  // Catches well-formed documents that never reached an action, such as an Envelope with an empty
  // Body.
  if (result == KivSoapRefusal::kNone && !state.haveAction) result = KivSoapRefusal::kNotSoap;
  // The callbacks filled the envelope as they went, so an error near the end would otherwise leave
  // a half-read action behind.
  if (result != KivSoapRefusal::kNone) {
    _actionNamespace.clear();
    _actionName.clear();
    _arguments.clear();
  }
  return result;
}

std::string KivSoapEnvelope::EscapeText(std::string_view text) {
  std::string out;
  // Leaves an eighth spare for markup: 800 bytes of text reserve 900. Longer results just grow the
  // string.
  out.reserve(text.size() + text.size() / 8);
  AppendEscapedText(text, out);
  return out;
}

void KivSoapEnvelope::AppendEscapedText(std::string_view text, std::string& out) {
  KivXmlSafeText::Append(text, KivXmlSafeText::kTextMarkup, out);
}

namespace {

// The reply, its text going to before up to output `streamed` and to after from there on
// (one string when no output is streamed).
void WriteResponseParts(std::string_view serviceType, std::string_view actionName,
                        const std::vector<std::pair<std::string, std::string>>& outputs, size_t streamed,
                        std::string& before, std::string& after, const std::vector<bool>& escaped) {
  // The escaped values are longer than they are, by their markup: reserved once rather than
  // grown from the envelope's start through a long document.
  size_t values = 0;
  // Names count twice, for the start and end tags; the streamed value is left out because it is
  // never written here.
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i != streamed) values += outputs[i].first.size() * 2 + outputs[i].second.size();
  }
  // A quarter more for escapes and 512 bytes for the envelope and action tags: 4000 bytes of
  // values reserve 5512.
  before.reserve(values + values / 4 + 512);
  std::string* out = &before;
  out->assign(kEnvelopeStart);
  out->append("<u:").append(actionName).append("Response xmlns:u=\"");
  out->append(serviceType).append("\">");
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& [name, value] = outputs[i];
    out->append("<").append(name).append(">");
    // The start tag has already gone to before; switching the pointer sends the end tag and
    // everything later to after. With outputs A, B, C and streamed 1, before ends in "<B>" and
    // after begins with "</B>".
    if (i == streamed) {
      out = &after;
      out->clear();
    } else if (i < escaped.size() && escaped[i]) {
      out->append(value);
    } else {
      KivSoapEnvelope::AppendEscapedText(value, *out);
    }
    out->append("</").append(name).append(">");
  }
  out->append("</u:").append(actionName).append("Response>");
  out->append(kEnvelopeEnd);
}

}  // namespace

std::string KivSoapEnvelope::WriteResponse(std::string_view serviceType, std::string_view actionName,
                                           const std::vector<std::pair<std::string, std::string>>& outputs,
                                           const std::vector<bool>& escaped) {
  std::string out;
  std::string unused;
  // No index equals SIZE_MAX, so the pointer never switches and the whole reply lands in out.
  WriteResponseParts(serviceType, actionName, outputs, SIZE_MAX, out, unused, escaped);
  return out;
}

void KivSoapEnvelope::WriteResponseAround(std::string_view serviceType, std::string_view actionName,
                                          const std::vector<std::pair<std::string, std::string>>& outputs,
                                          size_t streamed, std::string& before, std::string& after,
                                          const std::vector<bool>& escaped) {
  // The after string is cleared and written only when the loop reaches streamed, so that must be a
  // valid index into outputs.
  WriteResponseParts(serviceType, actionName, outputs, streamed, before, after, escaped);
}

std::string KivSoapEnvelope::WriteFault(int errorCode, std::string_view description) {
  std::string out = kEnvelopeStart;
  out.append(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>");
  out.append(std::to_string(errorCode));
  out.append("</errorCode><errorDescription>");
  AppendEscapedText(description, out);
  out.append("</errorDescription></UPnPError></detail></s:Fault>");
  out.append(kEnvelopeEnd);
  return out;
}
