/*
 * Serves one UPnP device over its own HTTP server: its description, the service descriptions,
 * icons, control and event requests. Handler passes requests to ProcessHttpGetRequest, which picks
 * the answer by path. A control request is parsed as SOAP, checked against the service's table,
 * made into a KivUpnpAction and given to OnAction; its outputs or its fault become the reply, and
 * an output set as streamed is produced while the reply is sent. The device info and the icons are
 * guarded by _mutex and copied out before they are used.
 */
#include "UPnPKit/KivUpnpDevice.h"

#include <strings.h>

#include <optional>
#include <string>
#include <utility>

#include "HttpKit/KivHttpFileReply.h"
#include "HttpKit/KivHttpServer.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "UPnPKit/KivSoapEnvelope.h"
#include "Xml/KivXmlElement.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  // An empty prefix matches nothing here, though compare alone would match it with any text: a
  // device with an empty _mediaPath would otherwise send all its requests to ProcessFileRequest.
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  // For " a b " first is 1 and last is 3, so three characters are kept: "a b", with the inner
  // blank.
  return std::string(text.substr(first, last - first + 1));
}

void ReplyStatus(KivHttpResponse& response, int status, const char* reason) {
  response.SetStatus(status, reason);
  response.GetEntity().SetBody(std::string());
}

void ReplySoap(KivHttpResponse& response, int status, const char* reason, std::string body) {
  response.SetStatus(status, reason);
  // UPnP asks for an EXT header without a value in control replies; faults get it too, since they
  // also pass through here.
  response.GetHeaders().Set("EXT", "");
  response.GetEntity().SetBody(std::move(body));
  response.GetEntity().SetContentType("text/xml; charset=\"utf-8\"");
}

