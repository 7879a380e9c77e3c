#include "Shared/KivOpt/UserPreferences.h"

bool UserPreferences::GetBool(const KivUtf8String& key, bool& value) {
  value = false;
  int32_t number = 0;
  bool found = GetInt(key, number);
  value = number != 0;
  return found;
}

bool UserPreferences::SetBool(const KivUtf8String& key, bool value) {
  return SetInt(key, value ? 1 : 0);
}
