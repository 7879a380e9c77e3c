/*
 * Sends a search form to the directory service and turns its answer into one FindAccountsComplete
 * call. Find hands the form to _search, which later calls back one of the handlers here. The
 * result and error handlers first check the sender with fromDirectory, and an answer from
 * elsewhere is logged and dropped without completing anything. The two handlers for search fields
 * only log.
 */
#include "XmppClient/XmppDirectorySearch.h"

#include <gloox/dataform.h>
#include <gloox/dataformfield.h>
#include <gloox/search.h>

#include <string>
#include <vector>

#include "Shared/AccountManager/AccountManagerCallbacks.h"
#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/KivXmppClient.h"
#include "XmppClient/XmppAccountResults.h"
#include "XmppClient/XmppLogMask.h"

namespace {

// The fields the directory takes, in the order they are sent; only "user" and "fn" carry
// a value.
const char* const kSearchFields[] = {"user", "fn", "first", "middle", "last", "nick",
                                     "bday", "locality", "email", "orgname", "orgunit"};

}  // namespace

// The service address is derived from the domain: example.org gives search.example.org.
XmppDirectorySearch::XmppDirectorySearch(KivXmppClient& client, const std::string& domain,
                                         AccountManagerCallbacks& callbacks)
    : _client(client), _directory("search." + domain), _callbacks(callbacks), _search(&client) {}

bool XmppDirectorySearch::fromDirectory(const gloox::JID& from) const {
  // Two empty JIDs would compare equal, so an answer without a sender is ruled out first.
  if (!from.full().empty() && from.full() == _directory.full()) return true;
  _client.LogRefusal("a search answer", from.full());
  return false;
}

void XmppDirectorySearch::Find(const AccountInfo& info) {
  auto* form = new gloox::DataForm(gloox::TypeSubmit, "");
  for (const std::string name : kSearchFields) {
    // Fields other than these two go out with an empty value: a search for user name alice sends
    // "user" as alice and, with info.name empty, the other ten blank.
    const std::string value = name == "user" ? info.userName : name == "fn" ? info.name : std::string();
    form->addField(gloox::DataFormField::TypeTextSingle, name, value);
  }
  _search.search(_directory, form, this);  // the search owns the form
}

void XmppDirectorySearch::handleSearchFields(const gloox::JID& directory, int fields,
                                             const std::string& instructions) {
  KIV_INFO("Received search fields info: Dir: %s, fields: %d, instructions: %s",
           XmppTextForLog(directory.full()).c_str(), fields, XmppTextForLog(instructions).c_str());
}

void XmppDirectorySearch::handleSearchFields(const gloox::JID& directory, const gloox::DataForm*) {
  // The form belongs to the stanza.
  KIV_WARNING("(Unexpected) Received search fields form: dir: %s", XmppTextForLog(directory.full()).c_str());
}

void XmppDirectorySearch::handleSearchResult(const gloox::JID& directory, const gloox::SearchResultList& results) {
  if (!fromDirectory(directory)) return;
  KIV_INFO("Received search results (%zu)", results.size());
  std::vector<AccountInfo> accounts;
  XmppReadSearchList(results, accounts);
  _callbacks.FindAccountsComplete(true, accounts);
}

void XmppDirectorySearch::handleSearchResult(const gloox::JID& directory, const gloox::DataForm* form) {
  KIV_INFO("Received search results form: dir: %s", XmppTextForLog(directory.full()).c_str());
  if (!fromDirectory(directory)) return;
  std::vector<AccountInfo> accounts;
  // A missing form counts as a failure with no accounts. A form whose third item lacks its JID
  // field reports false too, yet still passes on the two accounts read before it.
  const bool complete = form != nullptr && XmppReadSearchForm(*form, accounts);
  _callbacks.FindAccountsComplete(complete, accounts);
}

void XmppDirectorySearch::handleSearchError(const gloox::JID& directory, const gloox::Error*) {
  KIV_ERROR("Search Error. Dir: %s", XmppTextForLog(directory.full()).c_str());
  if (!fromDirectory(directory)) return;
  _callbacks.FindAccountsComplete(false, {});
}