// A reply whose streamed output is written while it is sent: a first pass over its pieces
// measures the escaped text (Content-Length comes first), a second one, pulled by the
// server, writes it. A measure the source kept replaces the first pass; the first piece of
// the sent pass is made before the head. kFailed (logged) when the first pass fails, kBusy when its
// source had no place for it.
enum class StreamedSoap { kOk, kFailed, kBusy };
StreamedSoap ReplyStreamedSoap(KivHttpResponse& response, const KivUpnpServiceTable& table, const char* actionName,
                               KivUpnpAction& action) {
  // What the sending pass needs lives on the heap, because produce runs after this function has
  // returned and the action is gone. Copies of the lambda share this one state.
  struct Reply {
    std::string before;
    std::string after;
    KivUpnpValuePieces pieces;
    bool started = false;
    std::string first;  // made before the head
    std::optional<KivHttpPulledBody::Step> firstStep;
  };
  auto reply = std::make_shared<Reply>();
  const std::vector<bool> escapedOutputs = action.GetEscapedOutputs();
  const size_t streamed = static_cast<size_t>(action.GetStreamedOutput());
  // Splits the envelope at the streamed output: before is sent ahead of its text, after behind it.
  // The other outputs are moved out of the action and are already inside these two strings.
  KivSoapEnvelope::WriteResponseAround(table.serviceType, actionName, action.TakeOutputs(), streamed, reply->before,
                                       reply->after, escapedOutputs);
  // Pieces that come escaped are measured and sent as they are.
  const bool escapedPieces = streamed < escapedOutputs.size() && escapedOutputs[streamed];
  const KivUpnpValueSource& source = action.GetStreamedSource();
  const std::shared_ptr<KivUpnpValueMeasure>& measure = action.GetStreamedMeasure();
  uint64_t escapedBytes = 0;
  // Opened before Find is asked, because a measure speaks about the pieces the source opened last.
  // When a length is found, these same pieces are the ones sent.
  KivUpnpValuePieces pieces = source();
  if (measure && measure->Find(escapedBytes)) {
    reply->pieces = std::move(pieces);
  } else {
    std::string piece;
    std::string escaped;
    for (;;) {
      // The pieces function appends to its argument, so the buffer is emptied each round;
      // otherwise earlier text would be counted again.
      piece.clear();
      const KivHttpPulledBody::Step step = pieces(piece);
      if (step == KivHttpPulledBody::Step::kBusy) return StreamedSoap::kBusy;
      if (step == KivHttpPulledBody::Step::kFailed) {
        KIV_ERROR("%s %s: the reply could not be measured", table.name, actionName);
        return StreamedSoap::kFailed;
      }
      // The length counted must be that of the bytes sent. A piece "a<b" counts 3 when the source
      // escapes its own text, but 6 otherwise, as it goes out as "a&lt;b".
      if (escapedPieces) {
        escapedBytes += piece.size();
      } else {
        escaped.clear();
        KivSoapEnvelope::AppendEscapedText(piece, escaped);
        escapedBytes += escaped.size();
      }
      // Tested after the counting, because the call that answers kEnd may still have added text.
      if (step == KivHttpPulledBody::Step::kEnd) break;
    }
    // Order matters here: the measured pieces are released before the source opens again, and Keep
    // is called before the reopening, while those pieces are still the last ones opened.
    pieces = nullptr;
    if (measure) measure->Keep(escapedBytes);
    reply->pieces = source();
  }
  // Whether the listing has a place is known before the head goes.
  const KivHttpPulledBody::Step firstStep = reply->pieces(reply->first);
  if (firstStep == KivHttpPulledBody::Step::kBusy) return StreamedSoap::kBusy;
  reply->firstStep = firstStep;
  // The exact size of the body: with 300 bytes before, 1000 of escaped text and 50 after, 1350 is
  // announced. The text produced later has to come to the same length.
  const uint64_t length = reply->before.size() + escapedBytes + reply->after.size();
  // Called once per chunk. The first call gives the envelope's start, the second the piece made
  // ahead, later ones fetch new pieces; the envelope's end is joined to the last piece, as nothing
  // is asked for after kEnd.
  auto produce = [reply, escapedPieces](std::string& out) {
    if (!reply->started) {
      reply->started = true;
      out = std::move(reply->before);
      return KivHttpPulledBody::Step::kMore;
    }
    std::string piece;
    KivHttpPulledBody::Step step;
    if (reply->firstStep) {
      piece = std::move(reply->first);
      // Emptying firstStep makes the next call go on to reply->pieces, so the piece made ahead is
      // sent once.
      step = *std::exchange(reply->firstStep, std::nullopt);
    } else {
      step = reply->pieces(piece);
    }
    if (escapedPieces) {
      out = std::move(piece);
      if (step == KivHttpPulledBody::Step::kEnd) out += reply->after;
      return step;
    }
    if (step == KivHttpPulledBody::Step::kFailed) return step;
    KivSoapEnvelope::AppendEscapedText(piece, out);
    if (step == KivHttpPulledBody::Step::kEnd) out += reply->after;
    return step;
  };
  // The response is first touched here. The returns above leave it as it was, so the caller can
  // still answer with a fault or a 503.
  ReplySoap(response, 200, "OK", std::string());
  KivHttpEntity& entity = response.GetEntity();
  auto body = std::make_shared<KivHttpPulledBody>(produce, length, "UPnP reply");
  // The lambda holds its own shared_ptr, which keeps the measure alive until the body is done,
  // after the action has gone.
  if (measure) body->SetWrongLengthCallback([measure] { measure->Forget(); });
  entity.SetInputStream(std::move(body));
  entity.SetContentLength(static_cast<int64_t>(length));
  return StreamedSoap::kOk;
}

void ReplyFault(KivHttpResponse& response, int code, const std::string& description) {
  // SOAP over HTTP sends a fault with status 500; the UPnP error code, such as 401 or 402, travels
  // inside the body.
  ReplySoap(response, 500, "Internal Server Error",
            KivSoapEnvelope::WriteFault(code, description));
}

