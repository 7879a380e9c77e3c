/*
 * Drives the request reader with raw text cut into pieces and checks what comes out: parsed
 * requests, a wait for more bytes, or a refusal with its status. Feed runs the cycle these reader
 * tests share: Append some bytes, then call Next until it wants more or fails. A reader carries
 * its partial input from one call to the next and keeps its error once refused, so independent
 * cases each build a new one. A separate test at the end covers blank trimming in header values.
 */
#include <gtest/gtest.h>

#include <string>

#include "HttpKit/KivHttpHeaders.h"
#include "HttpKit/KivHttpRequestReader.h"

namespace {

// Feeds text in pieces of the given size, collecting every request; false on an error.
bool Feed(KivHttpRequestReader& reader, const std::string& text, size_t piece,
          std::vector<KivHttpRawRequest>& requests) {
  // The position moves by what Append reports as taken, which may be less than was offered, so no
  // byte is skipped. With 10 bytes and pieces of 4 that are fully taken, the offers are 4, 4 and
  // 2.
  for (size_t at = 0; at < text.size();) {
    const size_t count = reader.Append(text.data() + at, std::min(piece, text.size() - at));
    at += count;
    // One piece can complete several requests, so Next is called until it asks for more bytes;
    // stopping after one would leave pipelined requests uncollected.
    for (;;) {
      KivHttpRawRequest request;
      const int result = reader.Next(request);
      if (result == KivHttpRequestReader::kError) return false;
      if (result == KivHttpRequestReader::kNeedMore) break;
      requests.push_back(std::move(request));
    }
    // Without this exit, a reader that takes nothing would be offered the same bytes forever.
    if (count == 0) return false;
  }
  // True means that the whole text was taken, not that a request was completed.
  return true;
}

TEST(KivHttpRequestReaderTest, PipelinedRequestsInAnyPieces) {
  const std::string text =
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nX-A: 2\r\n\r\n"
      "POST /b HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD daap://h:3689/update HTTP/1.1\r\n\r\n";
  // Size 1 splits each line end and token; the full size brings all three requests in one piece,
  // so the inner loop of Feed has to separate them.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, text.size()}) {
    SCOPED_TRACE(piece);
    KivHttpRequestReader reader;
    std::vector<KivHttpRawRequest> requests;
    ASSERT_TRUE(Feed(reader, text, piece, requests));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a?x=1");
    EXPECT_EQ(requests[0].version, 11u);
    // Repeated names stay separate entries in order of arrival: Host at 0, X-A "1" at 1, X-A "2"
    // at 2.
    ASSERT_EQ(requests[0].fields.size(), 3u);
    EXPECT_EQ(requests[0].fields[2].first, "X-A");
    EXPECT_EQ(requests[0].fields[2].second, "2");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].version, 10u);
    EXPECT_EQ(requests[1].body, "hello");
    EXPECT_EQ(requests[2].target, "daap://h:3689/update");
    EXPECT_FALSE(reader.HasPartialRequest());
  }
}

// A chunked body in any pieces, the last chunk alone among them: "0\r\n" (3 bytes) can come
// before its closing line, and the parser then reads it again with the bytes that follow.
TEST(KivHttpRequestReaderTest, ChunkedBodiesInAnyPieces) {
  const std::string requests_text[] = {
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
  };
  // Matched by index with the texts above. The second text ends in a trailer field, which has to
  // be consumed with the request, or HasPartialRequest would stay true.
  const char* bodies[] = {"", "hello"};
  for (size_t i = 0; i < std::size(requests_text); ++i) {
    const std::string& text = requests_text[i];
    // Piece size n puts the first cut after byte n, so each possible split of the text is tried
    // once as a first cut; the last size leaves it whole.
    for (size_t piece = 1; piece <= text.size(); ++piece) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
      KivHttpRequestReader reader;
      std::vector<KivHttpRawRequest> requests;
      ASSERT_TRUE(Feed(reader, text, piece, requests));
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, bodies[i]);
      EXPECT_FALSE(reader.HasPartialRequest());
    }
  }
}

TEST(KivHttpRequestReaderTest, PartialHeadIsKept) {
  KivHttpRequestReader reader;
  std::vector<KivHttpRawRequest> requests;
  // The cut falls inside the field name "Host". The limit of 100 exceeds both halves, so each is
  // offered whole, and the second call must go on with the same reader.
  ASSERT_TRUE(Feed(reader, "GET /a HTTP/1.1\r\nHo", 100, requests));
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(reader.HasPartialRequest());
  ASSERT_TRUE(Feed(reader, "st: h\r\n\r\n", 100, requests));
  ASSERT_EQ(requests.size(), 1u);
}

