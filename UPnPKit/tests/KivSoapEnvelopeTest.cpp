/*
 * Checks the SOAP reader and writer on whole message texts. Parse takes a request body and either
 * fills in the action's namespace, name and arguments or returns the reason for refusing it.
 * WriteResponse and WriteFault are static and build the replies, which are compared byte for byte.
 * At the end a written response is parsed again, so both sides have to agree on escaping.
 */
#include "UPnPKit/KivSoapEnvelope.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Puts inner into a valid Envelope and Body, so that a case differs from a good request only in
// the part it tests. Whatever is passed in starts at depth 3.
std::string Envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// Nested(2) gives <a><a></a></a>: opening tags are appended and closing tags put in front, which
// keeps them matched.
std::string Nested(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<a>";
    close = "</a>" + close;
  }
  return open + close;
}

// Entities, character references and CDATA all end up as plain text in one value: &#x263A; becomes
// the three bytes E2 98 BA, and <x> from the CDATA section stays text.
TEST(KivSoapEnvelopeTest, ReadsActionNamespaceAndArgumentsInOrder) {
  KivSoapEnvelope envelope;
  ASSERT_EQ(KivSoapRefusal::kNone,
            envelope.Parse(Envelope(
                "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                "<ObjectID>0</ObjectID><Filter>dc:title,res@size</Filter>"
                "<SortCriteria></SortCriteria><Title>a &amp; b &#x263A;<![CDATA[<x>]]></Title>"
                "</u:Browse>")));
  EXPECT_EQ("urn:schemas-upnp-org:service:ContentDirectory:1", envelope.GetActionNamespace());
  EXPECT_EQ("Browse", envelope.GetActionName());
  // A vector of pairs, because order counts; an argument without text is kept with an empty value.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ObjectID", "0"}, {"Filter", "dc:title,res@size"}, {"SortCriteria", ""},
      {"Title", "a & b \xE2\x98\xBA<x>"}};
  EXPECT_EQ(expected, envelope.GetArguments());
  // A default namespace and a header are fine.
  ASSERT_EQ(KivSoapRefusal::kNone,
            envelope.Parse("<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                           "<Header><x><y/></x></Header><Body><Act xmlns=\"urn:a\"/></Body>"
                           "</Envelope>"));
  EXPECT_EQ("urn:a", envelope.GetActionNamespace());
  EXPECT_EQ("Act", envelope.GetActionName());
  // The same object was parsed twice, so this also shows that the four arguments of the first
  // message are gone.
  EXPECT_TRUE(envelope.GetArguments().empty());
}

