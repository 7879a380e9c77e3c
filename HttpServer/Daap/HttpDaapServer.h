// One buddy's music library for DAAP players: the DMAP server base plus "/server-info",
// "/content-codes" and "/databases" (database list, songs with field selection and
// revision deltas, playlists, one playlist's songs, the song stream).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "HttpServer/Daap/HttpDmapServer.h"
#include "HttpServer/HttpListingMeasures.h"
#include "Shared/KivBase/KivMutex.h"

// Full listings built (or measured) at once per server; more wait, so that many
// connections cannot each hold a whole document in memory. A streamed listing gives its
// slot up once measured: its sending holds a catalogue cursor, which the store bounds.
constexpr int kDaapMaxListings = 4;
// Of which one client address holds at most this many (KivClientScope.h): one address
// cannot keep the others from every listing.
constexpr int kDaapMaxListingsPerClient = 1;
// A request waits at most this long for a slot, then gets 503 with Retry-After.
constexpr uint32_t kDaapListingWaitMs = 3000;

class HttpDaapServer : public HttpDmapServer {
 public:
  HttpDaapServer(CatalogueView* clientCache, int port, const Peer& peer, int32_t peerServerId);

  // Ends every wait for a listing slot.
  void Shutdown() override;

  // A slot counted against the calling thread's client; false when the server stops, or no
  // slot (or none of the client's own share) frees within kDaapListingWaitMs (of the clock
  // seam).
  bool AcquireListing();
  // Gives up a slot of that client's (KivClientScope::Address() when it was taken).
  void ReleaseListing(const std::string& client = {});
  int GetListingsInUse();

  // Called on the connection thread after each batch of a song listing is written, with
  // the songs written so far and the catalogue unlocked. Set before Start.
  void SetListingBatchObserver(std::function<void(uint32_t written)> observer) {
    _listingBatchObserver = std::move(observer);
  }
  const std::function<void(uint32_t written)>& GetListingBatchObserver() const { return _listingBatchObserver; }
  // Song listings of at least this many songs are sent while they are read (measured by a
  // first pass); shorter ones are written whole first.
  void SetStreamedListingMinSongs(size_t songs) { _streamedListingMinSongs = songs; }
  size_t GetStreamedListingMinSongs() const { return _streamedListingMinSongs; }
  // What streamed listings measured, so that one asked again is read once.
  HttpListingMeasures& GetListingMeasures() { return _listingMeasures; }

 private:
  // No slot for the client: every one is taken, or its share is.
  bool listingsFull(const std::string& client) KIV_REQUIRES(_listingMutex);

  std::function<void(uint32_t written)> _listingBatchObserver;
  std::atomic<size_t> _streamedListingMinSongs{512};
  HttpListingMeasures _listingMeasures;
  KivMutex _listingMutex;
  KivCondition _listingFreed;
  int _listingsInUse KIV_GUARDED_BY(_listingMutex) = 0;
  std::map<std::string, int> _listingsByClient KIV_GUARDED_BY(_listingMutex);
  bool _stopping KIV_GUARDED_BY(_listingMutex) = false;
};
