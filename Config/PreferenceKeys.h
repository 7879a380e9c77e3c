// Every preference key of the peer, described once: its text in the CONFIG table, its
// kind, its default and the rule its getter follows. One engine in ConfigManager serves
// them all.
#pragma once

#include <cstdint>

class KivUtf8String;

enum class PreferenceKind : uint8_t {
  INT,          // a decimal number
  FLAG,         // a number read as a switch; absent gives the default
  BOOL,         // stored as 1 or 0 through the store's bool operations
  TEXT,         // UTF-8 text; absent reads as empty
  SECURE_TEXT,  // text kept sealed in the store, read and written only as a secret
  PATH_LIST,    // paths joined with "|"
};

enum class PreferenceRule : uint8_t {
  PLAIN,
  // Absent: the getter stores the default, but only where the key is still absent, and
  // answers it.
  WRITTEN_BACK,
  // The getter answers the default (or, for a list, adds nothing) whatever is stored;
  // the setter still stores.
  FIXED_ANSWER,
  // The store holds the negation of the switch.
  STORED_INVERTED,
  // A switch that is on only for stored values above 0.
  TRUE_ABOVE_ZERO,
};

enum PreferenceKey : int {
  // Identity and account.
  PREF_ACCOUNT_NAME,
  PREF_PEER_LOCATION,
  PREF_ACCOUNT_SETTINGS,
  PREF_ACCOUNT_AUTOLOGON,
  PREF_ACCOUNT_EMAIL,
  PREF_ROSTER_UPGRADE_STATUS,
  PREF_SUPPORT_REQUEST_FROM,
  PREF_USER_LOCALE,
  // Network findings.
  PREF_LOCAL_ADDRESS,
  PREF_SERVER_ADDRESS,
  PREF_ARP_ADDRESS,
  PREF_NAT_CATEGORY,
  PREF_NAT_HAIRPIN,
  PREF_NAT_SCAN_STATUS,
  // Proxy.
  PREF_NETWORK_PROXY_ENABLED,
  PREF_NETWORK_PROXY_USERNAME,
  PREF_NETWORK_PROXY_PASSWORD,
  PREF_NETWORK_PROXY_TYPE,
  PREF_NETWORK_SOCKS_PROXY_HOSTNAME,
  PREF_NETWORK_SOCKS_PROXY_ADDRESS,
  PREF_NETWORK_SOCKS_PROXY_PORT,
  PREF_NETWORK_HTTP_PROXY_HOSTNAME,
  PREF_NETWORK_HTTP_PROXY_ADDRESS,
  PREF_NETWORK_HTTP_PROXY_PORT,
  PREF_NETWORK_HTTPS_PROXY_HOSTNAME,
  PREF_NETWORK_HTTPS_PROXY_ADDRESS,
  PREF_NETWORK_HTTPS_PROXY_PORT,
  // Sharing.
  PREF_FILES_SHARING,
  PREF_PHOTO_FILES_SHARING,
  PREF_VIDEO_FILES_SHARING,
  PREF_PLAYLISTS_SHARING,
  PREF_NEW_SHARED_FOLDERS,
  PREF_NEW_PHOTO_SHARED_FOLDERS,
  PREF_NEW_VIDEO_SHARED_FOLDERS,
  PREF_MINIMUM_MEDIA_SCAN_INTERVAL,
  PREF_FILE_SCAN_STATUS,
  // Catalogue counts by media kind.
  PREF_ESTIMATION_STATUS,
  PREF_PHOTO_ESTIMATION_STATUS,
  PREF_COLLECTION_STATUS,
  PREF_PHOTO_COLLECTION_STATUS,
  // Local servers for players.
  PREF_UPNP_ENABLED,
  PREF_UPNP_LOCAL_ONLY,
  PREF_DAAP_ENABLED,
  PREF_EMULATE_WINDOWS_MEDIA_CONNECT,
  PREF_BONJOUR_BROADCAST,
  PREF_BONJOUR_LINUX_LOCAL_TYPE,
  PREF_LUMIVAST_DEMO_ENABLED,
  // Usage report.
  PREF_LAST_PLAYED_TIME,
  PREF_LAST_SERVED_TIME,
  PREF_LAST_WELCOME_TIME,
  PREF_PLAYER_NAME,
  PREF_PLAYER_USER_AGENT,
  // Kept in the vocabulary; nothing reads them.
  PREF_AUTOMOUNT_WEBDAV,
  PREF_HIDE_OPTIONAL_UPDATES,
  PREF_REPEAT_ENABLED,
  PREF_COMPILATION_CATEGORY_ENABLED,
  PREF_RUN_IN_MENU_BAR,
  PREF_LASTFM_SETTINGS,
  PREF_LASTFM_ACCOUNT,
  PREF_LASTFM_SCROBBLE_ENABLED,
  PREF_ITUNES_LIBRARY_PATH,
  PREF_ITUNES_MUSIC_FOLDERS,
  PREF_SELECTED_PHOTO_FACES,
  PREF_SELECTED_PHOTO_EVENTS,
  PREF_SELECTED_PHOTO_ALBUMS,
  PREF_SELECTED_PLAYLISTS,
  PREF_PARSED_PHOTO_FACES,
  PREF_PARSED_PHOTO_EVENTS,
  PREF_PARSED_PHOTO_ALBUMS,
  PREF_PARSED_PLAYLISTS,
  PREF_PHOTO_COLLECTION_FILTERING,
  PREF_PLAYLIST_FILTERING,
  PREF_LAST_DISMISSED_ANNOUNCEMENT_DATE,
  PREF_MINIMUM_BUILD_NUMBER,
  // Keys of the start-up self-test, the log set-up and the web server.
  PREF_TEST_VALUE,
  PREF_TRACE_LEVEL,
  PREF_HTTP_PORT,
  PREF_KEY_COUNT
};

struct PreferenceKeyInfo {
  PreferenceKey key;
  const char* name;
  PreferenceKind kind;
  // What the getter answers for an absent key: a number, or 1/0 for a switch; 0 for texts
  // and lists.
  int32_t defaultValue;
  PreferenceRule rule;
};

// The description of a key; the first entry for a value out of range.
const PreferenceKeyInfo& GetPreferenceKeyInfo(PreferenceKey key);
// The key's text as the store takes it, made once.
const KivUtf8String& GetPreferenceKeyText(PreferenceKey key);
