// Every preference key against a real store file: its text, kind, default and rule, as
// its getter and setter show them and as another connection sees the stored row.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "Config/ConfigManager.h"
#include "Config/tests/ConfigTestSupport.h"
#include "Shared/KivOpt/UserPreferencesSqlite.h"

namespace {

using kivtest::RawStore;
using kivtest::TestConfig;
using K = PreferenceKind;
using R = PreferenceRule;
using Paths = std::vector<KivFilePath>;

// One key: what the key table says of it, how to reach it, and what a store shows.
struct KeyCase {
  const char* name;
  K kind;
  // For switches this is 1 or 0 and means the answer given when no row exists, not the number a
  // row would hold. Texts and path lists have no number and use 0.
  int32_t defaultValue;
  R rule;
  // Turning each answer into text lets one loop compare numbers, switches, texts and path lists
  // alike.
  std::function<std::string(ConfigManager&)> get;  // the getter's answer as text
  std::function<bool(ConfigManager&)> set;         // stores the sample value
  std::string sampleStored;                        // the row after set ("{sealed}": a secret)
  // Each text is put into the row directly, past the setter, so that these pairs test the getter's
  // reading alone.
  std::vector<std::pair<std::string, std::string>> reads;  // stored text -> answer
};

std::string Text(const KivUtf8String& text) { return text.ToStdString(); }
// The bar goes before each path but the first, so empty paths stay visible: "/a b", an empty path
// and "c" give "/a b||c". An empty list and a list of one empty path both give an empty text.
std::string Joined(const Paths& paths) {
  std::string text;
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? "|" : "") + paths[i].ToStdString();
  return text;
}

// Builds the row of a number key from its getter and setter, passed as member pointers. A plain
// key reads "12abc" as 12, its leading digits. A FIXED_ANSWER key still stores 77 when set, but
// its getter ignores the row: with a default of 4, both "-7" and "12abc" answer 4.
KeyCase Int(const char* name, int32_t def, int32_t (ConfigManager::*get)(),
            bool (ConfigManager::*set)(int32_t), R rule = R::PLAIN) {
  std::string fixed = std::to_string(def);
  // The member pointers are captured by value, because the row outlives this call and its
  // parameters.
  return {name, K::INT, def, rule, [get](ConfigManager& c) { return std::to_string((c.*get)()); },
          [set](ConfigManager& c) { return (c.*set)(77); }, "77",
          {{"-7", rule == R::FIXED_ANSWER ? fixed : "-7"}, {"12abc", rule == R::FIXED_ANSWER ? fixed : "12"}}};
}

// Keys read and written as part of a record elsewhere: through the engine.
KeyCase EngineInt(const char* name, PreferenceKey key, int32_t def = 0) {
  // The key is bound into both lambdas, so the generic accessors can be run through the same loop
  // as the named ones.
  return {name, K::INT, def, R::PLAIN, [key](ConfigManager& c) { return std::to_string(c.GetIntPreference(key)); },
          [key](ConfigManager& c) { return c.SetIntPreference(key, 77); }, "77", {{"-7", "-7"}}};
}

// One getter and setter pair serves two keys, chosen by the media kind. Binding the kind here
// makes them look like a single-key pair: kind 1 reaches "Estimation Status" and kind 2 "Photo
// Estimation Status".
KeyCase ForKind(const char* name, int32_t kind, int32_t (ConfigManager::*get)(int32_t),
                bool (ConfigManager::*set)(int32_t, int32_t)) {
  return {name, K::INT, 0, R::PLAIN, [get, kind](ConfigManager& c) { return std::to_string((c.*get)(kind)); },
          [set, kind](ConfigManager& c) { return (c.*set)(kind, 77); }, "77", {{"-7", "-7"}}};
}

KeyCase Switch(const char* name, K kind, bool def, bool (ConfigManager::*get)(), bool (ConfigManager::*set)(bool),
               R rule = R::PLAIN) {
  // Works out what a getter should answer for a stored number under each rule. For -1 a plain
  // switch is true, since it is not 0, but TRUE_ABOVE_ZERO makes it false. STORED_INVERTED swaps
  // the result, so a stored 0 answers true and a stored 2 answers false.
  auto answer = [rule](int stored) {
    bool on = rule == R::TRUE_ABOVE_ZERO ? stored > 0 : stored != 0;
    return std::string(rule == R::STORED_INVERTED ? (on ? "false" : "true") : (on ? "true" : "false"));
  };
  // The default is not inverted along with the row. "Run in Menu Bar" has default 1 and answers
  // true when absent, yet setting it to true stores 0.
  return {name, kind, def ? 1 : 0, rule,
          [get](ConfigManager& c) { return std::string((c.*get)() ? "true" : "false"); },
          [set](ConfigManager& c) { return (c.*set)(true); }, rule == R::STORED_INVERTED ? "0" : "1",
          {{"-1", answer(-1)}, {"0", answer(0)}, {"2", answer(2)}}};
}

