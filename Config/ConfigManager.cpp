/*
 * Brings the process's configuration up once and answers for it afterwards. Initialize runs a
 * fixed sequence in which later steps use what earlier ones left: the folders, the preferences
 * store, the log, the command line, then config.xml and the paths and settings that follow it. The
 * buddy lists and the scanned file count each have their own mutex, and a changed list is
 * announced through one process-wide signal. The video and proxy layers reach the current
 * configuration through two query functions, installed by the constructor and removed when the
 * last object goes.
 */
#include "Config/ConfigManager.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "Config/BuddyListChanges.h"
#include "Config/ConfigLog.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Shared/KivOpt/UserPreferencesSqlite.h"
#include "Shared/NetworkProxy/NetworkProxySettings.h"
#include "Xml/XmlCommandBuilders.h"

// Acquire may answer null, so each reader checks it and keeps the shared pointer for the length of
// its query.
KivPublished<ConfigManager> ThePeerConfig;

namespace {

// Asks whichever configuration is current, so the query never outlives its object.
bool PeerConfigSupportsVideo() {
  const std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire();
  return config != nullptr && config->IsVideoSupported();
}

NetworkProxyEndpoint ToProxyLayer(const ProxyEndpoint& endpoint) {
  NetworkProxyEndpoint out;
  out._hostname = endpoint.hostname.ToStdString();
  out._address = endpoint.address;
  out._port = static_cast<uint16_t>(endpoint.port);
  return out;
}

// The proxy layer asks on every connection, so a change of the settings applies to the next
// one; without a current configuration no proxy is used.
void PeerConfigProxySettings(NetworkProxySettings& settings) {
  const std::shared_ptr<ConfigManager> config = ThePeerConfig.Acquire();
  if (config == nullptr || !config->GetNetworkProxyEnabled()) return;
  // One copy serves all the lines below, so the type and both endpoints come from the same call.
  const ProxyConfig proxy = config->GetProxyConfig();
  // Two conditions must hold for a proxy: the switch tested above and a type other than NONE.
  settings._enabled = proxy.GetNetworkProxyType() != ProxyConfig::NONE;
  settings._type = proxy.GetNetworkProxyType();
  settings._socksProxy = ToProxyLayer(proxy.GetSocksProxy());
  settings._httpsProxy = ToProxyLayer(proxy.GetHttpsProxy());
  KivUtf8String text;
  if (config->GetNetworkProxyUsername(text)) settings._username = text.ToStdString();
  if (config->GetNetworkProxyPassword(text)) settings._password = text.ToStdString();
}

// The queries stay installed while any configuration lives; the last one removes them.
struct QueryOwners {
  KivMutex mutex;
  int count KIV_GUARDED_BY(mutex) = 0;
};

QueryOwners& TheQueryOwners() {
  // Built on first use, so it is ready even for a configuration constructed during static
  // initialisation.
  static QueryOwners owners;
  return owners;
}

}  // namespace

ConfigManager::ConfigManager() : _videoSupported(false) {
  QueryOwners& owners = TheQueryOwners();
  KivMutexLock lock(owners.mutex);
  ++owners.count;
  // Installed by each constructor with the same two functions, under the lock, so that the removal
  // in a destructor cannot fall between the count and the installation.
  KivSetVideoSupportQuery(&PeerConfigSupportsVideo);
  KivSetNetworkProxySettingsQuery(&PeerConfigProxySettings);
}

ConfigManager::~ConfigManager() {
  // The installed queries ask ThePeerConfig on any thread: wait until none holds this one.
  ThePeerConfig.Withdraw(this);
  QueryOwners& owners = TheQueryOwners();
  KivMutexLock lock(owners.mutex);
  // With two configurations alive the first to go takes the count from 2 to 1 and leaves the
  // queries in place. The lock covers the removal too: a configuration built at the same moment is
  // either counted before this test or installs the queries again after it.
  if (--owners.count == 0) {
    KivRemoveVideoSupportQuery(&PeerConfigSupportsVideo);
    KivRemoveNetworkProxySettingsQuery(&PeerConfigProxySettings);
  }
}

Signal1<BuddyListChange>& BuddyListsChangedSignal() {
  static Signal1<BuddyListChange> signal;
  return signal;
}

namespace {

// Compares names and groups position by position, so the same buddies in another order count as a
// change.
bool SameBuddies(const BuddyList& a, const BuddyList& b) {
  if (a.buddies.size() != b.buddies.size()) return false;
  for (size_t i = 0; i < a.buddies.size(); ++i) {
    if (a.buddies[i].name != b.buddies[i].name || a.buddies[i].groups != b.buddies[i].groups) return false;
  }
  return true;
}

}  // namespace

bool ConfigManager::SetBuddyList(const BuddyList& buddies) {
  bool changed = false;
  {
    KivMutexLock lock(_buddyListMutex);
    // Comparison and replacement share one lock, so no other setter can slip in between and make
    // the answer stale. The new list is stored even when it compares equal.
    changed = !SameBuddies(_buddyList, buddies);
    _buddyList = buddies;
  }
  KIV_INFO("Buddy list is cached");
  // The mutex is free by now, so a listener can read the list back with GetBuddyList from within
  // the notice, which itself carries only the kind of list.
  if (changed) BuddyListsChangedSignal().Emit(BuddyListChange::kBuddies);
  return true;
}

