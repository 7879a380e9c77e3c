// Typed reads and writes of the user's settings by key name. A key that is absent, or
// whose value is empty, reads as not found (false) and leaves the caller's value as it
// was, so callers start from their default.
#pragma once

#include <cstdint>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivEncoding/KivUtf8String.h"

// While one lives on a thread (a request being answered), a store looks at its file for
// other writers once, at the first read: the later reads of the scope answer from memory. A
// scope opened inside another is part of it. Our own writes are seen at once either way.
class UserPreferencesReadScope {
 public:
  UserPreferencesReadScope();
  ~UserPreferencesReadScope();
  UserPreferencesReadScope(const UserPreferencesReadScope&) = delete;
  UserPreferencesReadScope& operator=(const UserPreferencesReadScope&) = delete;
  // The thread's scope, unique in the process; 0 outside any.
  static uint64_t Current();

 private:
  const bool _outer;
};

class UserPreferences {
 public:
  virtual ~UserPreferences() = default;

  // Decimal integers; a value outside the 32-bit range reads as not found.
  virtual bool GetInt(const KivUtf8String& key, int32_t& value) = 0;
  virtual bool SetInt(const KivUtf8String& key, int32_t value) = 0;
  // Stores the value only while the key has no row, so that it never replaces a value
  // another thread stored in the meantime. True when the store answered (inserted or not).
  virtual bool InsertIntIfAbsent(const KivUtf8String& key, int32_t value) = 0;
  // On top of GetInt/SetInt: stored as 1 or 0; an absent key reads as false.
  virtual bool GetBool(const KivUtf8String& key, bool& value);
  virtual bool SetBool(const KivUtf8String& key, bool value);
  virtual bool GetString(const KivUtf8String& key, KivUtf8String& value) = 0;
  virtual bool SetString(const KivUtf8String& key, const KivUtf8String& value) = 0;
  // Clear text for the caller, never clear text in the store.
  virtual bool GetSecureString(const KivUtf8String& key, KivUtf8String& value) = 0;
  virtual bool SetSecureString(const KivUtf8String& key, const KivUtf8String& value) = 0;
  // Paths joined with "|"; reading appends to the caller's list.
  virtual bool GetPathList(const KivUtf8String& key, std::vector<KivFilePath>& paths) = 0;
  virtual bool SetPathList(const KivUtf8String& key, const std::vector<KivFilePath>& paths) = 0;
  virtual void Flush() = 0;
};
