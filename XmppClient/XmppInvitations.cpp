/*
 * Limits repeated subscription requests with two records: Admit puts an account into _pending, and
 * Withdrawn moves it to _withdrawnAt, whose time Admit checks on the next request.
 */
#include "XmppClient/XmppInvitations.h"

#include "Shared/KivBase/KivPort.h"

bool XmppInvitations::Admit(const std::string& bare) {
  if (_pending.count(bare) != 0) return false;
  const uint32_t now = kiv_get_time_ms();
  auto withdrawn = _withdrawnAt.find(bare);
  if (withdrawn != _withdrawnAt.end()) {
    // Unsigned subtraction survives the clock's wrap: withdrawn at 4294957296 and asked again at
    // 5000 gives 15000 ms, still too early.
    if (now - withdrawn->second < kQuietAfterWithdrawalMs) return false;
    _withdrawnAt.erase(withdrawn);
  }
  if (_pending.size() >= kMaxRemembered) return false;
  _pending.insert(bare);
  return true;
}

bool XmppInvitations::Withdrawn(const std::string& bare) {
  if (_pending.erase(bare) == 0) return false;
  const uint32_t now = kiv_get_time_ms();
  if (_withdrawnAt.size() >= kMaxRemembered) forgetOldWithdrawals(now);
  _withdrawnAt[bare] = now;
  return true;
}

void XmppInvitations::forgetOldWithdrawals(uint32_t now) {
  for (auto it = _withdrawnAt.begin(); it != _withdrawnAt.end();) {
    it = now - it->second >= kQuietAfterWithdrawalMs ? _withdrawnAt.erase(it) : std::next(it);
  }
}
