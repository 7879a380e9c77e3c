// The songs of a buddy's content directory as DIDL-Lite items: per song, raw or
// transcoded to MP3 for the requesting player, with the resource a player can stream
// (URL, protocol information, size, duration, bit rate) and an album-art URL.
//
// Everything a listing needs about the request is resolved once (UPnPMusicRequest): the
// player's music profile, whether the buddy is this installation and the host the URLs
// name. A page of songs then costs no catalogue statement per song.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Client/MediaConnectPort.h"
#include "UPnPKit/KivDidlWriter.h"
#include "UPnPKit/KivInterfaceAddressCache.h"
#include "UPnPKit/KivInterfaceAddresses.h"
#include "UPnPKit/KivUpnpMediaObject.h"

class CatalogueView;
class KivHttpHeaders;
class KivHttpRequest;
class XFile;
class XMusicProfile;
struct KivHttpRequestContext;

// Keys of requested ids. The key of an id is what follows its object's id and one
// separator, to the end: names keep every "/" they hold ("Artist/AC/DC" is AC/DC).
std::string_view UPnPIdKey(std::string_view requestedId, std::string_view objectId);
// A song key's leading decimal digits (none: 0); false for a number wider than 32 bits,
// which names no song.
bool ReadUPnPSongKey(std::string_view key, uint32_t& fileId);
// "<playlist>/<file id>": the file id follows the last "/", the name is all before it;
// false without a "/".
bool SplitPlaylistSongKey(std::string_view key, std::string_view& playlist, std::string_view& fileId);

// Where the device serves songs and album art.
struct UPnPMusicUrls {
  int32_t peerServerId = 0;
  uint16_t port = 0;                // the device's HTTP port
  bool emulateMediaConnect = false;  // songs under "/WMPNSSv4" on the second web server's port

  const char* MediaPath() const { return emulateMediaConnect ? "/WMPNSSv4" : "/Play"; }
  uint16_t MediaPort() const { return emulateMediaConnect ? kWindowsMediaConnectPort : port; }
};

// What one request's items are written for.
struct UPnPMusicRequest {
  const XMusicProfile* profile = nullptr;  // never null once resolved
  bool isThisPeer = false;
  const KivHttpHeaders* headers = nullptr;  // the request's, for the protocol information
  std::string host;                         // of every URL written

  // The profile of the request's "User-Agent" (the default without one), and one look-up
  // of the buddy unless knownThisPeer already answers it. The host is chosen from the
  // interfaces (the device's kept list; without one, listed now); kKivInterfaceListFailed
  // when they cannot be listed.
  int Resolve(CatalogueView& cache, int32_t peerServerId, const KivHttpRequest& request,
              const KivHttpRequestContext& context, KivInterfaceAddressCache* interfaceAddresses = nullptr,
              std::optional<bool> knownThisPeer = std::nullopt);
  // The host URLs name: the address the request came in on, unless that is 0.0.0.0 or
  // 127.0.0.1; then the first listed interface address that is neither (interfaces that
  // are down are skipped); 127.0.0.1 when there is none.
  static std::string ChooseHost(const std::vector<KivInterfaceAddress>& interfaces, in_addr local);
};

// One song's resource as the player will be served it.
struct UPnPSongResource {
  bool transcode = false;
  std::string extension;  // ".mp3", ".m4a"...; empty for a type without one
  int64_t size = -1;      // -1: unknown (a transcoded song of no estimate), not written
  int64_t durationSeconds = 0;
  int64_t bytesPerSecond = 0;
};

class UPnPMusicItemWriter {
 public:
  UPnPMusicItemWriter(const UPnPMusicUrls& urls, const UPnPMusicRequest& request, std::string_view filter);
  UPnPMusicItemWriter(const UPnPMusicUrls& urls, const UPnPMusicRequest& request, const KivDidlFilter& filter);

  // Appends one item per song (null parts and other media skipped, not counted); ids are
  // idBase, or idBase "/" file id with appendFileId; refID "AllMusicSong/" file id with
  // withRefId. Counts each item written; the writer's failure stops the walk.
  int Add(std::span<const XFile> files, std::string_view parentId, std::string_view idBase, bool appendFileId,
          bool withRefId, std::string& didl, uint32_t& count);

  // The resource of a song for a profile, as the media senders will serve it.
  static UPnPSongResource ResourceFor(const XFile& file, const XMusicProfile& profile, bool isThisPeer);

 private:
  // The item of one song into _item, whose texts keep their buffers from song to song: a
  // page of songs costs no allocation per field.
  void FillItem(const XFile& file, std::string_view parentId, std::string_view idBase, bool appendFileId,
                bool withRefId);
  void AlbumArtUrl(const XFile& file, std::string& out);
  // The protocol information of a resource, the same for every song of one extension and
  // form in a request: worked out once.
  const std::string& ProtocolInfo(const UPnPSongResource& song);

  const UPnPMusicUrls& _urls;
  const UPnPMusicRequest& _request;
  KivDidlFilter _filter;
  KivUpnpMediaObject _item;
  // The last song that built an album-art URL in this call.
  std::string _artAlbum;
  std::string _artArtist;
  std::string _artUrl;
  struct KnownProtocolInfo {
    std::string extension;
    bool transcode = false;
    std::string text;
  };
  std::vector<KnownProtocolInfo> _protocolInfos;
};
