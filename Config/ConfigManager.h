// The process-wide configuration: settings read at start-up, whose getters any thread
// calls without a lock, and the typed preferences, read from the store on every call.
#pragma once

#include <sys/utsname.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Config/PreferenceKeys.h"
#include "Config/ProxyConfig.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivPublished.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Xml/BuddyList.h"
#include "Xml/ConfigXml.h"
#include "Xml/Peer.h"

class MusicClients;
class PhotoClients;
class UserPreferences;
class VideoClients;

// The operating-system calls of the configuration, behind a seam (KivSeam<ConfigSystem>)
// so that tests can give any kernel release or make the call fail.
class ConfigSystem {
 public:
  virtual ~ConfigSystem() = default;
  // As uname(2): 0, or -1 on failure.
  virtual int Uname(struct utsname* name) = 0;
  static ConfigSystem& DefaultImpl();
};

class ConfigManager {
 public:
  // Also makes the media file-type table (which sits below the configuration) ask
  // ThePeerConfig whether video is supported.
  ConfigManager();
  virtual ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Once per process, on the main thread before any other thread: folders from argv[0]
  // (every file of the process lives there), the preferences store and its self-test,
  // the command line (which may end the process), then the configuration files. False
  // when the executable path is unusable or the store fails; a later call answers the
  // first call's result without doing anything.
  bool Initialize(int argc, char** argv, bool ignoreUnexpected, const char* userFolder = nullptr,
                  bool parseCommandLine = true);

  // Splits argv[0] at its last "/" ("lumivast" gives the folder "."). False for null.
  bool SetExecutablePath(const char* argv0);
  // The given folder, or (false) the executable's folder.
  bool SetUserFolder(const char* folder);
  bool InitResourceFolder();
  // Kernel version numbers from uname's release ("2.6.24-19" gives 2 and 6); both 0 and
  // false when the release has no "major.minor." form.
  bool InitOsVersion();

  // Turns the arguments into preferences and flags and completes the identity (screen
  // name, location, password, asked for on the terminal). Ends the process on "-v", "-h"
  // and every error; answers true otherwise.
  bool ParseCommandLine(int argc, char** argv, bool ignoreUnexpected);
  // "-h" or "-v" met before any option that stores something: printed and the process
  // ended before the preference store and the log are created, so asking for help leaves
  // the folder as it was. Returns when there is no such option.
  void RunLeadingExitOptions(int argc, char** argv);

  // Log files, config.xml (with "-w": written, then the process ends), TLS files, the XML
  // list files and the proxy settings.
  bool InitTraceFiles();
  bool LoadConfigXml();
  bool InitTlsFiles();
  bool InitXmlListFiles();
  bool LoadProxySettings();

  // Logging to "<executable name>.log" in the trace folder (5 MiB, two backups), or as
  // "config.log" in the user folder says, at the level stored under "Trace Level". An
  // unusable "config.log" is logged and the log file is used instead. Always true.
  bool InitLogging();
  // 0 debug, 1 information, 2 warning, 3 error: stored as its name and applied. Other
  // values do nothing.
  void SetTraceLevel(int32_t level);
  int32_t GetTraceLevel() const { return _traceLevel; }

  // The client-profile lists of the resource folder into the caller's object, which a
  // file that cannot be read leaves as it was (logged). True when read.
  bool LoadMusicClients(MusicClients& clients) const;
  bool LoadPhotoClients(PhotoClients& clients) const;
  bool LoadVideoClients(VideoClients& clients) const;

  // The proxy record of the preferences. Only a valid record is set (then saved: the
  // store's result); a failed save leaves "Network Proxy Type" 0 in the store.
  bool SaveProxySettings();
  bool SetProxyConfig(const ProxyConfig& config);
  ProxyConfig GetProxyConfig() const;

  // The web server's port under "HTTP Port", mirrored into "LumivastMedia.ini" of the user
  // folder ("HTTP Port=<port>\n\n"). The first GetHttpPort of the configuration stores
  // and answers 8087 whatever was stored; later ones answer the stored port (0 if none).
  // SetHttpPort answers the store's result: a port file that cannot be written is logged.
  bool SetHttpPort(int32_t port);
  int32_t GetHttpPort();
  bool HasHttpPort();
  void ClearHttpPort() { SetHttpPort(0); }

