// Byte and unit helpers shared by the encoding tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/KivEncoding/KivAbstractString.h"

namespace kivenc {

// "C3 A9" -> the two bytes.
inline std::string Bytes(const std::string& hex) {
  std::istringstream in(hex);
  std::string out;
  for (unsigned value; in >> std::hex >> value;) out += static_cast<char>(value);
  return out;
}

// "D83D DE00" -> the units in native order, as bytes.
inline std::string Units(const std::string& hex) {
  std::istringstream in(hex);
  std::string out;
  for (unsigned value; in >> std::hex >> value;) {
    uint16_t unit = static_cast<uint16_t>(value);
    out.append(reinterpret_cast<const char*>(&unit), 2);
  }
  return out;
}

inline std::vector<uint16_t> UnitVector(const std::string& bytes) {
  std::vector<uint16_t> units(bytes.size() / 2);
  if (!units.empty()) memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// The text of a string; also checks the two zero bytes that must follow it.
inline std::string Content(const KivAbstractString& s, bool* terminated = nullptr) {
  const char* text = s.GetString();
  int32_t n = s.GetOctetCount();
  if (terminated) *terminated = text != nullptr && text[n] == 0 && text[n + 1] == 0;
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace kivenc
