// What the account operations read from a server's answers: the attributes of a vCard and
// the accounts of a directory search, in either of its two answer forms. Pure readers over
// the library's parsed objects, so that the fuzzer and the tables reach them directly.
#pragma once

#include <gloox/searchhandler.h>

#include <cstddef>
#include <vector>

#include "Shared/AccountManager/AccountAttributes.h"
#include "Shared/AccountManager/AccountInfo.h"

namespace gloox {
class DataForm;
class VCard;
}  // namespace gloox

// More accounts than this in one answer are dropped with a warning.
inline constexpr size_t kXmppMaxSearchResults = 1000;

// The first e-mail address's user id and the formatted name (each empty when absent).
AccountAttributes XmppReadVCardAttributes(const gloox::VCard& vcard);

// The items of a data-form answer in order: the user name of the "jid" field's JID, the
// "email" and "fn" values (the first field of a name counts). False when an item has no
// "jid" field: the accounts before it are kept, the rest is not read.
bool XmppReadSearchForm(const gloox::DataForm& form, std::vector<AccountInfo>& accounts);

// The items of a legacy answer: the user name of the item's JID, its e-mail and first name.
void XmppReadSearchList(const gloox::SearchResultList& results, std::vector<AccountInfo>& accounts);
