// The one engine behind every preference getter and setter: the key's table entry says
// which store operation serves it, what an absent key answers and which rule applies.
#include <cstdio>

#include "Config/ConfigLog.h"
#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/UserPreferences.h"

namespace {

// The text serves only the wrong-kind log line of KeyOfKind. With no default case, a compiler that
// checks enum switches can point out a kind added without a name here.
const char* KindName(PreferenceKind kind) {
  switch (kind) {
    case PreferenceKind::INT: return "int";
    case PreferenceKind::FLAG: return "flag";
    case PreferenceKind::BOOL: return "bool";
    case PreferenceKind::TEXT: return "text";
    case PreferenceKind::SECURE_TEXT: return "secure text";
    case PreferenceKind::PATH_LIST: return "path list";
  }
  // Reached only by a value outside the kinds above, so the %s in the log still gets a printable
  // string.
  return "?";
}

// The key's entry when it is of one of the kinds the accessor serves; null (logged) otherwise.
const PreferenceKeyInfo* KeyOfKind(PreferenceKey key, PreferenceKind kind,
                                   PreferenceKind otherKind) {
  const PreferenceKeyInfo& info = GetPreferenceKeyInfo(key);
  // An unknown key still gets an entry back, so it is recognised by that entry carrying a
  // different key.
  if (info.key != key) return nullptr;  // unknown key, logged by the table
  // An accessor that serves a single kind passes it twice. The log names only the first, so a text
  // key read as a switch is reported as "not a flag" although bool would do too.
  if (info.kind != kind && info.kind != otherKind) {
    KIV_ERROR("Preference <%s> is a %s, not a %s", info.name, KindName(info.kind), KindName(kind));
    return nullptr;
  }
  return &info;
}

}  // namespace

bool ConfigManager::HasPreferences(PreferenceKey key) const {
  if (_prefs) return true;
  KIV_ERROR("Preference <%s> used before the preferences store is open",
            GetPreferenceKeyInfo(key).name);
  return false;
}

int32_t ConfigManager::GetIntPreference(PreferenceKey key) {
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::INT, PreferenceKind::INT);
  if (info == nullptr) return 0;
  int32_t value = info->defaultValue;
  // The fixed answer is tested first, so such a key neither reads the store nor logs when the
  // store is not yet open. Its setter still writes.
  if (info->rule == PreferenceRule::FIXED_ANSWER || !HasPreferences(key)) return value;
  const KivUtf8String& name = GetPreferenceKeyText(key);
  // The default survives a failed read because value is returned as GetInt leaves it. The
  // write-back result is ignored, and this call answers the default even when the insert finds
  // another thread's value.
  if (!_prefs->GetInt(name, value) && info->rule == PreferenceRule::WRITTEN_BACK) {
    // Only where the key is still absent: a value another thread stored since the read
    // (or that a failed read missed) is kept.
    _prefs->InsertIntIfAbsent(name, info->defaultValue);
  }
  return value;
}

bool ConfigManager::SetIntPreference(PreferenceKey key, int32_t value) {
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::INT, PreferenceKind::INT);
  // The order matters: HasPreferences must pass before _prefs is dereferenced.
  return info != nullptr && HasPreferences(key) && _prefs->SetInt(GetPreferenceKeyText(key), value);
}

bool ConfigManager::GetSwitchPreference(PreferenceKey key) {
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::FLAG, PreferenceKind::BOOL);
  if (info == nullptr) return false;
  int32_t stored = 0;
  // Flags and bools are both read as integers. The default is already the answer in the caller's
  // sense, so it is not inverted for a STORED_INVERTED key.
  if (!HasPreferences(key) || !_prefs->GetInt(GetPreferenceKeyText(key), stored)) {
    return info->defaultValue != 0;
  }
  // A stored -1 is off under TRUE_ABOVE_ZERO but on under the default case; a stored 0 is on only
  // under STORED_INVERTED.
  switch (info->rule) {
    case PreferenceRule::TRUE_ABOVE_ZERO: return stored > 0;
    case PreferenceRule::STORED_INVERTED: return stored == 0;
    default: return stored != 0;
  }
}

