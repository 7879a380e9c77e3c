#include "Core/Client/ClientFileResponseReceiver.h"

#include <algorithm>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/XResponseFile.h"

namespace {

// Hands the response to the content cache, whose read request waits for it; without a
// content cache the data is read off so that the stream stays usable.
class ContentCacheReceiver : public ClientFileResponseReceiver {
 public:
  bool ReceiveXResponse(ClientCache& cache, const Peer& /*peer*/, int32_t peerId, const XResponseFile& response,
                        InputStreamInterface& input) override {
    if (ClientContentCache* content = cache.GetClientContentCache()) {
      return content->ReceiveXResponse(peerId, response, input);
    }
    KIV_WARNING("ClientFileResponseReceiver: no reader for the data of request %u (fileId=%u): dropped",
                response.requestId, response.fileId);
    return DrainResponse(response, input);
  }
  void ReceiveErrorResponse(ClientCache& cache, const Peer& /*peer*/, int32_t peerId,
                            const XResponseFile& response) override {
    if (ClientContentCache* content = cache.GetClientContentCache()) {
      content->ReceiveErrorResponse(peerId, response);
      return;
    }
    KIV_WARNING("ClientFileResponseReceiver: no reader waits for request %u (fileId=%u, error %d)", response.requestId,
                response.fileId, static_cast<int>(response.error));
  }
};

}  // namespace

ClientFileResponseReceiver& ClientFileResponseReceiver::DefaultImpl() {
  static ContentCacheReceiver receiver;
  return receiver;
}

bool ClientFileResponseReceiver::DrainResponse(const XResponseFile& response, InputStreamInterface& input) {
  // A transcoded answer announces a placeholder length and runs until the sender closes.
  const bool toTheEnd = response.transcoded;
  std::vector<uint8_t> buffer(ZepUtils::kFileChunk);
  uint32_t remaining = response.length;
  while (toTheEnd || remaining > 0) {
    const uint32_t want = toTheEnd ? ZepUtils::kFileChunk : std::min(remaining, ZepUtils::kFileChunk);
    int32_t count = 0;
    const int32_t result = input.ReadRaw(buffer.data(), want, &count);
    if (result == Zep::E_END_OF_STREAM) return toTheEnd;
    if ((result != Zep::E_OK && result != Zep::E_END_OF_SEGMENT) || count < 0) return false;
    // A stream that ended short gives its last bytes now and 50 on the next read.
    if (!toTheEnd) remaining -= std::min<uint32_t>(remaining, static_cast<uint32_t>(count));
  }
  return true;
}
