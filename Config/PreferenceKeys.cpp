/*
 * Describes each preference key in one constant table and serves two lookups over it: the full
 * description, and the key's text as a KivUtf8String. Both lookups index the table directly with
 * the enum value, which works only because entry i describes key i; two compile-time checks keep
 * the length and the order that way. A value out of range is answered as key 0 by both, so callers
 * get a usable reference, but only the description lookup logs it.
 */
#include "Config/PreferenceKeys.h"

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

using K = PreferenceKind;
using R = PreferenceRule;

// The columns are key, stored text, kind, default and rule. The text identifies the row in the
// store, so changing it leaves values saved under the old text unread. Default and rule work
// together: Video Files Sharing is answered as 4 whatever is stored, while Playlists Sharing is on
// when absent but off for a stored 0 or -1. Files Sharing defaults to -1, so an absent key can be
// told from a stored 0. For Run in Menu Bar the 1 is the getter's answer; the stored switch would
// be its negation, 0.
constexpr PreferenceKeyInfo kKeys[] = {
    {PREF_ACCOUNT_NAME, "Account Name", K::TEXT, 0, R::PLAIN},
    {PREF_PEER_LOCATION, "Peer Location", K::TEXT, 0, R::PLAIN},
    {PREF_ACCOUNT_SETTINGS, "Account Settings", K::SECURE_TEXT, 0, R::PLAIN},
    {PREF_ACCOUNT_AUTOLOGON, "Account Autologon", K::INT, 0, R::PLAIN},
    {PREF_ACCOUNT_EMAIL, "Account Email", K::TEXT, 0, R::PLAIN},
    {PREF_ROSTER_UPGRADE_STATUS, "Roster Upgrade Status", K::INT, 0, R::PLAIN},
    {PREF_SUPPORT_REQUEST_FROM, "Support Request From", K::TEXT, 0, R::PLAIN},
    {PREF_USER_LOCALE, "User Locale", K::TEXT, 0, R::PLAIN},
    {PREF_LOCAL_ADDRESS, "Local Address", K::INT, 0, R::PLAIN},
    {PREF_SERVER_ADDRESS, "Server Address", K::INT, 0, R::PLAIN},
    {PREF_ARP_ADDRESS, "ARP Address", K::TEXT, 0, R::PLAIN},
    {PREF_NAT_CATEGORY, "NAT Category", K::INT, 0, R::PLAIN},
    {PREF_NAT_HAIRPIN, "NAT Hairpin", K::FLAG, 0, R::PLAIN},
    {PREF_NAT_SCAN_STATUS, "NAT Scan Status", K::INT, 0, R::PLAIN},
    {PREF_NETWORK_PROXY_ENABLED, "Network Proxy Enabled", K::BOOL, 0, R::PLAIN},
    {PREF_NETWORK_PROXY_USERNAME, "Network Proxy Username", K::TEXT, 0, R::PLAIN},
    {PREF_NETWORK_PROXY_PASSWORD, "Network Proxy Password", K::SECURE_TEXT, 0, R::PLAIN},
    {PREF_NETWORK_PROXY_TYPE, "Network Proxy Type", K::INT, 0, R::PLAIN},
    {PREF_NETWORK_SOCKS_PROXY_HOSTNAME, "Network SOCKS Proxy Hostname", K::TEXT, 0, R::PLAIN},
    {PREF_NETWORK_SOCKS_PROXY_ADDRESS, "Network SOCKS Proxy Address", K::INT, 0, R::PLAIN},
    {PREF_NETWORK_SOCKS_PROXY_PORT, "Network SOCKS Proxy Port", K::INT, 0, R::PLAIN},
    {PREF_NETWORK_HTTP_PROXY_HOSTNAME, "Network HTTP Proxy Hostname", K::TEXT, 0, R::PLAIN},
    {PREF_NETWORK_HTTP_PROXY_ADDRESS, "Network HTTP Proxy Address", K::INT, 0, R::PLAIN},
    {PREF_NETWORK_HTTP_PROXY_PORT, "Network HTTP Proxy Port", K::INT, 0, R::PLAIN},
    {PREF_NETWORK_HTTPS_PROXY_HOSTNAME, "Network HTTPS Proxy Hostname", K::TEXT, 0, R::PLAIN},
    {PREF_NETWORK_HTTPS_PROXY_ADDRESS, "Network HTTPS Proxy Address", K::INT, 0, R::PLAIN},
    {PREF_NETWORK_HTTPS_PROXY_PORT, "Network HTTPS Proxy Port", K::INT, 0, R::PLAIN},
    {PREF_FILES_SHARING, "Files Sharing", K::INT, -1, R::PLAIN},
    {PREF_PHOTO_FILES_SHARING, "Photo Files Sharing", K::INT, -1, R::PLAIN},
    {PREF_VIDEO_FILES_SHARING, "Video Files Sharing", K::INT, 4, R::FIXED_ANSWER},
    {PREF_PLAYLISTS_SHARING, "Playlists Sharing", K::FLAG, 1, R::TRUE_ABOVE_ZERO},
    {PREF_NEW_SHARED_FOLDERS, "New Shared Folders", K::PATH_LIST, 0, R::PLAIN},
    {PREF_NEW_PHOTO_SHARED_FOLDERS, "New Photo Shared Folders", K::PATH_LIST, 0, R::PLAIN},
    {PREF_NEW_VIDEO_SHARED_FOLDERS, "New Video Shared Folders", K::PATH_LIST, 0, R::FIXED_ANSWER},
    {PREF_MINIMUM_MEDIA_SCAN_INTERVAL, "Minimum Media Scan Interval", K::INT, 30, R::PLAIN},
    {PREF_FILE_SCAN_STATUS, "File Scan Status", K::INT, 0, R::PLAIN},
    {PREF_ESTIMATION_STATUS, "Estimation Status", K::INT, 0, R::PLAIN},
    {PREF_PHOTO_ESTIMATION_STATUS, "Photo Estimation Status", K::INT, 0, R::PLAIN},
    {PREF_COLLECTION_STATUS, "Collection Status", K::INT, 0, R::PLAIN},
    {PREF_PHOTO_COLLECTION_STATUS, "Photo Collection Status", K::INT, 0, R::PLAIN},
    {PREF_UPNP_ENABLED, "UPnP Enabled", K::FLAG, 1, R::PLAIN},
    {PREF_UPNP_LOCAL_ONLY, "UPnP Local Only", K::FLAG, 1, R::PLAIN},
    {PREF_DAAP_ENABLED, "DAAP Enabled", K::FLAG, 1, R::PLAIN},
    {PREF_EMULATE_WINDOWS_MEDIA_CONNECT, "Emulate Windows Media Connect", K::FLAG, 1, R::PLAIN},
    {PREF_BONJOUR_BROADCAST, "Bonjour Broadcast", K::FLAG, 0, R::PLAIN},
    {PREF_BONJOUR_LINUX_LOCAL_TYPE, "Bonjour Linux Local Type", K::INT, 0, R::PLAIN},
    {PREF_LUMIVAST_DEMO_ENABLED, "Lumivast Demo Enabled", K::BOOL, 0, R::PLAIN},
    {PREF_LAST_PLAYED_TIME, "Last Played Time", K::INT, 0, R::WRITTEN_BACK},
    {PREF_LAST_SERVED_TIME, "Last Served Time", K::INT, 0, R::WRITTEN_BACK},
    {PREF_LAST_WELCOME_TIME, "Last Welcome Time", K::INT, 0, R::WRITTEN_BACK},
    {PREF_PLAYER_NAME, "Player Name", K::TEXT, 0, R::PLAIN},
    {PREF_PLAYER_USER_AGENT, "Player User Agent", K::TEXT, 0, R::PLAIN},
    {PREF_AUTOMOUNT_WEBDAV, "Automount WebDAV", K::FLAG, 1, R::PLAIN},
    {PREF_HIDE_OPTIONAL_UPDATES, "Hide Optional Updates", K::FLAG, 0, R::PLAIN},
    {PREF_REPEAT_ENABLED, "Repeat Enabled", K::BOOL, 0, R::PLAIN},
    {PREF_COMPILATION_CATEGORY_ENABLED, "Compilation Category Enabled", K::BOOL, 0, R::PLAIN},
    {PREF_RUN_IN_MENU_BAR, "Run in Menu Bar", K::BOOL, 1, R::STORED_INVERTED},
    {PREF_LASTFM_SETTINGS, "Last.fm Settings", K::SECURE_TEXT, 0, R::PLAIN},
    {PREF_LASTFM_ACCOUNT, "Last.fm Account", K::TEXT, 0, R::PLAIN},
    {PREF_LASTFM_SCROBBLE_ENABLED, "Last.fm Scrobble Enabled", K::BOOL, 0, R::PLAIN},
    {PREF_ITUNES_LIBRARY_PATH, "iTunes Library Path", K::TEXT, 0, R::PLAIN},
    {PREF_ITUNES_MUSIC_FOLDERS, "iTunes Music Folders", K::PATH_LIST, 0, R::PLAIN},
    {PREF_SELECTED_PHOTO_FACES, "Selected Photo Faces", K::PATH_LIST, 0, R::PLAIN},
    {PREF_SELECTED_PHOTO_EVENTS, "Selected Photo Events", K::PATH_LIST, 0, R::PLAIN},
    {PREF_SELECTED_PHOTO_ALBUMS, "Selected Photo Albums", K::PATH_LIST, 0, R::PLAIN},
    {PREF_SELECTED_PLAYLISTS, "Selected Playlists", K::PATH_LIST, 0, R::PLAIN},
    {PREF_PARSED_PHOTO_FACES, "Parsed Photo Faces", K::PATH_LIST, 0, R::PLAIN},
    {PREF_PARSED_PHOTO_EVENTS, "Parsed Photo Events", K::PATH_LIST, 0, R::PLAIN},
    {PREF_PARSED_PHOTO_ALBUMS, "Parsed Photo Albums", K::PATH_LIST, 0, R::PLAIN},
    {PREF_PARSED_PLAYLISTS, "Parsed Playlists", K::PATH_LIST, 0, R::PLAIN},
    {PREF_PHOTO_COLLECTION_FILTERING, "Photo Collection Filtering", K::FLAG, 0, R::PLAIN},
    {PREF_PLAYLIST_FILTERING, "Playlist Filtering", K::FLAG, 0, R::PLAIN},
    {PREF_LAST_DISMISSED_ANNOUNCEMENT_DATE, "Last Dismissed Announcement Date", K::TEXT, 0, R::PLAIN},
    {PREF_MINIMUM_BUILD_NUMBER, "Minimum Build Number", K::INT, 0, R::PLAIN},
    {PREF_TEST_VALUE, "Test Value", K::INT, 0, R::PLAIN},
    {PREF_TRACE_LEVEL, "Trace Level", K::TEXT, 0, R::PLAIN},
    {PREF_HTTP_PORT, "HTTP Port", K::INT, 0, R::PLAIN},
};