// Limits on size, depth and element count apply to the whole document, its header included. A
// DOCTYPE is refused as such, whatever its entities would expand to.
TEST(KivSoapEnvelopeTest, RefusesHostileAndMalformedBodies) {
  const std::string action = "<u:A xmlns:u=\"urn:a\">";
  std::string manyElements = action;
  for (int i = 0; i < 70; ++i) manyElements += "<B" + std::to_string(i) + "/>";
  manyElements += "</u:A>";
  const struct {
    const char* name;
    // The 64 KiB row holds 65536 letters in one argument, so the markup around them takes it over
    // the limit. In the depth row Envelope and Header are levels 1 and 2, and Nested(15) reaches
    // 17.
    std::string body;
    KivSoapRefusal refusal;
  } cases[] = {
      {"over 64 KiB", Envelope(action + "<X>" + std::string(65536, 'x') + "</X></u:A>"),
       KivSoapRefusal::kTooLarge},
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" + Envelope(action + "<X>&b;</X></u:A>"),
       KivSoapRefusal::kDoctype},
      {"external entity",
       "<!DOCTYPE s SYSTEM \"file:///etc/passwd\">" + Envelope(action + "</u:A>"),
       KivSoapRefusal::kDoctype},
      {"depth 17 in the header",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>" + Nested(15) +
           "</s:Header><s:Body>" + action + "</u:A></s:Body></s:Envelope>",
       KivSoapRefusal::kTooDeep},
      {"65 elements", Envelope(manyElements), KivSoapRefusal::kTooManyElements},
      {"latin-1 byte", Envelope(action + "<X>caf\xe9</X></u:A>"), KivSoapRefusal::kNotUtf8},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                               Envelope(action + "<X>caf\xe9</X></u:A>"),
       KivSoapRefusal::kNotUtf8},
      {"cut", Envelope(action + "<X>1</X>").substr(0, 120), KivSoapRefusal::kMalformed},
      {"unbound prefix", Envelope("<u:A><X/></u:A>"), KivSoapRefusal::kMalformed},
      {"NUL", Envelope(action + "<X>a") + std::string(1, '\0') + "</X></u:A>",
       KivSoapRefusal::kMalformed},
      {"empty", "", KivSoapRefusal::kMalformed},
      {"no body", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
       KivSoapRefusal::kNotSoap},
      {"other envelope namespace", "<s:Envelope xmlns:s=\"urn:x\"><s:Body><A/></s:Body></s:Envelope>",
       KivSoapRefusal::kNotSoap},
      {"two actions", Envelope(action + "</u:A><B/>"), KivSoapRefusal::kNotSoap},
      {"nested argument", Envelope(action + "<X><Y>1</Y></X></u:A>"), KivSoapRefusal::kNotSoap},
  };
  for (const auto& entry : cases) {
    KivSoapEnvelope envelope;
    EXPECT_EQ(entry.refusal, envelope.Parse(entry.body)) << entry.name;
    // A refused message leaves nothing to act on, even when the fault comes after a readable
    // action, as in "two actions".
    EXPECT_TRUE(envelope.GetActionName().empty()) << entry.name;
    EXPECT_TRUE(envelope.GetArguments().empty()) << entry.name;
  }
  // Depth 16 and 64 elements are still read.
  KivSoapEnvelope envelope;
  // Envelope, Header and 14 nested elements make exactly 16 levels.
  EXPECT_EQ(KivSoapRefusal::kNone,
            envelope.Parse("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>" +
                           Nested(14) + "</s:Header><s:Body>" + action + "</u:A></s:Body></s:Envelope>"));
  std::string sixtyFour = action;
  for (int i = 0; i < 60; ++i) sixtyFour += "<B/>";
  EXPECT_EQ(KivSoapRefusal::kNone, envelope.Parse(Envelope(sixtyFour + "</u:A>")));
  // Arguments of the same name are not merged: 60 times <B/> gives 60 entries.
  EXPECT_EQ(60u, envelope.GetArguments().size());
}

TEST(KivSoapEnvelopeTest, WritesResponsesAndFaults) {
  // The element is the action's name with "Response" added. Markup characters are escaped while
  // quotes stay as they are, and the byte FF, which is not UTF-8, becomes U+FFFD (EF BF BD).
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
      "<Result>&lt;DIDL-Lite&gt;a &amp; b ]]&gt; \xEF\xBF\xBD \"'</Result><UpdateID></UpdateID>"
      "</u:BrowseResponse></s:Body></s:Envelope>\n",
      KivSoapEnvelope::WriteResponse("urn:schemas-upnp-org:service:ContentDirectory:1", "Browse",
                                     {{"Result", "<DIDL-Lite>a & b ]]> \xff \"'"},
                                      {"UpdateID", ""}}));
  // Code and description go into the detail element; faultcode and faultstring are the general
  // SOAP part around them.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>402</errorCode>"
      "<errorDescription>Invalid Args</errorDescription></UPnPError></detail></s:Fault>"
      "</s:Body></s:Envelope>\n",
      KivSoapEnvelope::WriteFault(402, "Invalid Args"));
  // What is written reads back.
  KivSoapEnvelope envelope;
  ASSERT_EQ(KivSoapRefusal::kNone,
            envelope.Parse(KivSoapEnvelope::WriteResponse("urn:a", "A", {{"R", "<x>&\x01"}})));
  EXPECT_EQ("AResponse", envelope.GetActionName());
  // XML 1.0 can't carry the control character 01, so it was written as a space; the rest comes
  // back unchanged.
  EXPECT_EQ("<x>& ", envelope.GetArguments().at(0).second);
}

}  // namespace