// Builds the row of a text key, plain or secure. The sample holds a two-byte UTF-8 letter and a
// space, to show that the bytes come back unchanged. The read pair applies to secure keys too, so
// a row without the sealed prefix is answered as it stands.
KeyCase TextKey(const char* name, bool (ConfigManager::*get)(KivUtf8String&),
                bool (ConfigManager::*set)(const KivUtf8String&), K kind = K::TEXT) {
  return {name, kind, 0, R::PLAIN,
          [get](ConfigManager& c) {
            // The old content must disappear: an absent key is expected to give an empty text, so
            // a getter that left its output alone would be caught here.
            KivUtf8String value(std::string("stale"));
            (c.*get)(value);
            return Text(value);
          },
          [set](ConfigManager& c) { return (c.*set)(KivUtf8String(std::string("v\xC3\xA9 1"))); },
          kind == K::SECURE_TEXT ? "{sealed}" : "v\xC3\xA9 1", {{"plain", "plain"}}};
}

// Unlike TextKey, this starts from an empty value and drops the result of the call, so an absent
// key simply reads as an empty text.
KeyCase EngineText(const char* name, PreferenceKey key) {
  return {name, K::TEXT, 0, R::PLAIN,
          [key](ConfigManager& c) {
            KivUtf8String value;
            c.GetTextPreference(key, value);
            return Text(value);
          },
          [key](ConfigManager& c) { return c.SetTextPreference(key, KivUtf8String(std::string("v"))); }, "v",
          {{"plain", "plain"}}};
}

KeyCase PathKey(const char* name, bool (ConfigManager::*get)(Paths&), bool (ConfigManager::*set)(const Paths&),
                R rule = R::PLAIN) {
  // A FIXED_ANSWER list is still written by its setter, but the getter answers an empty list
  // whatever the row holds. Other lists split "x||y" into three paths, the middle one empty.
  return {name, K::PATH_LIST, 0, rule,
          [get](ConfigManager& c) {
            Paths paths;
            (c.*get)(paths);
            return Joined(paths);
          },
          [set](ConfigManager& c) {
            // The empty path in the middle must keep its place; were it dropped, the row would
            // read "/a b|c".
            return (c.*set)({KivFilePath(KivUtf8String("/a b")), KivFilePath(), KivFilePath(KivUtf8String("c"))});
          },
          "/a b||c", {{"x||y", rule == R::FIXED_ANSWER ? "" : "x||y"}}};
}

using C = ConfigManager;

