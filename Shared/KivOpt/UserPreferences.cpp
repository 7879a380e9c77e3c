/*
 * Numbers the read scopes of a thread and maps booleans onto the integer accessors. The outermost
 * scope takes a process-wide number and clears it on exit; nested ones change nothing.
 */
#include "Shared/KivOpt/UserPreferences.h"

#include <atomic>

namespace {
std::atomic<uint64_t> gLastReadScope{0};
thread_local uint64_t tReadScope = 0;
}  // namespace

UserPreferencesReadScope::UserPreferencesReadScope() : _outer(tReadScope == 0) {
  if (_outer) tReadScope = gLastReadScope.fetch_add(1, std::memory_order_relaxed) + 1;
}

UserPreferencesReadScope::~UserPreferencesReadScope() {
  if (_outer) tReadScope = 0;
}

uint64_t UserPreferencesReadScope::Current() { return tReadScope; }

bool UserPreferences::GetBool(const KivUtf8String& key, bool& value) {
  value = false;
  int32_t number = 0;
  bool found = GetInt(key, number);
  // Any nonzero integer reads as true.
  value = number != 0;
  return found;
}

bool UserPreferences::SetBool(const KivUtf8String& key, bool value) {
  return SetInt(key, value ? 1 : 0);
}
