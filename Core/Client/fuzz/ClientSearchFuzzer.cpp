// Searches, timelines, the photo map and track summaries with arbitrary texts, filters,
// months, rectangles, grid steps, id lists and pages over a small catalogue: no crash, and
// every cluster of the whole map holds exactly the photos its id query lists.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "Core/Client/ClientCache.h"
#include "Core/Client/fuzz/ClientFuzzSupport.h"
#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/SearchResult.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPageRequest.h"

namespace {

// Must stay equal to the Id written as a literal in the PEERS insert below.
constexpr int32_t kPeer = 7;
constexpr int32_t kRevision = 2;

using clientfuzz::Input;

ClientCache* Cache() {
  static ClientCache* cache = [] {
    ClientCache* created = clientfuzz::CreateCache(
        "searchfuzz",
        "insert into PEERS (Id, Name, Location, DateLastAliveConnection, DateLastSeenOnConnectionServer, "
        "XmppPresence, AdvertisedDatabaseSignature, MediaTypes) values (7, 'b', 'h', 0, "
        "strftime('%s', 'now'), 1, 1, 3)");
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("b", "h");
    // The same value as AdvertisedDatabaseSignature in the inserted row.
    delta->databaseSignature = 1;
    delta->toRevision = delta->currentRevision = kRevision;
    delta->addedFiles.emplace();
    // The fourth name is UTF-8 spelled in bytes; its second escape ends before the n because n is
    // no hex digit.
    const char* names[] = {"O'Brien", "100%", "a_b", "\xc3\x9cn\xc3\xaf", ""};
    // Positions at and beyond the edges, as a buddy may send them.
    const int32_t positions[] = {-1, 0, 1, 90000000, -90000000, 180000000, -180000000, 89999999, INT32_MAX,
                                 INT32_MIN, 10500000, -10500000};
    for (uint32_t i = 0; i < 48; ++i) {
      XFile f({"M", names[i % 5]}, std::string(names[i % 5]) + std::to_string(i), 1, 2, 3, false);
      // Unsigned multiplication wraps, and an odd factor keeps the ids distinct. They spread over
      // all 32 bits: 0 for i = 0, 0x9e3779b9 for 1, already above INT32_MAX, and 0x3c6ef372 for 2.
      f.id = i * 0x9e3779b9u;
      f.fileType = i % 2 ? FILETYPE_MP3 : FILETYPE_JPEG;
      if (i % 2) {
        f.SetMediaType(XMEDIA_TYPE_MUSIC);
        f.GetMusic()->name = names[i % 5];
        f.GetMusic()->artist = names[(i / 2) % 5];
        f.GetMusic()->album = names[(i + 1) % 5];
      } else {
        f.SetMediaType(XMEDIA_TYPE_PHOTO);
        f.GetPhoto()->title = names[i % 5];
        // Runs from 0 for the first photo to 1840000000 for i = 46, so the product stays within 32
        // bits.
        f.GetPhoto()->dateTaken = i * 40000000u;
        // i is even here, so latitudes come only from the even places of the table: -1, 1,
        // -90000000, -180000000, INT32_MAX and 10500000. The division by 3 below lets longitudes
        // reach all twelve.
        f.GetPhoto()->latitude = positions[i % std::size(positions)];
        f.GetPhoto()->longitude = positions[(i / 3) % std::size(positions)];
      }
      delta->addedFiles->push_back(f);
    }
    created->ReceiveXFileSetDelta(Peer("b", "h"), std::move(delta));
    // Without the delta in place every query would run over an empty catalogue and the checks
    // would pass for nothing.
    if (created->GetRevisionByPeerId(kPeer) != kRevision) abort();
    return created;
  }();
  return cache;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClientCache* cache = Cache();
  Input in(data, size);
  const uint8_t kind = in.Byte();
  const XPageRequest page(in.Int(), in.Int());
  // Bit 0 of kind turns paging on and bit 1 the list of peers. A null list and an empty one are
  // separate cases, and both occur.
  const XPageRequest* paging = kind & 1 ? &page : nullptr;
  std::vector<int32_t> peers;
  for (int n = in.Byte() % 4; n > 0; --n) peers.push_back(in.Byte() % 2 ? kPeer : in.Int());
  const std::vector<int32_t>* peerIds = kind & 2 ? &peers : nullptr;

  XMusicProfile music;
  music.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4P};
  music.bitRateThreshold = static_cast<uint32_t>(in.Int());
  XPhotoProfile photo;
  photo.fileFormatsSupported = {FILETYPE_JPEG};

  const std::string text = in.Text();
  // c_str() cuts the search text at its first zero byte.
  cache->SearchPhotos(text.c_str(), photo, peerIds, paging);
  FieldFilters filters;
  for (int n = in.Byte() % 3; n > 0; --n) {
    // Now and then a field outside the list.
    const auto field = static_cast<CatalogueField>(in.Byte() % 20);
    filters[field] = {static_cast<FieldFilterOp>(in.Byte() % 7), in.Text()};
  }
  std::unique_ptr<SearchResult> found = cache->SearchMusic(filters, music, peerIds, paging);
  // Walks the result from letter to artist, peer and album: each album the result names must lead
  // to at least one song.
  for (const auto& group : found->GetArtistsByLetter()) {
    for (const auto& artist : group.artists) {
      for (const Peer& peer : found->GetPeersOfArtist(artist.first)) {
        for (const std::string& album : found->GetAlbums(artist.first, peer)) {
          if (found->GetSongIds(artist.first, peer, &album).empty()) abort();
        }
      }
    }
  }

  const std::string month = in.Text();
  cache->GetMonthlyTimeline(in.Byte() % 6, kPeer, kRevision);
  cache->GetMonthlyTimelineIds(in.Byte() % 6, month, kPeer, kRevision);
  cache->GetXFileByTimeline(in.Byte() % 6, kPeer, kRevision, month, in.Text());

  // Either any integer, negative ones included, or a multiple of a million from 0 to 255000000,
  // which still fits an int32_t.
  const int32_t step = in.Byte() % 2 ? in.Int() : static_cast<int32_t>(in.Byte()) * 1000000;
  cache->GetPhotoGeoClusters(kPeer, kRevision, in.Int(), in.Int(), in.Int(), in.Int(), step);
  auto clusters = cache->GetPhotoGeoClusters(kPeer, kRevision, -90000000, -180000000, 90000000, 180000000, step);
  // Only a negative step may be refused for the whole map; a step of 0 must give a result too,
  // though its clusters are not compared below.
  if (step >= 0 && !clusters) abort();
  if (clusters && step > 0) {
    for (const PhotoGeoCluster& cluster : *clusters) {
      // The cluster's own position and the same step serve as the key, so both queries must cut
      // the grid alike.
      auto ids = cache->GetPhotoIdsInGeoCluster(kPeer, kRevision, cluster.clusterLatitude, cluster.clusterLongitude,
                                                step);
      // Stored positions beyond the valid range make clusters outside it, which the id
      // query refuses; every cluster inside it lists exactly what it counted.
      if (ids && static_cast<int32_t>(ids->size()) != cluster.count) abort();
    }
  }
  cache->GetPhotoIdsInGeoCluster(kPeer, kRevision, in.Int(), in.Int(), step);

  std::vector<uint32_t> remoteIds;
  // Up to seven ids, repeated and unknown ones among them.
  for (int n = in.Byte() % 8; n > 0; --n) remoteIds.push_back(static_cast<uint32_t>(in.Int()));
  cache->GetTrackSummaries(kPeer, remoteIds);
  return 0;
}
