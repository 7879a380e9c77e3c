// Stanzas only the account's server may send (roster pushes and results, our own vCard,
// the directory's answers): whether a sender may, and a refusal log that names each sender
// at most once a minute, so a flood of refusals cannot flood the log.
#pragma once

#include <gloox/jid.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// A stanza with no sender comes from our server; otherwise the sender must be the
// account's own bare JID (both as the XML library normalises them).
bool XmppFromServer(const std::string& fromFull, const std::string& fromBare, const std::string& ownBare);

// Whether the JID is of the account's domain (letter case aside): buddies are named by user
// name alone, so another domain's alice would read as ours. Logged when not, as dropped.
bool XmppFromDomain(const gloox::JID& jid, const std::string& domain);

class XmppRefusalLog {
 public:
  static constexpr uint32_t kIntervalMs = 60000;
  static constexpr size_t kMaxSenders = 1024;

  // True when a refusal from this sender is to be logged now (on kiv_get_time_ms).
  bool ShouldLog(const std::string& sender);
  // Refusals not logged since the sender's last logged one.
  uint32_t Quieted(const std::string& sender) const;

 private:
  struct Entry {
    uint32_t loggedAtMs = 0;
    uint32_t quieted = 0;
  };
  std::map<std::string, Entry> _senders;
};