// Matches the body's arguments to the action's inputs (letter case ignored), each once.
bool TakeInputs(const KivSoapEnvelope& envelope, const KivUpnpActionDesc& desc,
                KivUpnpAction& action) {
  // Runs parallel to desc.arguments. The entries of outputs stay false, since the search below
  // accepts inputs alone.
  std::vector<bool> seen(desc.arguments.size(), false);
  for (const auto& [name, value] : envelope.GetArguments()) {
    size_t index = 0;
    while (index < desc.arguments.size() &&
           !(desc.arguments[index].in &&
             strcasecmp(desc.arguments[index].name, name.c_str()) == 0)) {
      ++index;
    }
    // An index equal to the size means no input has that name; testing it first keeps seen[index]
    // within range.
    if (index == desc.arguments.size() || seen[index]) {
      KIV_WARNING_LIMITED("action %s: unknown or repeated argument %s", desc.name, KivEscapedForLog(name, 200).c_str());
      return false;
    }
    seen[index] = true;
    action.SetInput(desc.arguments[index].name, value);
  }
  // A missing input is refused as well, so OnAction runs only when the body has named each input
  // of the table; its value may still be empty.
  for (size_t i = 0; i < desc.arguments.size(); ++i) {
    if (desc.arguments[i].in && !seen[i]) {
      KIV_WARNING_LIMITED("action %s: argument %s missing", desc.name, desc.arguments[i].name);
      return false;
    }
  }
  return true;
}

}  // namespace

// The one route of the device's server: everything goes through the device's hook.
class KivUpnpDevice::Handler : public KivHttpRequestHandler {
 public:
  explicit Handler(KivUpnpDevice& device) : _device(device) {}
  int SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext& context,
                    KivHttpResponse& response) override {
    return _device.ProcessHttpGetRequest(request, context, response);
  }

 private:
  KivUpnpDevice& _device;
};

KivUpnpDevice::KivUpnpDevice(std::string deviceType, KivUpnpDeviceInfo info, int port,
                             bool localOnly)
    : _deviceType(std::move(deviceType)), _port(port), _localOnly(localOnly),
      _info(std::move(info)) {}

KivUpnpDevice::~KivUpnpDevice() {
  // The server goes first, because its requests use the publisher, the services and, through
  // Handler, this device.
  if (_server) _server->Stop();
  _publisher.Stop();
}

// Brings up the server, then the subclass's set-up, then the event thread; a failure after the
// first step stops and drops the server again. A set _server is the mark of a started device, and
// Stop leaves it set, so a device that was stopped refuses another Start.
int KivUpnpDevice::Start() {
  if (_server) {
    KIV_ERROR("UPnP device %s: started twice", _deviceType.c_str());
    return kKivHttpFailure;
  }
  KivHttpServerSettings settings;
  settings.port = _port;
  settings.rebindOnFailure = true;
  settings.localListen = _localOnly;
  settings.keepAlive = true;
  settings.reuseAddress = true;
  settings.checkHost = true;
  auto server = std::make_unique<KivHttpServer>(settings);
  server->AddRequestHandler(std::make_unique<Handler>(*this), "/", true);
  if (server->Start() != 0) {
    KIV_ERROR("UPnP device %s: the HTTP server did not start", _deviceType.c_str());
    return kKivHttpFailure;
  }
  // Read back from the server, because GetSsdpDevice announces the port really in use. It is known
  // before SetupDevice runs, so the set-up can rely on it.
  _port = server->GetPort();
  _server = std::move(server);
  const int setup = SetupDevice();
  if (setup != 0) {
    KIV_ERROR("UPnP device %s: set-up failed (%d)", _deviceType.c_str(), setup);
    _server->Stop();
    _server.reset();
    return setup;
  }
  if (!_publisher.Start()) {
    KIV_ERROR("UPnP device %s: the event thread did not start", _deviceType.c_str());
    _server->Stop();
    _server.reset();
    return kKivHttpFailure;
  }
  return 0;
}

int KivUpnpDevice::Stop() {
  if (_server) _server->Stop();
  _publisher.Stop();
  return 0;
}

int KivUpnpDevice::GetPort() { return _port; }

KivUpnpDeviceInfo KivUpnpDevice::GetInfo() {
  // The copy is made under the lock, so a caller never sees an info half replaced by SetInfo.
  KivMutexLock lock(_mutex);
  return _info;
}

void KivUpnpDevice::SetInfo(const KivUpnpDeviceInfo& info) {
  KivMutexLock lock(_mutex);
  _info = info;
}