  int32_t GetBuildNumber() const;
  // Midnight (local time) of the day this module was built; 0 when its date is unusable.
  time_t GetBuildDate();
  // A compiler date text ("Jan 14 2010", "Dec  4 2026") as midnight local time; 0 for an
  // unknown month, a missing field, a day outside 1..31 or a year outside 2006..2030.
  static time_t ParseBuildDate(const char* text);

  // Video files are not served: nothing sets this after construction.
  bool IsVideoSupported() const { return _videoSupported; }

  void SetScannedFileCount(int32_t count);
  int32_t GetScannedFileCount() const;
  void FlushPreferences();

  // The buddy list (rebuilt from the roster) and the available-media buddy list (updated
  // from presence), each behind its own mutex; callers get and give copies.
  bool SetBuddyList(const BuddyList& buddies);
  void GetBuddyList(BuddyList& buddies) const;
  bool SetAvailableMediaBuddyList(const BuddyList& buddies);
  void GetAvailableMediaBuddyList(BuddyList& buddies) const;

  const ConfigXml& GetXmlDefaults() const { return _xmlDefaults; }
  const KivFilePath& GetExecutableFolder() const { return _executableFolder; }
  const KivFilePath& GetExecutableName() const { return _executableName; }
  const KivFilePath& GetUserFolder() const { return _userFolder; }
  const KivFilePath& GetResourceFolder() const { return _resourceFolder; }
  const KivFilePath& GetTraceFolder() const { return _traceFolder; }
  const KivFilePath& GetDatabaseFolder() const { return _databaseFolder; }
  const KivFilePath& GetConfigXmlPath() const { return _configXmlPath; }
  const KivFilePath& GetLogFilePath() const { return _logFilePath; }
  const KivFilePath& GetRollingLogFilePattern() const { return _rollingLogFilePattern; }
  const KivFilePath& GetTrustedCAsFilePath() const { return _trustedCAsFilePath; }
  const KivFilePath& GetCertificateFilePath() const { return _certificateFilePath; }
  const KivFilePath& GetPrivateKeyFilePath() const { return _privateKeyFilePath; }
  const KivFilePath& GetBuddiesXmlPath() const { return _buddiesXmlPath; }
  const KivFilePath& GetAvailableMediaXmlPath() const { return _availableMediaXmlPath; }
  const KivFilePath& GetMusicClientsXmlPath() const { return _musicClientsXmlPath; }
  const KivFilePath& GetPhotoClientsXmlPath() const { return _photoClientsXmlPath; }
  const KivFilePath& GetVideoClientsXmlPath() const { return _videoClientsXmlPath; }
  bool GetWriteConfigXml() const { return _writeConfigXml; }
  int32_t GetOsMajorVersion() const { return _osMajorVersion; }
  int32_t GetOsMinorVersion() const { return _osMinorVersion; }
  const KivUtf8String& GetOsRelease() const { return _osRelease; }

  // The preference engine: every key of PreferenceKeys.h through the accessor of its
  // kind, following the key's default and rule. Each call goes to the store. A key of
  // another kind, or a call before the store exists, is logged and answers the default.
  int32_t GetIntPreference(PreferenceKey key);
  bool SetIntPreference(PreferenceKey key, int32_t value);
  // Flags and bools.
  bool GetSwitchPreference(PreferenceKey key);
  bool SetSwitchPreference(PreferenceKey key, bool on);
  // Texts and secure texts: true when a non-empty value was found.
  bool GetTextPreference(PreferenceKey key, KivUtf8String& value);
  bool SetTextPreference(PreferenceKey key, const KivUtf8String& value);
  // Appends the stored paths; true when the key is present.
  bool GetPathListPreference(PreferenceKey key, std::vector<KivFilePath>& paths);
  bool SetPathListPreference(PreferenceKey key, const std::vector<KivFilePath>& paths);
  // Keys kept per media kind: 1 music (the first key), 2 photo (the second). Any other
  // kind answers 0 and false without touching the store.
  int32_t GetIntPreferenceForMediaKind(PreferenceKey music, PreferenceKey photo, int32_t mediaKind);
  bool SetIntPreferenceForMediaKind(PreferenceKey music, PreferenceKey photo, int32_t mediaKind,
                                    int32_t value);

