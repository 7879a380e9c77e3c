// Bytes from a server, cut into pieces, through our walker and on into the library's
// parser as the client feeds it: no crash, no hang, and once the walker refuses the stream
// the parser sees nothing more.
#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "XmppClient/XmppStanzaScanner.h"

namespace {

class CountingHandler : public gloox::TagHandler {
 public:
  void handleTag(gloox::Tag* tag) override {
    ++tags;
    (void)tag->xml();
  }
  int tags = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 300000) return 0;
  const size_t piece = static_cast<size_t>(data[0]) * 13 + 1;
  CountingHandler handler;
  gloox::Parser parser(&handler);
  XmppStanzaScanner scanner;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const size_t length = size - 1;
  for (size_t at = 0; at < length; at += piece) {
    const size_t count = std::min(piece, length - at);
    if (scanner.Scan(bytes + at, count) != XmppStanzaScanner::kOk) break;
    std::string chunk(bytes + at, count);
    if (parser.feed(chunk) >= 0) break;  // the parser's own error ends the stream too
  }
  if (scanner.Depth() < 0 || scanner.Depth() > XmppStanzaScanner::kMaxDepth) abort();
  return 0;
}
