/*
 * Computes the packet checksum in two ways that give the same value for the same bytes: bit by
 * bit, or through tables that the same bit step fills at compile time.
 */
#include "Shared/ZepProtocol/ZepCrc16.h"

#include <array>

namespace {

constexpr uint16_t kPolynomial = 0x8408;

constexpr uint16_t StepByte(uint16_t crc, uint8_t byte) {
  for (int bit = 0; bit < 8; ++bit) {
    if ((byte ^ crc) & 1) {
      crc = static_cast<uint16_t>((crc >> 1) ^ kPolynomial);
    } else {
      crc = static_cast<uint16_t>(crc >> 1);
    }
    byte = static_cast<uint8_t>(byte >> 1);
  }
  return crc;
}

// Eight tables: kTables[k][i] is the CRC step of byte i followed by k zero bytes, so that
// eight bytes are folded in at once (the reader and the writer check every datagram).
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (int i = 0; i < 256; ++i) tables[0][i] = StepByte(0, static_cast<uint8_t>(i));
  for (int k = 1; k < 8; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint16_t previous = tables[k - 1][i];
      // One more zero byte is one more table step on the previous entry: its low byte is looked
      // up, its high byte moves down.
      tables[k][i] = static_cast<uint16_t>((previous >> 8) ^ tables[0][previous & 0xFF]);
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint16_t ZepCrc16Bitwise(const uint8_t* data, std::size_t size) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) crc = StepByte(crc, data[i]);
  return static_cast<uint16_t>(~crc);
}

uint16_t ZepCrc16Table(const uint8_t* data, std::size_t size) {
  uint16_t crc = 0xFFFF;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint8_t* p = data + i;
    // The 16-bit CRC reaches only into p[0] and p[1]; the other bytes index their tables directly.
    // Seven bytes follow p[0], hence table 7.
    crc = static_cast<uint16_t>(kTables[7][(crc ^ p[0]) & 0xFF] ^ kTables[6][((crc >> 8) ^ p[1]) & 0xFF] ^
                                kTables[5][p[2]] ^ kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^
                                kTables[1][p[6]] ^ kTables[0][p[7]]);
  }
  // Takes the last 0 to 7 bytes singly: 20 bytes are two steps of eight and four of one.
  for (; i < size; ++i) {
    crc = static_cast<uint16_t>(kTables[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  }
  return static_cast<uint16_t>(~crc);
}