bool ConfigManager::SetSwitchPreference(PreferenceKey key, bool on) {
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::FLAG, PreferenceKind::BOOL);
  if (info == nullptr || !HasPreferences(key)) return false;
  // Mirrors the inversion in GetSwitchPreference: on is stored as false, which reads back as 0 and
  // so as on. Changing one side alone would flip the setting.
  if (info->rule == PreferenceRule::STORED_INVERTED) on = !on;
  return _prefs->SetBool(GetPreferenceKeyText(key), on);
}

bool ConfigManager::GetTextPreference(PreferenceKey key, KivUtf8String& value) {
  // Cleared before any check, so a failed call leaves an empty text and never the caller's old
  // one.
  value = KivUtf8String();
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::TEXT, PreferenceKind::SECURE_TEXT);
  if (info == nullptr || !HasPreferences(key)) return false;
  const KivUtf8String& name = GetPreferenceKeyText(key);
  if (info->kind == PreferenceKind::SECURE_TEXT) return _prefs->GetSecureString(name, value);
  return _prefs->GetString(name, value);
}

bool ConfigManager::SetTextPreference(PreferenceKey key, const KivUtf8String& value) {
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::TEXT, PreferenceKind::SECURE_TEXT);
  if (info == nullptr || !HasPreferences(key)) return false;
  const KivUtf8String& name = GetPreferenceKeyText(key);
  // The choice must match the one in GetTextPreference, so that a secure text is written and read
  // through the same pair of store calls.
  if (info->kind == PreferenceKind::SECURE_TEXT) return _prefs->SetSecureString(name, value);
  return _prefs->SetString(name, value);
}

bool ConfigManager::GetPathListPreference(PreferenceKey key, std::vector<KivFilePath>& paths) {
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::PATH_LIST, PreferenceKind::PATH_LIST);
  // A fixed answer for a list means adding nothing and answering false; the caller's paths stay as
  // they were.
  if (info == nullptr || info->rule == PreferenceRule::FIXED_ANSWER || !HasPreferences(key)) {
    return false;
  }
  return _prefs->GetPathList(GetPreferenceKeyText(key), paths);
}

bool ConfigManager::SetPathListPreference(PreferenceKey key, const std::vector<KivFilePath>& paths) {
  const PreferenceKeyInfo* info = KeyOfKind(key, PreferenceKind::PATH_LIST, PreferenceKind::PATH_LIST);
  return info != nullptr && HasPreferences(key) && _prefs->SetPathList(GetPreferenceKeyText(key), paths);
}

int32_t ConfigManager::GetIntPreferenceForMediaKind(PreferenceKey music, PreferenceKey photo,
                                                    int32_t mediaKind) {
  // The 0 for other kinds is not a key's default: kind 3 answers 0 even where both keys default to
  // something else.
  if (mediaKind != 1 && mediaKind != 2) return 0;
  return GetIntPreference(mediaKind == 1 ? music : photo);
}

bool ConfigManager::SetIntPreferenceForMediaKind(PreferenceKey music, PreferenceKey photo,
                                                 int32_t mediaKind, int32_t value) {
  if (mediaKind != 1 && mediaKind != 2) return false;
  return SetIntPreference(mediaKind == 1 ? music : photo, value);
}

bool ConfigManager::GetArpAddress(std::string& arp) {
  // Read into a local because GetTextPreference empties its output first, while arp must stay
  // unchanged on failure.
  KivUtf8String text;
  if (!GetTextPreference(PREF_ARP_ADDRESS, text)) return false;
  arp = text.ToStdString();
  return true;
}

bool ConfigManager::GetITunesMusicFolders(std::vector<KivFilePath>& folders) {
  // A separate list keeps the log to what the store gave: with 2 folders already in the caller's
  // list and 3 stored, it reports 3 and the caller ends with 5.
  std::vector<KivFilePath> found;
  if (!GetPathListPreference(PREF_ITUNES_MUSIC_FOLDERS, found)) return false;
  KIV_INFO("%d shared Folders:", static_cast<int>(found.size()));
  for (const KivFilePath& folder : found) KIV_INFO("\t%s", ConfigEscapeForLog(folder).c_str());
  folders.insert(folders.end(), found.begin(), found.end());
  return true;
}
