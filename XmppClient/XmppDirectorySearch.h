// The user directory of one connection: the search service of the account's domain, asked
// with a data form, its answer read in either of its two forms. Only the directory answers.
#pragma once

#include <gloox/jid.h>
#include <gloox/search.h>
#include <gloox/searchhandler.h>

#include <string>

#include "Shared/AccountManager/AccountInfo.h"

class AccountManagerCallbacks;
class KivXmppClient;

class XmppDirectorySearch : public gloox::SearchHandler {
 public:
  // client and callbacks outlive it; domain: the account's.
  XmppDirectorySearch(KivXmppClient& client, const std::string& domain, AccountManagerCallbacks& callbacks);

  // Accounts by user name or by formatted name (the other field empty); the answer comes
  // through FindAccountsComplete.
  void Find(const AccountInfo& info);

  void handleSearchFields(const gloox::JID& directory, int fields, const std::string& instructions) override;
  void handleSearchFields(const gloox::JID& directory, const gloox::DataForm* form) override;
  void handleSearchResult(const gloox::JID& directory, const gloox::SearchResultList& results) override;
  void handleSearchResult(const gloox::JID& directory, const gloox::DataForm* form) override;
  void handleSearchError(const gloox::JID& directory, const gloox::Error* error) override;

 private:
  // Whether the answer is the directory's; a refusal is logged.
  bool fromDirectory(const gloox::JID& from) const;

  KivXmppClient& _client;
  const gloox::JID _directory;
  AccountManagerCallbacks& _callbacks;
  gloox::Search _search;  // unregisters from the client when it goes
};
