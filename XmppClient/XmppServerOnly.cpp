#include "XmppClient/XmppServerOnly.h"

#include <strings.h>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "XmppClient/XmppLogMask.h"

bool XmppFromServer(const std::string& fromFull, const std::string& fromBare, const std::string& ownBare) {
  if (fromFull.empty()) return true;
  // A full JID of our own account is another of our resources, not the server.
  return fromFull == fromBare && !ownBare.empty() && fromBare == ownBare;
}

bool XmppFromDomain(const gloox::JID& jid, const std::string& domain) {
  if (strcasecmp(jid.server().c_str(), domain.c_str()) == 0) return true;
  KIV_WARNING_LIMITED("XMPP: %s is not of our domain %s; dropped", XmppTextForLog(jid.full()).c_str(),
                      XmppTextForLog(domain).c_str());
  return false;
}

bool XmppRefusalLog::ShouldLog(const std::string& sender) {
  const uint32_t now = kiv_get_time_ms();
  auto it = _senders.find(sender);
  if (it != _senders.end()) {
    if (now - it->second.loggedAtMs < kIntervalMs) {
      ++it->second.quieted;
      return false;
    }
    it->second = Entry{now, 0};
    return true;
  }
  if (_senders.size() >= kMaxSenders) {
    // Many senders at once: forget those whose minute is over, or else all of them (a
    // sender forgotten early is only logged once more).
    for (auto old = _senders.begin(); old != _senders.end();) {
      old = now - old->second.loggedAtMs >= kIntervalMs ? _senders.erase(old) : std::next(old);
    }
    if (_senders.size() >= kMaxSenders) _senders.clear();
  }
  _senders.emplace(sender, Entry{now, 0});
  return true;
}

uint32_t XmppRefusalLog::Quieted(const std::string& sender) const {
  auto it = _senders.find(sender);
  return it == _senders.end() ? 0 : it->second.quieted;
}
