// The frame fuzzer's inputs (byte 0: version, byte 1: piece size, then the byte stream)
// driving a TCP protocol core: each piece goes in as received bytes, then the clock moves,
// every stream the peer opened is read, credit goes out, and a stream of our own sends into
// its window. Nothing may crash, and what the core queues must be whole, valid frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepTcpProtocol.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Our own output, read back by a parser of the same version.
void CheckOutput(ZepTcpProtocol& core, KivFrameParser& parser, std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  if (!core.TakeOutput(&out)) return;
  Check(parser.Feed(out.data(), static_cast<uint32_t>(out.size())) == out.size());
  KivFrameHeader header;
  int32_t result;
  while ((result = parser.Next(&header, payload.data())) == Zep::E_OK) {
    Check(header._frameType >= FRAME_TYPE_DATA && header._frameType <= FRAME_TYPE_WINDOW_UPDATE);
    if (header._frameType == FRAME_TYPE_WINDOW_UPDATE) {
      Check(header.GetPayloadSize() > 0 && header.GetPayloadSize() % KivFrameWindowUpdateEntry::WIRE_SIZE == 0);
    }
  }
  Check(result == Zep::E_TIMEOUT && !parser.HasPartialHeader() && !parser.IsInsidePayload());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int version = 1 + (data[0] & 1);
  const uint32_t step = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  ZepTcpProtocol core(version, 8);
  uint32_t now = 0xFFFFF000u;
  core.Start(now);
  KivFrameParser ours(version);
  std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
  std::vector<uint8_t> buffer(3000);
  std::vector<uint8_t> toSend(1 + 255 * 17, 0x5A);  // the longest send below
  std::vector<int> peerStreams;
  int ownStream = -1;
  for (std::size_t offset = 0; offset < size && core.GetState() == Zep::CONNECTED; offset += step) {
    const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(step, size - offset));
    const int32_t result = core.OnBytes(data + offset, n, now);
    Check(result == Zep::E_OK || core.GetState() == Zep::DEAD);
    int id = -1;
    while (core.PopNewStream(&id)) peerStreams.push_back(id);
    for (int streamId : peerStreams) {
      int32_t received = -1;
      const uint32_t wanted = 1u + (data[offset] * 11u) % buffer.size();
      core.Recv(streamId, buffer.data(), wanted, &received, 0);
      Check(received >= 0 && static_cast<uint32_t>(received) <= wanted);
    }
    if (ownStream < 0 && core.OpenStream(&ownStream) != Zep::E_OK) ownStream = -1;
    if (ownStream >= 0) {
      ZepTcpStream* stream = core.FindStream(ownStream);
      if (stream != nullptr) {
        // Within the window only: Send waits for credit otherwise.
        const uint32_t length = std::min<uint32_t>(stream->GetSendWindow(), 1u + data[offset] * 17u);
        const bool open = stream->IsOpened();
        core.ReleaseStream(stream, 1);
        if (open && length > 0) core.Send(ownStream, toSend.data(), length);
        if (data[offset] == 0xFF) core.CloseSegment(ownStream);
      } else {
        ownStream = -1;
      }
    }
    now += 10u * (data[offset] & 0x3F);
    const uint32_t deadline = core.GetNextDeadline(now);
    Check(deadline == ZepTcpProtocol::NO_DEADLINE || deadline <= ZepTcpProtocol::WINDOW_UPDATE_INTERVAL_MS);
    core.CollectDue(now);
    CheckOutput(core, ours, payload);
  }
  if (core.GetState() == Zep::CONNECTED) core.OnPeerClosed();
  for (int streamId : peerStreams) {
    int32_t received = -1;
    while (core.Recv(streamId, buffer.data(), static_cast<uint32_t>(buffer.size()), &received, 0) == Zep::E_OK) {
      Check(received > 0);
    }
  }
  return 0;
}
