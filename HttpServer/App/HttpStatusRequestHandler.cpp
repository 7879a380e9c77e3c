#include "HttpServer/App/HttpStatusRequestHandler.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "Config/ConfigManager.h"
#include "HttpServer/HttpServerBase.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Xml/KivXmlElement.h"
#include "Xml/XmlCommandBuilders.h"

namespace {

// "File Scan Status" as the scanner stores it, and what the reply says of it. 1 (stored at
// every start) reads as starting and 9 (stored when some scans start) as scanning.
struct ScanRow {
  int32_t stored;
  int reported;
};
constexpr ScanRow kScanRows[] = {{1, 3}, {2, 3}, {3, 5}, {4, 6}, {5, 4}, {6, 4}, {7, 4}, {9, 4}};

std::string DottedAddress(int32_t networkOrder) {
  in_addr address{};
  address.s_addr = static_cast<uint32_t>(networkOrder);
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// No account name holds a control byte; XML cannot carry most of them and a NUL would end
// the XML form's name early, so both forms would name different users.
bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

int HttpStatusRequestHandler::ScanStatus(bool runServer, int32_t filesSharing,
                                         int32_t fileScanStatus) {
  if (!runServer) return 1;
  if (filesSharing == -1 || filesSharing == 4) return 2;
  for (const ScanRow& row : kScanRows) {
    if (row.stored == fileScanStatus) return row.reported;
  }
  KIV_ERROR("Status: file scan state %d is not known (sharing %d)", fileScanStatus, filesSharing);
  KIV_ERROR("Enumeration not handled in switch");
  return 0;
}

HttpStatusValues HttpStatusRequestHandler::ComputeValues(const KivHttpRequest& request) {
  HttpStatusValues values;
  const KivUtf8String user(GetQueryParameter(request, "user"));
  values.userId = user.ToStdString();
  const bool refusedUser = HasControlByte(values.userId);
  if (refusedUser) {
    KIV_WARNING_LIMITED("Status: user <%s> holds a control byte, answered as no user",
                        KivEscapedForLog(values.userId, 80).c_str());
    values.userId.clear();
  } else {
    // What XML cannot carry (U+FFFE, U+FFFF) as U+FFFD in both forms, as the XML one writes it.
    values.userId = KivXmlElement::MakeXmlSafe(values.userId);
  }
  const uint16_t port = request.GetUrl().GetPort();
  std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire();
  int32_t localAddress = 0;
  std::string account;
  bool runServer = true;
  int32_t filesSharing = -1;
  int32_t fileScanStatus = 0;
  values.version = std::to_string(KIV_PEER_BUILD_NUMBER);
  if (config != nullptr) {
    values.version = std::to_string(config->GetBuildNumber());
    localAddress = config->GetLocalAddress();
    KivUtf8String name;
    if (config->GetAccountName(name)) account = name.ToStdString();
    const CommonConfigClass& common = config->GetXmlDefaults().CommonConfig;
    runServer = common.RunServer;
    values.serviceName = common.XmppServer.Name;
    values.servicePort = std::to_string(common.XmppServer.Port);
    filesSharing = config->GetFilesSharing();
    fileScanStatus = config->GetFileScanStatus();
  } else {
    KIV_ERROR("Status: no configuration");
  }
  values.root = "http://" + DottedAddress(localAddress) + ":" + std::to_string(port) + "/";
  values.enabled = !refusedUser && values.userId == account;
  values.scanStatus = std::to_string(ScanStatus(runServer, filesSharing, fileScanStatus));
  // Kept by the server between catalogue changes: counting is most of a request's work.
  uint32_t received = 0;
  if (_server != nullptr) _server->GetReceivedFileCount(received);
  values.received = std::to_string(received);
  return values;
}

std::string HttpStatusRequestHandler::BuildXml(const HttpStatusValues& values) {
  KivXmlElement root("status");
  KivXmlElement& client = root.AddChild("client");
  client.SetAttribute("version", values.version);
  client.SetAttribute("root", values.root);
  KivXmlElement& service = root.AddChild("service");
  service.SetAttribute("name", values.serviceName);
  service.SetAttribute("port", values.servicePort);
  KivXmlElement& user = root.AddChild("user");
  user.SetAttribute("id", values.userId);
  user.SetAttribute("enabled", values.enabled ? "true" : "false");
  if (values.enabled) user.SetAttribute("loggedIn", "true");
  root.AddChild("scan").SetAttribute("status", values.scanStatus);
  root.AddChild("clientdb").SetAttribute("received", values.received);
  std::string text;
  root.Serialize(text);
  return text;
}

std::string HttpStatusRequestHandler::BuildJson(const HttpStatusValues& values) {
  // Written directly, members in the order jsoncpp gives them (by name), texts escaped by its
  // own quoting: a value tree and a writer made for each request cost more than the rest of
  // the reply.
  const std::pair<const char*, const std::string*> texts[] = {
      {"{\"client\":{\"root\":", &values.root},          {",\"version\":", &values.version},
      {"},\"clientdb\":{\"received\":", &values.received}, {"},\"scan\":{\"status\":", &values.scanStatus},
      {"},\"service\":{\"name\":", &values.serviceName},   {",\"port\":", &values.servicePort},
  };
  std::string json = "var agentStatus = ";
  for (const auto& [before, text] : texts) {
    json += before;
    json += QuotedForJson(*text);
  }
  json += "},\"user\":{\"enabled\":";
  json += values.enabled ? "true" : "false";
  json += ",\"id\":";
  json += QuotedForJson(values.userId);
  if (values.enabled) json += ",\"loggedIn\":true";
  json += "}}\n;";
  return json;
}

std::string HttpStatusRequestHandler::QuotedForJson(const std::string& text) {
  if (text.find('\0') == std::string::npos) return Json::valueToQuotedString(text.c_str());
  // That quoting stops at a NUL; the writer escapes it. Raw bytes would pass invalid UTF-8
  // through: escapes keep the text JSON.
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = false;
  return Json::writeString(builder, Json::Value(text));
}

int HttpStatusRequestHandler::SetupResponse(const KivHttpRequest& request,
                                            const KivHttpRequestContext&,
                                            KivHttpResponse& response) {
  if (RefuseCrossSite(request, response, "/Status")) return 0;
  const HttpStatusValues values = ComputeValues(request);
  KivHttpEntity& entity = response.GetEntity();
  if (GetQueryParameter(request, "format") == "json") {
    entity.SetContentType("application/json");
    entity.SetBody(BuildJson(values));
    return 0;
  }
  entity.SetContentType("text/xml; charset=\"utf-8\"");
  entity.SetBody(BuildXml(values));
  return 0;
}
