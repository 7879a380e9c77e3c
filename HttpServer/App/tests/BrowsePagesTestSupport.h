// The browse pages' test frame: a hand-made buddy in a real catalogue store, requests sent
// through the route table as the server dispatches them, golden documents, and xsltproc
// over the shipped stylesheets.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"
#include "HttpServer/App/HttpAppRoutes.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/HttpReplyBudget.h"
#include "HttpServer/HttpRequestHandler.h"
#include "tests/support/KivTestSupport.h"

namespace browsetest {

inline std::string SourceDir() {
  const char* dir = std::getenv("LUMIVAST_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string GoldenPath(const std::string& name) { return SourceDir() + "/HttpServer/App/tests/golden/" + name; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string Id(int32_t peer) { return HttpRequestHandler::PeerIdText(peer); }

struct Reply {
  int status = 0;
  std::string protocol;
  std::string type;
  std::string body;
  std::string disposition;
  bool streamed = false;
  std::string vary;
  bool chunked = false;  // the body below is the one the chunks carried
};

// Chromium's Accept header for a page it navigates to.
inline constexpr const char* kBrowserAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";

// A streamed body to its end, as the server sends it.
inline std::string ReadBody(KivInputStream& body) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    size_t count = 0;
    const int result = body.Read(buffer, sizeof buffer, count);
    if (result == kKivStreamSuccess) {
      bytes.append(buffer, count);
      continue;
    }
    EXPECT_EQ(result, kKivStreamEndOfStream) << "after " << bytes.size() << " bytes";
    break;
  }
  body.Release();
  return bytes;
}

// The data of a chunked body; empty and false when the framing is broken or the last chunk
// is missing (a cut reply).
inline bool Dechunk(const std::string& framed, std::string& data) {
  data.clear();
  size_t at = 0;
  for (;;) {
    const size_t line = framed.find("\r\n", at);
    if (line == std::string::npos || line == at) return false;
    size_t size = 0;
    for (size_t i = at; i < line; ++i) {
      const int digit = std::isdigit(static_cast<unsigned char>(framed[i])) ? framed[i] - '0'
                        : (framed[i] >= 'a' && framed[i] <= 'f')            ? framed[i] - 'a' + 10
                                                                            : -1;
      if (digit < 0) return false;
      size = size * 16 + static_cast<size_t>(digit);
    }
    at = line + 2;
    if (size == 0) return framed.compare(at, std::string::npos, "\r\n") == 0;
    if (framed.size() < at + size + 2 || framed.compare(at + size, 2, "\r\n") != 0) return false;
    data.append(framed, at, size);
    at += size + 2;
  }
}

class BrowsePagesTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    _server = std::make_unique<HttpAppServer>(_cache.get(), 0, _dir.Path());
  }
  void TearDown() override { _server.reset(); }

  // The request through the route table, as the server would dispatch it.
  Reply Get(const std::string& target, const std::string& agent = "", const std::string& accept = "") {
    KivHttpRequest request;
    request._method = "GET";
    request._protocol = _protocol;
    EXPECT_EQ(request._url.SetFromTarget(target, "127.0.0.1", 8087), 0) << target;
    if (!agent.empty()) request._headers.Set("User-Agent", agent);
    if (!accept.empty()) request._headers.Set("Accept", accept);
    const std::string& path = request.GetUrl().GetPath();
    for (const HttpAppRoute& route : kHttpAppRoutes) {
      const bool match = route.includeChildren ? path.compare(0, std::strlen(route.path), route.path) == 0
                                               : path == route.path;
      if (!match) continue;
      EXPECT_NE(route.make, nullptr) << target;
      if (route.make == nullptr) return {};
      auto handler = route.make(*_server, route);
      KivHttpResponse response(200, "OK", "HTTP/1.1");
      EXPECT_EQ(handler->SetupResponse(request, KivHttpRequestContext(), response), 0) << target;
      const KivHttpEntity& entity = response.GetEntity();
      const std::string* vary = response.GetHeaders().Get("Vary");
      Reply reply{response.GetStatusCode(), response.GetProtocol(), entity.GetContentType(),
                  entity.GetInputStream() != nullptr ? ReadBody(*entity.GetInputStream()) : entity.GetBody(),
                  entity.GetContentDisposition(),
                  // A page made whole is sent from memory, with its share of the budget.
                  entity.GetInputStream() != nullptr &&
                      dynamic_cast<HttpBudgetedBody*>(entity.GetInputStream().get()) == nullptr,
                  vary != nullptr ? *vary : std::string(), response.IsChunked()};
      if (reply.chunked) {
        std::string data;
        EXPECT_TRUE(Dechunk(reply.body, data)) << target;
        reply.body = std::move(data);
      }
      return reply;
    }
    ADD_FAILURE() << "no route for " << target;
    return {};
  }

  // A generated buddy (every song listed by the default player) and songs with hostile
  // names, each twice (equal sort keys); its id.
  int32_t ApplyGenerated(uint32_t tracks) {
    kivtest::CatalogueSpec spec;
    spec.seed = 64;
    spec.tracks = tracks;
    spec.artists = 40;
    spec.albums = 60;
    spec.allRawMp3 = true;
    spec.maxChangePerDelta = tracks;  // one delta
    std::vector<XFile> files;
    const std::unique_ptr<XFileSetDelta> generated = kivtest::CatalogueGenerator(spec).MakeDelta(0);
    for (const XFile& file : generated->addedFiles.value_or(std::vector<XFile>{})) {
      if (file.music) files.push_back(file);
    }
    const std::string names[] = {
        "<script>alert(1)</script>", "\"q\" & 'a'", "]]>", "bad\xff\xfe utf", "ctl\x01\x1f", "\xc3\xa9", "Night/Day"};
    uint32_t id = 900000;
    for (int twice = 0; twice < 2; ++twice) {
      for (const std::string& name : names) {
        files.push_back(clientcachetest::TrackFile(++id, name, name, name, FILETYPE_MP3, 1));
        files.back().GetMusic()->genre = name;
        files.back().GetMusic()->bitrate = 128;
      }
    }
    return Apply(spec.serverName, spec.serverLocation, std::move(files));
  }

  // KIV_UPDATE_GOLDENS=1 rewrites the files instead.
  void ExpectGolden(const std::string& target, const std::string& name) {
    SCOPED_TRACE(target);
    const Reply reply = Get(target);
    EXPECT_EQ(reply.status, 200);
    const std::string path = GoldenPath(name);
    if (std::getenv("KIV_UPDATE_GOLDENS") != nullptr) {
      std::ofstream(path, std::ios::binary) << reply.body;
      return;
    }
    EXPECT_EQ(reply.body, ReadFile(path)) << "golden " << path;
  }

  std::unique_ptr<HttpAppServer> _server;
  std::string _protocol = "HTTP/1.1";  // of the requests Get sends
};

