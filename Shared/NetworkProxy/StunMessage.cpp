/*
 * Converts classic STUN messages between their wire bytes and StunMessage, with one table, kRules,
 * driving both directions. Parsing checks the header, then walks the attributes, looks each type
 * up in the table and hands its value to the reader for its form. Encoding walks the table itself
 * and writes the attributes whose presence flag is set through a Writer that remembers any
 * failure. The two directions share their size limits, so a change to a form has to be made in
 * both ParseValue and EncodeAttribute.
 */
#include "Shared/NetworkProxy/StunMessage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The shape of an attribute's value, each read and written by one case of the engine.
enum class Form { kAddress, kString, kChangeRequest, kIntegrity, kError, kUnknown, kFlag };

// Ties a wire type to the StunMessage members that hold it, through pointers to members, so one
// piece of code serves all attributes of a form. Address and string rows must fill in the matching
// pointer, because it is followed without a null check.
struct AttributeRule {
  uint16_t _type;
  const char* _name;  // as in "problem parsing MappedAddress"
  Form _form;
  // Set by the parser after the value was accepted and tested by the encoder. For kFlag this bool
  // is the whole value.
  bool StunMessage::*_present;
  StunAtrAddress4 StunMessage::*_address = nullptr;  // kAddress
  StunAtrString StunMessage::*_string = nullptr;     // kString
};

// Every attribute the codec knows, in the order of their types (the order they are
// written in). Others below 0x8000 refuse a message; from 0x8000 on they are skipped.
const AttributeRule kRules[] = {
    {0x0001, "MappedAddress", Form::kAddress, &StunMessage::_hasMappedAddress,
     &StunMessage::_mappedAddress},
    {0x0002, "ResponseAddress", Form::kAddress, &StunMessage::_hasResponseAddress,
     &StunMessage::_responseAddress},
    {0x0003, "ChangeRequest", Form::kChangeRequest, &StunMessage::_hasChangeRequest},
    {0x0004, "SourceAddress", Form::kAddress, &StunMessage::_hasSourceAddress,
     &StunMessage::_sourceAddress},
    {0x0005, "ChangedAddress", Form::kAddress, &StunMessage::_hasChangedAddress,
     &StunMessage::_changedAddress},
    {0x0006, "Username", Form::kString, &StunMessage::_hasUsername, nullptr,
     &StunMessage::_username},
    {0x0007, "Password", Form::kString, &StunMessage::_hasPassword, nullptr,
     &StunMessage::_password},
    {0x0008, "MessageIntegrity", Form::kIntegrity, &StunMessage::_hasMessageIntegrity},
    {0x0009, "ErrorCode", Form::kError, &StunMessage::_hasErrorCode},
    {0x000A, "UnknownAttribute", Form::kUnknown, &StunMessage::_hasUnknownAttributes},
    {0x000B, "ReflectedFrom", Form::kAddress, &StunMessage::_hasReflectedFrom,
     &StunMessage::_reflectedFrom},
    {0x0020, "XorMappedAddress", Form::kAddress, &StunMessage::_hasXorMappedAddress,
     &StunMessage::_xorMappedAddress},
    {0x0021, "XorOnly", Form::kFlag, &StunMessage::_xorOnly},
    {0x0022, "ServerName", Form::kString, &StunMessage::_hasServerName, nullptr,
     &StunMessage::_serverName},
    {0x0050, "SecondaryAddress", Form::kAddress, &StunMessage::_hasSecondaryAddress,
     &StunMessage::_secondaryAddress},
};

constexpr uint16_t kFirstOptionalType = 0x8000;
constexpr size_t kAddressSize = 8;
// Keeps one byte for the terminating NUL. As lengths must also be multiples of 4, the longest
// string accepted is 252 bytes.
constexpr size_t kMaxStringValue = STUN_MAX_STRING - 1;
constexpr size_t kIntegritySize = sizeof(StunAtrIntegrity::_hash);
// Two bytes per type, so 16 bytes for the 8 entries of the array.
constexpr size_t kMaxUnknownValue = 2 * STUN_MAX_UNKNOWN_ATTRIBUTES;