KivSsdpDevice KivUpnpDevice::GetSsdpDevice() {
  KivSsdpDevice device;
  // The bare id; WriteDescription puts "uuid:" in front of the same value.
  device.uuid = GetInfo().udn;
  device.deviceType = _deviceType;
  for (const auto& service : _services) device.serviceTypes.push_back(service->GetServiceType());
  // Until Start has succeeded in opening the server, this is still the port given to the
  // constructor.
  device.httpPort = static_cast<uint16_t>(_port);
  device.descriptionPath = kKivUpnpDescriptionPath;
  device.localOnly = _localOnly;
  return device;
}

void KivUpnpDevice::AddService(const KivUpnpServiceTable& table) {
  // The service sits behind a unique_ptr, so the object handed to the publisher keeps its address
  // when the vector grows.
  _services.push_back(std::make_unique<KivUpnpService>(table));
  _publisher.AddService(*_services.back());
}

// Compares the whole type exactly, letter case and version included. The device keeps ownership of
// the result, and an unknown type gives null.
KivUpnpService* KivUpnpDevice::FindServiceByType(const std::string& serviceType) {
  for (const auto& service : _services) {
    if (serviceType == service->GetServiceType()) return service.get();
  }
  return nullptr;
}

void KivUpnpDevice::AddIcon(const KivUpnpIcon& icon) {
  KivMutexLock lock(_mutex);
  _icons.push_back(icon);
}

std::string KivUpnpDevice::WriteDescription(const KivUpnpDeviceInfo& info) {
  KivXmlElement root("root");
  root.SetAttribute("xmlns", "urn:schemas-upnp-org:device-1-0");
  // Tested like the X_DLNADOC element below: the prefix has to be declared whenever that element
  // is written, or the XML would not be namespace-correct.
  if (!info.dlnaDoc.empty()) root.SetAttribute("xmlns:dlna", "urn:schemas-dlna-org:device-1-0");
  KivXmlElement& version = root.AddChild("specVersion");
  version.AddChild("major", "1");
  version.AddChild("minor", "0");
  KivXmlElement& device = root.AddChild("device");
  device.AddChild("deviceType", _deviceType);
  device.AddChild("friendlyName", info.friendlyName);
  device.AddChild("manufacturer", info.manufacturer);
  device.AddChild("manufacturerURL", info.manufacturerUrl);
  device.AddChild("modelDescription", info.modelDescription);
  device.AddChild("modelName", info.modelName);
  device.AddChild("modelNumber", info.modelNumber);
  device.AddChild("modelURL", info.modelUrl);
  device.AddChild("UDN", "uuid:" + info.udn);
  if (!info.dlnaDoc.empty()) device.AddChild("dlna:X_DLNADOC", info.dlnaDoc);
  std::vector<KivUpnpIcon> icons;
  {
    // Held just for the copy, so building the XML does not block AddIcon or SetInfo.
    KivMutexLock lock(_mutex);
    icons = _icons;
  }
  if (!icons.empty()) {
    KivXmlElement& list = device.AddChild("iconList");
    for (const KivUpnpIcon& icon : icons) {
      KivXmlElement& entry = list.AddChild("icon");
      entry.AddChild("mimetype", icon.mimeType);
      entry.AddChild("width", std::to_string(icon.width));
      entry.AddChild("height", std::to_string(icon.height));
      entry.AddChild("depth", std::to_string(icon.depth));
      entry.AddChild("url", icon.urlPath);
    }
  }
  if (!_services.empty()) {
    KivXmlElement& list = device.AddChild("serviceList");
    for (const auto& service : _services) {
      const KivUpnpServiceTable& table = service->GetTable();
      KivXmlElement& entry = list.AddChild("service");
      entry.AddChild("serviceType", table.serviceType);
      entry.AddChild("serviceId", table.serviceId);
      // These paths come from the same table functions that ProcessHttpGetRequest compares with,
      // so the addresses announced and the ones answered change together.
      entry.AddChild("SCPDURL", table.ScpdPath());
      entry.AddChild("controlURL", table.ControlPath());
      entry.AddChild("eventSubURL", table.EventPath());
    }
  }
  std::string out;
  root.Serialize(out);
  return out;
}

