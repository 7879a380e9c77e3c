// Bytes in arbitrary pieces to the request reader, and every target and header to the URL,
// host and query parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HttpKit/KivHttpRequestReader.h"
#include "HttpKit/KivUrl.h"
#include "HttpKit/KivUrlQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size.
  const size_t piece = 1 + data[0] % 97;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size = size - 1;
  KivHttpRequestReader reader;
  for (size_t at = 0; at < size;) {
    const size_t count = reader.Append(bytes + at, std::min(piece, size - at));
    at += count;
    for (;;) {
      KivHttpRawRequest request;
      const int result = reader.Next(request);
      if (result == KivHttpRequestReader::kError) {
        // A refusal names one of the statuses the server answers with.
        const int status = reader.GetErrorStatus();
        if (status != 400 && status != 413 && status != 414 && status != 431 && status != 501) __builtin_trap();
        return 0;
      }
      if (result == KivHttpRequestReader::kNeedMore) {
        // The body count is only ever the body under way.
        if (reader.GetBodyBytes() > KivHttpRequestReader::kMaxBodyBytes) __builtin_trap();
        if (reader.IsReadingBody() && !reader.HasPartialRequest()) __builtin_trap();
        break;
      }
      KivUrl url;
      if (url.Parse(request.target) != 0) url.SetFromTarget(request.target, "h", 80);
      KivUrlQuery query(url.GetQuery());
      (void)query.GetField("a");
      for (const auto& field : request.fields) {
        std::string host;
        uint16_t port = 0;
        KivParseHostPort(field.second, 80, host, port);
      }
    }
    if (count == 0) return 0;
  }
  // The whole input as a URL and as a query.
  const std::string text(bytes, size);
  KivUrl url;
  url.Parse(text);
  KivUrlQuery query(text);
  KivUrl::PercentEncode(KivUrl::PercentDecode(text), true, true);
  return 0;
}