  // One getter and one setter per key; setters answer the store's result.
  // Identity and account.
  bool GetAccountName(KivUtf8String& name) { return GetTextPreference(PREF_ACCOUNT_NAME, name); }
  bool SetAccountName(const KivUtf8String& name) { return SetTextPreference(PREF_ACCOUNT_NAME, name); }
  bool GetPeerLocation(KivUtf8String& location) { return GetTextPreference(PREF_PEER_LOCATION, location); }
  bool SetPeerLocation(const KivUtf8String& location) { return SetTextPreference(PREF_PEER_LOCATION, location); }
  // This peer as buddies and the connection server know it: the account name and the
  // location (either empty when unset).
  Peer GetLocalPeer();
  bool GetAccountSettings(KivUtf8String& password) { return GetTextPreference(PREF_ACCOUNT_SETTINGS, password); }
  bool SetAccountSettings(const KivUtf8String& password) { return SetTextPreference(PREF_ACCOUNT_SETTINGS, password); }
  int32_t GetAccountAutologon() { return GetIntPreference(PREF_ACCOUNT_AUTOLOGON); }
  bool SetAccountAutologon(int32_t value) { return SetIntPreference(PREF_ACCOUNT_AUTOLOGON, value); }
  bool GetAccountEmail(KivUtf8String& email) { return GetTextPreference(PREF_ACCOUNT_EMAIL, email); }
  bool SetAccountEmail(const KivUtf8String& email) { return SetTextPreference(PREF_ACCOUNT_EMAIL, email); }
  int32_t GetRosterUpgradeStatus() { return GetIntPreference(PREF_ROSTER_UPGRADE_STATUS); }
  bool SetRosterUpgradeStatus(int32_t value) { return SetIntPreference(PREF_ROSTER_UPGRADE_STATUS, value); }
  bool GetSupportRequestFrom(KivUtf8String& from) { return GetTextPreference(PREF_SUPPORT_REQUEST_FROM, from); }
  bool SetSupportRequestFrom(const KivUtf8String& from) { return SetTextPreference(PREF_SUPPORT_REQUEST_FROM, from); }
  bool GetUserLocale(KivUtf8String& locale) { return GetTextPreference(PREF_USER_LOCALE, locale); }
  bool SetUserLocale(const KivUtf8String& locale) { return SetTextPreference(PREF_USER_LOCALE, locale); }

  // Network findings; addresses in network byte order.
  int32_t GetLocalAddress() { return GetIntPreference(PREF_LOCAL_ADDRESS); }
  bool SetLocalAddress(int32_t address) { return SetIntPreference(PREF_LOCAL_ADDRESS, address); }
  int32_t GetServerAddress() { return GetIntPreference(PREF_SERVER_ADDRESS); }
  bool SetServerAddress(int32_t address) { return SetIntPreference(PREF_SERVER_ADDRESS, address); }
  // The hardware address text; false (and arp unchanged) when absent.
  bool GetArpAddress(std::string& arp);
  bool SetArpAddress(const KivUtf8String& arp) { return SetTextPreference(PREF_ARP_ADDRESS, arp); }
  int32_t GetNatCategory() { return GetIntPreference(PREF_NAT_CATEGORY); }
  bool SetNatCategory(int32_t category) { return SetIntPreference(PREF_NAT_CATEGORY, category); }
  bool GetNatHairpin() { return GetSwitchPreference(PREF_NAT_HAIRPIN); }
  bool SetNatHairpin(bool on) { return SetSwitchPreference(PREF_NAT_HAIRPIN, on); }
  int32_t GetNatScanStatus() { return GetIntPreference(PREF_NAT_SCAN_STATUS); }
  bool SetNatScanStatus(int32_t status) { return SetIntPreference(PREF_NAT_SCAN_STATUS, status); }