// The parser's diagnostics go to the standard error stream, as a command-line STUN tool's do.
void Diagnose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Diagnose(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

uint16_t Read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// Each byte is widened before the shift, since a first byte of 0x80 or more would otherwise be
// shifted into the sign bit of an int.
uint32_t Read32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// Null means the type is not in the table; the caller then decides by its value whether to refuse
// the message or skip the attribute.
const AttributeRule* FindRule(uint16_t type) {
  for (const AttributeRule& rule : kRules) {
    if (rule._type == type) return &rule;
  }
  return nullptr;
}

bool ParseAddress(const uint8_t* value, size_t length, StunAtrAddress4& address) {
  if (length != kAddressSize) {
    Diagnose("bad size for address: %zu", length);
    return false;
  }
  address._pad = value[0];
  address._family = value[1];
  // A full IPv6 value is longer than 8 bytes and already fails the size check; this catches an
  // 8-byte value that claims the family.
  if (address._family == 2) {
    Diagnose("ipv6 not supported");
    return false;
  }
  if (address._family != 1) {
    Diagnose("bad address family: %d", address._family);
    return false;
  }
  address._port = Read16(value + 2);
  address._addr = Read32(value + 4);
  return true;
}

// Both checks must stay ahead of the copy, as they keep it and the NUL inside the array. A length
// of 0 is accepted and gives an empty string.
bool ParseString(const uint8_t* value, size_t length, StunAtrString& text) {
  if (length > kMaxStringValue) {
    Diagnose("String is too large");
    return false;
  }
  if (length % 4 != 0) {
    Diagnose("Bad length string %zu", length);
    return false;
  }
  std::memcpy(text._value, value, length);
  text._value[length] = '\0';
  text._sizeValue = static_cast<uint16_t>(length);
  return true;
}

bool ParseError(const uint8_t* value, size_t length, StunAtrError& error) {
  if (length > STUN_MAX_ERROR_VALUE) {
    Diagnose("head on Error too large");
    return false;
  }
  if (length < 4) {
    Diagnose("Error code too short: %zu", length);
    return false;
  }
  error._pad = Read16(value);
  error._errorClass = value[2];
  error._number = value[3];
  const size_t reason = length - 4;
  // At the limit of 261 bytes the reason is 257 long, and its NUL takes the last of the 258 array
  // bytes. Unlike strings, a reason need not be a multiple of 4.
  std::memcpy(error._reason, value + 4, reason);
  error._reason[reason] = '\0';
  error._sizeReason = static_cast<uint16_t>(reason);
  return true;
}

bool ParseUnknown(const uint8_t* value, size_t length, StunAtrUnknown& unknown) {
  if (length > kMaxUnknownValue || length % 4 != 0) {
    Diagnose("Bad length for UnknownAttribute: %zu", length);
    return false;
  }
  // The length is a multiple of 4, so the count is even: 12 bytes hold 6 types.
  unknown._numAttributes = static_cast<uint16_t>(length / 2);
  for (size_t i = 0; i < unknown._numAttributes; ++i) {
    unknown._attrType[i] = Read16(value + 2 * i);
  }
  return true;
}

bool ParseValue(const AttributeRule& rule, const uint8_t* value, size_t length,
                StunMessage& message) {
  switch (rule._form) {
    case Form::kAddress:
      return ParseAddress(value, length, message.*rule._address);
    case Form::kString:
      return ParseString(value, length, message.*rule._string);
    case Form::kChangeRequest:
      if (length != 4) {
        Diagnose("Incorrect size for ChangeRequest");
        return false;
      }
      message._changeRequest = Read32(value);
      return true;
    case Form::kIntegrity:
      if (length != kIntegritySize) {
        Diagnose("MessageIntegrity must be 20 bytes");
        return false;
      }
      std::memcpy(message._messageIntegrity._hash, value, kIntegritySize);
      return true;
    case Form::kError:
      return ParseError(value, length, message._errorCode);
    case Form::kUnknown:
      return ParseUnknown(value, length, message._unknownAttributes);
    // Presence alone counts, so a value of any length is accepted and ignored.
    case Form::kFlag:
      return true;
  }
  return false;
}

// Appends big-endian values while they fit; any value that does not fit fails the whole.
class Writer {
 public:
  // The buffer is borrowed and must outlive the writer.
  Writer(char* buffer, size_t size) : _at(reinterpret_cast<uint8_t*>(buffer)), _left(size) {}
  void Put16(uint32_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    PutBytes(bytes, 2);
  }
  void Put32(uint32_t value) {
    Put16(value >> 16);
    Put16(value & 0xFFFF);
  }
  void PutBytes(const void* bytes, size_t count) {
    // A failure sticks: after it nothing more is written, even a value that would fit, so callers
    // can write on and test Ok once at the end.
    if (!_ok || count > _left) {
      _ok = false;
      return;
    }
    std::memcpy(_at, bytes, count);
    _at += count;
    _left -= count;
  }
  void Fail() { _ok = false; }
  bool Ok() const { return _ok; }
  size_t Left() const { return _left; }

 private:
  uint8_t* _at;
  size_t _left;
  bool _ok = true;
};

// The attribute's type, length and value, in the form the parser accepts back.
void EncodeAttribute(const AttributeRule& rule, const StunMessage& message, Writer& out) {
  out.Put16(rule._type);
  switch (rule._form) {
    case Form::kAddress: {
      const StunAtrAddress4& address = message.*rule._address;
      out.Put16(kAddressSize);
      const uint8_t head[2] = {address._pad, address._family};
      out.PutBytes(head, 2);
      out.Put16(address._port);
      out.Put32(address._addr);
      // Failing after the bytes are written is enough, because stunEncodeMessage then returns 0
      // for the whole message.
      if (address._family != 1) out.Fail();
      return;
    }
    case Form::kString: {
      const StunAtrString& text = message.*rule._string;
      // The same limits as in ParseString. Failing before PutBytes also stops that call from
      // reading past the end of the text's array.
      if (text._sizeValue > kMaxStringValue || text._sizeValue % 4 != 0) out.Fail();
      out.Put16(text._sizeValue);
      out.PutBytes(text._value, text._sizeValue);
      return;
    }
    case Form::kChangeRequest:
      out.Put16(4);
      out.Put32(message._changeRequest);
      return;
    case Form::kIntegrity:
      out.Put16(kIntegritySize);
      out.PutBytes(message._messageIntegrity._hash, kIntegritySize);
      return;
    case Form::kError: {
      const StunAtrError& error = message._errorCode;
      if (error._sizeReason > STUN_MAX_REASON) out.Fail();
      // The reason is written without padding, as the parser expects: 5 bytes of reason give a
      // length of 9.
      out.Put16(4 + error._sizeReason);
      out.Put16(error._pad);
      const uint8_t code[2] = {error._errorClass, error._number};
      out.PutBytes(code, 2);
      out.PutBytes(error._reason, error._sizeReason);
      return;
    }
    case Form::kUnknown: {
      const StunAtrUnknown& unknown = message._unknownAttributes;
      // Returns at once, since the loop below would read beyond the array before any write could
      // be refused.
      if (unknown._numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES) {
        out.Fail();
        return;
      }
      // An odd count repeats its last type, so the value stays a multiple of 4 long.
      const size_t count = unknown._numAttributes + unknown._numAttributes % 2;
      out.Put16(2 * count);
      for (size_t i = 0; i < count; ++i) {
        // Three types a, b, c go out as a, b, c, c with a length of 8, and the parser reads them
        // back as four.
        out.Put16(unknown._attrType[i < unknown._numAttributes ? i : i - 1]);
      }
      return;
    }
    case Form::kFlag:
      out.Put16(0);
      return;
  }
}

// Fills the message while it reads, so a failure can leave it half filled; stunParseMessage clears
// it then.
bool ParseMessage(const char* buffer, size_t size, StunMessage& message) {
  if (buffer == nullptr || size < STUN_HEADER_SIZE) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  message._msgHdr._msgType = Read16(bytes);
  message._msgHdr._msgLength = Read16(bytes + 2);
  std::memcpy(message._msgHdr._id, bytes + 4, STUN_TRANSACTION_ID_SIZE);
  // The length field must account for the datagram exactly: one of 28 bytes has to state 8.
  // Trailing bytes are refused as well as missing ones.
  if (message._msgHdr._msgLength + STUN_HEADER_SIZE != size) {
    Diagnose("Message header length doesn't match message size: %u - %zu",
             message._msgHdr._msgLength, size);
    return false;
  }
  const uint8_t* at = bytes + STUN_HEADER_SIZE;
  size_t left = message._msgHdr._msgLength;
  while (left > 0) {
    // Type and length take 4 bytes, so fewer cannot be read as an attribute.
    if (left < 4) {
      Diagnose("claims attribute is larger than size of message (%zu bytes left)", left);
      return false;
    }
    const uint16_t type = Read16(at);
    const size_t length = Read16(at + 2);
    // Keeps the value inside the datagram, and the subtraction at the end of the loop from going
    // below zero.
    if (length + 4 > left) {
      Diagnose("claims attribute is larger than size of message (attribute type=%u)", type);
      return false;
    }
    const uint8_t* value = at + 4;
    const AttributeRule* rule = FindRule(type);
    if (rule != nullptr) {
      if (!ParseValue(*rule, value, length, message)) {
        Diagnose("problem parsing %s", rule->_name);
        return false;
      }
      // Set only after the value was accepted. When an attribute is repeated, the last one
      // replaces the earlier value.
      message.*rule->_present = true;
    } else if (type < kFirstOptionalType) {
      Diagnose("Unknown attribute: %u", type);
      return false;
    }
    // The next attribute starts right after the value, with no padding skipped: a length of 9
    // advances by 13.
    at += length + 4;
    left -= length + 4;
  }
  return true;
}

}  // namespace

