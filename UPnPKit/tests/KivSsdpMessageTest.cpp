/*
 * Feeds byte strings to KivSsdpMessage::Parse and compares the refusal it returns and, for
 * accepted heads, the fields it fills in. One test reads a search and then a notify into the same
 * object, and a table runs heads on both sides of several limits. A last loop asks
 * KivSsdpRefusalName about each reason in turn.
 */
#include "UPnPKit/KivSsdpMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\nST: ssdp:all\r\n\r\n";

TEST(KivSsdpMessageTest, ReadsSearchAndNotify) {
  KivSsdpMessage message;
  // sizeof counts the literal's closing zero byte; without the - 1, Parse would get a byte after
  // the blank line that ends the head.
  ASSERT_EQ(KivSsdpRefusal::kNone, KivSsdpMessage::Parse(kSearch, sizeof(kSearch) - 1, message));
  EXPECT_EQ(KivSsdpMessage::kSearch, message.kind);
  EXPECT_EQ("239.255.255.250:1900", message.host);
  EXPECT_EQ(3, message.mx);
  EXPECT_EQ("ssdp:all", message.st);

  const std::string notify =
      "NOTIFY * HTTP/1.1\r\nhost: 239.255.255.250:1900\r\nnt: upnp:rootdevice\r\n"
      "nts: ssdp:alive\r\nusn: uuid:abc::upnp:rootdevice\r\n\r\n";
  // The object still holds mx 3 from the search, so the kNoMx check below shows that a notify
  // without MX resets it.
  ASSERT_EQ(KivSsdpRefusal::kNone, KivSsdpMessage::Parse(notify.data(), notify.size(), message));
  EXPECT_EQ(KivSsdpMessage::kNotify, message.kind);
  EXPECT_EQ("upnp:rootdevice", message.nt);
  EXPECT_EQ("ssdp:alive", message.nts);
  EXPECT_EQ("uuid:abc::upnp:rootdevice", message.usn);
  EXPECT_EQ(KivSsdpMessage::kNoMx, message.mx);
}

// Each field gets its own name, X-F0, X-F1 and so on, so that the number of fields is tested and
// not the check for duplicates.
std::string Fields(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-F" + std::to_string(i) + ": v\r\n";
  return text;
}

struct RefusalCase {
  const char* name;
  std::string bytes;
  KivSsdpRefusal expected;
};

TEST(KivSsdpMessageTest, RefusesWhatIsNotOneSsdpHead) {
  // Two fields and no blank line: the cases add the end themselves. With Fields(30) that makes 32
  // fields, which pass; Fields(31) makes 33, which do not.
  const std::string head = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n";
  // The table also fixes which reason wins: 200 fields give kNotRequest, not kTooManyFields.
  // 1234567890 fits a 32-bit int, so refusing it is not a matter of overflow.
  const RefusalCase cases[] = {
      {"unicast search without MX", head + "\r\n", KivSsdpRefusal::kNone},
      {"32 other fields", head + Fields(30) + "\r\n", KivSsdpRefusal::kNone},
      {"33 fields", head + Fields(31) + "\r\n", KivSsdpRefusal::kTooManyFields},
      {"200 fields", head + Fields(198) + "\r\n", KivSsdpRefusal::kNotRequest},
      {"over 8 KiB", head + "X: " + std::string(8200, 'a') + "\r\n\r\n",
       KivSsdpRefusal::kTooLarge},
      {"no end of head", head, KivSsdpRefusal::kNotRequest},
      {"garbage", "\x01\x02\x03\r\n\r\n", KivSsdpRefusal::kNotRequest},
      {"a reply", "HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", KivSsdpRefusal::kNotRequest},
      {"two heads", head + "\r\n" + head + "\r\n", KivSsdpRefusal::kBody},
      {"a body", head + "Content-Length: 3\r\n\r\nabc", KivSsdpRefusal::kBody},
      {"GET", "GET / HTTP/1.1\r\nST: ssdp:all\r\n\r\n", KivSsdpRefusal::kMethod},
      {"target not *", "M-SEARCH / HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\n\r\n",
       KivSsdpRefusal::kMethod},
      {"two ST", head + "ST: upnp:rootdevice\r\n\r\n", KivSsdpRefusal::kDuplicateField},
      {"two MX", head + "MX: 1\r\nmx: 2\r\n\r\n", KivSsdpRefusal::kDuplicateField},
      {"ST of 256", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: " +
                        std::string(256, 's') + "\r\n\r\n",
       KivSsdpRefusal::kNone},
      {"ST of 257", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: " +
                        std::string(257, 's') + "\r\n\r\n",
       KivSsdpRefusal::kStTooLong},
      {"no ST", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",
       KivSsdpRefusal::kMissingSt},
      {"MAN without quotes", "M-SEARCH * HTTP/1.1\r\nMAN: ssdp:discover\r\nST: a\r\n\r\n",
       KivSsdpRefusal::kBadMan},
      {"no MAN", "M-SEARCH * HTTP/1.1\r\nST: a\r\n\r\n", KivSsdpRefusal::kBadMan},
      {"MX not a number", head + "MX: 1x\r\n\r\n", KivSsdpRefusal::kBadMx},
      {"MX negative", head + "MX: -1\r\n\r\n", KivSsdpRefusal::kBadMx},
      {"MX empty", head + "MX:\r\n\r\n", KivSsdpRefusal::kBadMx},
      {"MX of ten digits", head + "MX: 1234567890\r\n\r\n", KivSsdpRefusal::kBadMx},
  };
  for (const RefusalCase& c : cases) {
    KivSsdpMessage message;
    EXPECT_EQ(c.expected, KivSsdpMessage::Parse(c.bytes.data(), c.bytes.size(), message))
        << c.name;
  }
}

TEST(KivSsdpMessageTest, EveryReasonHasAName) {
  // Relies on the reasons being numbered from 0 without gaps, with kRefusalCount after the last.
  for (int i = 0; i < static_cast<int>(KivSsdpRefusal::kRefusalCount); ++i) {
    EXPECT_STRNE("?", KivSsdpRefusalName(static_cast<KivSsdpRefusal>(i)));
  }
  EXPECT_STREQ("bad MX", KivSsdpRefusalName(KivSsdpRefusal::kBadMx));
}

}  // namespace
