// Arbitrary datagrams through everything that reads one: the size checks, validation in
// both versions, the acknowledgement records and the rendezvous payload. No read past the
// datagram (payloads are read from exact-size heap copies) and consistent answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/UdpAckRecord.h"
#include "Shared/ZepProtocol/ZepCrc16.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadPayload(const uint8_t* data, std::size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  for (std::size_t offset = 0; offset < size; offset += UdpAckRecord::WIRE_SIZE) {
    UdpAckRecord record;
    if (record.Read(copy.get() + offset, size - offset)) {
      Check(size - offset >= 4 && record.IsValid() && record.GetRetransmitCounter() < 64);
    }
  }
  ZepRdvPayload rdv;
  if (rdv.Parse(copy.get(), size)) {
    Check(4 + rdv.GetLocation().size() + 1 + rdv.GetPeerName().size() + 1 == size);
    ZepRdvPayload rebuilt;
    if (size <= static_cast<std::size_t>(ZEP_MAX_PAYLOAD_SIZE)) {
      Check(rebuilt.Build(rdv.GetConnectionId(), rdv.GetLocation(), rdv.GetPeerName()));
      Check(std::memcmp(rebuilt.GetBuffer(), copy.get(), size) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);  // refused datagrams log warnings: keep the output quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  UdpPacketIn packet;
  const bool copied = packet.CopyDatagram(data, size);
  Check(copied == (size <= static_cast<std::size_t>(ZEP_MAX_DATAGRAM_SIZE)));
  const ZepUdpPacket::ReceivedSize received = packet.CheckReceivedSize(size);
  if (!copied) {
    Check(received == ZepUdpPacket::ReceivedSize::TOO_LARGE);
    return 0;
  }
  bool validInSomeVersion = false;
  for (int version = 1; version <= 2; ++version) {
    if (!packet.Validate(version)) continue;
    validInSomeVersion = true;
    Check(packet.GetVersion() == version && packet.GetPayloadSize() <= ZEP_MAX_PAYLOAD_SIZE &&
          packet.GetPacketNumber() <= ZEP_MAX_PACKET_INDEX);
    // Both forms of the checksum agree on what was accepted.
    uint8_t zeroed[ZEP_MAX_DATAGRAM_SIZE];
    std::memcpy(zeroed, packet.GetBuffer(), sizeof zeroed);
    zeroed[10] = zeroed[11] = 0;
    const std::size_t covered = version == 1 ? 12 : static_cast<std::size_t>(packet.GetDatagramSize());
    Check(ZepCrc16Bitwise(zeroed, covered) == ZepCrc16Table(zeroed, covered));
    Check(ZepCrc16Table(zeroed, covered) == packet.GetChecksum());
  }
  if (received == ZepUdpPacket::ReceivedSize::OK) {
    Check(static_cast<std::size_t>(packet.GetDatagramSize()) == size);
    if (validInSomeVersion) ReadPayload(data + ZEP_HEADER_SIZE, size - ZEP_HEADER_SIZE);
  }
  // Whatever the header says, the payload readers stay inside what arrived.
  if (size >= static_cast<std::size_t>(ZEP_HEADER_SIZE)) ReadPayload(data + ZEP_HEADER_SIZE, size - ZEP_HEADER_SIZE);
  return 0;
}
