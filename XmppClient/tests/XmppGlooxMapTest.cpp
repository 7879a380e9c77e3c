// The library's numbers that our codes are made of: a newer library that moves one breaks
// here, not in a disconnect reason.
#include <gloox/connectionlistener.h>
#include <gloox/gloox.h>
#include <gloox/registrationhandler.h>
#include <gtest/gtest.h>

#include "XmppClient/XmppGlooxMap.h"

namespace {

// Probe, Error and Invalid share number 0, so the number alone cannot tell them apart. Unavailable
// has its own number, 6.
TEST(XmppGlooxMapTest, PresenceNumbers) {
  const struct {
    gloox::Presence::PresenceType type;
    int number;
    // True for plain Available only. Chat, Away, DND and XA count as not available here although
    // each has a number of its own, so this flag cannot be derived from a number being non-zero.
    bool available;
  } cases[] = {
      {gloox::Presence::Available, 1, true}, {gloox::Presence::Chat, 2, false},
      {gloox::Presence::Away, 3, false},     {gloox::Presence::DND, 4, false},
      {gloox::Presence::XA, 5, false},       {gloox::Presence::Unavailable, 6, false},
      {gloox::Presence::Probe, 0, false},    {gloox::Presence::Error, 0, false},
      {gloox::Presence::Invalid, 0, false},
  };
  for (const auto& c : cases) {
    // Streaming the type prints its library value, which tells the failing row, as these cases
    // carry no name.
    EXPECT_EQ(XmppPresenceNumber(c.type), c.number) << c.type;
    EXPECT_EQ(XmppPresenceIsAvailable(c.type), c.available) << c.type;
  }
}

// The expected values are written out as literals so that a renumbering in the library's headers
// fails on the row concerned. Comparing against another library constant would move along with it
// and show nothing.
TEST(XmppGlooxMapTest, UnchangedNumbers) {
  const struct {
    // Plain int, so that constants from several unrelated library enums convert implicitly and fit
    // into one table.
    int library;
    int expected;
    // Needed in the failure message because values repeat between the enums: 8 is ConnParseError,
    // CertExpired and S10nBoth. The certificate values from 1 to 64 are single bits that can be
    // combined, for example 2 and 32 as 34, so each must stay a distinct power of two.
    const char* name;
  } cases[] = {
      {gloox::ConnNoError, 0, "ConnNoError"},
      {gloox::ConnStreamError, 1, "ConnStreamError"},
      {gloox::ConnStreamVersionError, 2, "ConnStreamVersionError"},
      {gloox::ConnStreamClosed, 3, "ConnStreamClosed"},
      {gloox::ConnProxyAuthRequired, 4, "ConnProxyAuthRequired"},
      {gloox::ConnProxyAuthFailed, 5, "ConnProxyAuthFailed"},
      {gloox::ConnProxyNoSupportedAuth, 6, "ConnProxyNoSupportedAuth"},
      {gloox::ConnIoError, 7, "ConnIoError"},
      {gloox::ConnParseError, 8, "ConnParseError"},
      {gloox::ConnConnectionRefused, 9, "ConnConnectionRefused"},
      {gloox::ConnDnsError, 10, "ConnDnsError"},
      {gloox::ConnOutOfMemory, 11, "ConnOutOfMemory"},
      {gloox::ConnNoSupportedAuth, 12, "ConnNoSupportedAuth"},
      {gloox::ConnTlsFailed, 13, "ConnTlsFailed"},
      {gloox::ConnTlsNotAvailable, 14, "ConnTlsNotAvailable"},
      {gloox::ConnCompressionFailed, 15, "ConnCompressionFailed"},
      {gloox::ConnAuthenticationFailed, 16, "ConnAuthenticationFailed"},
      {gloox::ConnUserDisconnected, 17, "ConnUserDisconnected"},
      {gloox::ConnNotConnected, 18, "ConnNotConnected"},
      {gloox::CertOk, 0, "CertOk"},
      {gloox::CertInvalid, 1, "CertInvalid"},
      {gloox::CertSignerUnknown, 2, "CertSignerUnknown"},
      {gloox::CertRevoked, 4, "CertRevoked"},
      {gloox::CertExpired, 8, "CertExpired"},
      {gloox::CertNotActive, 16, "CertNotActive"},
      {gloox::CertWrongPeer, 32, "CertWrongPeer"},
      {gloox::CertSignerNotCa, 64, "CertSignerNotCa"},
      {gloox::S10nNone, 0, "S10nNone"},
      {gloox::S10nNoneOut, 1, "S10nNoneOut"},
      {gloox::S10nNoneIn, 2, "S10nNoneIn"},
      {gloox::S10nNoneOutIn, 3, "S10nNoneOutIn"},
      {gloox::S10nTo, 4, "S10nTo"},
      {gloox::S10nToIn, 5, "S10nToIn"},
      {gloox::S10nFrom, 6, "S10nFrom"},
      {gloox::S10nFromOut, 7, "S10nFromOut"},
      {gloox::S10nBoth, 8, "S10nBoth"},
      {gloox::RegistrationSuccess, 0, "RegistrationSuccess"},
      {gloox::RegistrationConflict, 2, "RegistrationConflict"},
      {gloox::RegistrationForbidden, 5, "RegistrationForbidden"},
      {gloox::LogLevelDebug, 0, "LogLevelDebug"},
      {gloox::LogLevelWarning, 1, "LogLevelWarning"},
      {gloox::LogLevelError, 2, "LogLevelError"},
      {gloox::LogAreaClassDns, 32, "LogAreaClassDns"},
      {gloox::StateDisconnected, 0, "StateDisconnected"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.library, c.expected) << c.name;
  // The mask the log bridge registers holds both XML areas.
  EXPECT_EQ(0xFFFFF & gloox::LogAreaXmlIncoming, gloox::LogAreaXmlIncoming);
  // The AND gives the area back unchanged only if all its bits lie within the low twenty. An area
  // moved to 0x100000, for instance, would give 0 here and fail.
  EXPECT_EQ(0xFFFFF & gloox::LogAreaXmlOutgoing, gloox::LogAreaXmlOutgoing);
}

}  // namespace