  // Proxy (the endpoint keys are read and written as one record by the proxy settings).
  bool GetNetworkProxyEnabled() { return GetSwitchPreference(PREF_NETWORK_PROXY_ENABLED); }
  bool SetNetworkProxyEnabled(bool on) { return SetSwitchPreference(PREF_NETWORK_PROXY_ENABLED, on); }
  bool GetNetworkProxyUsername(KivUtf8String& name) { return GetTextPreference(PREF_NETWORK_PROXY_USERNAME, name); }
  bool SetNetworkProxyUsername(const KivUtf8String& name) { return SetTextPreference(PREF_NETWORK_PROXY_USERNAME, name); }
  bool GetNetworkProxyPassword(KivUtf8String& password) { return GetTextPreference(PREF_NETWORK_PROXY_PASSWORD, password); }
  bool SetNetworkProxyPassword(const KivUtf8String& password) { return SetTextPreference(PREF_NETWORK_PROXY_PASSWORD, password); }

  // Sharing: -1 never set, 4 off, any other value on.
  int32_t GetFilesSharing() { return GetIntPreference(PREF_FILES_SHARING); }
  bool SetFilesSharing(int32_t value) { return SetIntPreference(PREF_FILES_SHARING, value); }
  int32_t GetPhotoFilesSharing() { return GetIntPreference(PREF_PHOTO_FILES_SHARING); }
  bool SetPhotoFilesSharing(int32_t value) { return SetIntPreference(PREF_PHOTO_FILES_SHARING, value); }
  // Always 4 (off), whatever is stored.
  int32_t GetVideoFilesSharing() { return GetIntPreference(PREF_VIDEO_FILES_SHARING); }
  bool SetVideoFilesSharing(int32_t value) { return SetIntPreference(PREF_VIDEO_FILES_SHARING, value); }
  bool GetPlaylistsSharing() { return GetSwitchPreference(PREF_PLAYLISTS_SHARING); }
  bool SetPlaylistsSharing(bool on) { return SetSwitchPreference(PREF_PLAYLISTS_SHARING, on); }
  bool GetNewSharedFolders(std::vector<KivFilePath>& folders) { return GetPathListPreference(PREF_NEW_SHARED_FOLDERS, folders); }
  bool SetNewSharedFolders(const std::vector<KivFilePath>& folders) { return SetPathListPreference(PREF_NEW_SHARED_FOLDERS, folders); }
  bool GetNewPhotoSharedFolders(std::vector<KivFilePath>& folders) { return GetPathListPreference(PREF_NEW_PHOTO_SHARED_FOLDERS, folders); }
  bool SetNewPhotoSharedFolders(const std::vector<KivFilePath>& folders) { return SetPathListPreference(PREF_NEW_PHOTO_SHARED_FOLDERS, folders); }
  // Adds nothing, whatever is stored.
  bool GetNewVideoSharedFolders(std::vector<KivFilePath>& folders) { return GetPathListPreference(PREF_NEW_VIDEO_SHARED_FOLDERS, folders); }
  bool SetNewVideoSharedFolders(const std::vector<KivFilePath>& folders) { return SetPathListPreference(PREF_NEW_VIDEO_SHARED_FOLDERS, folders); }
  int32_t GetMinimumMediaScanInterval() { return GetIntPreference(PREF_MINIMUM_MEDIA_SCAN_INTERVAL); }
  bool SetMinimumMediaScanInterval(int32_t seconds) { return SetIntPreference(PREF_MINIMUM_MEDIA_SCAN_INTERVAL, seconds); }
  int32_t GetFileScanStatus() { return GetIntPreference(PREF_FILE_SCAN_STATUS); }
  bool SetFileScanStatus(int32_t status) { return SetIntPreference(PREF_FILE_SCAN_STATUS, status); }