void KivUpnpDevice::NotFound(KivHttpResponse& response) {
  response.SetStatus(404, "Not Found");
  response.GetEntity().SetBody(std::string());
}

// Tries media and album art paths first, then the description, the services and the icons; what
// matches none gets 404. Despite its name it takes the other methods too, since control and event
// requests arrive here as well.
int KivUpnpDevice::ProcessHttpGetRequest(const KivHttpRequest& request,
                                         const KivHttpRequestContext& context,
                                         KivHttpResponse& response) {
  const std::string& path = request.GetUrl().GetPath();
  if (StartsWith(path, _mediaPath) || StartsWith(path, _albumArtPath)) {
    return ProcessFileRequest(request, context, response);
  }
  // Guards the paths that are just read: a POST to the description falls through to the 404.
  // Control and event paths are matched under any method and leave that check to their own
  // handlers.
  const bool read = request.GetMethod() == "GET" || request.GetMethod() == "HEAD";
  if (path == kKivUpnpDescriptionPath && read) {
    return ProcessGetDescription(request, context, response);
  }
  for (const auto& service : _services) {
    const KivUpnpServiceTable& table = service->GetTable();
    if (path == table.ScpdPath() && read) {
      response.GetEntity().SetBody(KivUpnpWriteScpd(table));
      response.GetEntity().SetContentType("text/xml; charset=\"utf-8\"");
      return 0;
    }
    if (path == table.ControlPath()) {
      return ProcessControlRequest(request, context, *service, response);
    }
    if (path == table.EventPath()) return ProcessEventRequest(request, context, *service, response);
  }
  std::string iconFile;
  {
    KivMutexLock lock(_mutex);
    for (const KivUpnpIcon& icon : _icons) {
      // The search runs on after a match, so of two icons with the same urlPath the one added last
      // is served. The file name is copied, and the reply is set up after the lock is released.
      if (path == icon.urlPath) iconFile = icon.filePath;
    }
  }
  if (!iconFile.empty() && read) return KivHttpFileReply::SetupResponse(request, response, iconFile);
  NotFound(response);
  return 0;
}

int KivUpnpDevice::ProcessGetDescription(const KivHttpRequest& /*request*/,
                                         const KivHttpRequestContext& /*context*/,
                                         KivHttpResponse& response) {
  // GetInfo has released _mutex by the time WriteDescription locks it again for the icons.
  response.GetEntity().SetBody(WriteDescription(GetInfo()));
  response.GetEntity().SetContentType("text/xml; charset=\"utf-8\"");
  return 0;
}

int KivUpnpDevice::ProcessFileRequest(const KivHttpRequest& /*request*/,
                                      const KivHttpRequestContext& /*context*/,
                                      KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
  response.GetEntity().SetBody(std::string());
  return 0;
}

