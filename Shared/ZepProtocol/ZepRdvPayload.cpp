/*
 * Turns a connection id and two texts into the bytes of a rendezvous payload, and back. Build
 * checks the texts before it writes the buffer; Parse finds both terminators before it stores
 * anything, so a refused payload leaves the object as it was. After either succeeds, the fields
 * and the buffer describe the same payload.
 */
#include "Shared/ZepProtocol/ZepRdvPayload.h"

#include <cstring>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/ZepProtocol/ZepUdpPacket.h"

namespace {
constexpr std::size_t kIdSize = 4;
}

bool ZepRdvPayload::Build(uint32_t connectionId, const std::string& location,
                          const std::string& peerName) {
  _buffer.clear();
  _connectionId = connectionId;
  _location = location;
  _peerName = peerName;
  // Each text takes one more byte for its NUL: location "ab" and name "c" give 4 + 3 + 2 = 9
  // bytes.
  const std::size_t size = kIdSize + location.size() + 1 + peerName.size() + 1;
  if (location.find('\0') != std::string::npos || peerName.find('\0') != std::string::npos ||
      size > static_cast<std::size_t>(ZEP_MAX_PAYLOAD_SIZE)) {
    KIV_ERROR("ZepRdvPayload: location (%zu bytes) and name (%zu bytes) do not fit a packet",
              location.size(), peerName.size());
    return false;
  }
  _buffer.resize(size);
  uint8_t* p = _buffer.data();
  *p++ = static_cast<uint8_t>(connectionId >> 24);
  *p++ = static_cast<uint8_t>(connectionId >> 16);
  *p++ = static_cast<uint8_t>(connectionId >> 8);
  *p++ = static_cast<uint8_t>(connectionId);
  // The extra byte copied is the NUL that c_str() guarantees.
  std::memcpy(p, location.c_str(), location.size() + 1);
  p += location.size() + 1;
  std::memcpy(p, peerName.c_str(), peerName.size() + 1);
  p += peerName.size() + 1;
  KIV_ASSERT(_buffer.data() + _buffer.size() == p);
  return true;
}

bool ZepRdvPayload::Parse(const uint8_t* payload, std::size_t size) {
  if (payload == nullptr || size < kIdSize) return false;
  const uint8_t* texts = payload + kIdSize;
  const std::size_t textsSize = size - kIdSize;
  const void* locationEnd = std::memchr(texts, 0, textsSize);
  // A payload of exactly 4 bytes ends here: there is no text to search, so no NUL is found.
  if (locationEnd == nullptr) return false;
  const std::size_t locationSize = static_cast<std::size_t>(static_cast<const uint8_t*>(locationEnd) - texts);
  const uint8_t* name = texts + locationSize + 1;
  const std::size_t nameRoom = textsSize - locationSize - 1;
  const void* nameEnd = nameRoom > 0 ? std::memchr(name, 0, nameRoom) : nullptr;
  // The first NUL after the location must be the last byte, which refuses an unterminated name as
  // well as bytes after it. In the 9-byte example it must be payload[8].
  if (nameEnd == nullptr || static_cast<const uint8_t*>(nameEnd) != payload + size - 1) return false;
  _connectionId = (static_cast<uint32_t>(payload[0]) << 24) | (static_cast<uint32_t>(payload[1]) << 16) |
                  (static_cast<uint32_t>(payload[2]) << 8) | payload[3];
  _location.assign(reinterpret_cast<const char*>(texts), locationSize);
  // nameRoom includes the NUL: it is 2 for "c", so one character is kept.
  _peerName.assign(reinterpret_cast<const char*>(name), nameRoom - 1);
  _buffer.assign(payload, payload + size);
  return true;
}
