// The file reply: the range parser, the content types, and replies read by curl.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "HttpKit/KivHttpFileReply.h"
#include "HttpKit/KivHttpServer.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "tests/support/KivTestSupport.h"

namespace {

// The table pins the grammar: the unit matches in any letter case, while signs, spaces, a reversed
// pair and a list are refused. The number limit is exact: 9223372036854775807, the largest signed
// 64-bit value, is accepted and one more is refused, as is a number too long for 64 bits.
TEST(KivHttpFileReplyTest, ParseRange) {
  struct Case {
    const char* text;
    bool ok;
    // With hasFirst false and hasLast true, last holds a suffix length, not an offset:
    // "bytes=-100" gives last 100, meaning the final 100 bytes.
    bool hasFirst = false;
    uint64_t first = 0;
    bool hasLast = false;
    uint64_t last = 0;
  } cases[] = {
      {"bytes=0-99", true, true, 0, true, 99},
      {"bytes=100-", true, true, 100, false, 0},
      {"bytes=-100", true, false, 0, true, 100},
      {"Bytes=5-5", true, true, 5, true, 5},
      {"bytes=9223372036854775807-", true, true, 9223372036854775807ull, false, 0},
      {"bytes=9223372036854775808-", false},
      {"bytes=1000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000-",
       false},
      {"bytes=-", false},
      {"bytes=", false},
      {"bytes=5", false},
      {"bytes=-5-10", false},
      {"bytes=--5", false},
      {"bytes=+5-10", false},
      {"bytes=a-b", false},
      {"bytes=10-5", false},
      {"bytes=0-1,5-6", false},
      {"bytes= 0-1", false},
      {"items=0-1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KivHttpByteRange range;
    ASSERT_EQ(KivHttpFileReply::ParseRange(c.text, range), c.ok);
    // A refused text is judged by the result alone; what the parser leaves in range then is not
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(range.hasFirst, c.hasFirst);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.hasLast, c.hasLast);
    EXPECT_EQ(range.last, c.last);
  }
}

// The extension is matched in any letter case and looked for in the last path segment: the dot in
// "/r.d/file" belongs to a directory, and "/r/file." has nothing after its dot, so both get the
// fallback type.
TEST(KivHttpFileReplyTest, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/r/Scripts/app.JS", "application/javascript"},
      {"/r/Styles/Peers.xsl", "text/xsl"},  // browsers apply stylesheets of this type only
      {"/r/Styles/x.css", "text/css"},
      {"/r/Images/a.Jpeg", "image/jpeg"},
      {"/r/page.xml", "text/html"},
      {"/r/song.m4a", "audio/mp4"},
      {"/r/clip.wmv", "video/x-ms-wmv"},
      {"/r/no-extension", "application/octet-stream"},
      {"/r.d/file", "application/octet-stream"},
      {"/r/file.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(KivHttpFileReply::GetContentType(c.first), c.second);
}

std::string Content(size_t size) {
  std::string text;
  // The pattern repeats every 53 bytes, so a body read from a slightly wrong offset differs from
  // the expected one: offset 100 gives 'A' + 47, which is 'p', and offset 101 gives 'q'.
  for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('A' + i % 53));
  return text;
}

// A socket layer without sendfile: bodies go through reads and sends.
class NoSendFile : public KivSocketSystemImpl {
 public:
  // Fails the way the system call does, with -1 and errno set, so the caller can tell that the
  // call is unsupported. The other socket calls are inherited and stay real.
  ssize_t SendFile(int, int, off_t*, size_t) override {
    errno = ENOSYS;
    return -1;
  }
};

// A server answering /files/<name> from the root, with the root check when asked.
class FileReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _root = _dir.File("root");
    mkdir(_root.c_str(), 0700);
    mkdir((_root + "/Styles").c_str(), 0700);
    ASSERT_TRUE(kivtest::WriteFile(_root + "/song.mp3", _content));
    ASSERT_TRUE(kivtest::WriteFile(_root + "/Styles/Peers.xsl", "<xsl/>"));
    ASSERT_TRUE(kivtest::WriteFile(_root + "/app.JS", "js"));
    ASSERT_TRUE(kivtest::WriteFile(_root + "/empty.txt", ""));
    // Placed beside the root, not in it, so that the out.txt link leads outside while the in.mp3
    // link stays inside.
    ASSERT_TRUE(kivtest::WriteFile(_dir.File("secret.txt"), "secret"));
    ASSERT_EQ(symlink(_dir.File("secret.txt").c_str(), (_root + "/out.txt").c_str()), 0);
    ASSERT_EQ(symlink((_root + "/song.mp3").c_str(), (_root + "/in.mp3").c_str()), 0);
    _server = std::make_unique<KivHttpServer>(KivHttpServerSettings{
        .localListen = true, .reuseAddress = true, .stayAlive = true});
    // Both routes serve the same files. They differ in the last argument of SetupResponse: an
    // empty root turns the check off, and _root turns it on.
    for (const auto& [route, checked] : {std::pair{"/files", false}, std::pair{"/rooted", true}}) {
      // The handler runs long after this loop has ended, so it keeps its own copies of the prefix
      // and the flag.
      const std::string prefix = route;
      _server->AddRequestHandler(
          std::make_unique<kivhttptest::LambdaHandler>([this, prefix, checked = checked](
                                             const KivHttpRequest& request,
                                             const KivHttpRequestContext&,
                                             KivHttpResponse& response) {
            // Cutting the route leaves the leading slash: "/files/song.mp3" becomes "/song.mp3",
            // appended to _root. The path must start with the route, or the wrong characters are
            // cut.
            const std::string path = _root + request.GetUrl().GetPath().substr(prefix.size());
            return KivHttpFileReply::SetupResponse(request, response, path,
                                                   checked ? _root : std::string());
          }),
          route, true);
    }
    ASSERT_EQ(_server->Start(), 0);
  }

  // Status line, the headers asked for, and the body, as curl reports them.
  std::string Get(const std::string& arguments, const std::string& path) {
    // The reply goes to the head and body files, and the returned text is what curl prints itself.
    // Every call uses the same two files, so read Head and Body before the next Get.
    std::string output;
    kivtest::RunCommand("curl -s -D " + _dir.File("head") + " -o " + _dir.File("body") + " " +
                            arguments + " 'http://127.0.0.1:" +
                            std::to_string(_server->GetPort()) + path + "'",
                        &output);
    return output;
  }
  std::string Head() { return kivtest::ReadFile(_dir.File("head")); }
  std::string Body() { return kivtest::ReadFile(_dir.File("body")); }

  kivtest::TempDir _dir;
  std::string _root;
  const std::string _content = Content(1000);
  // The server's threads may still be in a call through the seam when a test's scope
  // restores it: this layer outlives the server.
  NoSendFile _noSendFile;
  // Declared last and so destroyed first: its handlers use _root through the fixture pointer.
  std::unique_ptr<KivHttpServer> _server;
};

