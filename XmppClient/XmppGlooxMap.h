// Where the XML library's 1.0 numbers differ from those the account component reports:
// presence counts from 1 (available) to 6 (unavailable), 0 for anything else. The numbers
// that stayed the same (connection errors, certificate bits, subscriptions, registration
// results, log levels) are pinned by XmppGlooxMapTest.
#pragma once

#include <gloox/presence.h>

// 1 available, 2 chat, 3 away, 4 do not disturb, 5 extended away, 6 unavailable; 0 for
// probes, errors and invalid stanzas.
int XmppPresenceNumber(gloox::Presence::PresenceType type);
// Only "available" itself counts as available.
bool XmppPresenceIsAvailable(gloox::Presence::PresenceType type);
