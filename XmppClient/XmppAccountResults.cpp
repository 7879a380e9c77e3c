#include "XmppClient/XmppAccountResults.h"

#include <gloox/dataform.h>
#include <gloox/dataformitem.h>
#include <gloox/jid.h>
#include <gloox/tag.h>
#include <gloox/vcard.h>

#include <memory>
#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "XmppClient/XmppLogMask.h"

namespace {

const gloox::DataFormField* FirstField(const gloox::DataFormFieldContainer& item, const char* name) {
  for (const gloox::DataFormField* field : item.fields()) {
    if (field != nullptr && field->name() == name) return field;
  }
  return nullptr;
}

std::string FirstValue(const gloox::DataFormFieldContainer& item, const char* name) {
  const gloox::DataFormField* field = FirstField(item, name);
  return field != nullptr ? field->value() : std::string();
}

// The longest JID text: node, domain and resource of up to 1023 bytes each, '@' and '/'.
constexpr size_t kMaxJidBytes = 3 * 1023 + 2;

// The node of a JID text; empty (logged) when it is no JID. The text comes from the server's
// search form: only well-formed UTF-8 reaches gloox's preparation (libidn reads past the end
// of some malformed sequences).
std::string UserNameOf(const std::string& text) {
  gloox::JID jid;
  if (text.size() > kMaxJidBytes || text.find('\0') != std::string::npos ||
      !IsValidUtf8(text.data(), static_cast<int32_t>(text.size())) || !jid.setJID(text)) {
    KIV_WARNING("Search result: \"%s\" is no JID", XmppTextForLog(text).c_str());
    return std::string();
  }
  return jid.username();
}

bool RoomFor(const std::vector<AccountInfo>& accounts, size_t total) {
  if (accounts.size() < kXmppMaxSearchResults) return true;
  KIV_WARNING("Search result: %zu accounts, the first %zu kept", total, kXmppMaxSearchResults);
  return false;
}

}  // namespace

AccountAttributes XmppReadVCardAttributes(const gloox::VCard& vcard) {
  AccountAttributes attributes;
  const gloox::VCard::EmailList& emails = vcard.emailAddresses();
  if (!emails.empty()) attributes.email = emails.front().userid;
  attributes.formattedName = vcard.formattedname();
  return attributes;
}

bool XmppReadSearchForm(const gloox::DataForm& form, std::vector<AccountInfo>& accounts) {
  for (const gloox::DataFormItem* item : form.items()) {
    if (!RoomFor(accounts, form.items().size())) break;
    const gloox::DataFormField* jid = item != nullptr ? FirstField(*item, "jid") : nullptr;
    if (jid == nullptr) {
      KIV_WARNING("Search result: item %zu has no \"jid\" field; the rest is not read", accounts.size() + 1);
      return false;
    }
    AccountInfo info;
    info.userName = UserNameOf(jid->value());
    info.email = FirstValue(*item, "email");
    info.name = FirstValue(*item, "fn");
    accounts.push_back(std::move(info));
  }
  return true;
}

void XmppReadSearchList(const gloox::SearchResultList& results, std::vector<AccountInfo>& accounts) {
  for (const gloox::SearchFieldStruct* result : results) {
    if (!RoomFor(accounts, results.size())) break;
    if (result == nullptr) continue;
    AccountInfo info;
    // The library keeps the item's JID to itself but for its element form.
    const std::unique_ptr<gloox::Tag> tag(result->tag());
    info.userName = UserNameOf(tag ? tag->findAttribute("jid") : std::string());
    info.email = result->email();
    info.name = result->first();
    accounts.push_back(std::move(info));
  }
}