  // Catalogue counts by media kind (1 music, 2 photo).
  int32_t GetEstimationStatus(int32_t mediaKind) {
    return GetIntPreferenceForMediaKind(PREF_ESTIMATION_STATUS, PREF_PHOTO_ESTIMATION_STATUS, mediaKind);
  }
  bool SetEstimationStatus(int32_t mediaKind, int32_t count) {
    return SetIntPreferenceForMediaKind(PREF_ESTIMATION_STATUS, PREF_PHOTO_ESTIMATION_STATUS, mediaKind, count);
  }
  int32_t GetCollectionStatus(int32_t mediaKind) {
    return GetIntPreferenceForMediaKind(PREF_COLLECTION_STATUS, PREF_PHOTO_COLLECTION_STATUS, mediaKind);
  }
  bool SetCollectionStatus(int32_t mediaKind, int32_t count) {
    return SetIntPreferenceForMediaKind(PREF_COLLECTION_STATUS, PREF_PHOTO_COLLECTION_STATUS, mediaKind, count);
  }

  // Local servers for players.
  bool GetUPnPEnabled() { return GetSwitchPreference(PREF_UPNP_ENABLED); }
  bool SetUPnPEnabled(bool on) { return SetSwitchPreference(PREF_UPNP_ENABLED, on); }
  bool GetUPnPLocalOnly() { return GetSwitchPreference(PREF_UPNP_LOCAL_ONLY); }
  bool SetUPnPLocalOnly(bool on) { return SetSwitchPreference(PREF_UPNP_LOCAL_ONLY, on); }
  bool GetDAAPEnabled() { return GetSwitchPreference(PREF_DAAP_ENABLED); }
  bool SetDAAPEnabled(bool on) { return SetSwitchPreference(PREF_DAAP_ENABLED, on); }
  bool GetEmulateWindowsMediaConnect() { return GetSwitchPreference(PREF_EMULATE_WINDOWS_MEDIA_CONNECT); }
  bool SetEmulateWindowsMediaConnect(bool on) { return SetSwitchPreference(PREF_EMULATE_WINDOWS_MEDIA_CONNECT, on); }
  bool GetBonjourBroadcast() { return GetSwitchPreference(PREF_BONJOUR_BROADCAST); }
  bool SetBonjourBroadcast(bool on) { return SetSwitchPreference(PREF_BONJOUR_BROADCAST, on); }
  int32_t GetBonjourLinuxLocalType() { return GetIntPreference(PREF_BONJOUR_LINUX_LOCAL_TYPE); }
  bool SetBonjourLinuxLocalType(int32_t type) { return SetIntPreference(PREF_BONJOUR_LINUX_LOCAL_TYPE, type); }
  bool GetLumivastDemoEnabled() { return GetSwitchPreference(PREF_LUMIVAST_DEMO_ENABLED); }
  bool SetLumivastDemoEnabled(bool on) { return SetSwitchPreference(PREF_LUMIVAST_DEMO_ENABLED, on); }

  // Usage report: seconds since 1970. An absent time is stored as 0 by its getter.
  int32_t GetLastPlayedTime() { return GetIntPreference(PREF_LAST_PLAYED_TIME); }
  bool SetLastPlayedTime(int32_t seconds) { return SetIntPreference(PREF_LAST_PLAYED_TIME, seconds); }
  int32_t GetLastServedTime() { return GetIntPreference(PREF_LAST_SERVED_TIME); }
  bool SetLastServedTime(int32_t seconds) { return SetIntPreference(PREF_LAST_SERVED_TIME, seconds); }
  int32_t GetLastWelcomeTime() { return GetIntPreference(PREF_LAST_WELCOME_TIME); }
  bool SetLastWelcomeTime(int32_t seconds) { return SetIntPreference(PREF_LAST_WELCOME_TIME, seconds); }
  bool GetPlayerName(KivUtf8String& name) { return GetTextPreference(PREF_PLAYER_NAME, name); }
  bool SetPlayerName(const KivUtf8String& name) { return SetTextPreference(PREF_PLAYER_NAME, name); }
  bool GetPlayerUserAgent(KivUtf8String& agent) { return GetTextPreference(PREF_PLAYER_USER_AGENT, agent); }
  bool SetPlayerUserAgent(const KivUtf8String& agent) { return SetTextPreference(PREF_PLAYER_USER_AGENT, agent); }

