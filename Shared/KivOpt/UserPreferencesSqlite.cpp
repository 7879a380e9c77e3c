/*
 * Keeps preferences as text rows of one SQLite table and answers repeated reads from memory while
 * the file's change counter stands still. The typed accessors convert to text and end in ReadValue
 * or WriteValue, which compare the counter before and after their statement, so that a value is
 * kept only if no other commit came between. The store's mutex covers statements and sealing and
 * is taken before the one for the kept values, which a plain string read takes alone when memory
 * can answer.
 */
#include "Shared/KivOpt/UserPreferencesSqlite.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivBase/KivUtil.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivCrypto/KivSecretBox.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivOpt/Database.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"

const char UserPreferencesSqlite::SEALED_PREFIX[] = "{AES-256-GCM}";

namespace {

const char kCreateTable[] =
    "create table if not exists CONFIG ( Name text primary key not null, Value text not null )";
const char kSelectValue[] = "select Value from CONFIG where Name = ?";
// The primary key on Name is the conflict both inserts rely on: replace overwrites the row, ignore
// leaves it and completes with no row changed.
const char kStoreValue[] = "insert or replace into CONFIG (Name, Value) values (?, ?)";
const char kInsertIfAbsent[] = "insert or ignore into CONFIG (Name, Value) values (?, ?)";

// Runs a kept write statement once with the key and value, and rewinds it.
bool RunWrite(DatabaseStatement& statement, const KivUtf8String& key, const char* value) {
  bool written = statement.BindText(1, key.GetString()) && statement.BindText(2, value) &&
                 statement.Execute(KIV_DB_WHERE);
  // Rewound after a failure too, since SQLite refuses to bind a statement that was stepped and not
  // reset.
  statement.Reset();
  return written;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0F];
  }
  return text;
}

// Compares the first 13 characters, sizeof less the closing null; a shorter value simply compares
// unequal.
bool IsSealed(const std::string& value) {
  return value.compare(0, sizeof UserPreferencesSqlite::SEALED_PREFIX - 1,
                       UserPreferencesSqlite::SEALED_PREFIX) == 0;
}

