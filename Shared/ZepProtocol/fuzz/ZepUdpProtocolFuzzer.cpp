// A script of datagrams, clock steps and API calls against one UDP protocol core. Datagrams
// get a valid header frame (signature, version, payload size, checksum) so that the input
// reaches the dispatch, the windows and the acknowledgement paths rather than the checks.
// Nothing may crash, leak a packet, or leave a count of held packets behind.
//
//   op 0: datagram  [len hi][len lo][bytes...]   op 1: time += 10 * byte, reader + writer run
//   op 2: Recv on stream byte                    op 3: open a stream and send byte * 97 bytes
//   op 4: close stream byte (abort by low bit)   op 5: the core's writer output fed back to it
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepUdpProtocol.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : _data(data), _size(size) {}
  bool Empty() const { return _offset >= _size; }
  uint8_t Byte() { return _offset < _size ? _data[_offset++] : 0; }
  std::size_t Take(std::size_t wanted, const uint8_t** bytes) {
    const std::size_t taken = std::min(wanted, _size - _offset);
    *bytes = _data + _offset;
    _offset += taken;
    return taken;
  }

 private:
  const uint8_t* _data;
  std::size_t _size;
  std::size_t _offset = 0;
};

void FeedFramed(ZepUdpProtocol& core, const uint8_t* bytes, std::size_t size, uint32_t nowMs) {
  ZepUdpPacket packet(ZEP_PROTOCOL_VERSION_FULL_CRC, ZepUdpPacket::DATA, nullptr, 0);
  const std::size_t length = std::min<std::size_t>(size, ZEP_MAX_DATAGRAM_SIZE);
  std::size_t datagramSize = length < ZEP_HEADER_SIZE ? ZEP_HEADER_SIZE : length;
  if (length > 0) std::memcpy(packet.GetBuffer(), bytes, length);
  uint8_t* header = packet.GetBuffer();
  header[0] = ZEP_PROTOCOL_SIGNATURE;
  header[1] = ZEP_PROTOCOL_VERSION_FULL_CRC;
  const std::size_t payload = datagramSize - ZEP_HEADER_SIZE;
  header[8] = static_cast<uint8_t>(payload >> 8);
  header[9] = static_cast<uint8_t>(payload);
  header[4] &= 0x03;  // packet numbers mostly valid
  packet.SetChecksum();
  core.OnDatagram(packet.GetBuffer(), datagramSize, nowMs);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  ZepConfig config;
  config._maxPeerStreams = 8;
  config._maxHeldPacketsIn = 64;
  AllocationPool<UdpPacketIn> inPool("fuzzIn", 64, 512);
  AllocationPool<UdpPacketOut> outPool("fuzzOut", 64, 512);
  auto core = std::make_unique<ZepUdpProtocol>(config, inPool, outPool, ZEP_PROTOCOL_VERSION_FULL_CRC);
  uint32_t now = 0xFFFFF000u;
  core->Start(now);
  std::vector<ZepUdpPacket> out;
  std::vector<uint8_t> payload(64 * 1024, 0x5A);
  uint8_t buffer[3000];
  Reader input(data, size);
  for (int step = 0; step < 4096 && !input.Empty(); ++step) {
    switch (input.Byte() % 6) {
      case 0: {
        const std::size_t length = (static_cast<std::size_t>(input.Byte()) << 8) | input.Byte();
        const uint8_t* bytes = nullptr;
        const std::size_t taken = input.Take(length, &bytes);
        FeedFramed(*core, bytes, taken, now);
        break;
      }
      case 1:
        now += 10u * input.Byte();
        out.clear();
        core->CollectReaderDatagrams(now, &out);
        core->CollectWriterDatagrams(now, &out);
        for (const ZepUdpPacket& packet : out) Check(packet.GetDatagramSize() <= ZEP_MAX_DATAGRAM_SIZE);
        break;
      case 2: {
        int32_t received = 0;
        const uint32_t wanted = 1u + input.Byte() * 11u;
        core->Recv(input.Byte(), buffer, wanted, &received, 0);
        Check(received >= 0 && static_cast<uint32_t>(received) <= wanted);
        break;
      }
      case 3: {
        int streamId = -1;
        if (core->OpenStream(&streamId) != Zep::E_OK) break;
        ZepUdpStream* stream = core->FindStream(streamId);
        if (stream == nullptr) break;
        uint32_t accepted = 0;
        stream->Out().TrySend(payload.data(), 1u + input.Byte() * 97u, &accepted);
        core->ReleaseStream(stream, 1);
        break;
      }
      case 4: {
        const uint8_t byte = input.Byte();
        ZepUdpStream* stream = core->FindStream(byte >> 1);
        if (stream == nullptr) break;
        core->ReleaseStream(stream, 1);
        if (byte & 1) core->CloseStream(byte >> 1, true);  // a close without abort would wait
        break;
      }
      case 5:
        out.clear();
        core->CollectWriterDatagrams(now, &out);
        for (const ZepUdpPacket& packet : out) {
          core->OnDatagram(packet.GetBuffer(), static_cast<std::size_t>(packet.GetDatagramSize()), now);
        }
        break;
    }
    Check(core->GetHeldPacketsIn() >= 0 && core->GetHeldPacketsIn() <= config._maxHeldPacketsIn + 256);
  }
  core.reset();
  Check(inPool.GetFreeCount() == inPool.GetObjectCount());
  Check(outPool.GetFreeCount() == outPool.GetObjectCount());
  return 0;
}
