// Arbitrary bytes, cut into pieces by the input itself, through the frame parser, then each
// frame's payload through the window-update and ping/ack readers. The same bytes fed whole
// must give the same frames; no read past a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepTcpFrame.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Seen {
  std::vector<KivFrameHeader> headers;
  int32_t last = Zep::E_TIMEOUT;
};

void Drain(KivFrameParser& parser, Seen& seen) {
  std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
  KivFrameHeader header;
  int32_t result;
  while ((result = parser.Next(&header, payload.data())) == Zep::E_OK) {
    Check(header._frameSize >= FRAME_HEADER_SIZE && header._frameSize <= FRAME_MAX_SIZE);
    seen.headers.push_back(header);
    const int size = header.GetPayloadSize();
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    std::memcpy(exact.get(), payload.data(), size);
    for (int i = 0; i + KivFrameWindowUpdateEntry::WIRE_SIZE <= size; i += KivFrameWindowUpdateEntry::WIRE_SIZE) {
      KivFrameWindowUpdateEntry::Read(exact.get() + i);
    }
    int type = 0;
    ZepRdvPayload rdv;
    if (KivFrames::ParsePingAck(exact.get(), size, &type, &rdv) == KivFrames::PingAckCheck::VALID) {
      Check(size >= 12 && size <= 1440 && (type == 16 || type == 17));
    }
  }
  seen.last = result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int version = 1 + (data[0] & 1);
  const uint32_t step = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  KivFrameParser pieces(version);
  Seen inPieces;
  for (std::size_t offset = 0; offset < size;) {
    const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(step, size - offset));
    const uint32_t taken = pieces.Feed(data + offset, n);
    offset += taken;
    Drain(pieces, inPieces);
    if (taken == 0) break;  // failed parsers still take bytes; a full buffer ends the run
  }
  KivFrameParser whole(version);
  Seen inOne;
  std::size_t offset = 0;
  while (offset < size) {
    const uint32_t taken = whole.Feed(data + offset, static_cast<uint32_t>(size - offset));
    offset += taken;
    Drain(whole, inOne);
    if (taken == 0) break;
  }
  Check(inPieces.headers.size() == inOne.headers.size());
  for (std::size_t i = 0; i < inOne.headers.size(); ++i) {
    Check(std::memcmp(&inPieces.headers[i], &inOne.headers[i], sizeof(KivFrameHeader)) == 0);
  }
  Check(inPieces.last == inOne.last);
  return 0;
}
