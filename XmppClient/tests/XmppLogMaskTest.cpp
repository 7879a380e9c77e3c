// The log bridge's mask: the secrets the library writes in its XML log never reach ours.
#include <gtest/gtest.h>

#include <string>

#include "XmppClient/XmppLogMask.h"

namespace {

TEST(XmppLogMaskTest, CaseTable) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFsaWNlAHMzY3JldA==</auth>",
       "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>*****</auth>"},
      {"<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Yz1iaXdz</response>",
       "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>*****</response>"},
      {"<iq type='set' id='r1'><query xmlns='jabber:iq:register'><username>bob</username>"
       "<password>s3cret</password></query></iq>",
       "<iq type='set' id='r1'><query xmlns='jabber:iq:register'><username>bob</username>"
       "<password>*****</password></query></iq>"},
      // Two secrets, a prefix, an attribute holding '>' and an empty element.
      {"<a><sasl:auth m='>'>X</sasl:auth><password/><password>Y</password></a>",
       "<a><sasl:auth m='>'>*****</sasl:auth><password/><password>*****</password></a>"},
      // Left open: masked to the end; cut inside the tag: nothing after the name.
      {"<password>s3cret and more", "<password>*****"},
      {"<auth mechanism='PLAIN' x='AGFsaWNl", "<auth *****"},
      // Names that only begin like a secret are not masked.
      {"<authors>x</authors><passwords>y</passwords>", "<authors>x</authors><passwords>y</passwords>"},
      {"no markup at all", "no markup at all"},
      {"", ""},
      {"<", "<"},
      // A '<' ends a name: "</x<y:auth" is no end tag of auth, and the start tag after it
      // is inside the masked content.
      {"<auth m>MldU<=</x<tau:auth q'u<", "<auth m>*****"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmppMaskSecrets(c.input), c.expected) << c.input;
    EXPECT_EQ(XmppMaskSecrets(c.expected), c.expected) << "masking twice changed " << c.input;
  }
}

TEST(XmppLogMaskTest, LogTextIsMaskedAndEscaped) {
  EXPECT_EQ(XmppTextForLog("<password>pw</password>\nforged line\x01"),
            "<password>*****</password>\\x0Aforged line\\x01");
}

}  // namespace