// Checks in turn the method (405), the envelope (413 or 400), the action's name (401) and its
// arguments (402) before OnAction runs. It returns 0 in all these cases, because the refusal is
// already in the response.
int KivUpnpDevice::ProcessControlRequest(const KivHttpRequest& request,
                                         const KivHttpRequestContext& context,
                                         KivUpnpService& service, KivHttpResponse& response) {
  const KivUpnpServiceTable& table = service.GetTable();
  if (request.GetMethod() != "POST") {
    ReplyStatus(response, 405, "Method Not Allowed");
    response.GetHeaders().Set("Allow", "POST");
    return 0;
  }
  KivSoapEnvelope envelope;
  const KivSoapRefusal refusal = envelope.Parse(request.GetBody());
  if (refusal != KivSoapRefusal::kNone) {
    KIV_WARNING_LIMITED("%s control request of %zu bytes refused: %s", table.name, request.GetBody().size(),
                        KivSoapRefusalName(refusal));
    if (refusal == KivSoapRefusal::kTooLarge) {
      ReplyStatus(response, 413, "Request Entity Too Large");
    } else {
      ReplyStatus(response, 400, "Bad Request");
    }
    return 0;
  }
  // SOAPACTION "<service type>#<action>", quotes optional; it, the body and the table agree.
  const std::string* header = request.GetHeaders().Get("SOAPACTION");
  // A missing header becomes an empty string, which has no '#' and so ends in the 401 below.
  std::string soapAction = header == nullptr ? std::string() : Trimmed(*header);
  // The length test keeps a lone quote mark from being taken for both the opening and the closing
  // one.
  if (soapAction.size() >= 2 && soapAction.front() == '"' && soapAction.back() == '"') {
    soapAction = soapAction.substr(1, soapAction.size() - 2);
  }
  // For "urn:a#Play" hash is 5: the five characters before it must equal the table's service type,
  // the rest the action named in the body. The comparisons are exact in letter case, unlike those
  // of argument names.
  const size_t hash = soapAction.rfind('#');
  const KivUpnpActionDesc* desc = table.FindAction(envelope.GetActionName());
  // The npos test has to come first: hash + 1 would wrap to 0 and compare the whole header with
  // the action name.
  if (hash == std::string::npos || soapAction.compare(0, hash, table.serviceType) != 0 ||
      soapAction.compare(hash + 1, std::string::npos, envelope.GetActionName()) != 0 ||
      envelope.GetActionNamespace() != table.serviceType || desc == nullptr) {
    KIV_WARNING_LIMITED("%s: invalid action %s (SOAPACTION %s)", table.name,
                        KivEscapedForLog(envelope.GetActionName(), 200).c_str(),
                        KivEscapedForLog(soapAction, 200).c_str());
    ReplyFault(response, 401, "Invalid Action");
    return 0;
  }
  KivUpnpAction action(*desc, service, request, context);
  if (!TakeInputs(envelope, *desc, action)) {
    ReplyFault(response, 402, "Invalid Args");
    return 0;
  }
  const int result = OnAction(action);
  // An error code set by the handler wins over its return value: SetError(701, ...) followed by
  // return 0 still sends fault 701. A non-zero result without a code becomes 501.
  if (action.GetErrorCode() != 0) {
    KIV_INFO_LIMITED("%s %s: fault %d", table.name, desc->name, action.GetErrorCode());
    ReplyFault(response, action.GetErrorCode(), action.GetErrorDescription());
  } else if (result != 0) {
    KIV_INFO_LIMITED("%s %s failed (%d)", table.name, desc->name, result);
    ReplyFault(response, 501, "Action Failed");
  } else if (action.GetStreamedOutput() >= 0) {
    switch (ReplyStreamedSoap(response, table, desc->name, action)) {
      case StreamedSoap::kOk:
        break;
      case StreamedSoap::kFailed:
        ReplyFault(response, 501, "Action Failed");
        break;
      case StreamedSoap::kBusy:
        // A full listing waits for a place as on every server: the client comes back.
        KIV_WARNING_LIMITED("%s %s: no place for the listing now, answering 503", table.name, desc->name);
        response.SetStatus(503, "Service Unavailable");
        response.GetHeaders().Set("Retry-After", "2");
        response.GetEntity().SetBody(std::string());
        break;
    }
  } else {
    // C++ does not fix which of the two calls in this argument list runs first; either order
    // works, as TakeOutputs moves the texts and leaves the escaped flags alone.
    ReplySoap(response, 200, "OK",
              KivSoapEnvelope::WriteResponse(table.serviceType, desc->name, action.TakeOutputs(),
                                             action.GetEscapedOutputs()));
  }
  return 0;
}

int KivUpnpDevice::OnAction(KivUpnpAction& action) {
  // No error code is set, so the -1 makes ProcessControlRequest answer with fault 501.
  KIV_WARNING("device %s has no handler for %s", _deviceType.c_str(), action.GetName());
  return -1;
}

int KivUpnpDevice::ProcessEventRequest(const KivHttpRequest& request,
                                       const KivHttpRequestContext& context,
                                       KivUpnpService& service, KivHttpResponse& response) {
  // The publisher writes the whole answer, refusals included, hence the constant 0.
  _publisher.ProcessEventRequest(request, context, service, response);
  return 0;
}
