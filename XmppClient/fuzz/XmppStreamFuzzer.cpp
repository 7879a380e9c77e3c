// Bytes from a server, cut into pieces, through the client as a connection would hand
// them over: our walker, then the library's parser and stanza handling with every handler
// of the account manager attached. No crash, no hang, no leak; the walker's bounds hold
// for whatever the parser was given, and only a broken stream ends the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/KivXmppClient.h"
#include "XmppClient/XmppStanzaScanner.h"

namespace {

class Callbacks : public AccountManagerCallbacks {
 public:
  void LoggedIn(uint32_t) override {}
  void Disconnected(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KivSetTraceLevel(KIV_TRACE_ERROR), true);
  (void)quiet;
  if (size < 1 || size > 300000) return 0;
  const size_t piece = static_cast<size_t>(data[0]) * 13 + 1;
  Callbacks callbacks;
  AccountManagerGlooxImpl manager(&callbacks, nullptr);
  KivXmppClient* client = manager.PrepareClientForTest("alice");
  if (client == nullptr) abort();
  XmppStanzaScanner scanner;  // a second walker, to know what the parser was given
  XmppStanzaScanner given;    // the strict check over that
  bool refused = false;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const size_t length = size - 1;
  for (size_t at = 0; at < length && !manager.DisconnectSeenForTest(); at += piece) {
    const size_t count = std::min(piece, length - at);
    std::string passed;
    refused = scanner.Filter(bytes + at, count, passed) != XmppStanzaScanner::kOk;
    client->FeedForTest(std::string(bytes + at, count));
    if (refused) break;
    if (given.Scan(passed.data(), passed.size()) != XmppStanzaScanner::kOk) abort();
  }
  // A broken stream ends the connection at once.
  if (refused && !manager.DisconnectSeenForTest()) abort();
  if (scanner.HeldBytes() > XmppStanzaScanner::kMaxStanzaBytes + piece) abort();
  return 0;
}
