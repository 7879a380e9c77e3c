// Event-URL headers from anyone: CALLBACK, TIMEOUT, SID and NT split from the input, read
// as a SUBSCRIBE or UNSUBSCRIBE, and every callback URL checked against a LAN and a
// loopback subscriber. A refusal or a bounded result, never a crash.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HttpKit/KivHttpHeaders.h"
#include "UPnPKit/KivGenaRequest.h"

namespace {

sockaddr_in Address(uint32_t hostOrder) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(hostOrder);
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Fields separated by NUL bytes: CALLBACK, TIMEOUT, SID, NT; a missing one is absent.
  std::string_view fields[4];
  bool present[4] = {};
  for (int i = 0; i < 4 && !input.empty(); ++i) {
    const size_t end = input.find('\0');
    fields[i] = input.substr(0, end);
    present[i] = true;
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  static const char* const kNames[] = {"CALLBACK", "TIMEOUT", "SID", "NT"};
  KivHttpHeaders headers;
  for (int i = 0; i < 4; ++i) {
    if (present[i]) headers.Set(kNames[i], fields[i]);
  }
  const unsigned timeout = KivGenaRequest::ParseTimeout(fields[1]);
  if (timeout < kKivGenaMinTimeoutSeconds || timeout > kKivGenaMaxTimeoutSeconds) abort();

  for (const char* method : {"SUBSCRIBE", "UNSUBSCRIBE"}) {
    KivGenaRequest request;
    const int status = KivGenaRequest::Parse(method, headers, request);
    if (status != 0 && status != 400 && status != 412) abort();
    if (request.callbackUrls.size() > kKivGenaMaxCallbacks) abort();
    for (const std::string& url : request.callbackUrls) {
      for (const uint32_t local : {0xC0A80114u, 0x7F000001u}) {
        KivGenaCallback callback;
        if (!KivGenaCheckCallback(url, Address(local), Address(local), callback)) continue;
        if (callback.path.empty() || callback.path.size() > kKivGenaMaxCallbackPath) abort();
        for (const char c : callback.path) {
          if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) abort();
        }
        const uint32_t target = ntohl(callback.address.sin_addr.s_addr);
        if ((target >> 28) == 0xE) abort();
      }
    }
  }
  return 0;
}
