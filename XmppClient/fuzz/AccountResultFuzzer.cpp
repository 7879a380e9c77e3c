// Bytes as a server's answer: past our walker, through the library's parser, then every
// element into the vCard reader and both search-result readers. No crash, no leak, and
// never more accounts than the cap.
#include <gloox/dataform.h>
#include <gloox/parser.h>
#include <gloox/searchhandler.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <gloox/vcard.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/XmppAccountResults.h"
#include "XmppClient/XmppStanzaScanner.h"

namespace {

void ReadAll(const gloox::Tag* tag) {
  const gloox::VCard vcard(tag);
  const AccountAttributes attributes = XmppReadVCardAttributes(vcard);
  (void)attributes;
  std::vector<AccountInfo> accounts;
  const gloox::DataForm form(tag);
  XmppReadSearchForm(form, accounts);
  if (accounts.size() > kXmppMaxSearchResults) abort();
  // The legacy list as the library builds it from the items.
  std::vector<std::unique_ptr<gloox::SearchFieldStruct>> owned;
  gloox::SearchResultList list;
  for (const gloox::Tag* child : tag->children()) {
    if (child->name() != "item") continue;
    owned.push_back(std::make_unique<gloox::SearchFieldStruct>(child));
    list.push_back(owned.back().get());
  }
  accounts.clear();
  XmppReadSearchList(list, accounts);
  if (accounts.size() > kXmppMaxSearchResults || accounts.size() > list.size()) abort();
}

class Reader : public gloox::TagHandler {
 public:
  void handleTag(gloox::Tag* tag) override {
    if (tag == nullptr) return;
    ReadAll(tag);
    for (const gloox::Tag* child : tag->children()) ReadAll(child);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KivSetTraceLevel(KIV_TRACE_ERROR), true);
  (void)quiet;
  if (size > 300000) return 0;
  XmppStanzaScanner scanner;
  const char* bytes = reinterpret_cast<const char*>(data);
  if (scanner.Scan(bytes, size) != XmppStanzaScanner::kOk) return 0;
  Reader reader;
  gloox::Parser parser(&reader);
  std::string text(bytes, size);
  parser.feed(text);
  return 0;
}