void ConfigManager::GetBuddyList(BuddyList& buddies) const {
  KivMutexLock lock(_buddyListMutex);
  buddies = _buddyList;
}

// The same steps as SetBuddyList on a separate list and mutex, so work on one list does not hold
// up readers of the other.
bool ConfigManager::SetAvailableMediaBuddyList(const BuddyList& buddies) {
  bool changed = false;
  {
    KivMutexLock lock(_availableMediaBuddyListMutex);
    changed = !SameBuddies(_availableMediaBuddyList, buddies);
    _availableMediaBuddyList = buddies;
  }
  KIV_INFO("Available Media Buddy list is cached");
  if (changed) BuddyListsChangedSignal().Emit(BuddyListChange::kAvailableMedia);
  return true;
}

void ConfigManager::GetAvailableMediaBuddyList(BuddyList& buddies) const {
  KivMutexLock lock(_availableMediaBuddyListMutex);
  buddies = _availableMediaBuddyList;
}

namespace {

class ConfigSystemImpl : public ConfigSystem {
 public:
  int Uname(struct utsname* name) override { return uname(name); }
};

// The version of this module as the compiler dates it ("Dec  4 2026").
const char kBuildDateText[] = __DATE__;

}  // namespace

ConfigSystem& ConfigSystem::DefaultImpl() {
  static ConfigSystemImpl system;
  return system;
}

bool ConfigManager::Initialize(int argc, char** argv, bool ignoreUnexpected, const char* userFolder,
                               bool parseCommandLine) {
  // A second call answers what the first found: a failed start-up stays failed.
  if (_initialized) return _initializeResult;
  // Set before the work starts, so a call made during the start-up returns instead of starting it
  // again. The arguments of later calls are ignored.
  _initialized = true;
  _initializeResult = RunInitialize(argc, argv, ignoreUnexpected, userFolder, parseCommandLine);
  return _initializeResult;
}

bool ConfigManager::RunInitialize(int argc, char** argv, bool ignoreUnexpected,
                                  const char* userFolder, bool parseCommandLine) {
  // An argc of 0 is accepted only if SetExecutablePath was called before; otherwise the test on
  // the next line fails the start.
  if (argc != 0 && (argv == nullptr || !SetExecutablePath(argv[0]))) return false;
  if (_executableFolder.IsEmpty() || _executableName.IsEmpty()) return false;
  SetScannedFileCount(0);
  SetUserFolder(userFolder);
  InitResourceFolder();

  // This first pass comes before the store is opened and the log is set up; the full parse further
  // down needs both.
  if (argc > 1 && parseCommandLine) RunLeadingExitOptions(argc, argv);

  if (_prefs) KIV_ERROR("The preferences store is open already; it is replaced");
  KivFilePath prefsPath(_userFolder);
  prefsPath.Append(KivFilePath(KivUtf8String("LumivastMedia.db")));
  auto store = std::make_unique<UserPreferencesSqlite>(prefsPath);
  // Read while the pointer still has its concrete type, since the move below leaves it null. The
  // status is judged only after the log set-up, so that the error line can reach the log file.
  const int32_t openStatus = store->GetOpenStatus();
  _prefs = std::move(store);
  InitTraceFiles();  // the log file takes the traces from here on, when it can be set up

  if (openStatus != UserPreferencesSqlite::OPEN_OK) {
    KIV_ERROR("FATAL ERROR. Configuration Database initialization failed with error %d", openStatus);
    return false;
  }
  // Writes a probe and reads it back, to catch a store that opens but does not keep values.
  // Starting from 0 makes a read that delivers nothing fail the comparison as well.
  int32_t testValue = 0;
  _prefs->SetInt(GetPreferenceKeyText(PREF_TEST_VALUE), 123456);
  _prefs->GetInt(GetPreferenceKeyText(PREF_TEST_VALUE), testValue);
  if (testValue != 123456) {
    KIV_ERROR("FATAL ERROR. Configuration Database returning unexpected test value (%d)", testValue);
    return false;
  }

  // The default has to be in place before the parse, where "-f" may replace it.
  _configXmlPath = _resourceFolder;
  _configXmlPath.Append(KivFilePath(KivUtf8String("config.xml")));
  if (argc > 1 && parseCommandLine) ParseCommandLine(argc, argv, ignoreUnexpected);

  // From here on a step that answers false does not fail the start-up. With "-w" this call does
  // not return, since it ends the process after trying to write the file.
  LoadConfigXml();
  InitTlsFiles();
  InitXmlListFiles();
  InitOsVersion();
  LoadProxySettings();

  KIV_INFO("************* Lumivast Media process is starting up ************");
  KIV_INFO("Executable: %s  -  Build Number: %d", ConfigEscapeForLog(_executableName).c_str(),
           GetBuildNumber());
  KIV_DEBUG("UserFolder=<%s>  -  DatabaseFolder=<%s>  -  TraceFolder=<%s>",
            ConfigEscapeForLog(_userFolder).c_str(), ConfigEscapeForLog(_databaseFolder).c_str(),
            ConfigEscapeForLog(_traceFolder).c_str());
  return true;
}

