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

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = StepByte(0, static_cast<uint8_t>(i));
  return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t ZepCrc16Bitwise(const uint8_t* data, std::size_t size) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) crc = StepByte(crc, data[i]);
  return static_cast<uint16_t>(~crc);
}

uint16_t ZepCrc16Table(const uint8_t* data, std::size_t size) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<uint16_t>(kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  }
  return static_cast<uint16_t>(~crc);
}