// A key added to the enum without an entry here stops the build. The order check below also relies
// on this one, because its loop runs up to PREF_KEY_COUNT and must stay inside the array.
static_assert(sizeof kKeys / sizeof kKeys[0] == PREF_KEY_COUNT, "one entry per key");

// Compares each entry's key with its index. Swapping two entries, or adding one away from its enum
// position, then fails the build instead of quietly giving a preference the text, kind and default
// of another.
constexpr bool EntriesInEnumOrder() {
  for (int i = 0; i < PREF_KEY_COUNT; ++i) {
    if (kKeys[i].key != i) return false;
  }
  return true;
}
static_assert(EntriesInEnumOrder(), "entries in the order of PreferenceKey");

// PREF_KEY_COUNT is the number of keys and not a key, so it is refused too. The lower bound
// matters because the enum has int as its base and can hold a negative value after a cast.
bool IsKey(PreferenceKey key) { return key >= 0 && key < PREF_KEY_COUNT; }

}  // namespace

const PreferenceKeyInfo& GetPreferenceKeyInfo(PreferenceKey key) {
  if (!IsKey(key)) {
    KIV_ERROR("Unknown preference key %d", static_cast<int>(key));
    // The returned reference needs a real entry behind it, so the first one, Account Name, stands
    // in.
    return kKeys[0];
  }
  return kKeys[key];
}

// The texts are built by the lambda on the first call. Initialisation of a function's static runs
// once even when several threads arrive together, so no lock is needed here, and later calls only
// index the array. The reference stays good after the call, so callers may keep it.
const KivUtf8String& GetPreferenceKeyText(PreferenceKey key) {
  static const KivUtf8String* const texts = [] {
    // Leaving the array undeleted also keeps the texts usable for code that runs while other
    // static objects are destroyed at exit.
    auto* made = new KivUtf8String[PREF_KEY_COUNT];  // lives as long as the process
    for (int i = 0; i < PREF_KEY_COUNT; ++i) made[i] = KivUtf8String(kKeys[i].name);
    return made;
  }();
  return texts[IsKey(key) ? key : 0];
}