bool ConfigManager::SetExecutablePath(const char* argv0) {
  if (argv0 == nullptr) return false;
  return KivFilePath(KivUtf8String(argv0)).Split(&_executableFolder, &_executableName);
}

// False is no failure here: it says that no folder was given and the executable's folder is used
// instead.
bool ConfigManager::SetUserFolder(const char* folder) {
  if (folder != nullptr) {
    _userFolder = KivFilePath(KivUtf8String(folder));
    return true;
  }
  _userFolder = _executableFolder;
  return false;
}

bool ConfigManager::InitResourceFolder() {
  _resourceFolder = _executableFolder;
  return true;
}

bool ConfigManager::InitOsVersion() {
  // Zeroed first, so both numbers read 0 whenever the version cannot be determined.
  _osMajorVersion = 0;
  _osMinorVersion = 0;
  struct utsname name {};
  if (KivSeam<ConfigSystem>::Get().Uname(&name) != 0) {
    KIV_ERROR("Unabled to determine Linux version. Error: %d", -1);
    return false;
  }
  name.release[sizeof name.release - 1] = '\0';
  // Kept before the number is taken apart, so the text is available even if the parse below gives
  // up.
  _osRelease = KivUtf8String(name.release);
  const char* firstDot = std::strchr(name.release, '.');
  if (firstDot == nullptr) {
    KIV_ERROR("Unabled to determine Linux major version.");
    return false;
  }
  // Two dots are required: "5.15.0-91" gives 5 and 15, as strtol stops at the first character that
  // is no digit, while "6.1" is refused and leaves both at 0.
  if (std::strchr(firstDot + 1, '.') == nullptr) {
    KIV_ERROR("Unabled to determine Linux minor version.");
    return false;
  }
  _osMajorVersion = static_cast<int32_t>(std::strtol(name.release, nullptr, 10));
  _osMinorVersion = static_cast<int32_t>(std::strtol(firstDot + 1, nullptr, 10));
  return true;
}

int32_t ConfigManager::GetBuildNumber() const { return static_cast<int32_t>(KIV_PEER_BUILD_NUMBER); }

time_t ConfigManager::GetBuildDate() {
  // Zero stands for "not parsed yet" and is also the answer of a failed parse, so a failure is
  // tried again on the next call.
  if (_buildDate == 0) _buildDate = ParseBuildDate(kBuildDateText);
  return _buildDate;
}

// Reads month, day and year in that order, or answers 0. "Dec  4 2026" matches "d" at index 11,
// then gives day 4 and a tm_year of 126.
time_t ConfigManager::ParseBuildDate(const char* text) {
  // Each prefix is just long enough to tell its month from the others: "mar" and "may" need three
  // letters, "f" only one. The index is the month as struct tm counts it, from 0.
  static const char* const kMonthPrefixes[] = {"ja", "f", "mar", "ap", "may", "jun",
                                               "jul", "au", "s", "o", "n", "d"};
  if (text == nullptr) return 0;
  int month = -1;
  for (int i = 0; i < 12 && month < 0; ++i) {
    if (strncasecmp(text, kMonthPrefixes[i], std::strlen(kMonthPrefixes[i])) == 0) month = i;
  }
  if (month < 0) return 0;
  const char* day = std::strchr(text, ' ');
  if (day == nullptr) return 0;
  while (*day == ' ') ++day;
  const char* year = std::strchr(day, ' ');
  if (year == nullptr) return 0;
  while (*year == ' ') ++year;
  const long dayNumber = std::strtol(day, nullptr, 10);
  const long yearNumber = std::strtol(year, nullptr, 10);
  // The day is checked against 31 whatever the month, and mktime carries the excess over: "Feb 31
  // 2026" becomes 3 March.
  if (yearNumber < 2006 || yearNumber > 2030 || dayNumber < 1 || dayNumber > 31) return 0;
  struct tm date {};
  date.tm_mday = static_cast<int>(dayNumber);
  date.tm_mon = month;
  date.tm_year = static_cast<int>(yearNumber) - 1900;
  date.tm_isdst = 0;
  return mktime(&date);
}

void ConfigManager::SetScannedFileCount(int32_t count) {
  KivMutexLock lock(_scannedFileCountMutex);
  _scannedFileCount = count;
}

int32_t ConfigManager::GetScannedFileCount() const {
  KivMutexLock lock(_scannedFileCountMutex);
  return _scannedFileCount;
}

void ConfigManager::FlushPreferences() {
  // There is no store until RunInitialize has opened one, so an earlier call does nothing.
  if (_prefs) _prefs->Flush();
}

Peer ConfigManager::GetLocalPeer() {
  KivUtf8String name;
  KivUtf8String location;
  GetAccountName(name);
  GetPeerLocation(location);
  // The temporary strings live until the end of the full expression, so both pointers are valid
  // while the Peer is constructed.
  return Peer(name.ToStdString().c_str(), location.ToStdString().c_str());
}