bool stunParseMessage(const char* buffer, size_t size, StunMessage& message) {
  message.Clear();
  if (ParseMessage(buffer, size, message)) return true;
  message.Clear();  // nothing of a refused datagram is taken
  return false;
}

// The message's own _msgLength is not used; the length comes from the bytes written. On a return
// of 0 the buffer may already hold part of a message.
size_t stunEncodeMessage(const StunMessage& message, char* buffer, size_t bufferSize) {
  if (buffer == nullptr) return 0;
  Writer out(buffer, bufferSize);
  out.Put16(message._msgHdr._msgType);
  out.Put16(0);  // the length, once known
  out.PutBytes(message._msgHdr._id, STUN_TRANSACTION_ID_SIZE);
  for (const AttributeRule& rule : kRules) {
    if (message.*rule._present) EncodeAttribute(rule, message, out);
  }
  if (!out.Ok()) return 0;
  // Ok means the header at least was written, so length is 20 or more and the subtractions below
  // cannot wrap.
  const size_t length = bufferSize - out.Left();
  // The header's length field has 16 bits.
  if (length - STUN_HEADER_SIZE > 0xFFFF) return 0;
  // Fills in the two bytes left as 0 above, high byte first: a 28-byte message gets 00 08.
  buffer[2] = static_cast<char>((length - STUN_HEADER_SIZE) >> 8);
  buffer[3] = static_cast<char>(length - STUN_HEADER_SIZE);
  return length;
}