// One row for each key of the table, built by the helper that fits its kind. A key added to the
// table needs a row here too, or the count check in the first test fails.
std::vector<KeyCase> AllKeys() {
  return {
      TextKey("Account Name", &C::GetAccountName, &C::SetAccountName),
      TextKey("Peer Location", &C::GetPeerLocation, &C::SetPeerLocation),
      TextKey("Account Settings", &C::GetAccountSettings, &C::SetAccountSettings, K::SECURE_TEXT),
      Int("Account Autologon", 0, &C::GetAccountAutologon, &C::SetAccountAutologon),
      TextKey("Account Email", &C::GetAccountEmail, &C::SetAccountEmail),
      Int("Roster Upgrade Status", 0, &C::GetRosterUpgradeStatus, &C::SetRosterUpgradeStatus),
      TextKey("Support Request From", &C::GetSupportRequestFrom, &C::SetSupportRequestFrom),
      TextKey("User Locale", &C::GetUserLocale, &C::SetUserLocale),
      Int("Local Address", 0, &C::GetLocalAddress, &C::SetLocalAddress),
      Int("Server Address", 0, &C::GetServerAddress, &C::SetServerAddress),
      {"ARP Address", K::TEXT, 0, R::PLAIN,
       [](C& c) {
         // This getter has its own shape: it fills a std::string, and for an absent key returns
         // false and leaves the argument alone. The marker text and the "false:" prefix make both
         // visible in one answer.
         std::string arp = "unchanged";
         // The + takes arp by reference and reads it after both operands are evaluated, so the
         // text joined on is what the getter left there.
         return std::string(c.GetArpAddress(arp) ? "" : "false:") + arp;
       },
       [](C& c) { return c.SetArpAddress(KivUtf8String("00:1a")); }, "00:1a", {{"ff:ee", "ff:ee"}}},
      Int("NAT Category", 0, &C::GetNatCategory, &C::SetNatCategory),
      Switch("NAT Hairpin", K::FLAG, false, &C::GetNatHairpin, &C::SetNatHairpin),
      Int("NAT Scan Status", 0, &C::GetNatScanStatus, &C::SetNatScanStatus),
      Switch("Network Proxy Enabled", K::BOOL, false, &C::GetNetworkProxyEnabled, &C::SetNetworkProxyEnabled),
      TextKey("Network Proxy Username", &C::GetNetworkProxyUsername, &C::SetNetworkProxyUsername),
      TextKey("Network Proxy Password", &C::GetNetworkProxyPassword, &C::SetNetworkProxyPassword, K::SECURE_TEXT),
      EngineInt("Network Proxy Type", PREF_NETWORK_PROXY_TYPE),
      EngineText("Network SOCKS Proxy Hostname", PREF_NETWORK_SOCKS_PROXY_HOSTNAME),
      EngineInt("Network SOCKS Proxy Address", PREF_NETWORK_SOCKS_PROXY_ADDRESS),
      EngineInt("Network SOCKS Proxy Port", PREF_NETWORK_SOCKS_PROXY_PORT),
      EngineText("Network HTTP Proxy Hostname", PREF_NETWORK_HTTP_PROXY_HOSTNAME),
      EngineInt("Network HTTP Proxy Address", PREF_NETWORK_HTTP_PROXY_ADDRESS),
      EngineInt("Network HTTP Proxy Port", PREF_NETWORK_HTTP_PROXY_PORT),
      EngineText("Network HTTPS Proxy Hostname", PREF_NETWORK_HTTPS_PROXY_HOSTNAME),
      EngineInt("Network HTTPS Proxy Address", PREF_NETWORK_HTTPS_PROXY_ADDRESS),
      EngineInt("Network HTTPS Proxy Port", PREF_NETWORK_HTTPS_PROXY_PORT),
      Int("Files Sharing", -1, &C::GetFilesSharing, &C::SetFilesSharing),
      Int("Photo Files Sharing", -1, &C::GetPhotoFilesSharing, &C::SetPhotoFilesSharing),
      Int("Video Files Sharing", 4, &C::GetVideoFilesSharing, &C::SetVideoFilesSharing, R::FIXED_ANSWER),
      Switch("Playlists Sharing", K::FLAG, true, &C::GetPlaylistsSharing, &C::SetPlaylistsSharing,
             R::TRUE_ABOVE_ZERO),
      PathKey("New Shared Folders", &C::GetNewSharedFolders, &C::SetNewSharedFolders),
      PathKey("New Photo Shared Folders", &C::GetNewPhotoSharedFolders, &C::SetNewPhotoSharedFolders),
      PathKey("New Video Shared Folders", &C::GetNewVideoSharedFolders, &C::SetNewVideoSharedFolders,
              R::FIXED_ANSWER),
      Int("Minimum Media Scan Interval", 30, &C::GetMinimumMediaScanInterval, &C::SetMinimumMediaScanInterval),
      Int("File Scan Status", 0, &C::GetFileScanStatus, &C::SetFileScanStatus),
      ForKind("Estimation Status", 1, &C::GetEstimationStatus, &C::SetEstimationStatus),
      ForKind("Photo Estimation Status", 2, &C::GetEstimationStatus, &C::SetEstimationStatus),
      ForKind("Collection Status", 1, &C::GetCollectionStatus, &C::SetCollectionStatus),
      ForKind("Photo Collection Status", 2, &C::GetCollectionStatus, &C::SetCollectionStatus),
      Switch("UPnP Enabled", K::FLAG, true, &C::GetUPnPEnabled, &C::SetUPnPEnabled),
      Switch("UPnP Local Only", K::FLAG, true, &C::GetUPnPLocalOnly, &C::SetUPnPLocalOnly),
      Switch("DAAP Enabled", K::FLAG, true, &C::GetDAAPEnabled, &C::SetDAAPEnabled),
      Switch("Emulate Windows Media Connect", K::FLAG, true, &C::GetEmulateWindowsMediaConnect,
             &C::SetEmulateWindowsMediaConnect),
      Switch("Bonjour Broadcast", K::FLAG, false, &C::GetBonjourBroadcast, &C::SetBonjourBroadcast),
      Int("Bonjour Linux Local Type", 0, &C::GetBonjourLinuxLocalType, &C::SetBonjourLinuxLocalType),
      Switch("Lumivast Demo Enabled", K::BOOL, false, &C::GetLumivastDemoEnabled, &C::SetLumivastDemoEnabled),
      Int("Last Played Time", 0, &C::GetLastPlayedTime, &C::SetLastPlayedTime, R::WRITTEN_BACK),
      Int("Last Served Time", 0, &C::GetLastServedTime, &C::SetLastServedTime, R::WRITTEN_BACK),
      Int("Last Welcome Time", 0, &C::GetLastWelcomeTime, &C::SetLastWelcomeTime, R::WRITTEN_BACK),
      TextKey("Player Name", &C::GetPlayerName, &C::SetPlayerName),
      TextKey("Player User Agent", &C::GetPlayerUserAgent, &C::SetPlayerUserAgent),
      Switch("Automount WebDAV", K::FLAG, true, &C::GetAutomountWebDav, &C::SetAutomountWebDav),
      Switch("Hide Optional Updates", K::FLAG, false, &C::GetHideOptionalUpdates, &C::SetHideOptionalUpdates),
      Switch("Repeat Enabled", K::BOOL, false, &C::GetRepeatEnabled, &C::SetRepeatEnabled),
      Switch("Compilation Category Enabled", K::BOOL, false, &C::GetCompilationCategoryEnabled,
             &C::SetCompilationCategoryEnabled),
      Switch("Run in Menu Bar", K::BOOL, true, &C::GetRunInMenuBar, &C::SetRunInMenuBar, R::STORED_INVERTED),
      TextKey("Last.fm Settings", &C::GetLastFmSettings, &C::SetLastFmSettings, K::SECURE_TEXT),
      TextKey("Last.fm Account", &C::GetLastFmAccount, &C::SetLastFmAccount),
      Switch("Last.fm Scrobble Enabled", K::BOOL, false, &C::GetLastFmScrobbleEnabled, &C::SetLastFmScrobbleEnabled),
      TextKey("iTunes Library Path", &C::GetITunesLibraryPath, &C::SetITunesLibraryPath),
      PathKey("iTunes Music Folders", &C::GetITunesMusicFolders, &C::SetITunesMusicFolders),
      PathKey("Selected Photo Faces", &C::GetSelectedPhotoFaces, &C::SetSelectedPhotoFaces),
      PathKey("Selected Photo Events", &C::GetSelectedPhotoEvents, &C::SetSelectedPhotoEvents),
      PathKey("Selected Photo Albums", &C::GetSelectedPhotoAlbums, &C::SetSelectedPhotoAlbums),
      PathKey("Selected Playlists", &C::GetSelectedPlaylists, &C::SetSelectedPlaylists),
      PathKey("Parsed Photo Faces", &C::GetParsedPhotoFaces, &C::SetParsedPhotoFaces),
      PathKey("Parsed Photo Events", &C::GetParsedPhotoEvents, &C::SetParsedPhotoEvents),
      PathKey("Parsed Photo Albums", &C::GetParsedPhotoAlbums, &C::SetParsedPhotoAlbums),
      PathKey("Parsed Playlists", &C::GetParsedPlaylists, &C::SetParsedPlaylists),
      Switch("Photo Collection Filtering", K::FLAG, false, &C::GetPhotoCollectionFiltering,
             &C::SetPhotoCollectionFiltering),
      Switch("Playlist Filtering", K::FLAG, false, &C::GetPlaylistFiltering, &C::SetPlaylistFiltering),
      TextKey("Last Dismissed Announcement Date", &C::GetLastDismissedAnnouncementDate,
              &C::SetLastDismissedAnnouncementDate),
      Int("Minimum Build Number", 0, &C::GetMinimumBuildNumber, &C::SetMinimumBuildNumber),
      EngineInt("Test Value", PREF_TEST_VALUE),
      EngineText("Trace Level", PREF_TRACE_LEVEL),
      EngineInt("HTTP Port", PREF_HTTP_PORT),
  };
}

