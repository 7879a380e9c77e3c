// The STUN codec: which datagrams are accepted (they come from any sender), what is read
// from them, and the byte-exact binding request.
#include "Shared/NetworkProxy/StunMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Shared/NetworkProxy/StunClient.h"

namespace {

using namespace std::string_literals;

// High byte first, the order of the wire: 0x2401 becomes 24 01. Bits above the low 16 are dropped.
std::string Be16(uint32_t value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string Be32(uint32_t value) { return Be16(value >> 16) + Be16(value & 0xFFFF); }

// The length field counts the value only, and no padding is added: a value of "abc" makes 7 bytes,
// and the next attribute starts right behind it.
std::string Attribute(uint16_t type, const std::string& value) {
  return Be16(type) + Be16(static_cast<uint32_t>(value.size())) + value;
}

// Eight bytes: a zero, the family, the port and the address. The braces build the string from
// single characters, so the leading zero byte is kept; a string literal would end there.
std::string AddressValue(uint8_t family, uint16_t port, uint32_t address) {
  return std::string{'\0', static_cast<char>(family)} + Be16(port) + Be32(address);
}

// Sixteen bytes, none of them zero, as the conversion from a literal would stop at the first zero.
const std::string kId = "\x2a\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";

// A header over the attributes; lengthAdjust makes the header lie about their size.
std::string Message(const std::string& attributes, int lengthAdjust = 0, uint16_t type = 0x0101) {
  // The sum is done in int so that a negative adjustment works: 12 bytes of attributes with -1
  // give a length field of 11. With no attributes the result is the bare 20-byte header.
  return Be16(type) + Be16(static_cast<uint32_t>(static_cast<int>(attributes.size()) + lengthAdjust)) +
         kId + attributes;
}

// Twelve bytes, 4 of type and length and 8 of value; the cases below cut it, extend it or misstate
// its length.
const std::string kMapped = Attribute(0x0001, AddressValue(1, 0x2401, 0xCB007101));

// Two zero bytes, class 4 and number 1 (error 401), then the reason. The value is 4 bytes longer
// than the reason, so 257 makes the 261 bytes that are accepted and 258 the 262 that are refused.
std::string ErrorValue(size_t reasonLength) {
  return std::string{'\0', '\0', 4, 1} + std::string(reasonLength, 'r');
}

// A null diagnostic means that stderr is not checked, not that it must be empty.
struct AcceptanceCase {
  const char* name;
  std::string datagram;
  bool accepted;
  const char* diagnostic;  // printed on stderr when refused (part of it), or nullptr
};

// Most limits are tried from both sides. User names of 252 and 256 bytes are neighbouring
// multiples of four, so the longer one is refused for its size and not for the rule that rejects
// the 6-byte server name. In "attribute longer than the rest" the attribute claims 8 bytes while 4
// follow; two stray bytes at the end are too few even for an attribute's type and length.
std::vector<AcceptanceCase> AcceptanceCases() {
  return {
      {"header only, length 0", Message(""), true, nullptr},
      {"19 bytes", Message("").substr(0, 19), false, nullptr},
      {"mapped address", Message(kMapped), true, nullptr},
      {"header length one more than the attributes", Message(kMapped, 1), false,
       "Message header length doesn't match message size"},
      {"header length one less than the attributes", Message(kMapped, -1), false,
       "Message header length doesn't match message size"},
      {"attribute longer than the rest", Message(kMapped.substr(0, 4) + "\0\0\0\0"s), false,
       "claims attribute is larger than size of message"},
      {"two bytes after the last attribute", Message(kMapped + "\0\0"s), false,
       "claims attribute is larger than size of message"},
      {"optional attribute 0x8001 skipped", Message(Attribute(0x8001, "abc") + kMapped), true, nullptr},
      {"unknown mandatory attribute 0x0030", Message(Attribute(0x0030, "abcd")), false, "Unknown attribute: 48"},
      {"family 2", Message(Attribute(0x0001, AddressValue(2, 1, 1))), false, "ipv6 not supported"},
      {"family 3", Message(Attribute(0x0001, AddressValue(3, 1, 1))), false, "bad address family: 3"},
      {"address of 7 bytes", Message(Attribute(0x0004, AddressValue(1, 1, 1).substr(0, 7))), false,
       "problem parsing SourceAddress"},
      {"change request of 4 bytes", Message(Attribute(0x0003, Be32(6))), true, nullptr},
      {"change request of 3 bytes", Message(Attribute(0x0003, "\0\0\6"s)), false,
       "Incorrect size for ChangeRequest"},
      {"error code of 3 bytes", Message(Attribute(0x0009, "\0\0\4"s)), false, "problem parsing ErrorCode"},
      {"error code of 4 bytes", Message(Attribute(0x0009, ErrorValue(0))), true, nullptr},
      {"error code of 261 bytes", Message(Attribute(0x0009, ErrorValue(257))), true, nullptr},
      {"error code of 262 bytes", Message(Attribute(0x0009, ErrorValue(258))), false, "head on Error too large"},
      {"user name of 252 bytes", Message(Attribute(0x0006, std::string(252, 'u'))), true, nullptr},
      {"user name of 256 bytes", Message(Attribute(0x0006, std::string(256, 'u'))), false, "String is too large"},
      {"server name of 6 bytes", Message(Attribute(0x0022, "server")), false, "Bad length string 6"},
      {"message integrity of 20 bytes", Message(Attribute(0x0008, std::string(20, 'h'))), true, nullptr},
      {"message integrity of 19 bytes", Message(Attribute(0x0008, std::string(19, 'h'))), false,
       "MessageIntegrity must be 20 bytes"},
      {"unknown attributes of 16 bytes", Message(Attribute(0x000A, std::string(16, '\1'))), true, nullptr},
      {"unknown attributes of 20 bytes", Message(Attribute(0x000A, std::string(20, '\1'))), false,
       "problem parsing UnknownAttribute"},
      {"unknown attributes of 6 bytes", Message(Attribute(0x000A, std::string(6, '\1'))), false,
       "problem parsing UnknownAttribute"},
      {"xor-only, any length", Message(Attribute(0x0021, "xy")), true, nullptr},
      {"a request is a message too", Message(Attribute(0x0003, Be32(0)), 0, 0x0001), true, nullptr},
  };
}

TEST(StunMessageTest, AcceptanceRules) {
  for (const AcceptanceCase& c : AcceptanceCases()) {
    SCOPED_TRACE(c.name);
    // A new message for each case, so nothing carries over from the one before.
    StunMessage message;
    ::testing::internal::CaptureStderr();
    // The size is passed along because datagrams contain zero bytes and cannot be measured as C
    // strings.
    const bool accepted = stunParseMessage(c.datagram.data(), c.datagram.size(), message);
    // The capture ends before the checks, so that their own output is not swallowed, and because
    // only one capture may be open at a time.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, c.accepted);
    if (c.diagnostic != nullptr) {
      EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
    }
  }
}

// The values a refused message leaves are cleared; the accepted ones are read in host order.
TEST(StunMessageTest, ReadsValues) {
  // The reason and the user name have the greatest lengths that AcceptanceCases() lists as
  // accepted. The 0x0030 here is an entry in the list of unknown attributes, not an attribute
  // itself, so it does not cause a refusal.
  const std::string datagram =
      Message(kMapped + Attribute(0x0020, AddressValue(1, 0x1234, 0x7F000001)) +
              Attribute(0x0009, ErrorValue(257)) + Attribute(0x0006, std::string(252, 'u')) +
              Attribute(0x000A, Be16(0x8001) + Be16(0x0030)));
  StunMessage message;
  ASSERT_TRUE(stunParseMessage(datagram.data(), datagram.size(), message));
  EXPECT_EQ(message._msgHdr._msgType, 0x0101);
  EXPECT_EQ(std::memcmp(message._msgHdr._id, kId.data(), 16), 0);
  EXPECT_TRUE(message._hasMappedAddress);
  EXPECT_EQ(message._mappedAddress._port, 0x2401);
  EXPECT_EQ(message._mappedAddress._addr, 0xCB007101u);
  // Read like a plain address: no XOR applied.
  EXPECT_EQ(message._xorMappedAddress._port, 0x1234);
  EXPECT_EQ(message._xorMappedAddress._addr, 0x7F000001u);
  EXPECT_EQ(message._errorCode._errorClass, 4);
  EXPECT_EQ(message._errorCode._number, 1);
  EXPECT_EQ(message._errorCode._sizeReason, 257);
  // Built from a plain char pointer, so it ends at the first zero byte: this checks that the
  // reason is terminated right after its 257 characters. The user name below is checked in the
  // same way.
  EXPECT_EQ(std::string(message._errorCode._reason), std::string(257, 'r'));
  EXPECT_EQ(message._username._sizeValue, 252);
  EXPECT_EQ(std::string(message._username._value), std::string(252, 'u'));
  // Fatal on a mismatch, since the next line reads the second entry.
  ASSERT_EQ(message._unknownAttributes._numAttributes, 2);
  EXPECT_EQ(message._unknownAttributes._attrType[1], 0x0030);

  // The mapped address comes before the attribute that causes the refusal, and the same message
  // object is used again. Neither the address from the earlier parse nor the one in this datagram
  // may remain.
  const std::string refused = Message(kMapped + Attribute(0x0030, ""));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(stunParseMessage(refused.data(), refused.size(), message));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(message._hasMappedAddress);
  EXPECT_EQ(message._mappedAddress._addr, 0u);
}

// A header of exactly 20 bytes is a message with no mapped address: 0.0.0.0:0.
TEST(StunMessageTest, EmptyMessageHasNoMappedAddress) {
  const std::string datagram = Message("");
  StunMessage message;
  // A leftover value, to show that parsing clears the field and does not merely leave it
  // untouched.
  message._mappedAddress._addr = 99;
  ASSERT_TRUE(stunParseMessage(datagram.data(), datagram.size(), message));
  EXPECT_FALSE(message._hasMappedAddress);
  EXPECT_EQ(message._mappedAddress._addr, 0u);
  EXPECT_EQ(message._mappedAddress._port, 0);
}

// An answer stund (stun-server 0.97) sent from 203.0.113.10:3478 to a client behind a NAT:
// MAPPED-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS, XOR-MAPPED-ADDRESS and SERVER-NAME
// (0x8022, skipped).
TEST(StunMessageTest, ReadsStundAnswer) {
  const char kHex[] =
      "010100446a80047e2c9a7c94cf67fca70ab0992a0001000800012401cb0071010004000800010d96cb00"
      "710a0005000800010d97cb00710b0020000800014e81a180757f80220010566f766964612e6f72672030"
      "2e393700";
  std::string datagram;
  // Takes two digits at a time and stops at the terminator; the test of the second digit keeps the
  // loop from reading past it.
  for (size_t i = 0; kHex[i] && kHex[i + 1]; i += 2) {
    datagram += static_cast<char>(std::stoi(std::string(kHex + i, 2), nullptr, 16));
  }
  StunMessage message;
  ASSERT_TRUE(stunParseMessage(datagram.data(), datagram.size(), message));
  EXPECT_EQ(message._mappedAddress._addr, 0xCB007101u);
  EXPECT_EQ(message._mappedAddress._port, 0x2401);
  EXPECT_EQ(message._sourceAddress._addr, 0xCB00710Au);
  EXPECT_EQ(message._sourceAddress._port, 3478);
  EXPECT_EQ(message._changedAddress._addr, 0xCB00710Bu);
  EXPECT_EQ(message._changedAddress._port, 3479);
  EXPECT_TRUE(message._hasXorMappedAddress);
  // The codec's own server name type is 0x0022; 0x8022 is a different, optional type and must not
  // be taken for it.
  EXPECT_FALSE(message._hasServerName);
}

// The encoder returns the number of bytes written, and 0 when it refuses, so an empty string here
// means that nothing was encoded.
std::string Encode(const StunMessage& message) {
  char bytes[STUN_MAX_MESSAGE_SIZE];
  return std::string(bytes, stunEncodeMessage(message, bytes, sizeof bytes));
}

// The binding request is 28 bytes: type 1, length 8, the id with the test number first,
// then CHANGE-REQUEST with the flags.
TEST(StunMessageTest, BindingRequestBytes) {
  // These are the flags of the three request kinds: none, change port (2), and change port and
  // address (2 + 4 = 6).
  for (const uint32_t flags : {0u, 2u, 6u}) {
    StunMessage request;
    BuildBindingRequest(request, flags, 5);
    const std::string bytes = Encode(request);
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_EQ(bytes.substr(0, 4), "\x00\x01\x00\x08"s);
    // Type and length take four bytes, so the id starts at offset 4, and its first byte carries
    // the test number.
    EXPECT_EQ(bytes[4], 5);
    // Behind the 20-byte header come type 3, length 4 and the flags as a 32-bit number, high byte
    // first, so the flags end up in the last byte.
    EXPECT_EQ(bytes.substr(20), "\x00\x03\x00\x04\x00\x00\x00"s + static_cast<char>(flags));
  }
  // Test number 0 leaves the random id as it is.
  StunMessage a;
  StunMessage b;
  BuildBindingRequest(a, 0, 0);
  BuildBindingRequest(b, 0, 0);
  // Compares only the 16 id bytes, as everything else in the two requests is the same.
  EXPECT_NE(Encode(a).substr(4, 16), Encode(b).substr(4, 16));
}

// Every attribute the codec writes reads back as written.
TEST(StunMessageTest, EncodedMessagesParseBack) {
  // The comparison below is byte for byte, so the attributes must stand in the order in which the
  // encoder writes them. The 9-byte error value, with the next attribute directly behind it, also
  // shows that the encoder adds no padding.
  const std::string datagram =
      Message(kMapped + Attribute(0x0002, AddressValue(1, 2, 3)) + Attribute(0x0003, Be32(6)) +
              Attribute(0x0006, "user") + Attribute(0x0007, std::string(8, 'p')) +
              Attribute(0x0008, std::string(20, 'h')) + Attribute(0x0009, ErrorValue(5)) +
              Attribute(0x000A, Be16(1) + Be16(2)) + Attribute(0x0021, "") +
              Attribute(0x0022, "name") + Attribute(0x0050, AddressValue(1, 9, 10)));
  StunMessage message;
  ASSERT_TRUE(stunParseMessage(datagram.data(), datagram.size(), message));
  EXPECT_EQ(Encode(message), datagram);

  // A value the parser would refuse is not written.
  StunMessage bad;
  bad._hasUsername = true;
  // Six is not a multiple of four, the same length for which the parser refuses a server name.
  bad._username._sizeValue = 6;
  EXPECT_TRUE(Encode(bad).empty());
  // Nor is a message that does not fit.
  char small[27];
  StunMessage request;
  BuildBindingRequest(request, 0, 1);
  // The request needs 28 bytes and the buffer has 27: one byte short is enough for a result of 0,
  // with no cut-off message reported as written.
  EXPECT_EQ(stunEncodeMessage(request, small, sizeof small), 0u);
}

}  // namespace
