// The user-directory search (Jabber Search with a data form) and its two answer forms.
#include <gloox/dataform.h>
#include <gloox/dataformfield.h>
#include <gloox/search.h>

#include <string>
#include <vector>

#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/AccountManagerGlooxImpl.h"
#include "XmppClient/XmppAccountResults.h"
#include "XmppClient/XmppLogMask.h"

namespace {

// The fields the directory takes, in the order they are sent; only "user" and "fn" carry
// a value.
const char* const kSearchFields[] = {"user", "fn", "first", "middle", "last", "nick",
                                     "bday", "locality", "email", "orgname", "orgunit"};

// The directory is the search service of the account's domain; only it answers a search.
gloox::JID DirectoryOf(const std::string& domain) { return gloox::JID("search." + domain); }

}  // namespace

// Looks an account up by user name. The text travels in AccountInfo::userName, which
// searchDirectory sends as the "user" field; a null text becomes an empty string, and the search
// is still requested.
void AccountManagerGlooxImpl::FindAccounts(const char* text) {
  AccountInfo info;
  info.userName = text != nullptr ? text : "";
  searchDirectory(info);
}

// Takes the same path as FindAccounts, but through AccountInfo::name, so the text ends up in the
// "fn" field.
void AccountManagerGlooxImpl::FindAccountsByName(const char* text) {
  AccountInfo info;
  info.name = text != nullptr ? text : "";
  searchDirectory(info);
}

// Only sends the request. Passing this as the handler brings the answer back later through
// handleSearchResult or handleSearchError. Without a connection or a search object it returns with
// nothing sent and no callback made.
void AccountManagerGlooxImpl::searchDirectory(const AccountInfo& info) {
  if (!isConnected() || !_search) return;
  auto* form = new gloox::DataForm(gloox::TypeSubmit, "");
  for (const std::string name : kSearchFields) {
    // FindAccounts("bob") gives user = "bob" and ten more fields that are present but empty.
    const std::string value = name == "user" ? info.userName : name == "fn" ? info.name : std::string();
    form->addField(gloox::DataFormField::TypeTextSingle, name, value);
  }
  const gloox::JID directory = DirectoryOf(_settings.domain);
  _search->search(directory, form, this);  // the search owns the form
}

// Answers a query for the directory's fields, not a search, so it logs and leaves _callbacks
// alone.
void AccountManagerGlooxImpl::handleSearchFields(const gloox::JID& directory, int fields,
                                                 const std::string& instructions) {
  KIV_INFO("Received search fields info: Dir: %s, fields: %d, instructions: %s",
           XmppTextForLog(directory.full()).c_str(), fields, XmppTextForLog(instructions).c_str());
}

void AccountManagerGlooxImpl::handleSearchFields(const gloox::JID& directory, const gloox::DataForm*) {
  // The form belongs to the stanza.
  KIV_WARNING("(Unexpected) Received search fields form: dir: %s", XmppTextForLog(directory.full()).c_str());
}

void AccountManagerGlooxImpl::handleSearchResult(const gloox::JID& directory, const gloox::SearchResultList& results) {
  // The sender is checked before _callbacks is touched, so an answer that answeredBy rejects
  // cannot complete the search.
  if (!answeredBy(directory, DirectoryOf(_settings.domain).full(), "a search answer")) return;
  KIV_INFO("Received search results (%zu)", results.size());
  std::vector<AccountInfo> accounts;
  XmppReadSearchList(results, accounts);
  // An empty result list still counts as success. The pointer is to a local vector, so the
  // receiver must copy whatever it keeps beyond this call.
  _callbacks->FindAccountsComplete(true, &accounts);
}

void AccountManagerGlooxImpl::handleSearchResult(const gloox::JID& directory, const gloox::DataForm* form) {
  KIV_INFO("Received search results form: dir: %s", XmppTextForLog(directory.full()).c_str());
  if (!answeredBy(directory, DirectoryOf(_settings.domain).full(), "a search answer")) return;
  std::vector<AccountInfo> accounts;
  // The null test must come first, because the form is dereferenced on its right. A missing or
  // unreadable form reports false, and the list is passed along either way.
  const bool complete = form != nullptr && XmppReadSearchForm(*form, accounts);
  _callbacks->FindAccountsComplete(complete, &accounts);
}

void AccountManagerGlooxImpl::handleSearchError(const gloox::JID& directory, const gloox::Error*) {
  KIV_ERROR("Search Error. Dir: %s", XmppTextForLog(directory.full()).c_str());
  if (!answeredBy(directory, DirectoryOf(_settings.domain).full(), "a search answer")) return;
  const std::vector<AccountInfo> none;
  // A failed search passes a valid pointer to an empty list, not null.
  _callbacks->FindAccountsComplete(false, &none);
}
