// Running content-directory, connection-manager and registrar actions on a buddy's device
// in process, as the control dispatch would after reading the SOAP body.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "UPnPKit/KivUpnpAction.h"
#include "UPnPKit/KivUpnpService.h"
#include "tests/support/KivTestSupport.h"

namespace upnptest {

// Runs UPnP actions by calling the device's OnAction directly, with the request headers and both
// addresses made up by the caller. Browse and Search turn a Page into named inputs and hand them
// to RunAction, which gathers the result, the error code and the outputs into an ActionResult,
// with streamed outputs drained and escaped ones decoded. ExpectGolden and ValidateDidl then judge
// the resulting documents. Failed expectations are recorded in the running test and do not stop
// it.
struct ActionResult {
  int result = 0;
  int fault = 0;
  std::map<std::string, std::string> outputs;
  // Indexing the map makes a missing output read as an empty string and adds it to outputs, so
  // test for presence with find before calling this.
  const std::string& Out(const std::string& name) { return outputs[name]; }
};

inline sockaddr_in Address(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ActionCall {
  ActionCall(Fields inputs = {}, Fields headers = {}, const char* local = "127.0.0.1",
             const char* remote = "127.0.0.1")
      : inputs(std::move(inputs)), headers(std::move(headers)), local(local), remote(remote) {}
  Fields inputs;
  Fields headers;
  // Borrowed pointers, read only when RunAction builds the context: the text must live until then,
  // as string literals do.
  const char* local;
  const char* remote;
};

// An output the action wrote escaped for the reply, read back as a control point reads the
// reply's element: the reply's escaping is & < > alone, anything else after & is a fault.
inline std::string ReadEscapedOutput(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  out.reserve(text.size());
  // One pass, so decoded text is never decoded again: "&amp;lt;" matches "&amp;" at 0, moves on to
  // 5 and copies "lt;", giving "&lt;" and not "<".
  for (size_t at = 0; at < text.size();) {
    if (text[at] != '&') {
      out.push_back(text[at++]);
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      // substr stops at the end of the text, so a cut-off "&am" merely compares unequal.
      if (text.substr(at, entity.size()) == entity) {
        out.push_back(c);
        at += entity.size();
        known = true;
        break;
      }
    }
    // Keeping the & and stepping past it lets the loop finish and decode the rest after the
    // failure is recorded.
    if (!known) {
      ADD_FAILURE() << "escaped output with a bare & at " << at << ": " << text.substr(at, 40);
      out.push_back(text[at++]);
    }
  }
  return out;
}

inline ActionResult RunAction(HttpUPnPServer& device, KivUpnpService* service, const char* name,
                              const ActionCall& call) {
  ActionResult result;
  const KivUpnpActionDesc* desc = service->GetTable().FindAction(name);
  EXPECT_NE(desc, nullptr) << name;
  if (desc == nullptr) return result;
  // Declared before the action, as is the context, so both outlive it.
  KivHttpRequest request;
  for (const auto& [field, value] : call.headers) request._headers.Set(field, value);
  KivHttpRequestContext context;
  context.localAddress = Address(call.local);
  context.remoteAddress = Address(call.remote);
  KivUpnpAction action(*desc, *service, request, context);
  for (const auto& [input, value] : call.inputs) action.SetInput(input, value);
  result.result = device.OnAction(action);
  result.fault = action.GetErrorCode();
  // The positions in this list matter below: the streamed index and the escaped flags both refer
  // to them.
  const auto outputs = action.GetOutputs();
  for (const auto& [output, value] : outputs) result.outputs[output] = value;
  // An output sent as it is made: its pieces, read once here.
  if (const int streamed = action.GetStreamedOutput(); streamed >= 0) {
    std::string& text = result.outputs[outputs[static_cast<size_t>(streamed)].first];
    KivUpnpValuePieces pieces = action.GetStreamedSource()();
    for (;;) {
      // Each call gets the same map entry; any step but kMore ends the loop, and after kFailed the
      // text so far is kept.
      const KivHttpPulledBody::Step step = pieces(text);
      EXPECT_NE(step, KivHttpPulledBody::Step::kFailed);
      if (step != KivHttpPulledBody::Step::kMore) break;
    }
  }
  // Decoding waits until streaming is over, so an entity split between two pieces is whole by now.
  const std::vector<bool> escaped = action.GetEscapedOutputs();
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (escaped[i]) result.outputs[outputs[i].first] = ReadEscapedOutput(result.outputs[outputs[i].first]);
  }
  return result;
}

// Numbers are kept as text, so a test can also send malformed ones. By the ContentDirectory
// standard a count of 0 asks for all matches and the filter "*" for all properties.
struct Page {
  Page(std::string index = "0", std::string count = "0", std::string sort = "",
       std::string filter = "*")
      : index(std::move(index)), count(std::move(count)), sort(std::move(sort)),
        filter(std::move(filter)) {}
  std::string index;
  std::string count;
  std::string sort;
  std::string filter;
};

inline ActionResult Browse(HttpUPnPServer& device, const std::string& id, const char* flag,
                           const Page& page = Page()) {
  return RunAction(device, device.GetContentDirectory(), "Browse",
                   ActionCall({{"ObjectID", id}, {"BrowseFlag", flag}, {"Filter", page.filter},
                               {"StartingIndex", page.index}, {"RequestedCount", page.count},
                               {"SortCriteria", page.sort}}));
}

inline ActionResult Search(HttpUPnPServer& device, const std::string& container,
                           const std::string& criteria, const Page& page = Page()) {
  return RunAction(device, device.GetContentDirectory(), "Search",
                   ActionCall({{"ContainerID", container}, {"SearchCriteria", criteria},
                               {"Filter", page.filter}, {"StartingIndex", page.index},
                               {"RequestedCount", page.count}, {"SortCriteria", page.sort}}));
}

// A document against golden/upnp/<name>; KIV_UPDATE_GOLDENS=1 rewrites the file instead.
inline void ExpectGolden(const std::string& text, const std::string& name) {
  const std::string path = kivtest::SourceDir() + "/HttpServer/UPnP/tests/golden/upnp/" + name;
  // Being set is enough, whatever the value, and nothing is compared in that mode. The golden
  // folder must already exist, as ofstream creates no directories.
  if (std::getenv("KIV_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, kivtest::ReadFile(path)) << "golden " << path;
}

// xmllint's verdict on DIDL-Lite documents against GUPnP-AV's schema (its imports read
// from the packaged files, never the network): 0 when every file validates; its output
// in *output.
inline int ValidateDidl(const std::vector<std::string>& paths, std::string* output) {
  std::string command = "XML_CATALOG_FILES=" + kivtest::SourceDir() +
                        "/UPnPKit/tests/data/didl-lite-catalog.xml xmllint --nonet --noout --schema "
                        "/usr/share/gupnp-av/didl-lite-v2.xsd";
  for (const std::string& path : paths) command += " '" + path + "'";
  // xmllint reports validation errors on stderr, so it is merged into stdout to be captured too.
  return kivtest::RunCommand(command + " 2>&1", output);
}

}  // namespace upnptest
