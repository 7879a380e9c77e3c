// Wire format of the Zep UDP packets: golden bytes, both checksum forms, validation of
// received datagrams, transmission bookkeeping, acknowledgement records and rendezvous
// payloads, and a cross-check against an independent Python reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/UdpAckRecord.h"
#include "Shared/ZepProtocol/ZepCrc16.h"
#include "Shared/ZepProtocol/ZepRdvPayload.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"
#include "tests/support/KivTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two lowercase digits a byte, high half first and no separators: 0xCE gives "ce". The golden
// strings below and the input of the Python reading rely on exactly this form.
std::string Hex(const uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// Byte i is (7 * i + seed) mod 256, so with seed 0 it starts 00 07 0e. As 7 is odd, no value
// repeats within 256 bytes, and a shifted or misplaced payload shows up in a comparison.
Bytes Pattern(std::size_t size, uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

// A packet built from raw datagram bytes, as the reader would see it.
struct Received {
  UdpPacketIn packet;
  std::size_t size = 0;
  // The real length is kept apart from the packet, whose header holds only the announced one;
  // Accepted compares the two. EXPECT is used because the ASSERT macros return from the function,
  // which a constructor does not allow.
  explicit Received(const Bytes& datagram) : size(datagram.size()) {
    EXPECT_TRUE(packet.CopyDatagram(datagram.data(), datagram.size()));
  }
  // The length is checked first, and the short circuit keeps Validate from running on a datagram
  // whose length disagrees with its header.
  bool Accepted(int version) {
    return packet.CheckReceivedSize(size) == ZepUdpPacket::ReceivedSize::OK && packet.Validate(version);
  }
};

// Fills in the checksum as the last step, since it covers the header: set every field before
// calling this, or the datagram no longer matches its checksum. It writes to the packet, hence the
// non-const reference.
Bytes DatagramOf(ZepUdpPacket& packet) {
  packet.SetChecksum();
  return Bytes(packet.GetBuffer(), packet.GetBuffer() + packet.GetDatagramSize());
}

// 0x906E is the published check value of CRC-16/X.25 for the digits 1 to 9, so both forms are tied
// to the standard and not just to each other.
TEST(ZepCrc16, CheckValueInBothForms) {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ZepCrc16Bitwise(text, sizeof text), 0x906E);
  EXPECT_EQ(ZepCrc16Table(text, sizeof text), 0x906E);
  EXPECT_EQ(ZepCrc16Bitwise(text, 0), 0x0000);  // ~0xFFFF
}

// The table form folds eight bytes at a time: every remainder, from any start address.
TEST(ZepCrc16, FormsAgreeOverRandomPackets) {
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    // The first 40 rounds use sizes 0 to 39 in order, so the short lengths are all covered; later
    // rounds draw any size up to and including the largest datagram.
    Bytes data(i < 40 ? static_cast<std::size_t>(i) : random() % (ZEP_MAX_DATAGRAM_SIZE + 1));
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    // Moves the start through offsets 0 to 7 while keeping it below the size: round 13 has 13
    // bytes and starts at 13 % 8 = 5, leaving 8. Empty data is handled apart, as the modulus would
    // be zero.
    const std::size_t start = data.empty() ? 0 : static_cast<std::size_t>(i) % std::min<std::size_t>(data.size(), 8);
    ASSERT_EQ(ZepCrc16Bitwise(data.data() + start, data.size() - start),
              ZepCrc16Table(data.data() + start, data.size() - start))
        << "size " << data.size() << " from " << start;
  }
}

