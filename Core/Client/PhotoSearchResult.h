// The photos a search found, grouped by buddy (in key order of the buddies), each
// buddy's ids in the order the search returned them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Xml/Peer.h"

class PhotoSearchResult {
 public:
  virtual ~PhotoSearchResult() = default;

  void AddPhoto(const Peer& peer, uint32_t remoteId);
  // Empty when the buddy has none.
  std::vector<uint32_t> GetPhotoIds(const Peer& peer) const;
  std::vector<Peer> GetPeers() const;

  int32_t GetPeerCount() const { return _peerCount; }
  int32_t GetPhotoCount() const { return _photoCount; }

 private:
  std::map<Peer, std::vector<uint32_t>, PeerKeyLessFn> _photos;
  int32_t _peerCount = 0;
  int32_t _photoCount = 0;
};
