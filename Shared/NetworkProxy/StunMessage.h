// Classic STUN messages (RFC 3489): the record a datagram is read into and the codec.
// Datagrams come from any sender, so the parser accepts only well-formed messages: every
// length is checked against what is left before a byte is read, and every value has room
// for the longest one the checks let through.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t STUN_MAX_STRING = 256;
constexpr size_t STUN_MAX_UNKNOWN_ATTRIBUTES = 8;
constexpr size_t STUN_MAX_MESSAGE_SIZE = 2048;
constexpr size_t STUN_HEADER_SIZE = 20;
constexpr size_t STUN_TRANSACTION_ID_SIZE = 16;
// An ERROR-CODE value is at most 261 bytes: 4 of class and number, then up to 257 of reason.
constexpr size_t STUN_MAX_ERROR_VALUE = 261;
constexpr size_t STUN_MAX_REASON = STUN_MAX_ERROR_VALUE - 4;

// Message types (the parser accepts any of them).
constexpr uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr uint16_t STUN_BINDING_RESPONSE = 0x0101;
constexpr uint16_t STUN_BINDING_ERROR_RESPONSE = 0x0111;

// CHANGE-REQUEST flags.
constexpr uint32_t STUN_CHANGE_ADDRESS_FLAG = 0x04;
constexpr uint32_t STUN_CHANGE_PORT_FLAG = 0x02;

struct StunMsgHdr {
  uint16_t _msgType = 0;
  uint16_t _msgLength = 0;  // bytes after the header
  uint8_t _id[STUN_TRANSACTION_ID_SIZE] = {};
};

// Port and address in host byte order.
struct StunAtrAddress4 {
  uint8_t _pad = 0;
  uint8_t _family = 0;
  uint16_t _port = 0;
  uint32_t _addr = 0;
};

struct StunAtrString {
  char _value[STUN_MAX_STRING] = {};  // NUL-terminated
  uint16_t _sizeValue = 0;
};

struct StunAtrError {
  uint16_t _pad = 0;
  uint8_t _errorClass = 0;
  uint8_t _number = 0;
  char _reason[STUN_MAX_REASON + 1] = {};  // NUL-terminated
  uint16_t _sizeReason = 0;
};

struct StunAtrUnknown {
  uint16_t _attrType[STUN_MAX_UNKNOWN_ATTRIBUTES] = {};
  uint16_t _numAttributes = 0;
};

struct StunAtrIntegrity {
  uint8_t _hash[20] = {};
};

// One message: the header, then a presence flag and a value per attribute. Only the header
// and the mapped address matter to the system.
struct StunMessage {
  StunMsgHdr _msgHdr;

  bool _hasMappedAddress = false;
  StunAtrAddress4 _mappedAddress;
  bool _hasResponseAddress = false;
  StunAtrAddress4 _responseAddress;
  bool _hasChangeRequest = false;
  uint32_t _changeRequest = 0;
  bool _hasSourceAddress = false;
  StunAtrAddress4 _sourceAddress;
  bool _hasChangedAddress = false;
  StunAtrAddress4 _changedAddress;
  bool _hasUsername = false;
  StunAtrString _username;
  bool _hasPassword = false;
  StunAtrString _password;
  bool _hasMessageIntegrity = false;
  StunAtrIntegrity _messageIntegrity;
  bool _hasErrorCode = false;
  StunAtrError _errorCode;
  bool _hasUnknownAttributes = false;
  StunAtrUnknown _unknownAttributes;
  bool _hasReflectedFrom = false;
  StunAtrAddress4 _reflectedFrom;
  bool _hasXorMappedAddress = false;
  StunAtrAddress4 _xorMappedAddress;
  bool _xorOnly = false;
  bool _hasServerName = false;
  StunAtrString _serverName;
  bool _hasSecondaryAddress = false;
  StunAtrAddress4 _secondaryAddress;

  void Clear() { *this = StunMessage(); }
};

// Reads one datagram into message: true when it is a well-formed message; a refused one
// leaves the message cleared.
// Why a datagram is refused is printed on the standard error stream.
bool stunParseMessage(const char* bytes, size_t size, StunMessage& message);

// Writes the message, its attributes in the order of their types, and fills in the header's
// length: the count of bytes written, 0 when they do not fit or a value is malformed.
size_t stunEncodeMessage(const StunMessage& message, char* buffer, size_t bufferSize);