// Looks an entry up by its stored name, trying each key number from 0 to PREF_KEY_COUNT - 1, and
// gives null when none matches. It returns the address of the entry, so it relies on
// GetPreferenceKeyInfo handing out a reference to something that outlives the call.
const PreferenceKeyInfo* InfoOf(const std::string& name) {
  for (int i = 0; i < PREF_KEY_COUNT; ++i) {
    const PreferenceKeyInfo& info = GetPreferenceKeyInfo(static_cast<PreferenceKey>(i));
    if (name == info.name) return &info;
  }
  return nullptr;
}

class ConfigPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on an open
    // store.
    ASSERT_TRUE(_config.Start(_dir.Path()));
    // Opened after start-up, when the store file and its table exist. Going around the
    // configuration, it shows what is really in the file.
    _raw = std::make_unique<RawStore>(_dir.File("LumivastMedia.db"));
  }

  // Members are destroyed in reverse order, so the folder goes last, after both users of the store
  // file in it.
  kivtest::TempDir _dir;
  TestConfig _config;
  std::unique_ptr<RawStore> _raw;
};

TEST_F(ConfigPreferencesTest, EveryKeyHasItsDefaultKindAndRule) {
  const std::vector<KeyCase> cases = AllKeys();
  std::set<std::string> names;
  // The set drops duplicates, so equal sizes mean that no name occurs twice. With the count
  // matching PREF_KEY_COUNT and each name found by InfoOf below, no key of the table can be left
  // out.
  for (const KeyCase& c : cases) names.insert(c.name);
  EXPECT_EQ(names.size(), cases.size());
  EXPECT_EQ(static_cast<int>(cases.size()), PREF_KEY_COUNT);  // every key of the table is here

  // Without this the key would answer 123456 in the absent check instead of its default 0.
  _raw->Delete("Test Value");  // left by the self-test
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PreferenceKeyInfo* info = InfoOf(c.name);
    // Fatal, because the pointer is used on the next lines.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_EQ(info->defaultValue, c.defaultValue);
    EXPECT_EQ(info->rule, c.rule);

    // Absent: the default, and only a written-back key gets a row.
    std::string absent = c.get(_config);
    // Texts and path lists answer an empty text when absent. Numbers and switches answer their
    // default, and "ARP Address" reports its false result with the untouched marker.
    std::string expected = c.name == std::string("ARP Address") ? "false:unchanged" : "";
    if (c.kind == K::INT) expected = std::to_string(c.defaultValue);
    if (c.kind == K::FLAG || c.kind == K::BOOL) expected = c.defaultValue ? "true" : "false";
    EXPECT_EQ(absent, expected);
    // This look at the row must come after the getter has run, since it is the getter that writes
    // the 0 of a written-back key.
    EXPECT_EQ(_raw->Get(c.name), c.rule == R::WRITTEN_BACK ? "0" : "<absent>");

    ASSERT_TRUE(c.set(_config));
    const std::string stored = _raw->Get(c.name);
    if (c.sampleStored == "{sealed}") {
      // rfind with position 0 can match only at the very start, which makes it a test for the
      // prefix. The sealed bytes themselves are not compared; reading the value back through the
      // getter covers them.
      EXPECT_EQ(stored.rfind(UserPreferencesSqlite::SEALED_PREFIX, 0), 0u) << stored;
      EXPECT_EQ(c.get(_config), "v\xC3\xA9 1");
    } else {
      EXPECT_EQ(stored, c.sampleStored);
    }
    for (const auto& [text, answer] : c.reads) {
      // The row changes behind the configuration's back, so the getter must go to the store on
      // each call; a remembered value from the set above would fail here.
      _raw->Set(c.name, text);
      EXPECT_EQ(c.get(_config), answer) << "stored " << text;
    }
  }
}