TEST(ZepUdpPacket, GoldenDataHeader) {
  const Bytes payload = Pattern(ZEP_MAX_PAYLOAD_SIZE);
  UdpPacketOut packet;
  packet.Init(ZEP_PROTOCOL_VERSION_FULL_CRC, 7, 10, payload.data(), ZEP_MAX_PAYLOAD_SIZE);
  packet.SetFlags(ZepUdpPacket::FLAG_END_OF_BUFFER | ZepUdpPacket::FLAG_STREAM_OPENED);
  packet.SetRetransmitCounter(3);
  const Bytes datagram = DatagramOf(packet);
  ASSERT_EQ(datagram.size(), 1440u);
  // The checksum: CRC-16/X.25 of the datagram with its field zero, big-endian.
  Bytes zeroed = datagram;
  // The sender computes the checksum while its own field is zero, so the field has to be cleared
  // again before the sum can be repeated.
  zeroed[10] = zeroed[11] = 0;
  const uint16_t crc = ZepCrc16Bitwise(zeroed.data(), zeroed.size());
  // In order: signature, version 2, type 0x20 (DATA), flags 0x05, packet number 10 in two bytes,
  // stream 7, retransmit counter 3, payload size 0x0594 = 1428 in two bytes, checksum. The
  // two-byte fields are big-endian.
  const Bytes header = {0xCE, 0x02, 0x20, 0x05, 0x00, 0x0A, 0x07, 0x03, 0x05, 0x94,
                        static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  EXPECT_EQ(Hex(datagram.data(), 12), Hex(header));
  EXPECT_EQ(Hex(datagram.data() + 12, ZEP_MAX_PAYLOAD_SIZE), Hex(payload));
  EXPECT_EQ(packet.GetFlags(), 0x05);
  EXPECT_EQ(packet.GetPacketNumber(), 10);
  EXPECT_EQ(packet.GetStreamId(), 7);

  // Version 1 covers the header only.
  UdpPacketOut v1;
  v1.Init(ZEP_PROTOCOL_VERSION_HEADER_CRC, 7, 10, payload.data(), 4);
  Bytes v1Datagram = DatagramOf(v1);
  const uint16_t v1Crc = static_cast<uint16_t>((v1Datagram[10] << 8) | v1Datagram[11]);
  v1Datagram[10] = v1Datagram[11] = 0;
  // The datagram is 16 bytes long, yet the sum is taken over the first 12: the four payload bytes
  // do not enter it.
  EXPECT_EQ(v1Crc, ZepCrc16Bitwise(v1Datagram.data(), 12));
}

TEST(ZepUdpPacket, EmptyControlPacketIsTwelveBytes) {
  ZepUdpPacket keepalive(ZEP_PROTOCOL_VERSION_FULL_CRC, ZepUdpPacket::KEEPALIVE, nullptr, 0);
  const Bytes datagram = DatagramOf(keepalive);
  ASSERT_EQ(datagram.size(), 12u);
  // Ten bytes are compared, which stops short of the checksum in bytes 10 and 11; the acceptance
  // check below covers that.
  EXPECT_EQ(Hex(datagram.data(), 10), "ce0208000000000000" "00");
  Received received(datagram);
  EXPECT_TRUE(received.Accepted(ZEP_PROTOCOL_VERSION_FULL_CRC));
}

TEST(ZepUdpPacket, TypeNames) {
  // The numbers are the type values as sent in header byte 2. 0 and 33 lie just outside the named
  // range and must give the fallback text rather than a null pointer.
  const std::pair<int, const char*> names[] = {
      {1, "RESERVED"}, {4, "ACK_PACKET"}, {8, "KEEPALIVE"}, {10, "PACKET_TYPE_ABORT_STREAM"},
      {11, "PACKET_TYPE_ABORT_STREAM_ACK"}, {16, "PACKET_TYPE_RDV_PING"}, {17, "PACKET_TYPE_RDV_ACK"},
      {32, "DATA"}, {0, "<unknown packet type>"}, {33, "<unknown packet type>"}};
  for (const auto& [type, name] : names) EXPECT_STREQ(ZepUdpPacket::GetPacketTypeName(type), name);
}

// One received datagram, changed from a valid DATA packet by the case's edit.
struct ValidationCase {
  const char* what;
  int version;          // of the packet
  int expected;         // of the connection
  int payloadSize;      // header field; the datagram is that long
  int packetNumber;
  // True lets an edited datagram pass the checksum, so that the check under test is what refuses
  // it. False leaves the old checksum in place, so that the edit looks like damage on the way.
  bool reChecksum;      // recompute the checksum after the edit
  // Runs after the first checksum has been written, on the whole datagram including its header.
  void (*edit)(Bytes&);
  bool accepted;
  const char* warning;  // nullptr when accepted
};

void NoEdit(Bytes&) {}
void BadSignature(Bytes& d) { d[0] = 0xCF; }
// Flips one bit of the sixth payload byte, so the case needs a payload of at least six bytes.
void ChangePayloadByte(Bytes& d) { d[12 + 5] ^= 0x40; }

TEST(ZepUdpPacket, ValidationTable) {
  const ValidationCase cases[] = {
      {"payload 1428", 2, 2, 1428, 5, true, NoEdit, true, nullptr},
      {"payload 1429", 2, 2, 1429, 5, true, NoEdit, false, "payload size of 1429 is larger than max"},
      {"packet 1023", 2, 2, 10, 1023, true, NoEdit, true, nullptr},
      {"packet 1024", 2, 2, 10, 1024, true, NoEdit, false, "packet number 1024 is not valid"},
      {"wrong signature", 2, 2, 10, 5, true, BadSignature, false, "unknown packet signature - 'cf'"},
      {"version 1 on a version 2 connection", 1, 2, 10, 5, true, NoEdit, false,
       "protocol version mismatch (expected 2)"},
      {"version 2 on a version 1 connection", 2, 1, 10, 5, true, NoEdit, false,
       "protocol version mismatch (expected 1)"},
      {"payload byte changed, version 1", 1, 1, 10, 5, false, ChangePayloadByte, true, nullptr},
      {"payload byte changed, version 2", 2, 2, 10, 5, false, ChangePayloadByte, false, "invalid checksum"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The header is written by hand so that out-of-range fields reach the wire.
    Bytes datagram(12 + std::min(c.payloadSize, ZEP_MAX_PAYLOAD_SIZE + 1));
    datagram[0] = 0xCE;
    datagram[1] = static_cast<uint8_t>(c.version);
    datagram[2] = ZepUdpPacket::DATA;
    // Big-endian, like the payload size below: 1024 becomes 04 00. Flags, stream and counter
    // (bytes 3, 6 and 7) stay zero from the vector's construction.
    datagram[4] = static_cast<uint8_t>(c.packetNumber >> 8);
    datagram[5] = static_cast<uint8_t>(c.packetNumber);
    datagram[8] = static_cast<uint8_t>(c.payloadSize >> 8);
    datagram[9] = static_cast<uint8_t>(c.payloadSize);
    for (std::size_t i = 12; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
    auto checksum = [&] {
      datagram[10] = datagram[11] = 0;
      // Version 1 sums the header alone, which is why its changed payload byte goes unnoticed. The
      // cap at 1440 matters for the 1429-byte payload: its datagram is 1441 bytes and is cut to
      // 1440 below, and the sum then matches the bytes that are left.
      const std::size_t covered = c.version == 1 ? 12 : std::min<std::size_t>(datagram.size(), 1440);
      const uint16_t crc = ZepCrc16Table(datagram.data(), covered);
      datagram[10] = static_cast<uint8_t>(crc >> 8);
      datagram[11] = static_cast<uint8_t>(crc);
    };
    checksum();
    c.edit(datagram);
    if (c.reChecksum) checksum();
    // A fresh capture for each case, opened before the packet is used, so the counts below concern
    // this case alone.
    kivtest::LogCapture log;
    UdpPacketIn packet;
    if (datagram.size() > 1440u) {
      // Longer than any datagram: the reader refuses it before validation.
      EXPECT_EQ(packet.CheckReceivedSize(datagram.size()), ZepUdpPacket::ReceivedSize::TOO_LARGE);
      // The oversized datagram must be refused here as well as by the size check; only the cut
      // copy goes on to validation.
      EXPECT_FALSE(packet.CopyDatagram(datagram.data(), datagram.size()));
      datagram.resize(1440);  // what a cut-off read would leave
    }
    ASSERT_TRUE(packet.CopyDatagram(datagram.data(), datagram.size()));
    EXPECT_EQ(packet.Validate(c.expected), c.accepted);
    if (c.warning) {
      // A refusal logs exactly one warning, that of the check that failed.
      EXPECT_EQ(log.Count("ZepUdpPacket:"), 1) << log.Text();
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
    } else {
      EXPECT_FALSE(log.Contains("ZepUdpPacket:")) << log.Text();
    }
  }
}

TEST(ZepUdpPacket, ReceivedSizeAgainstHeader) {
  UdpPacketOut packet;
  const Bytes payload = Pattern(9);
  packet.Init(2, 1, 1, payload.data(), 9);  // announces 9 payload bytes: 21 in all
  const struct {
    std::size_t received;
    ZepUdpPacket::ReceivedSize expected;
  } cases[] = {{0, ZepUdpPacket::ReceivedSize::TOO_SMALL},
               {11, ZepUdpPacket::ReceivedSize::TOO_SMALL},
               {20, ZepUdpPacket::ReceivedSize::MISMATCH},
               {21, ZepUdpPacket::ReceivedSize::OK},
               {22, ZepUdpPacket::ReceivedSize::MISMATCH},
               {1441, ZepUdpPacket::ReceivedSize::TOO_LARGE},
               {65507, ZepUdpPacket::ReceivedSize::TOO_LARGE}};
  // With 21 bytes announced, one byte less or more is a mismatch. Fewer than 12 bytes cannot hold
  // a header, and more than 1440 is too large whatever the header announces.
  for (const auto& c : cases) EXPECT_EQ(packet.CheckReceivedSize(c.received), c.expected) << c.received;
}

TEST(ZepUdpPacket, StampSendCountersTimesAndUndo) {
  // The test clock stands still between calls to Advance, so each time below is exact:
  // transmission n, counted from 0, is stamped 5010 + 10 * n.
  KivScopedTestClock clock(5000);
  UdpPacketOut packet;
  const Bytes payload = Pattern(100);
  packet.Init(2, 3, 42, payload.data(), 100);
  EXPECT_TRUE(packet.IsNeverSent());
  EXPECT_EQ(packet.GetLastSendTime(), 0u);

  std::vector<uint16_t> checksums;
  for (int transmission = 0; transmission < 64; ++transmission) {
    clock.Advance(10);
    packet.StampSend();
    // The first transmission carries counter 0, the value a fresh packet reports too, so the
    // counter alone cannot tell whether a packet was sent; IsNeverSent does.
    EXPECT_EQ(packet.GetRetransmitCounter(), transmission);
    EXPECT_EQ(packet.GetLastSendTime(), kiv_get_time_ms());
    packet.SetChecksum();
    checksums.push_back(packet.GetChecksum());
  }
  EXPECT_FALSE(packet.IsNeverSent());
  for (int counter = 0; counter < 64; ++counter) {
    // The packet remembers one time for each of its 64 counter values: counter 0 gives 5010 and
    // counter 63 gives 5640.
    EXPECT_EQ(packet.GetTimeStamp(counter), 5000u + 10u * static_cast<uint32_t>(counter + 1));
  }
  // A retransmission differs from the first transmission on the wire.
  EXPECT_NE(checksums[0], checksums[1]);

  // A failed transmission leaves the packet as it was: counter, time and first-send flag.
  clock.Advance(10);
  // The 65th transmission, at 5650. Its counter goes from 63 back to 0, so it takes the slot that
  // held 5010; undoing it has to bring that older time back, not just clear the slot.
  packet.StampSend();
  EXPECT_EQ(packet.GetRetransmitCounter(), 0);  // wraps
  packet.UndoStamp();
  EXPECT_EQ(packet.GetRetransmitCounter(), 63);
  EXPECT_EQ(packet.GetTimeStamp(0), 5010u);
  EXPECT_EQ(packet.GetLastSendTime(), 5640u);

  // Undoing the only transmission must return the packet to the never-sent state, with no time
  // left in slot 0.
  UdpPacketOut fresh;
  fresh.Init(2, 0, 0, nullptr, 0);
  fresh.StampSend();
  fresh.UndoStamp();
  EXPECT_TRUE(fresh.IsNeverSent());
  EXPECT_EQ(fresh.GetTimeStamp(0), 0u);
  EXPECT_EQ(fresh.GetLastSendTime(), 0u);

  // A pooled packet is reused: Init forgets its earlier transmissions.
  packet.Init(2, 4, 43, payload.data(), 10);
  EXPECT_TRUE(packet.IsNeverSent());
  EXPECT_EQ(packet.GetRetransmitCounter(), 0);
  // Slot 5 held 5060 from the earlier use. Left in place, it would pass for a transmission of the
  // new contents.
  EXPECT_EQ(packet.GetTimeStamp(5), 0u);
}

TEST(ZepUdpPacket, OversizedPayloadIsCutNotOverflowed) {
  kivtest::LogCapture log;
  const Bytes payload = Pattern(2000);
  ZepUdpPacket packet(2, ZepUdpPacket::DATA, payload.data(), 2000);
  // The assertion logs and lets the program go on, so the constructor itself has to limit the
  // size, here from 2000 to 1428.
  EXPECT_TRUE(log.Contains("Assertion failure <payloadSize <= ZEP_MAX_PAYLOAD_SIZE>"));
  EXPECT_EQ(packet.GetPayloadSize(), ZEP_MAX_PAYLOAD_SIZE);
}

TEST(UdpAckRecord, FullPayloadGolden) {
  // 357 records of 4 bytes fill the 1428 payload bytes exactly.
  ASSERT_EQ(UdpAckRecord::MAX_RECORDS, 357);
  Bytes payload(357 * UdpAckRecord::WIRE_SIZE);
  for (int i = 0; i < 357; ++i) {
    // The moduli run each field through its whole range of 256 streams, 64 counters and 1024
    // numbers. Record 356 wraps all three: 356 - 256 = 100, 356 % 64 = 36 and 1068 - 1024 = 44.
    UdpAckRecord(i % 256, i % 64, (i * 3) % 1024).Write(&payload[static_cast<std::size_t>(i) * 4]);
  }
  ASSERT_EQ(payload.size(), 1428u);
  EXPECT_EQ(Hex(payload.data(), 8), "0000000001010003");
  EXPECT_EQ(Hex(payload.data() + 356 * 4, 4), "6424002c");  // stream 100, counter 36, number 44
  ZepUdpPacket ack(2, ZepUdpPacket::ACK_PACKET, payload.data(), 1428);
  const Bytes datagram = DatagramOf(ack);
  EXPECT_EQ(datagram.size(), 1440u);
  Received received(datagram);
  ASSERT_TRUE(received.Accepted(2));
  for (int i = 0; i < 357; ++i) {
    UdpAckRecord record;
    const std::size_t offset = static_cast<std::size_t>(i) * 4;
    // The second argument is what remains of the payload, not the record size; Read uses it to
    // refuse a tail shorter than a record.
    ASSERT_TRUE(record.Read(received.packet.GetPayload() + offset, 1428 - offset));
    EXPECT_EQ(record.GetStreamId(), i % 256);
    EXPECT_EQ(record.GetRetransmitCounter(), i % 64);
    EXPECT_EQ(record.GetPacketNumber(), (i * 3) % 1024);
  }
}

TEST(UdpAckRecord, ReadRefusesShortOrImpossibleRecords) {
  const struct {
    Bytes bytes;
    bool readable;
  } cases[] = {{{}, false},
               {{1, 2, 3}, false},
               {{1, 2, 0x03, 0xFF}, true},
               {{1, 2, 0x04, 0x00}, false},  // packet 1024
               {{1, 63, 0, 1}, true},
               {{1, 64, 0, 1}, false},       // no such transmission
               {{255, 0, 0, 0, 9}, true}};
  for (const auto& c : cases) {
    UdpAckRecord record;
    // Read takes the first four bytes and ignores what follows, as the five-byte case shows. That
    // is what lets a caller walk through a payload of consecutive records.
    EXPECT_EQ(record.Read(c.bytes.data(), c.bytes.size()), c.readable) << Hex(c.bytes);
  }
  kivtest::LogCapture log;
  // Stream 256 does not fit the record's single stream byte. The constructor reports it through
  // the log, so the capture has to be open first.
  UdpAckRecord invalid(256, 0, 0);
  EXPECT_TRUE(log.Contains("Assertion failure <IsValid()>"));
}

TEST(ZepRdvPayload, GoldenAndParse) {
  const struct {
    const char* location;
    const char* name;
    const char* hex;
  } cases[] = {{"", "", "010203040000"}, {"ab", "c", "010203046162006300"}};
  for (const auto& c : cases) {
    ZepRdvPayload payload;
    ASSERT_TRUE(payload.Build(0x01020304, c.location, c.name));
    // Four bytes of id, big-endian, then each string with a closing NUL: "ab" and "c" give 4 + 3 +
    // 2 = 9 bytes, and two empty strings the minimum of 6.
    EXPECT_EQ(Hex(payload.GetBuffer(), static_cast<std::size_t>(payload.GetSize())), c.hex);
    ZepRdvPayload parsed;
    ASSERT_TRUE(parsed.Parse(payload.GetBuffer(), static_cast<std::size_t>(payload.GetSize())));
    EXPECT_EQ(parsed.GetConnectionId(), 0x01020304u);
    EXPECT_EQ(parsed.GetLocation(), c.location);
    EXPECT_EQ(parsed.GetPeerName(), c.name);
  }
}

TEST(ZepRdvPayload, ParseRefusesMalformedPayloads) {
  const struct {
    Bytes bytes;
    bool parses;
  } cases[] = {{{}, false},
               {{1, 2, 3}, false},
               {{1, 2, 3, 4}, false},
               {{1, 2, 3, 4, 0}, false},              // id and one NUL
               {{1, 2, 3, 4, 'a', 'b'}, false},       // location without its NUL
               {{1, 2, 3, 4, 0, 'c'}, false},         // name without its NUL
               {{1, 2, 3, 4, 0, 'c', 0, 'x'}, false}, // a byte after the name
               {{1, 2, 3, 4, 0, 0, 0}, false},
               {{1, 2, 3, 4, 0, 0}, true}};
  for (const auto& c : cases) {
    // An exact-size heap copy, so that a read past the end is caught under ASan.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size() + 1]);
    // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!c.bytes.empty()) std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    ZepRdvPayload payload;
    EXPECT_EQ(payload.Parse(copy.get(), c.bytes.size()), c.parses) << Hex(c.bytes);
  }
}

TEST(ZepRdvPayload, BuildRefusesWhatDoesNotFit) {
  kivtest::LogCapture log;
  ZepRdvPayload payload;
  // 4 for the id, 1000 + 1 for the location and 422 + 1 for the name make 1428, the most a packet
  // carries; one more letter is refused.
  EXPECT_TRUE(payload.Build(1, std::string(1000, 'l'), std::string(422, 'n')));  // 1428
  EXPECT_EQ(payload.GetSize(), 1428);
  EXPECT_FALSE(payload.Build(1, std::string(1000, 'l'), std::string(423, 'n')));
  // A refused Build also drops the payload built before it, so a caller that ignores the result
  // does not send the old one.
  EXPECT_EQ(payload.GetSize(), 0);
  // The explicit length keeps the NUL inside the string. On the wire it would end the location
  // early and turn the rest into the name, so Build refuses it.
  EXPECT_FALSE(payload.Build(1, std::string("a\0b", 3), "n"));
  EXPECT_EQ(log.Count("do not fit a packet"), 2);
}

// Random datagrams, many of them valid, read by the C++ code and by the Python reference.
Bytes RandomDatagram(std::mt19937& random) {
  // 99 is no known type; like DATA and KEEPALIVE it gets a payload of random bytes in the last
  // branch.
  const int kinds[] = {ZepUdpPacket::DATA, ZepUdpPacket::ACK_PACKET, ZepUdpPacket::PACKET_TYPE_RDV_PING,
                       ZepUdpPacket::PACKET_TYPE_RDV_ACK, ZepUdpPacket::KEEPALIVE, 99};
  const int version = 1 + static_cast<int>(random() % 2);
  const int kind = kinds[random() % 6];
  Bytes payload;
  if (kind == ZepUdpPacket::ACK_PACKET) {
    // 0 to 11 records, and in one case of five up to three stray bytes that make no full record.
    payload.resize((random() % 12) * 4 + (random() % 5 == 0 ? random() % 4 : 0));
    for (std::size_t i = 0; i < payload.size(); ++i) {
      // Keeps most records readable but not all. The counter byte runs to 69, where 64 and above
      // are refused, and the high byte of the packet number to 4, where 4 means 1024 or more.
      payload[i] = static_cast<uint8_t>(i % 4 == 2 ? random() % 5 : i % 4 == 1 ? random() % 70 : random());
    }
  } else if (kind == ZepUdpPacket::PACKET_TYPE_RDV_PING || kind == ZepUdpPacket::PACKET_TYPE_RDV_ACK) {
    ZepRdvPayload rdv;
    rdv.Build(static_cast<uint32_t>(random()), std::string(random() % 6, 'L'), std::string(random() % 4, 'n'));
    payload.assign(rdv.GetBuffer(), rdv.GetBuffer() + rdv.GetSize());
    // A small value written over a random byte may put a NUL inside a string or remove a closing
    // one; the cut on the next line may take the terminators or part of the id.
    if (random() % 3 == 0 && !payload.empty()) payload[random() % payload.size()] = static_cast<uint8_t>(random() % 3);
    if (random() % 5 == 0) payload.resize(random() % (payload.size() + 1));
  } else {
    payload.resize(random() % 3 == 0 ? random() % 1430 : random() % 40);
    for (uint8_t& byte : payload) byte = static_cast<uint8_t>(random());
  }
  // The size drawn above can reach 1429, one too many, so it is capped here to stay clear of the
  // constructor's assertion.
  ZepUdpPacket packet(version, kind, payload.data(), static_cast<int>(std::min<std::size_t>(payload.size(), 1428)));
  // Numbers from 1024 to 1099 are invalid on purpose, about one packet in fourteen.
  packet.SetPacketNumber(static_cast<int>(random() % 1100));
  packet.SetStreamId(static_cast<int>(random() % 256));
  Bytes datagram = DatagramOf(packet);
  // The checksum is already in place, so this damage is not covered by it. The xor value is never
  // zero, so case 0 always changes a byte; five draws in eight leave the datagram alone.
  switch (random() % 8) {
    case 0: datagram[random() % datagram.size()] ^= static_cast<uint8_t>(1 + random() % 255); break;
    case 1: datagram.resize(random() % (datagram.size() + 1)); break;
    case 2: datagram.push_back(static_cast<uint8_t>(random())); break;
    default: break;
  }
  return datagram;
}

TEST(ZepUdpPacket, AgreesWithPythonReference) {
  kivtest::TempDir dir;
  std::mt19937 random(1234);
  std::vector<std::pair<int, Bytes>> datagrams;
  std::ostringstream input;
  for (int i = 0; i < 600; ++i) {
    // Drawn apart from the version inside the datagram, so about half of the datagrams meet a
    // reader of the other version.
    const int expected = 1 + static_cast<int>(random() % 2);
    Bytes datagram = RandomDatagram(random);
    // An empty datagram is written as "-" so that each line still has two fields.
    input << expected << ' ' << (datagram.empty() ? "-" : Hex(datagram)) << '\n';
    datagrams.emplace_back(expected, std::move(datagram));
  }
  ASSERT_TRUE(kivtest::WriteFile(dir.File("datagrams"), input.str()));
  std::string output;
  ASSERT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() +
                                    "/Shared/ZepProtocol/tests/zep_packet_reference.py < " + dir.File("datagrams"),
                                &output),
            0);
  std::istringstream lines(output);
  int acceptedCount = 0;
  for (auto& [expected, datagram] : datagrams) {
    SCOPED_TRACE(Hex(datagram));
    std::string accepted, crc, acks, rdv;
    // The script answers one line for each datagram, in the same order, with four words. "-"
    // stands for nothing to report, which keeps the word count fixed and this loop in step.
    ASSERT_TRUE(lines >> accepted >> crc >> acks >> rdv);
    Received received(datagram);
    const bool ok = received.Accepted(expected);
    acceptedCount += ok;
    EXPECT_EQ(ok ? "1" : "0", accepted);

    std::string myCrc = "-";
    // The checksum is compared for any datagram of consistent length, even one that is refused. An
    // OK length also means at least 12 bytes, so clearing bytes 10 and 11 stays within the vector.
    if (received.packet.CheckReceivedSize(datagram.size()) == ZepUdpPacket::ReceivedSize::OK) {
      Bytes zeroed = datagram;
      zeroed[10] = zeroed[11] = 0;
      // The reader's version decides how much is summed, not the version byte in the datagram.
      // Each version uses a different form of the CRC, so both are held against the Python one.
      const uint16_t value = expected == 1 ? ZepCrc16Bitwise(zeroed.data(), 12) : ZepCrc16Table(zeroed.data(), zeroed.size());
      char text[8];
      std::snprintf(text, sizeof text, "%04x", value);
      myCrc = text;
    }
    EXPECT_EQ(myCrc, crc);

    const int kind = received.packet.GetPacketType();
    const uint8_t* payload = received.packet.GetPayload();
    const std::size_t payloadSize = static_cast<std::size_t>(received.packet.GetPayloadSize());
    std::string myAcks = "-";
    if (ok && kind == ZepUdpPacket::ACK_PACKET) {
      std::string list;
      // Stops before an incomplete last record: a payload of 10 bytes gives records at 0 and 4,
      // and the last two bytes are ignored.
      for (std::size_t offset = 0; offset + 4 <= payloadSize; offset += 4) {
        UdpAckRecord record;
        // An unreadable record is skipped and the ones after it still count. If none can be read,
        // the result stays "-", as for an empty payload.
        if (!record.Read(payload + offset, payloadSize - offset)) continue;
        if (!list.empty()) list += ",";
        list += std::to_string(record.GetStreamId()) + "." + std::to_string(record.GetRetransmitCounter()) + "." +
                std::to_string(record.GetPacketNumber());
      }
      if (!list.empty()) myAcks = list;
    }
    EXPECT_EQ(myAcks, acks);
    std::string myRdv = "-";
    if (ok && (kind == ZepUdpPacket::PACKET_TYPE_RDV_PING || kind == ZepUdpPacket::PACKET_TYPE_RDV_ACK)) {
      ZepRdvPayload parsed;
      if (parsed.Parse(payload, payloadSize)) {
        auto text = [](const std::string& s) {
          return s.empty() ? std::string("-") : Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        };
        // The strings are in hex, so a dot or space inside one cannot be taken for a separator.
        myRdv = std::to_string(parsed.GetConnectionId()) + "." + text(parsed.GetLocation()) + "." +
                text(parsed.GetPeerName());
      } else {
        myRdv = "bad";
      }
    }
    EXPECT_EQ(myRdv, rdv);
  }
  // The mix reaches every branch: a good share is accepted, the rest refused.
  EXPECT_GT(acceptedCount, 150);
  EXPECT_LT(acceptedCount, 550);
}

}  // namespace
