// CRC-16/X.25 (reflected polynomial 0x8408, initial value 0xFFFF, result complemented;
// check value 0x906E for "123456789"), in the two forms the packet versions use: bit by
// bit (version 1, header only) and table-driven, eight bytes a step (version 2, whole
// datagram).
#pragma once

#include <cstddef>
#include <cstdint>

uint16_t ZepCrc16Bitwise(const uint8_t* data, std::size_t size);
uint16_t ZepCrc16Table(const uint8_t* data, std::size_t size);
