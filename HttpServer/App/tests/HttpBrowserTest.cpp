// Headless chromium against the web application server: it reads a static file, and a page
// of another origin that points an image and a no-cors fetch at /Shutdown gets 403 for both
// while the peer goes on; a page of another site cannot read /Status with a script element,
// the app's own page can.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "HttpKit/tests/HttpTestClient.h"
#include "HttpServer/App/HttpAppServer.h"
#include "tests/support/KivChromium.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

class HttpBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(_dir.File("Styles").c_str(), 0755), 0);
    std::ofstream(_dir.File("Styles/Lumivast.css")) << "body { color: #123456; }\n";
    ASSERT_EQ(mkdir(_dir.File("Scripts").c_str(), 0755), 0);
    std::ofstream(_dir.File("Scripts/status.html")) << StatusPage("");
    _app = std::make_unique<HttpAppServer>(nullptr, 0, _dir.Path());
    ASSERT_EQ(_app->Start(), 0);
  }

  // The page's DOM after its load event (and once it holds `until`, when given), in the
  // binary's one chromium.
  std::string DumpDom(const std::string& url, const std::string& until = "") {
    kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get();
    return chromium != nullptr ? chromium->Dom(url, until) : "";
  }

  // A page that loads /Status as a script and writes what it learnt.
  static std::string StatusPage(const std::string& app) {
    return "<html><body><script src=\"" + app + "/Status?format=json\"></script><script>"
           "document.body.append(typeof agentStatus === 'undefined' ? 'no status' : "
           "'version ' + agentStatus.client.version);</script></body></html>";
  }

  kivtest::TempDir _dir;
  std::unique_ptr<HttpAppServer> _app;
};

TEST_F(HttpBrowserTest, StatusScriptOnlyForTheAppsOwnPages) {
  const std::string app = "http://127.0.0.1:" + std::to_string(_app->GetPort());
  KivHttpServer other(KivHttpServerSettings{.localListen = true, .reuseAddress = true});
  other.AddRequestHandler(
      std::make_unique<kivhttptest::LambdaHandler>(
          [&](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
            response.GetEntity().SetContentType("text/html");
            response.GetEntity().SetBody(StatusPage(app));
            return 0;
          }),
      "/page.html", false);
  ASSERT_EQ(other.Start(), 0);
  kivtest::LogCapture log;
  const std::string foreign = DumpDom("http://127.0.0.2:" + std::to_string(other.GetPort()) + "/page.html");
  EXPECT_NE(foreign.find("no status"), std::string::npos) << foreign;
  EXPECT_TRUE(log.Contains("/Status refused: cross-site request (403)")) << log.Text();
  const std::string own = DumpDom(app + "/Scripts/status.html");
  EXPECT_NE(own.find("version 1601"), std::string::npos) << own;
}

TEST_F(HttpBrowserTest, StaticFileAndCrossSiteShutdown) {
  const std::string app = "http://127.0.0.1:" + std::to_string(_app->GetPort());
  EXPECT_NE(DumpDom(app + "/Styles/Lumivast.css").find("body { color: #123456; }"),
            std::string::npos);

  // Another origin on this machine (another port), as any web page could be.
  KivHttpServer other(KivHttpServerSettings{.localListen = true, .reuseAddress = true});
  other.AddRequestHandler(
      std::make_unique<kivhttptest::LambdaHandler>(
          [&](const KivHttpRequest&, const KivHttpRequestContext&, KivHttpResponse& response) {
            response.GetEntity().SetContentType("text/html");
            response.GetEntity().SetBody(
                "<html><body><img src=\"" + app + "/Shutdown\">"
                "<script>fetch('" + app + "/Shutdown/Shutdown', {mode: 'no-cors'})"
                ".then(() => document.body.append('fetched'));</script></body></html>");
            return 0;
          }),
      "/page.html", false);
  ASSERT_EQ(other.Start(), 0);
  kivtest::LogCapture log;
  const std::string dom = DumpDom("http://127.0.0.1:" + std::to_string(other.GetPort()) + "/page.html", "fetched");
  EXPECT_NE(dom.find("fetched"), std::string::npos) << dom;
  EXPECT_TRUE(kivtest::WaitUntil([&] { return log.Count("cross-site request (403)") >= 2; }))
      << log.Text();
  EXPECT_FALSE(log.Contains("Requesting App processor shutdown"));
  // The server still serves.
  EXPECT_NE(DumpDom(app + "/Styles/Lumivast.css").find("#123456"), std::string::npos);
}

}  // namespace
