/*
 * Translates the library's presence types into the fixed numbers reported to the host.
 */
#include "XmppClient/XmppGlooxMap.h"

int XmppPresenceNumber(gloox::Presence::PresenceType type) {
  switch (type) {
    case gloox::Presence::Available: return 1;
    case gloox::Presence::Chat: return 2;
    case gloox::Presence::Away: return 3;
    case gloox::Presence::DND: return 4;
    case gloox::Presence::XA: return 5;
    case gloox::Presence::Unavailable: return 6;
    // Listed by name instead of a default, so compilers that check switches can point out a newly
    // added type.
    case gloox::Presence::Probe:
    case gloox::Presence::Error:
    case gloox::Presence::Invalid: break;
  }
  return 0;
}

bool XmppPresenceIsAvailable(gloox::Presence::PresenceType type) {
  return type == gloox::Presence::Available;
}
