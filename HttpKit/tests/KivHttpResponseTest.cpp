/*
 * Compares serialized replies byte for byte, from the status line through the headers to the body.
 * Headers and entity are filled in first, then Serialize builds the text: its first argument true
 * gives "Connection: close", its second leaves out the body. The injection test feeds in control
 * characters and malformed names.
 */
#include <gtest/gtest.h>

#include "HttpKit/KivHttpResponse.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(KivHttpResponseTest, ExactForms) {
  KivHttpResponse notFound(404, "Not Found", "HTTP/1.1");
  EXPECT_EQ(notFound.Serialize(true, false),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  KivHttpResponse reply(200, "OK", "HTTP/1.1");
  reply.GetHeaders().Set("Server", "one");
  reply.GetHeaders().Add("X-A", "1");
  reply.GetHeaders().Add("X-A", "2");
  reply.GetHeaders().Set("Content-Type", "text/plain");
  // The entity's type wins over the header set before it, yet appears in that header's place.
  reply.GetEntity().SetContentType("text/xml");
  reply.GetEntity().SetContentDisposition("inline; filename=playlist.pls");
  reply.GetEntity().SetBody("body");
  EXPECT_EQ(reply.Serialize(false, false),
            "HTTP/1.1 200 OK\r\nServer: one\r\nX-A: 1\r\nX-A: 2\r\nContent-Type: text/xml\r\n"
            "Content-Disposition: inline; filename=playlist.pls\r\nContent-Length: 4\r\n"
            "Connection: keep-alive\r\n\r\nbody");
  EXPECT_EQ(reply.Serialize(false, true).find("body"), std::string::npos);

  // Set replaces both X-A entries with a single one where the first stood, so Content-Type follows
  // it directly.
  reply.GetHeaders().Set("X-A", "3");
  reply.GetHeaders().Set("Transfer-Encoding", "chunked");
  reply.GetHeaders().Set("Connection", "keep-alive");
  const std::string text = reply.Serialize(true, true);
  EXPECT_NE(text.find("X-A: 3\r\nContent-Type"), std::string::npos);
  // With Transfer-Encoding present no length is written.
  EXPECT_EQ(text.find("Content-Length"), std::string::npos);
  // The argument to Serialize overrides the keep-alive set in the headers.
  EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos);
}

TEST(KivHttpResponseTest, NoHeaderInjection) {
  kivtest::LogCapture log;
  KivHttpResponse reply(200, "OK\r\nX: y", "HTTP/1.1");
  reply.GetHeaders().Add("X-Title", "a\r\nSet-Cookie: s=1\x01\x7f");
  reply.GetHeaders().Add("Bad Name", "v");
  reply.GetHeaders().Add("Bad\r\nName", "v");
  reply.GetHeaders().Add("", "v");
  reply.GetEntity().SetContentType("text/html\r\nX-Evil: 1");
  // In values each control character becomes one space, so CR LF gives two and cannot start a new
  // line. Fields with a bad name are dropped whole.
  EXPECT_EQ(reply.Serialize(true, false),
            "HTTP/1.1 200 OK  X: y\r\nX-Title: a  Set-Cookie: s=1  \r\n"
            "Content-Type: text/html  X-Evil: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(log.Count("dropped: not a token"), 3);
  EXPECT_TRUE(log.Contains("Bad\\x0D\\x0AName"));
}

}  // namespace