TEST(KivHttpRequestReaderTest, RefusedInput) {
  struct Case {
    const char* name;
    std::string text;
    int status;  // the reply that says why
  };
  std::string manyFields = "GET / HTTP/1.1\r\n";
  // These fields add up to only 900 bytes, little beside the long field line below, so it is their
  // number that gets refused.
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  manyFields += "\r\n";
  // The big bodies are one byte over the size accepted in LargestAcceptedBody: 1048577, which is
  // 0x100001 in the chunk-size line. The NUL case passes its length of 19 because a string built
  // from the bare literal would end at the NUL.
  const Case cases[] = {
      {"long request line", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"long request line without end", "GET /" + std::string(9000, 'a'), 414},
      {"big head", "GET / HTTP/1.1\r\nX: " + std::string(33000, 'b') + "\r\n\r\n", 431},
      {"long field line", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n", 431},
      {"101 fields", manyFields, 431},
      {"big body", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"big chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'c') + "\r\n0\r\n\r\n", 413},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.x\r\n\r\n", 400},
      {"space in name", "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      // What the server does not implement: never answered as a GET.
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\nab", 501},
      {"unknown coding before chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      // Chunked must come last: the parser refuses that framing as a bad request.
      {"chunked before another coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n", 400},
      {"coding in a second field", "POST / HTTP/1.1\r\nTransfer-Encoding: x\r\nTransfer-Encoding: y\r\n\r\n", 501},
      {"coding without body", "GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501},
      // Chunked not last: refused by the parser, as a framing it cannot read.
      {"chunked in two fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 400},
      // A control character in the request line: told, not taken as a method or a target.
      {"NUL in the method", std::string("G\0ET / HTTP/1.1\r\n\r\n", 19), 400},
      {"tab after the method", "GET\t/ HTTP/1.1\r\n\r\n", 400},
      {"escape in the target", "GET /a\x1b[31m HTTP/1.1\r\n\r\n", 400},
      {"DEL in the version", "GET / HTTP/1.1\x7f\r\n\r\n", 400},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", 501},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", 501},
      {"method not served", "PUT / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 501},
      {"method not served, no body yet", "DELETE / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivHttpRequestReader reader;
    std::vector<KivHttpRawRequest> requests;
    EXPECT_FALSE(Feed(reader, c.text, 4096, requests));
    EXPECT_TRUE(requests.empty());
    // Feed also returns false when Append takes nothing; an error text shows that the reader
    // really refused the input.
    EXPECT_FALSE(reader.GetError().empty());
    EXPECT_EQ(reader.GetErrorStatus(), c.status) << reader.GetError();
    // Every refusal but a malformed head is told to the client.
    const bool controlByte = reader.GetError() == "control character in the request line";
    // A 400 is normally not answered, so "bad version" expects false; "escape in the target" is a
    // 400 too but expects true, because of its control character.
    EXPECT_EQ(reader.IsErrorAnswered(), c.status != 400 || controlByte) << reader.GetError();
    // The case names are part of this check: these phrases must appear in the control character
    // cases and in no others, so renaming or adding a case can break it.
    EXPECT_EQ(controlByte, std::string(c.name).find("the method") != std::string::npos ||
                               std::string(c.name).find("in the target") != std::string::npos ||
                               std::string(c.name).find("in the version") != std::string::npos);
    KivHttpRawRequest request;
    EXPECT_EQ(reader.Next(request), KivHttpRequestReader::kError);  // stays refused
  }
}

// The methods and codings the server serves pass as they are.
TEST(KivHttpRequestReaderTest, ServedMethodsAndCodings) {
  // Coding names match in any letter case and with blanks around them, unlike methods: "get" is
  // refused above.
  const char* heads[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "HEAD / HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding:  chunked \r\n\r\n0\r\n\r\n",
      "SUBSCRIBE /e HTTP/1.1\r\n\r\n",
      "UNSUBSCRIBE /e HTTP/1.1\r\n\r\n",
  };
  for (const char* head : heads) {
    KivHttpRequestReader reader;
    std::vector<KivHttpRawRequest> requests;
    EXPECT_TRUE(Feed(reader, head, 4096, requests)) << head << reader.GetError();
    EXPECT_EQ(requests.size(), 1u) << head;
  }
}

TEST(KivHttpRequestReaderTest, LargestAcceptedBody) {
  KivHttpRequestReader reader;
  std::vector<KivHttpRawRequest> requests;
  // The GET behind the body shows that the reader stops exactly at the body's end. The text is
  // 1048638 bytes, so with full pieces of 30000 the 35th holds the end of the body and the whole
  // GET.
  const std::string text = "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
                           std::string(1048576, 'x') + "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(Feed(reader, text, 30000, requests));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.size(), 1048576u);
}

}  // namespace

TEST(KivHttpHeadersTest, TrimBlanksTakesOnlySpacesAndTabsAtTheEnds) {
  // Blanks inside the text stay, as do CR, LF and quotes at the ends; a text of blanks alone
  // becomes empty.
  const struct {
    const char* text;
    const char* trimmed;
  } kCases[] = {
      {"", ""},         {" \t ", ""},           {"a", "a"},       {" \ta b\t ", "a b"},
      {"\r\na\r\n", "\r\na\r\n"},                {"\t\"x\" ", "\"x\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(KivHttpHeaders::TrimBlanks(c.text), c.trimmed) << '"' << c.text << '"';
}