// Every href of the HTML is a path of this server.
inline std::string ForeignLinks(const std::string& html) {
  std::string foreign;
  for (size_t at = html.find("href=\""); at != std::string::npos; at = html.find("href=\"", at + 1)) {
    const size_t from = at + 6;
    const std::string href = html.substr(from, html.find('"', from) - from);
    if (href.empty() || href[0] != '/' || (href.size() > 1 && href[1] == '/')) foreign += href + "\n";
  }
  return foreign;
}

struct Transformed {
  int status = -1;
  std::string html;
};

// xsltproc with a shipped stylesheet over document.
inline Transformed Transform(const std::string& dir, const std::string& stylesheet, const std::string& document) {
  const std::string in = dir + "/page.xml", out = dir + "/page.html";
  std::ofstream(in, std::ios::binary) << document;
  Transformed result;
  std::string errors;
  result.status = kivtest::RunCommand("xsltproc -o " + out + " " + SourceDir() + "/HttpServer/App/web/Styles/" +
                                          stylesheet + " " + in + " 2>&1",
                                      &errors);
  result.html = ReadFile(out) + errors;
  return result;
}

// The documents' stylesheet names, as their instruction gives them.
inline std::string StylesheetOf(const std::string& document) {
  const std::string mark = "href=\"/Styles/";
  const size_t at = document.find(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size();
  return document.substr(from, document.find('"', from) - from);
}

}  // namespace browsetest
