// The payload of RDV_PING and RDV_ACK: connection id (4 bytes, big-endian), the location
// and a NUL, the peer name and a NUL, which is the last byte. Either text may be empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZepRdvPayload {
 public:
  ZepRdvPayload() = default;

  // Builds the wire form. False, logged, when a text holds a NUL or the whole does not fit
  // one packet's payload; the payload is then empty.
  bool Build(uint32_t connectionId, const std::string& location, const std::string& peerName);
  const uint8_t* GetBuffer() const { return _buffer.data(); }
  int GetSize() const { return static_cast<int>(_buffer.size()); }

  // Reads a received payload of size bytes; never reads past them. False when it is shorter
  // than 4 bytes, the location has no NUL inside it, or the name's NUL is not its last byte.
  bool Parse(const uint8_t* payload, std::size_t size);

  uint32_t GetConnectionId() const { return _connectionId; }
  const std::string& GetLocation() const { return _location; }
  const std::string& GetPeerName() const { return _peerName; }

 private:
  uint32_t _connectionId = 0;
  std::string _location;
  std::string _peerName;
  std::vector<uint8_t> _buffer;
};