// Kinds 1 and 2 are the ones that have keys. The rows start with 5 and 6, so a wrong kind that
// fell through to one of those keys would answer something other than 0 or overwrite the number.
TEST_F(ConfigPreferencesTest, OtherMediaKindsNeverTouchTheStore) {
  _raw->Set("Estimation Status", "5");
  _raw->Set("Photo Collection Status", "6");
  for (int32_t kind : {0, 3, 4, -1}) {
    EXPECT_EQ(_config.GetEstimationStatus(kind), 0) << kind;
    EXPECT_EQ(_config.GetCollectionStatus(kind), 0) << kind;
    EXPECT_FALSE(_config.SetEstimationStatus(kind, 10)) << kind;
    EXPECT_FALSE(_config.SetCollectionStatus(kind, 10)) << kind;
  }
  EXPECT_EQ(_raw->Get("Estimation Status"), "5");
  EXPECT_EQ(_raw->Get("Photo Collection Status"), "6");
  // A refused setter must not create a row either.
  EXPECT_EQ(_raw->Get("Collection Status"), "<absent>");
}

TEST_F(ConfigPreferencesTest, AccessorOfAnotherKindIsRefusedAndLogged) {
  kivtest::LogCapture log;
  // The text is a valid number on purpose: if the kind were not checked, the getter would answer
  // 12 and not 0.
  _raw->Set("Account Name", "12");
  EXPECT_EQ(_config.GetIntPreference(PREF_ACCOUNT_NAME), 0);
  EXPECT_FALSE(_config.SetIntPreference(PREF_ACCOUNT_NAME, 3));
  EXPECT_EQ(_raw->Get("Account Name"), "12");
  EXPECT_TRUE(log.Contains("Preference <Account Name> is a text, not a int"));
  KivUtf8String text;
  // Valid keys end at PREF_KEY_COUNT - 1, so this is the first number past the table.
  EXPECT_FALSE(_config.GetTextPreference(static_cast<PreferenceKey>(PREF_KEY_COUNT), text));
  EXPECT_TRUE(log.Contains("Unknown preference key"));
}