std::string EscapedKey(const KivUtf8String& key) {
  return KivEscapedForLog(std::string_view(key.GetString(), static_cast<size_t>(key.GetOctetCount())), 256);
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

UserPreferencesSqlite::UserPreferencesSqlite(const KivFilePath& path)
    : _prefsPath(path),
      _openStatus(OPEN_OK),
      _keyFile(std::string(path.GetString()) + ".key") {
  _prefsDatabase = std::make_unique<Database>(_prefsPath);
  if (!_prefsDatabase->TestConnection()) {
    _openStatus = OPEN_NO_CONNECTION;
    return;
  }
  DatabaseHandle handle(*_prefsDatabase);
  if (!handle.IsValid()) {
    _openStatus = OPEN_NO_HANDLE;
  } else if (!handle.Execute(kCreateTable, KIV_DB_WHERE)) {
    _openStatus = OPEN_NO_TABLE;
  }
}

struct UserPreferencesSqlite::Statements {
  explicit Statements(Database& database)
      : handle(database),
        select(handle, kSelectValue),
        store(handle, kStoreValue),
        insertIfAbsent(handle, kInsertIfAbsent) {}
  bool IsValid() const {
    return handle.IsValid() && select.IsValid() && store.IsValid() && insertIfAbsent.IsValid();
  }

  // Declared first, so it is built before the statements that use it and destroyed after them.
  DatabaseHandle handle;
  DatabaseQuery select;
  DatabaseStatement store;
  DatabaseStatement insertIfAbsent;
};

UserPreferencesSqlite::~UserPreferencesSqlite() {
  _statements.reset();  // gives the connections back before the pool closes
  _watch.reset();
  _prefsDatabase.reset();
}

UserPreferencesSqlite::Statements* UserPreferencesSqlite::Prepared() {
  if (!_statements) {
    _statements = std::make_unique<Statements>(*_prefsDatabase);
    if (!_statements->IsValid()) {
      KIV_ERROR("Preferences <%s>: statements cannot be prepared", EscapedKey(_prefsPath).c_str());
      _statements.reset();  // tried again on the next access
    }
  }
  return _statements.get();
}

bool UserPreferencesSqlite::ReadChangeCounter(uint32_t& counter) {
  if (_openStatus != OPEN_OK) return false;
  if (!_watch) {
    _watch = std::make_unique<DatabaseHandle>(*_prefsDatabase);
    // Its file maps the first page once a page beyond it is read: the header reads below
    // then copy from memory the kernel keeps current, instead of a read of the file for
    // every request (a file that cannot be mapped is read as before).
    int32_t value = 0;
    if (_watch->IsValid() && (!_watch->QueryInt("pragma mmap_size = 4096", &value) ||
                              !_watch->QueryInt("select count(*) from CONFIG", &value))) {
      KIV_WARNING("Preferences <%s>: the header is read from the file", EscapedKey(_prefsPath).c_str());
    }
  }
  // SQLite lends the file object it already has open. With a second descriptor of our own, closing
  // it on a POSIX system would drop the process's locks on the file.
  sqlite3_file* file = nullptr;
  if (!_watch->IsValid() ||
      sqlite3_file_control(_watch->GetConnection(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return false;
  }
  // The file's header: bytes 18 and 19 are 1 in rollback-journal mode, where every commit
  // moves the big-endian change counter at 24 by one; 2 in write-ahead-log mode, where it
  // does not.
  unsigned char header[10];
  // The buffer starts at byte 18, so the counter at 24 is header[6] to header[9]. SQLite reports a
  // short read as an error, so an empty file gives false.
  if (file->pMethods->xRead(file, header, sizeof header, 18) != SQLITE_OK || header[0] != 1 || header[1] != 1) {
    return false;
  }
  // Bytes 0, 0, 1, 2 give 258. The casts come first because a high byte of 128 or more, shifted by
  // 24, would not fit a signed int.
  counter = static_cast<uint32_t>(header[6]) << 24 | static_cast<uint32_t>(header[7]) << 16 |
            static_cast<uint32_t>(header[8]) << 8 | header[9];
  return true;
}

bool UserPreferencesSqlite::ObserveFile() {
  const uint64_t scope = UserPreferencesReadScope::Current();
  // The shortcut also needs _keptValid: a write that dropped the kept values makes the next read
  // look again, even within the same scope.
  if (scope != 0 && scope == _observedScope && _keptValid) return true;
  _observedScope = 0;
  uint32_t counter = 0;
  if (!ReadChangeCounter(counter)) {
    _kept.clear();
    _keptValid = false;
    return false;
  }
  _observedScope = scope;
  // The counter does not tell which row changed, so a move from 7 to 9 drops all the kept values.
  if (!_keptValid || counter != _keptCounter) {
    _kept.clear();
    _keptCounter = counter;
    _keptValid = true;
  }
  return true;
}

bool UserPreferencesSqlite::FindKept(const KivUtf8String& key, std::string& value, bool& found) {
  KivMutexLock lock(_keptMutex);
  if (!ObserveFile()) return false;
  auto kept = _kept.find(std::string_view(key.GetString(), static_cast<size_t>(key.GetOctetCount())));
  if (kept == _kept.end()) return false;
  // An entry without a value is a known absence: the call answers true with found false, and the
  // caller needs no statement.
  found = kept->second.has_value();
  value = found ? *kept->second : std::string();
  return true;
}

bool UserPreferencesSqlite::CounterBefore(uint32_t& counter) {
  KivMutexLock lock(_keptMutex);
  if (!ObserveFile()) return false;
  // Inside a read scope this can be the counter of the scope's first look. A commit since then
  // shows as a mismatch after the statement, and the value is not kept.
  counter = _keptCounter;
  return true;
}

void UserPreferencesSqlite::NoteWrite(const KivUtf8String& key, const char* value, bool known, uint32_t before,
                                      bool written, int changes) {
  // A failed statement committed nothing: what is kept is still the file's, and the next
  // look at the counter tells whether anyone else committed.
  if (!written) return;
  KivMutexLock lock(_keptMutex);
  uint32_t after = 0;
  // With a counter of 7 before, a write that changed a row must leave 8 and an ignored insert 7;
  // another number means another commit. _keptCounter is compared as well because GetString looks
  // at the file without the store's mutex and may already have moved it on.
  const bool onlyOurs = known && _keptValid && _keptCounter == before && ReadChangeCounter(after) &&
                        after == before + (changes > 0 ? 1U : 0U);
  if (!onlyOurs) {
    _kept.clear();
    _keptValid = false;
    return;
  }
  _keptCounter = after;
  // An ignored insert stored nothing and the row may hold another text, so the value passed in
  // must not be kept.
  if (changes > 0) _kept[key.ToStdString()] = std::string(value);
}

bool UserPreferencesSqlite::ReadValue(const KivUtf8String& key, std::string& value) {
  value.clear();
  bool found = false;
  // Looked up again under the store's mutex, because another thread may have read the key while
  // this one waited.
  if (FindKept(key, value, found)) return found;
  Statements* statements = Prepared();
  if (statements == nullptr) return false;
  uint32_t before = 0;
  const bool known = CounterBefore(before);
  DatabaseQuery& select = statements->select;
  const bool bound = select.BindText(1, key.GetString());
  found = bound && select.Next(KIV_DB_WHERE);
  if (found) value = select.GetText("Value");
  // No row without an error: an absent key, kept as such.
  const bool answered = found || (bound && statements->handle.GetLastError() == SQLITE_DONE);
  select.Reset();  // ends the read, so no lock stays on the file
  // A read that failed, on a busy file for instance, is not kept: taken for an absent key, it
  // would hide the stored value until the next commit.
  if (known && answered) {
    KivMutexLock lock(_keptMutex);
    // Of the file at the counter seen before and after the read: no commit between. (A
    // counter moved back is a crashed writer's transaction that the read rolled back.)
    uint32_t after = 0;
    if (_keptValid && _keptCounter == before && ReadChangeCounter(after) && after == before) {
      _kept[key.ToStdString()] = found ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  return found;
}

bool UserPreferencesSqlite::WriteValue(const KivUtf8String& key, const char* value, bool replace) {
  Statements* statements = Prepared();
  if (statements == nullptr) return false;
  uint32_t before = 0;
  const bool known = CounterBefore(before);
  sqlite3* connection = statements->handle.GetConnection();
  // SQLite's total includes rows written by triggers, the count per statement does not. A total
  // going from 40 to 41 with one change is our row alone; from 40 to 42, a trigger wrote too and
  // nothing is kept.
  const sqlite3_int64 totalBefore = sqlite3_total_changes64(connection);
  const bool written = RunWrite(replace ? statements->store : statements->insertIfAbsent, key, value);
  // Rows a trigger wrote besides ours (ours among them, perhaps) are not what we wrote.
  const sqlite3_int64 changes = sqlite3_changes64(connection);
  const bool onlyOurRow = sqlite3_total_changes64(connection) - totalBefore == changes;
  NoteWrite(key, value, known && onlyOurRow, before, written, static_cast<int>(changes));
  return written;
}

bool UserPreferencesSqlite::InsertIntIfAbsent(const KivUtf8String& key, int32_t value) {
  // Room for the longest case, -2147483648: 11 characters and the closing null.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  KivMutexLock lock(_prefsMutex);
  return WriteValue(key, text, false);
}

bool UserPreferencesSqlite::GetString(const KivUtf8String& key, KivUtf8String& value) {
  value = KivUtf8String();
  std::string stored;
  bool found = false;
  // A kept value needs neither the store's mutex nor a statement.
  if (!FindKept(key, stored, found)) {
    KivMutexLock lock(_prefsMutex);
    found = ReadValue(key, stored);
  }
  if (found) value = KivUtf8String(stored);
  return !value.IsEmpty();
}

bool UserPreferencesSqlite::SetString(const KivUtf8String& key, const KivUtf8String& value) {
  KivMutexLock lock(_prefsMutex);
  return WriteValue(key, value.GetString());
}

bool UserPreferencesSqlite::GetInt(const KivUtf8String& key, int32_t& value) {
  KivUtf8String text;
  if (!GetString(key, text)) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  long number = std::strtol(text.GetString(), nullptr, 10);
  // Where long has 64 bits, 3000000000 converts without ERANGE and only the comparisons reject it;
  // where it has 32, only ERANGE does.
  if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
    char escaped[64];
    KivEscapeForLog(text.GetString(), static_cast<size_t>(text.GetOctetCount()), escaped,
                    sizeof escaped);
    KIV_WARNING("Preference <%s>: value <%s> is out of range, the default applies",
                EscapedKey(key).c_str(), escaped);
    return false;
  }
  value = static_cast<int32_t>(number);
  return true;
}

bool UserPreferencesSqlite::SetInt(const KivUtf8String& key, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return SetString(key, KivUtf8String(text));
}

KivCrypto::SecretBox* UserPreferencesSqlite::Box(bool create) {
  if (!_box) {
    unsigned char key[SecretKeyFile::KEY_SIZE];
    if (_keyFile.Load(create, key)) _box = std::make_unique<KivCrypto::SecretBox>(key);
    // The stack copy of the key is wiped whether or not it loaded. A failed load leaves _box
    // empty, so the next call tries the key file again.
    OPENSSL_cleanse(key, sizeof key);
  }
  return _box.get();
}

bool UserPreferencesSqlite::WriteSealed(const KivUtf8String& key, const std::string& value) {
  KivCrypto::SecretBox* box = Box(true);
  std::string sealed;
  // The preference's name goes into Seal as it does into Open when the value is read, so the two
  // calls must keep passing the same name. On failure nothing is written and the row stays as it
  // was.
  if (box == nullptr || !box->Seal(value, key.ToStdString(), &sealed)) {
    KIV_ERROR("Secret preference <%s> not stored: it cannot be sealed", EscapedKey(key).c_str());
    return false;
  }
  return WriteValue(key, (SEALED_PREFIX + ToHex(sealed)).c_str());
}

bool UserPreferencesSqlite::SetSecureString(const KivUtf8String& key, const KivUtf8String& value) {
  KivMutexLock lock(_prefsMutex);
  if (value.IsEmpty()) return WriteValue(key, "");  // nothing secret to hide
  return WriteSealed(key, value.ToStdString());
}

bool UserPreferencesSqlite::GetSecureString(const KivUtf8String& key, KivUtf8String& value) {
  value = KivUtf8String();
  // Taken even when the value is kept in memory, unlike in GetString, because the sealing box and
  // a possible rewrite below need it.
  KivMutexLock lock(_prefsMutex);
  std::string stored;
  if (!ReadValue(key, stored) || stored.empty()) return false;
  std::string plain;
  if (IsSealed(stored)) {
    size_t prefix = sizeof SEALED_PREFIX - 1;
    // IsSealed has shown at least 13 characters, so the subtraction cannot wrap. A stored text of
    // 93 characters has 80 hex digits after the prefix, hence 40 bytes.
    std::string sealed((stored.size() - prefix) / 2, '\0');
    // A read does not create the key file: a new key could not open what another one sealed.
    KivCrypto::SecretBox* box = Box(false);
    bool opened =
        box != nullptr && stored.size() > prefix &&
        KivCrypto::HexToBytes(stored.c_str() + prefix, reinterpret_cast<unsigned char*>(sealed.data()),
                              sealed.size()) == static_cast<int>(sealed.size()) &&
        box->Open(sealed, key.ToStdString(), &plain);
    if (!opened) {
      KIV_ERROR("Secret preference <%s> cannot be decrypted with the key in <%s>",
                EscapedKey(key).c_str(), _keyFile.GetPath().c_str());
      return false;
    }
  } else {
    // Left in the clear by an earlier version: sealed now, so it stays there no longer.
    plain = stored;
    // A failure to seal does not fail the read: the caller still gets the value, and the next read
    // of the row tries again.
    if (WriteSealed(key, plain)) KIV_INFO("Secret preference <%s> is now stored sealed", EscapedKey(key).c_str());
  }
  // Checked without the string class's own log line, which would show the secret.
  if (IsValidUtf8(plain.data(), static_cast<int32_t>(plain.size()))) {
    value.Assign(plain.data(), static_cast<int32_t>(plain.size()));
  } else {
    // The value stays empty here, so the call returns false.
    KIV_ERROR("Secret preference <%s> is not valid UTF-8", EscapedKey(key).c_str());
  }
  Wipe(plain);
  Wipe(stored);
  return !value.IsEmpty();
}

bool UserPreferencesSqlite::SetPathList(const KivUtf8String& key,
                                        const std::vector<KivFilePath>& paths) {
  std::string joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) joined += '|';
    // A path in error still gets its place between the bars: three paths with a bad second one
    // give "a||c", so the others keep their positions.
    if (paths[i].GetError() == 0) joined.append(paths[i].GetString(), paths[i].GetOctetCount());
  }
  KivUtf8String text;
  text.Assign(joined.c_str(), static_cast<int32_t>(joined.size()));
  return SetString(key, text);
}

bool UserPreferencesSqlite::GetPathList(const KivUtf8String& key, std::vector<KivFilePath>& paths) {
  KivUtf8String text;
  if (!GetString(key, text)) return false;
  const char* start = text.GetString();
  for (;;) {
    // For "a|b" the first pass finds the bar and takes one character, the second finds none and
    // takes the rest. A text ending in a bar yields a last, empty path.
    const char* bar = std::strchr(start, '|');
    size_t length = bar != nullptr ? static_cast<size_t>(bar - start) : std::strlen(start);
    paths.emplace_back(KivUtf8String(std::string(start, length)));
    if (bar == nullptr) break;
    start = bar + 1;
  }
  return true;
}
