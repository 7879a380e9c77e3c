// Which subscription requests become an invitation for the host: at most one pending per
// account, and none sooner than a minute after that account withdrew its last one, so an
// account that asks and withdraws in a loop reaches the user once a minute at most.
// Times on kiv_get_time_ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

class XmppInvitations {
 public:
  static constexpr uint32_t kQuietAfterWithdrawalMs = 60000;
  static constexpr size_t kMaxRemembered = 4096;

  // True when the request from this bare JID is a new invitation (then pending).
  bool Admit(const std::string& bare);
  // The account withdrew its request: true when one of its invitations was pending.
  bool Withdrawn(const std::string& bare);
  // The user answered (accepted, declined, removed): no longer pending, no quiet time.
  void Settled(const std::string& bare) { _pending.erase(bare); }
  // A new connection: what is pending is on the roster again (placeholders).
  void NewConnection() { _pending.clear(); }

 private:
  void forgetOldWithdrawals(uint32_t now);

  std::set<std::string> _pending;
  std::map<std::string, uint32_t> _withdrawnAt;
};
