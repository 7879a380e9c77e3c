// The readers of vCards and search answers over elements parsed by the library: what each
// answer form gives, items without a JID, repeated fields and the cap on accounts.
#include <gloox/dataform.h>
#include <gloox/parser.h>
#include <gloox/searchhandler.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <gloox/vcard.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "XmppClient/XmppAccountResults.h"

namespace {

// The first element of the text, as the library parses it.
std::unique_ptr<gloox::Tag> Parse(const std::string& xml) {
  // The parser deletes the tag it hands over once the handler returns, so the handler keeps a
  // clone. Later top-level elements are ignored because the first one is already held.
  struct Keep : gloox::TagHandler {
    void handleTag(gloox::Tag* tag) override {
      if (!first) first.reset(tag->clone());
    }
    std::unique_ptr<gloox::Tag> first;
  } keep;
  gloox::Parser parser(&keep);
  // The parser's feed takes a non-const string reference, so the const input is copied first.
  std::string text = xml;
  parser.feed(text);
  // The result of feed is not looked at: text that yields no complete element leaves this pointer
  // null, which is why callers assert on it before use. The move is explicit because a member of a
  // local is not moved implicitly and a unique_ptr cannot be copied.
  return std::move(keep.first);
}

// Puts the flag and the accounts into one string so that a single comparison covers both. An
// account with no fields set shows as " ||", so "true ||" is one blank account while "true" is
// none.
std::string Describe(bool ok, const std::vector<AccountInfo>& accounts) {
  std::string text = ok ? "true" : "false";
  for (const AccountInfo& a : accounts) text += " " + a.userName + "|" + a.email + "|" + a.name;
  return text;
}

// The legacy list as the library builds it from a query's items.
struct LegacyList {
  explicit LegacyList(const gloox::Tag& query) {
    for (const gloox::Tag* child : query.children()) {
      owned.push_back(std::make_unique<gloox::SearchFieldStruct>(child));
      list.push_back(owned.back().get());
    }
  }
  // Owns the structs that list points to, so list is valid only as long as this object lives.
  // Growth of the vector moves the unique_ptrs but not the structs, so pointers already in list
  // stay good.
  std::vector<std::unique_ptr<gloox::SearchFieldStruct>> owned;
  gloox::SearchResultList list;
};

// The value goes in unescaped, so markup characters in it would change the element that is parsed.
std::string Field(const std::string& var, const std::string& value) {
  return "<field var='" + var + "'><value>" + value + "</value></field>";
}

std::string Form(const std::string& items) {
  return "<x xmlns='jabber:x:data' type='result'><reported><field var='jid'/></reported>" + items + "</x>";
}

TEST(XmppAccountResultsTest, VCardAttributes) {
  struct Case {
    const char* name;
    const char* xml;
    // The e-mail, a bar, then the formatted name; a lone bar means both are empty.
    const char* expected;
  };
  const Case cases[] = {
      {"two addresses: the first",
       "<vCard xmlns='vcard-temp'><FN>Carol C</FN><EMAIL><INTERNET/><USERID>c1@x</USERID></EMAIL>"
       "<EMAIL><INTERNET/><USERID>c2@x</USERID></EMAIL></vCard>",
       "c1@x|Carol C"},
      {"empty vCard", "<vCard xmlns='vcard-temp'/>", "|"},
      {"name only", "<vCard xmlns='vcard-temp'><FN>Only</FN></vCard>", "|Only"},
      {"markup and control bytes in text stay text",
       "<vCard xmlns='vcard-temp'><FN>a&lt;b&quot;&#9;</FN><EMAIL><USERID>q&amp;r@x</USERID></EMAIL></vCard>",
       "q&r@x|a<b\"\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<gloox::Tag> tag = Parse(c.xml);
    ASSERT_TRUE(tag);
    const gloox::VCard vcard(tag.get());
    const AccountAttributes attributes = XmppReadVCardAttributes(vcard);
    EXPECT_EQ(attributes.email + "|" + attributes.formattedName, c.expected);
  }
}

// An item with no jid field makes the answer false and ends the reading: in the third case a good
// item follows it, yet only the first account is expected. A jid field that is present but
// unusable keeps the answer true and gives an account with an empty user name. For a usable JID
// the user name is the node alone, so "carol@localhost/r" gives "carol".
TEST(XmppAccountResultsTest, DataFormAnswers) {
  const std::string bob = "<item>" + Field("jid", "bob@localhost") + Field("email", "b@x") + Field("fn", "Bob B") + "</item>";
  struct Case {
    const char* name;
    std::string xml;
    const char* expected;
  };
  const Case cases[] = {
      {"one item", Form(bob), "true bob|b@x|Bob B"},
      {"no items", Form(""), "true"},
      {"second item without jid: false with the first",
       Form(bob + "<item>" + Field("fn", "X") + "</item>" + bob), "false bob|b@x|Bob B"},
      {"first item without jid", Form("<item>" + Field("email", "e") + "</item>"), "false"},
      {"other order, repeated fields: the first counts",
       Form("<item>" + Field("fn", "Carol C") + Field("fn", "Other") + Field("jid", "carol@localhost/r") +
            Field("jid", "mallory@localhost") + "</item>"),
       "true carol||Carol C"},
      {"a jid field with no value", Form("<item><field var='jid'/></item>"), "true ||"},
      {"a value that is no JID", Form("<item>" + Field("jid", "a@b@c/") + "</item>"), "true ||"},
      {"a JID without node", Form("<item>" + Field("jid", "localhost") + "</item>"), "true ||"},
      // Malformed sequences made libidn read past the text's end inside gloox.
      {"malformed UTF-8 is no JID",
       Form("<item>" + Field("jid", "bo\xaf\xee\xae\x51\xd1\xaf@localhost") + "</item>"), "true ||"},
      {"longer than any JID", Form("<item>" + Field("jid", std::string(3100, 'a') + "@localhost") + "</item>"),
       "true ||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<gloox::Tag> tag = Parse(c.xml);
    ASSERT_TRUE(tag);
    const gloox::DataForm form(tag.get());
    std::vector<AccountInfo> accounts;
    const bool ok = XmppReadSearchForm(form, accounts);
    EXPECT_EQ(Describe(ok, accounts), c.expected);
  }
}

TEST(XmppAccountResultsTest, AnswersOverTheCapAreCut) {
  std::string items;
  std::string legacy = "<query xmlns='jabber:iq:search'>";
  // Names run from u0 to u1004, five more than are kept, so the last account kept is u999 when
  // reading starts at the front and stops at the cap.
  for (int i = 0; i < 1005; ++i) {
    items += "<item>" + Field("jid", "u" + std::to_string(i) + "@h") + "</item>";
    legacy += "<item jid='u" + std::to_string(i) + "@h'/>";
  }
  // An item past the cap without a JID is never read.
  items += "<item/>";
  legacy += "</query>";
  const std::unique_ptr<gloox::Tag> formTag = Parse(Form(items));
  ASSERT_TRUE(formTag);
  const gloox::DataForm form(formTag.get());
  std::vector<AccountInfo> accounts;
  EXPECT_TRUE(XmppReadSearchForm(form, accounts));
  // Has to be an assertion that stops the test, since back() on an empty vector is undefined.
  ASSERT_EQ(accounts.size(), kXmppMaxSearchResults);
  EXPECT_EQ(accounts.back().userName, "u999");

  const std::unique_ptr<gloox::Tag> legacyTag = Parse(legacy);
  ASSERT_TRUE(legacyTag);
  // Without this the accounts from the form would still be there, and the checks on size and first
  // name could pass on them.
  accounts.clear();
  // The temporary lives until the end of the full expression, so the pointers in its list hold for
  // the whole call.
  XmppReadSearchList(LegacyList(*legacyTag).list, accounts);
  ASSERT_EQ(accounts.size(), kXmppMaxSearchResults);
  EXPECT_EQ(accounts.front().userName, "u0");
}

TEST(XmppAccountResultsTest, LegacyItems) {
  const std::unique_ptr<gloox::Tag> tag =
      Parse("<query xmlns='jabber:iq:search'><item jid='bob@localhost'><first>Bob</first><last>B</last>"
            "<email>b@x</email></item><item jid='carol@localhost'/></query>");
  ASSERT_TRUE(tag);
  std::vector<AccountInfo> accounts;
  XmppReadSearchList(LegacyList(*tag).list, accounts);
  // The name comes from the first element alone: "B" from the last element does not appear. The
  // item with only a jid still gives an account, with e-mail and name empty.
  EXPECT_EQ(Describe(true, accounts), "true bob|b@x|Bob carol||");
}

}  // namespace
