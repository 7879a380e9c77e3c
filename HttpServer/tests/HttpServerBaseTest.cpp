/*
 * Checks the server base from both ends: as a running server and as a set of static helpers. The
 * first two tests open real ports on the local machine, and the host check sends its requests with
 * curl, so that program has to be installed. A server must be initialized before its port is read
 * or used. The header and content type tests need no server and work on a bare response object.
 */
#include <gtest/gtest.h>

#include <regex>

#include "HttpServer/HttpServerBase.h"
#include "Xml/XFile.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(HttpServerBaseTest, PortZeroIsChosenAtStart) {
  // Outlives the inner block, so it still records what the destructors write when both servers go
  // away.
  kivtest::LogCapture log;
  {
    HttpServerBase server(
        {.localListen = true, .keepAlive = false, .stayAlive = true, .reuseAddress = true});
    EXPECT_TRUE(log.Contains("Creating HttpServer object on port to be determined by server"));
    ASSERT_TRUE(server.Initialize());
    EXPECT_TRUE(log.Contains("Initializing HttpServer"));
    // Read after Initialize, since a server made without a port has none until it starts. The
    // number must fall between 50000 and 64999, both included.
    EXPECT_GE(server.GetPort(), 50000);
    EXPECT_LE(server.GetPort(), 64999);
    EXPECT_EQ(server.GetClientCache(), nullptr);
    // A second server on the same port fails; choosing another is the owner's business.
    HttpServerBase same({.port = server.GetPort(), .localListen = true, .keepAlive = true});
    EXPECT_TRUE(log.Contains("Creating HttpServer object on port " +
                             std::to_string(server.GetPort())));
    EXPECT_FALSE(same.Initialize());
  }
  // Two, because the server that failed to initialize logs its end as well.
  EXPECT_EQ(log.Count("Deleting HttpServer object on port"), 2);
}

// Every server on the base refuses a request naming another machine (DNS rebinding).
TEST(HttpServerBaseTest, ChecksTheHost) {
  HttpServerBase server({.localListen = true, .keepAlive = true});
  ASSERT_TRUE(server.Initialize());
  const std::string port = std::to_string(server.GetPort());
  // 404 means the request passed the host check and found nothing at that path; 403 is the refusal
  // itself. The second row connects to the right address and changes only the Host header.
  const struct {
    std::string options;
    const char* code;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", "404"},
      {"-H 'Host: evil.example' http://127.0.0.1:" + port + "/", "403"},
      {"http://localhost:" + port + "/", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::string output;
    // curl prints nothing but the status code. It exits with 0 on a 403 or 404 too, so a nonzero
    // exit means that no reply came at all.
    ASSERT_EQ(kivtest::RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " +
                                      c.options,
                                  &output),
              0);
    EXPECT_EQ(output, c.code);
  }
}

TEST(HttpServerBaseTest, ResponseHeaders) {
  for (bool keepAlive : {false, true}) {
    // Starts with another protocol version, a foreign Server value and a doubled Accept-Ranges, to
    // show that the call replaces what it finds.
    KivHttpResponse response(200, "OK", "HTTP/1.0");
    response.GetHeaders().Set("Server", "Platinum/0.4.9");
    response.GetHeaders().Add("Accept-Ranges", "none");
    response.GetHeaders().Add("Accept-Ranges", "none");
    HttpServerBase::SetResponseHeaders(response, keepAlive);
    const KivHttpHeaders& headers = response.GetHeaders();
    EXPECT_EQ(response.GetProtocol(), "HTTP/1.1");
    EXPECT_EQ(*headers.Get("Server"), "Lumivast Media, Inc.");
    EXPECT_EQ(*headers.Get("DAAP-Server"), "Lumivast Media, Inc.");
    EXPECT_EQ(*headers.Get("Accept-Ranges"), "bytes");
    // Server, DAAP-Server, Accept-Ranges and Date make four, and Keep-Alive is the fifth. An
    // Accept-Ranges field left over from the doubled pair would raise the count.
    EXPECT_EQ(headers.GetFields().size(), keepAlive ? 5u : 4u);
    EXPECT_TRUE(std::regex_match(*headers.Get("Date"),
                                 std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                            "\\d{2}:\\d{2}:\\d{2} GMT")))
        << *headers.Get("Date");
    if (keepAlive) {
      EXPECT_EQ(*headers.Get("Keep-Alive"), "timeout=5, max=100");
    } else {
      EXPECT_EQ(headers.Get("Keep-Alive"), nullptr);
    }
  }
}

TEST(HttpServerBaseTest, ContentTypes) {
  EXPECT_EQ(HttpServerBase::GetContentType(-12345), "application/octet-stream");
  EXPECT_EQ(HttpServerBase::GetContentType(FILETYPE_MP3), "audio/mpeg");
  EXPECT_EQ(HttpServerBase::GetContentType(FILETYPE_JPEG), "image/jpeg");
  XFile file;
  // A value with no entry in the type table, so the generic binary type must replace the
  // text/plain set below.
  file.fileType = static_cast<XFileType>(-12345);
  KivHttpResponse response(200, "OK", "HTTP/1.1");
  response.GetHeaders().Set("Content-Type", "text/plain");
  HttpServerBase::SetContentType(response, file);
  EXPECT_EQ(*response.GetHeaders().Get("Content-Type"), "application/octet-stream");
  // One field, so the type was replaced and not added beside the old one.
  EXPECT_EQ(response.GetHeaders().GetFields().size(), 1u);
}

}  // namespace
