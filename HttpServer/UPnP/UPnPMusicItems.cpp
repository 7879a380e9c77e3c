/*
 * Writes catalogue songs as DIDL-Lite items with the URLs a player streams them from, and takes
 * apart the keys of requested song ids. A request must be resolved before items are written, since
 * its profile, host and headers shape them. Add walks the files, fills one reused item for each
 * song and hands it to the DIDL writer. The item writer keeps references to the URLs and the
 * request, so both must outlive it.
 */
#include "HttpServer/UPnP/UPnPMusicItems.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>

#include "Core/Client/CatalogueView.h"
#include "HttpKit/KivHttpRequest.h"
#include "HttpServer/MediaReplyPlan.h"
#include "Shared/KivOpt/KivFileType.h"
#include "UPnPKit/KivUpnpProtocolInfo.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"

namespace {

constexpr const char* kUnknown = "Unknown";
constexpr const char* kMusicTrackClass = "object.item.audioItem.musicTrack";
// What a transcoded stream adds to the ".mp3" protocol information: converted content,
// streaming and background transfer.
constexpr const char* kTranscodedFlags = ";DLNA.ORG_CI=1;DLNA.ORG_FLAGS=21100000000000000000000000000000";
// The table's flag for the unconverted file, which the transcoded stream's replaces: a
// player reads one CI value.
constexpr std::string_view kUnconvertedFlag = ";DLNA.ORG_CI=0";
constexpr uint32_t kAlbumArtBit = 0x40000000;

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool UnusableMusicHost(const std::string& address) { return address == "0.0.0.0" || address == "127.0.0.1"; }

const std::string& OrUnknown(const std::string& text) {
  // Static because a reference is returned; a local string would be gone by the time the caller
  // reads it.
  static const std::string unknown = kUnknown;
  return text.empty() ? unknown : text;
}

void AppendNumber(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The peer id in its unsigned form, as the pages write it: the web server's "/WMPNSSv4"
// reads only digits, so a negative id would name peer 0.
void AppendUrl(std::string& out, const std::string& host, uint16_t port, const char* path, int32_t peerId,
               uint32_t id, std::string_view extension) {
  out.append("http://").append(host).push_back(':');
  AppendNumber(out, port);
  out.append(path).push_back('/');
  // Through the cast, peer -1 is written as 4294967295.
  AppendNumber(out, static_cast<uint32_t>(peerId));
  out.push_back('/');
  AppendNumber(out, id);
  out.append(extension);
}

}  // namespace

// Works by length alone, so the caller must already know that the id starts with objectId. For
// "Artist/AC/DC" and "Artist", 7 characters are dropped and "AC/DC" is left. An id with nothing
// after the separator gives an empty key. The result points into requestedId and lives no longer
// than its text.
std::string_view UPnPIdKey(std::string_view requestedId, std::string_view objectId) {
  if (requestedId.size() <= objectId.size() + 1) return {};
  return requestedId.substr(objectId.size() + 1);
}

bool ReadUPnPSongKey(std::string_view key, uint32_t& fileId) {
  uint64_t value = 0;
  for (const char c : key) {
    // Reading stops at the first other character, so "42.mp3" gives 42.
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so the 64-bit value cannot overflow however long the key is:
    // 4294967295 passes, 4294967296 is refused and fileId keeps its old value.
    if (value > UINT32_MAX) return false;
  }
  fileId = static_cast<uint32_t>(value);
  return true;
}

bool SplitPlaylistSongKey(std::string_view key, std::string_view& playlist, std::string_view& fileId) {
  // The last slash is the one that counts, as a playlist's name may hold others: "Rock/Live/42"
  // gives "Rock/Live" and "42". With "Rock/" the file id comes out empty and the call still
  // succeeds.
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return false;
  playlist = key.substr(0, slash);
  fileId = key.substr(slash + 1);
  return true;
}

std::string UPnPMusicRequest::ChooseHost(const std::vector<KivInterfaceAddress>& interfaces, in_addr local) {
  const std::string arrived = Dotted(local);
  if (!UnusableMusicHost(arrived)) return arrived;
  for (const KivInterfaceAddress& entry : interfaces) {
    if ((entry.flags & IFF_UP) == 0) continue;
    const std::string address = Dotted(entry.address);
    if (!UnusableMusicHost(address)) return address;
  }
  return "127.0.0.1";
}

int UPnPMusicRequest::Resolve(CatalogueView& cache, int32_t peerServerId, const KivHttpRequest& request,
                              const KivHttpRequestContext& context, KivInterfaceAddressCache* interfaceAddresses,
                              std::optional<bool> knownThisPeer) {
  // Points into the request, which must therefore stay alive as long as items are written for it.
  headers = &request.GetHeaders();
  const std::string* userAgent = headers->Get("User-Agent");
  profile = cache.GetXMusicProfile(userAgent != nullptr ? userAgent->c_str() : nullptr);
  isThisPeer = knownThisPeer ? *knownThisPeer : cache.IsThisPeer(peerServerId);
  std::vector<KivInterfaceAddress> interfaces;
  const int rc = interfaceAddresses != nullptr ? interfaceAddresses->Get(interfaces)
                                               : KivListInterfaceAddresses(interfaces);
  // On failure the profile, headers and isThisPeer are already set but the host is not, so the
  // object must not be used for writing.
  if (rc != 0) return rc;
  host = ChooseHost(interfaces, context.localAddress.sin_addr);
  return 0;
}

UPnPMusicItemWriter::UPnPMusicItemWriter(const UPnPMusicUrls& urls, const UPnPMusicRequest& request,
                                         std::string_view filter)
    : _urls(urls), _request(request), _filter(filter) {}

UPnPMusicItemWriter::UPnPMusicItemWriter(const UPnPMusicUrls& urls, const UPnPMusicRequest& request,
                                         const KivDidlFilter& filter)
    : _urls(urls), _request(request), _filter(filter) {}

// Needs file.music to be set; it is read without a check. Add skips files without it before they
// get here.
UPnPSongResource UPnPMusicItemWriter::ResourceFor(const XFile& file, const XMusicProfile& profile,
                                                  bool isThisPeer) {
  UPnPSongResource res;
  const XMusic& music = *file.music;
  // The senders' own choice, so that what is listed is what is streamed.
  CatalogueView::GetFileTypeForProfile(file, profile, isThisPeer, res.transcode);
  // Milliseconds cut down to whole seconds: 215900 gives 215.
  res.durationSeconds = music.stoptime / 1000;
  if (res.transcode) {
    res.extension = ".mp3";
    // Times 125 turns kilobits into bytes a second: 128 gives 16000.
    res.bytesPerSecond = static_cast<int64_t>(TranscodedBitRate(music.bitrate, profile.requestedBitRate)) * 125;
    // 0: the sender sends no Content-Length either.
    const uint32_t size = EstimateTranscodedSize(music.bitrate, profile.requestedBitRate, music.stoptime,
                                                 profile.transcodeFudgeFactor, file.fileType);
    res.size = size == 0 ? int64_t{-1} : int64_t{size};
  } else {
    const char* extension = GetFileExtensionForType(file.fileType);
    // A type without an extension leaves this empty, and the song's URL then ends with the bare
    // file id.
    if (extension != nullptr && *extension != '\0') res.extension = std::string(".") + extension;
    res.bytesPerSecond = static_cast<int64_t>(music.bitrate) * 125;
    res.size = file.size;
  }
  return res;
}

void UPnPMusicItemWriter::AlbumArtUrl(const XFile& file, std::string& out) {
  const XMusic& music = *file.music;
  out.clear();
  // The catalogue knows the art's size: none, or art this player is not given, no art to
  // point at (its URL would answer 404).
  if (!_request.profile->TakesAlbumArt(music.albumartsize)) return;
  // Songs in a row with the same album and artist share the URL built for the first of them. Only
  // the last pair is remembered, so a list that switches between two albums builds the URL again
  // at each switch.
  if (_artUrl.empty() || music.album != _artAlbum || music.artist != _artArtist) {
    _artAlbum = music.album;
    _artArtist = music.artist;
    _artUrl.clear();
    // The bit is set on top of the file id: song 5 is asked for as 1073741829. Art uses the
    // device's own port even when songs are served from the other one.
    AppendUrl(_artUrl, _request.host, _urls.port, "/AlbumArt", _urls.peerServerId, file.id | kAlbumArtBit, ".jpg");
  }
  out = _artUrl;
}

// The reference points into a vector that may move its elements when it grows, so it holds only
// until the next call; FillItem copies the text at once.
const std::string& UPnPMusicItemWriter::ProtocolInfo(const UPnPSongResource& song) {
  for (const KnownProtocolInfo& known : _protocolInfos) {
    // The extension alone is not enough: an MP3 file sent as it is and a song transcoded to ".mp3"
    // need different texts.
    if (known.transcode == song.transcode && known.extension == song.extension) return known.text;
  }
  static const KivHttpHeaders kNoHeaders;
  const KivHttpHeaders& headers = _request.headers != nullptr ? *_request.headers : kNoHeaders;
  std::string text = KivUpnpProtocolInfo::GetProtocolInfo(song.extension, KivUpnpMediaKind::kMusic, headers);
  if (song.transcode) {
    // The flag is cut only from the end of the text, so the converted flags take its exact place.
    if (text.ends_with(kUnconvertedFlag)) text.resize(text.size() - kUnconvertedFlag.size());
    text += kTranscodedFlags;
  }
  return _protocolInfos.emplace_back(KnownProtocolInfo{song.extension, song.transcode, std::move(text)}).text;
}

void UPnPMusicItemWriter::FillItem(const XFile& file, std::string_view parentId, std::string_view idBase,
                                   bool appendFileId, bool withRefId) {
  const XMusic& music = *file.music;
  KivUpnpMediaObject& item = _item;
  item.id.assign(idBase);
  if (appendFileId) {
    item.id.push_back('/');
    AppendNumber(item.id, file.id);
  }
  item.parentId.assign(parentId);
  // The item still holds the previous song's values, so optional fields are emptied first;
  // otherwise a song without a year would show the date of the one before.
  item.refId.clear();
  if (withRefId) {
    item.refId.assign("AllMusicSong/");
    AppendNumber(item.refId, file.id);
  }
  item.upnpClass.assign(kMusicTrackClass);
  item.title = OrUnknown(music.name);
  item.creator = OrUnknown(music.artist);
  item.artist = item.creator;
  item.genre = OrUnknown(music.genre);
  item.album = OrUnknown(music.album);
  item.originalTrackNumber = music.tracknumber;
  item.date.clear();
  if (music.year != 0) {
    AppendNumber(item.date, music.year);
    // The catalogue has just the year while the item takes a full date: 1999 becomes "1999-01-01".
    item.date.append("-01-01");
  }
  AlbumArtUrl(file, item.albumArtUri);

  const UPnPSongResource song = ResourceFor(file, *_request.profile, _request.isThisPeer);
  // Resized for the first song only; later songs overwrite the same resource and reuse its
  // buffers.
  if (item.resources.size() != 1) item.resources.resize(1);
  KivUpnpMediaResource& res = item.resources.front();
  res.protocolInfo = ProtocolInfo(song);
  res.size = song.size;
  res.durationSeconds = song.durationSeconds;
  res.bitrate = song.bytesPerSecond;
  res.uri.clear();
  AppendUrl(res.uri, _request.host, _urls.MediaPort(), _urls.MediaPath(), _urls.peerServerId, file.id,
            song.extension);
}

// Adds to didl and count without resetting them, so the caller sets their starting values.
int UPnPMusicItemWriter::Add(std::span<const XFile> files, std::string_view parentId, std::string_view idBase,
                             bool appendFileId, bool withRefId, std::string& didl, uint32_t& count) {
  for (const XFile& file : files) {
    if (file.GetMediaType() != XMEDIA_TYPE_MUSIC || !file.music) continue;
    FillItem(file, parentId, idBase, appendFileId, withRefId);
    const int rc = KivDidlWriter::Write(_item, _filter, didl);
    // The page ends at the Result's bound; the control point pages on from there.
    if (rc == KivDidlWriter::kResultFull) return 0;
    if (rc != 0) return rc;
    // Reached only after a successful write, so the song that no longer fitted is not counted and
    // the next page can start with it.
    ++count;
  }
  return 0;
}