TEST_F(FileReplyTest, RangesWithCurl) {
  struct Case {
    const char* arguments;
    const char* status;
    const char* contentRange;
    // The slice of _content expected as the body. For "-r -100" it starts at 1000 - 100 = 900; for
    // "-r 990-5000" the end is clipped to 999, which leaves 10 bytes. A suffix longer than the
    // file selects all of it, still as a 206.
    size_t first, count;
  } cases[] = {
      {"", "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {"-r 0-99", "HTTP/1.1 206 Partial Content", "bytes 0-99/1000", 0, 100},
      {"-r 100-", "HTTP/1.1 206 Partial Content", "bytes 100-999/1000", 100, 900},
      {"-r -100", "HTTP/1.1 206 Partial Content", "bytes 900-999/1000", 900, 100},
      {"-r 990-5000", "HTTP/1.1 206 Partial Content", "bytes 990-999/1000", 990, 10},
      {"-r -5000", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"-r 1000-", "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0},
      {"-r -0", "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0},
      // Malformed and multi-part ranges are ignored.
      {"-r 0-1,5-6", "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {"-H 'Range: bytes=50-10'", "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {"-H 'Range: bytes=-99999999999999999999999999999'", "HTTP/1.1 200 OK", nullptr, 0, 1000},
  };
  for (bool sendFile : {true, false}) {
    std::unique_ptr<KivScopedSeam<KivSocketSystem>> seam;
    // Lives for one pass of the outer loop, so the empty-file check after the loop runs on the
    // real socket layer again.
    if (!sendFile) seam = std::make_unique<KivScopedSeam<KivSocketSystem>>(&_noSendFile);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.arguments) + (sendFile ? "" : " without sendfile"));
      Get(c.arguments, "/files/song.mp3");
      const std::string head = Head();
      // A search from the end limited to position 0 is a prefix test: the status must be the very
      // first line.
      EXPECT_EQ(head.rfind(std::string(c.status) + "\r\n", 0), 0u) << head;
      // The line end is part of the match, otherwise an expected length of 100 would also be found
      // in 1000.
      EXPECT_NE(head.find("Content-Length: " + std::to_string(c.count) + "\r\n"),
                std::string::npos)
          << head;
      if (c.contentRange) {
        EXPECT_NE(head.find(std::string("Content-Range: ") + c.contentRange + "\r\n"),
                  std::string::npos)
            << head;
      } else {
        EXPECT_EQ(head.find("Content-Range"), std::string::npos);
      }
      EXPECT_EQ(Body(), _content.substr(c.first, c.count));
    }
  }
  // An empty file has no satisfiable range.
  Get("-r 0-", "/files/empty.txt");
  // With a size of 0 even offset 0 lies past the end, so the first byte cannot be asked for.
  EXPECT_EQ(Head().rfind("HTTP/1.1 416 Requested range not satisfiable\r\n", 0), 0u);
  EXPECT_NE(Head().find("Content-Range: bytes */0\r\n"), std::string::npos);
}

TEST_F(FileReplyTest, HeadersOnlyForHead) {
  std::string output;
  kivtest::RunCommand("curl -s -I 'http://127.0.0.1:" + std::to_string(_server->GetPort()) +
                          "/files/song.mp3'",
                      &output);
  // The whole text is compared, so the order of the headers counts too. The length is that of the
  // file although no body follows.
  EXPECT_EQ(output,
            "HTTP/1.1 200 OK\r\nServer: Platinum/0.4.9\r\nContent-Type: audio/mpeg\r\n"
            "Content-Length: 1000\r\nConnection: close\r\n\r\n");
}

TEST_F(FileReplyTest, TypesAndRefusals) {
  struct Case {
    const char* path;
    const char* status;
    // Null marks a refusal, which is expected as HTTP/1.0 with an empty body instead of HTTP/1.1.
    const char* type;
  } cases[] = {
      {"/files/app.JS", "200 OK", "application/javascript"},
      {"/files/Styles/Peers.xsl", "200 OK", "text/xsl"},
      {"/rooted/in.mp3", "200 OK", "audio/mpeg"},
      {"/files/Styles/../song.mp3", "404 File Not Found", nullptr},
      {"/files/Styles/%2E%2E/song.mp3", "404 File Not Found", nullptr},
      {"/files/Styles\\..\\song.mp3", "404 File Not Found", nullptr},
      {"/files/missing.mp3", "404 File Not Found", nullptr},
      {"/files/Styles", "404 File Not Found", nullptr},
      {"/rooted/Styles", "404 File Not Found", nullptr},
      {"/rooted/out.txt", "404 File Not Found", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this option curl resolves the dot segments itself and would ask for /files/song.mp3,
    // which exists. The 404 must come from the ".." in the path, not from a missing file.
    Get("--path-as-is", c.path);
    const std::string head = Head();
    if (c.type) {
      EXPECT_EQ(head.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << head;
      EXPECT_NE(head.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(head.rfind(std::string("HTTP/1.0 ") + c.status + "\r\n", 0), 0u) << head;
      EXPECT_EQ(Body(), "");
    }
  }
  // Without a root a link is followed, as before; a root keeps the reply inside it.
  Get("", "/files/out.txt");
  // The same link is refused under /rooted in the table above.
  EXPECT_EQ(Body(), "secret");
}

// A NUL cannot reach the file system: the path would end early there.
TEST(KivHttpFileReplyDirectTest, NulInPath) {
  kivtest::TempDir dir;
  // The file "a" exists, so a path cut at the NUL would find it and the reply would be a success.
  ASSERT_TRUE(kivtest::WriteFile(dir.File("a"), "content"));
  KivHttpRequest request;
  for (const std::string& root : {std::string(), dir.Path()}) {
    // Starts as a 200 with HTTP/1.1, so the values checked below can only come from SetupResponse.
    KivHttpResponse response(200, "OK", "HTTP/1.1");
    // The length 5 counts the NUL and ".txt"; without it the string would end at the NUL and be
    // empty. A refusal still returns 0, since it is told through the response.
    EXPECT_EQ(KivHttpFileReply::SetupResponse(request, response,
                                              dir.File("a") + std::string("\0.txt", 5), root),
              0);
    EXPECT_EQ(response.GetStatusCode(), 404);
    EXPECT_EQ(response.GetReason(), "File Not Found");
    EXPECT_EQ(response.GetProtocol(), "HTTP/1.0");
    EXPECT_EQ(response.GetEntity().GetInputStream(), nullptr);
  }
}

}  // namespace