  // Kept in the vocabulary; nothing in the system reads them.
  bool GetAutomountWebDav() { return GetSwitchPreference(PREF_AUTOMOUNT_WEBDAV); }
  bool SetAutomountWebDav(bool on) { return SetSwitchPreference(PREF_AUTOMOUNT_WEBDAV, on); }
  bool GetHideOptionalUpdates() { return GetSwitchPreference(PREF_HIDE_OPTIONAL_UPDATES); }
  bool SetHideOptionalUpdates(bool on) { return SetSwitchPreference(PREF_HIDE_OPTIONAL_UPDATES, on); }
  bool GetRepeatEnabled() { return GetSwitchPreference(PREF_REPEAT_ENABLED); }
  bool SetRepeatEnabled(bool on) { return SetSwitchPreference(PREF_REPEAT_ENABLED, on); }
  bool GetCompilationCategoryEnabled() { return GetSwitchPreference(PREF_COMPILATION_CATEGORY_ENABLED); }
  bool SetCompilationCategoryEnabled(bool on) { return SetSwitchPreference(PREF_COMPILATION_CATEGORY_ENABLED, on); }
  bool GetRunInMenuBar() { return GetSwitchPreference(PREF_RUN_IN_MENU_BAR); }
  bool SetRunInMenuBar(bool on) { return SetSwitchPreference(PREF_RUN_IN_MENU_BAR, on); }
  bool GetLastFmSettings(KivUtf8String& settings) { return GetTextPreference(PREF_LASTFM_SETTINGS, settings); }
  bool SetLastFmSettings(const KivUtf8String& settings) { return SetTextPreference(PREF_LASTFM_SETTINGS, settings); }
  bool GetLastFmAccount(KivUtf8String& account) { return GetTextPreference(PREF_LASTFM_ACCOUNT, account); }
  bool SetLastFmAccount(const KivUtf8String& account) { return SetTextPreference(PREF_LASTFM_ACCOUNT, account); }
  bool GetLastFmScrobbleEnabled() { return GetSwitchPreference(PREF_LASTFM_SCROBBLE_ENABLED); }
  bool SetLastFmScrobbleEnabled(bool on) { return SetSwitchPreference(PREF_LASTFM_SCROBBLE_ENABLED, on); }
  bool GetITunesLibraryPath(KivUtf8String& path) { return GetTextPreference(PREF_ITUNES_LIBRARY_PATH, path); }
  bool SetITunesLibraryPath(const KivUtf8String& path) { return SetTextPreference(PREF_ITUNES_LIBRARY_PATH, path); }
  // Also logs the folders found.
  bool GetITunesMusicFolders(std::vector<KivFilePath>& folders);
  bool SetITunesMusicFolders(const std::vector<KivFilePath>& folders) { return SetPathListPreference(PREF_ITUNES_MUSIC_FOLDERS, folders); }
  bool GetSelectedPhotoFaces(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_SELECTED_PHOTO_FACES, items); }
  bool SetSelectedPhotoFaces(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_SELECTED_PHOTO_FACES, items); }
  bool GetSelectedPhotoEvents(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_SELECTED_PHOTO_EVENTS, items); }
  bool SetSelectedPhotoEvents(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_SELECTED_PHOTO_EVENTS, items); }
  bool GetSelectedPhotoAlbums(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_SELECTED_PHOTO_ALBUMS, items); }
  bool SetSelectedPhotoAlbums(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_SELECTED_PHOTO_ALBUMS, items); }
  bool GetSelectedPlaylists(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_SELECTED_PLAYLISTS, items); }
  bool SetSelectedPlaylists(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_SELECTED_PLAYLISTS, items); }
  bool GetParsedPhotoFaces(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_PARSED_PHOTO_FACES, items); }
  bool SetParsedPhotoFaces(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_PARSED_PHOTO_FACES, items); }
  bool GetParsedPhotoEvents(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_PARSED_PHOTO_EVENTS, items); }
  bool SetParsedPhotoEvents(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_PARSED_PHOTO_EVENTS, items); }
  bool GetParsedPhotoAlbums(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_PARSED_PHOTO_ALBUMS, items); }
  bool SetParsedPhotoAlbums(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_PARSED_PHOTO_ALBUMS, items); }
  bool GetParsedPlaylists(std::vector<KivFilePath>& items) { return GetPathListPreference(PREF_PARSED_PLAYLISTS, items); }
  bool SetParsedPlaylists(const std::vector<KivFilePath>& items) { return SetPathListPreference(PREF_PARSED_PLAYLISTS, items); }
  bool GetPhotoCollectionFiltering() { return GetSwitchPreference(PREF_PHOTO_COLLECTION_FILTERING); }
  bool SetPhotoCollectionFiltering(bool on) { return SetSwitchPreference(PREF_PHOTO_COLLECTION_FILTERING, on); }
  bool GetPlaylistFiltering() { return GetSwitchPreference(PREF_PLAYLIST_FILTERING); }
  bool SetPlaylistFiltering(bool on) { return SetSwitchPreference(PREF_PLAYLIST_FILTERING, on); }
  bool GetLastDismissedAnnouncementDate(KivUtf8String& date) { return GetTextPreference(PREF_LAST_DISMISSED_ANNOUNCEMENT_DATE, date); }
  bool SetLastDismissedAnnouncementDate(const KivUtf8String& date) { return SetTextPreference(PREF_LAST_DISMISSED_ANNOUNCEMENT_DATE, date); }
  int32_t GetMinimumBuildNumber() { return GetIntPreference(PREF_MINIMUM_BUILD_NUMBER); }
  bool SetMinimumBuildNumber(int32_t build) { return SetIntPreference(PREF_MINIMUM_BUILD_NUMBER, build); }

 protected:
  // The store, and whether it is open: logs and answers false when it is not.
  bool HasPreferences(PreferenceKey key) const;

  ConfigXml _xmlDefaults;
  std::unique_ptr<UserPreferences> _prefs;
  time_t _buildDate = 0;
  bool _videoSupported;
  bool _initialized = false;
  bool _initializeResult = false;
  KivFilePath _executableFolder;
  KivFilePath _executableName;
  KivFilePath _userFolder;
  KivFilePath _resourceFolder;
  KivFilePath _traceFolder;
  int32_t _traceLevel = 1;  // information
  KivFilePath _configXmlPath;
  bool _writeConfigXml = false;
  KivFilePath _databaseFolder;
  KivFilePath _logFilePath;
  KivFilePath _rollingLogFilePattern;
  KivFilePath _trustedCAsFilePath;
  KivFilePath _certificateFilePath;
  KivFilePath _privateKeyFilePath;
  KivFilePath _buddiesXmlPath;
  KivFilePath _availableMediaXmlPath;
  KivFilePath _musicClientsXmlPath;
  KivFilePath _photoClientsXmlPath;
  KivFilePath _videoClientsXmlPath;
  int32_t _osMajorVersion = 0;
  int32_t _osMinorVersion = 0;
  KivUtf8String _osRelease;

 private:
  friend class ConfigCommandLine;

  bool RunInitialize(int argc, char** argv, bool ignoreUnexpected, const char* userFolder,
                     bool parseCommandLine);
  // The named file in the folder.
  static KivFilePath FileIn(const KivFilePath& folder, const std::string& name);

  mutable KivMutex _buddyListMutex;
  BuddyList _buddyList KIV_GUARDED_BY(_buddyListMutex);
  mutable KivMutex _availableMediaBuddyListMutex;
  BuddyList _availableMediaBuddyList KIV_GUARDED_BY(_availableMediaBuddyListMutex);
  mutable KivMutex _scannedFileCountMutex;
  int32_t _scannedFileCount KIV_GUARDED_BY(_scannedFileCountMutex) = 0;
  // Replaced at run time by SetProxyConfig while connections read it.
  mutable KivMutex _proxyConfigMutex;
  ProxyConfig _proxyConfig KIV_GUARDED_BY(_proxyConfigMutex);
  // Cleared by the first GetHttpPort, whichever thread makes it.
  std::atomic<bool> _httpPortFirstCall{true};
};

// Created at start-up before any component that reads it, deleted at exit. Other threads
// may read it at any time (the installed queries): `ThePeerConfig->Get...()` holds the
// configuration for the call, `Acquire()` for longer; the destructor of the configuration it
// names withdraws it and waits for those readers.
extern KivPublished<ConfigManager> ThePeerConfig;