TEST(ConfigPreferencesNoStoreTest, AccessBeforeInitializeAnswersDefaults) {
  kivtest::LogCapture log;
  ConfigManager config;
  // With no store open, the answers come from the key table: -1, 0 and true are the defaults of
  // these three keys. Setters and text getters report false.
  EXPECT_EQ(config.GetFilesSharing(), -1);
  // A written-back key takes the same path: with no store to write to, it still answers its
  // default.
  EXPECT_EQ(config.GetLastPlayedTime(), 0);
  EXPECT_TRUE(config.GetUPnPEnabled());
  EXPECT_FALSE(config.SetNatCategory(2));
  KivUtf8String name;
  EXPECT_FALSE(config.GetAccountName(name));
  EXPECT_TRUE(log.Contains("Preference <Files Sharing> used before the preferences store is open"));
}

TEST_F(ConfigPreferencesTest, ITunesMusicFoldersAreLogged) {
  kivtest::LogCapture log;
  Paths folders;
  // An absent key gives false and no folder lines; the count line appears only once there is a
  // list to report.
  EXPECT_FALSE(_config.GetITunesMusicFolders(folders));
  EXPECT_FALSE(log.Contains("shared Folders:"));
  // The second path holds an escape character. The caller gets it back unchanged, since it is part
  // of the file name, and only the logged copy is escaped.
  _raw->Set("iTunes Music Folders", "/music|/m\x1b[2Jx");
  EXPECT_TRUE(_config.GetITunesMusicFolders(folders));
  EXPECT_EQ(Joined(folders), "/music|/m\x1b[2Jx");
  EXPECT_TRUE(log.Contains("2 shared Folders:"));
  EXPECT_TRUE(log.Contains("\t/music"));
  EXPECT_TRUE(log.Contains("\t/m\\x1B[2Jx"));  // escaped: no terminal control reaches the log
}

// A store that, once armed, runs a step of another thread between a getter's read and
// what the getter does next, or fails reads of a present key.
class InterleavingStore : public UserPreferences {
 public:
  // Takes ownership of the real store and passes the calls on to it, so the rows still land in the
  // same file.
  explicit InterleavingStore(std::unique_ptr<UserPreferences> real) : _real(std::move(real)) {}
  std::function<void()> between;
  bool failReads = false;

  bool GetInt(const KivUtf8String& key, int32_t& value) override {
    // The real read is finished before the step runs, so its result is already out of date when
    // the getter receives it. With failReads set the real store is not asked and value stays as
    // the caller had it.
    bool found = !failReads && _real->GetInt(key, value);
    if (between) {
      // The step is moved out and the member cleared before the call, so it runs once even if the
      // step itself reads a number. The explicit nullptr is needed because a moved-from
      // std::function may still hold something.
      auto step = std::move(between);
      between = nullptr;
      step();
    }
    return found;
  }
  bool SetInt(const KivUtf8String& key, int32_t value) override { return _real->SetInt(key, value); }
  // This is the write that must leave an existing row alone; passing it on unchanged puts the real
  // store's handling to the test.
  bool InsertIntIfAbsent(const KivUtf8String& key, int32_t value) override {
    return _real->InsertIntIfAbsent(key, value);
  }
  bool GetString(const KivUtf8String& key, KivUtf8String& value) override { return _real->GetString(key, value); }
  bool SetString(const KivUtf8String& key, const KivUtf8String& value) override { return _real->SetString(key, value); }
  bool GetSecureString(const KivUtf8String& key, KivUtf8String& value) override {
    return _real->GetSecureString(key, value);
  }
  bool SetSecureString(const KivUtf8String& key, const KivUtf8String& value) override {
    return _real->SetSecureString(key, value);
  }
  bool GetPathList(const KivUtf8String& key, Paths& paths) override { return _real->GetPathList(key, paths); }
  bool SetPathList(const KivUtf8String& key, const Paths& paths) override { return _real->SetPathList(key, paths); }
  void Flush() override {}

 private:
  std::unique_ptr<UserPreferences> _real;
};

// The usage report reads "Last Played Time" while web server threads set it: the getter's
// write-back of 0 must never replace the time another thread stored.
TEST_F(ConfigPreferencesTest, WriteBackKeepsAValueSetInBetween) {
  // Moving the store out leaves _prefs null, so the reset below deletes nothing and hands the
  // wrapper to the configuration. The plain pointer is kept just to arm it and owns nothing.
  auto* store = new InterleavingStore(std::move(_config._prefs));
  _config._prefs.reset(store);
  // The getter's read finds no row, then this thread stores 1700000000 and is joined, and only
  // then does the getter go on to its write-back of 0. The join inside the read also means that
  // the configuration must not hold a lock there which the setter needs, or the test would hang.
  store->between = [this] {
    std::thread setter([this] { _config.SetLastPlayedTime(1700000000); });
    setter.join();
  };
  EXPECT_EQ(_config.GetLastPlayedTime(), 0);  // what the read found
  EXPECT_EQ(_raw->Get("Last Played Time"), "1700000000");
  // The step has been used up, so this is an ordinary read and finds the stored time.
  EXPECT_EQ(_config.GetLastPlayedTime(), 1700000000);

  // A failed read of a present value: the default answers, the value stays.
  store->failReads = true;
  // The key has no row yet at this point; the time is put in afterwards, and the next call fails
  // to see it. To the getter both cases look the same, so its write-back must not trust the failed
  // read.
  EXPECT_EQ(_config.GetLastServedTime(), 0);
  _raw->Set("Last Served Time", "1700000001");
  EXPECT_EQ(_config.GetLastServedTime(), 0);
  EXPECT_EQ(_raw->Get("Last Served Time"), "1700000001");
}

// The same race left to the scheduler: a setter and the write-back getter start together
// on an absent key, many times; the time set always survives.
TEST_F(ConfigPreferencesTest, ConcurrentSetterAlwaysWins) {
  // Rounds start at 1, so a stored time can be told from the 0 of the write-back.
  for (int round = 1; round <= 30; ++round) {
    // With a row left from the last round the getter would find a value and never reach its
    // write-back.
    _raw->Delete("Last Played Time");
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ++ready;
      // Each thread counts itself in and spins until both have, so neither can finish before the
      // other has started. The counter is made anew in each round.
      while (ready < 2) {
      }
    };
    std::thread reader([&] {
      together();
      int32_t seen = _config.GetLastPlayedTime();
      // Both answers are right, depending on which thread got to the row first. A time from an
      // earlier round is not, since that row was deleted.
      EXPECT_TRUE(seen == 0 || seen == round) << seen;
    });
    std::thread setter([&] {
      together();
      _config.SetLastPlayedTime(round);
    });
    // Both threads use ready and round by reference, so they must be joined before the round ends,
    // and before the assertion below can leave the function.
    reader.join();
    setter.join();
    ASSERT_EQ(_raw->Get("Last Played Time"), std::to_string(round));
  }
}

}  // namespace
