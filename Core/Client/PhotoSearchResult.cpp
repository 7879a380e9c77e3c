/*
 * Files each photo id under its buddy while keeping running counts, so the totals need no walk of
 * the map.
 */
#include "Core/Client/PhotoSearchResult.h"

void PhotoSearchResult::AddPhoto(const Peer& peer, uint32_t remoteId) {
  auto [entry, added] = _photos.try_emplace(peer);
  entry->second.push_back(remoteId);
  if (added) ++_peerCount;
  // An id added twice is stored twice and counted twice.
  ++_photoCount;
}

std::vector<uint32_t> PhotoSearchResult::GetPhotoIds(const Peer& peer) const {
  const auto found = _photos.find(peer);
  return found == _photos.end() ? std::vector<uint32_t>() : found->second;
}

std::vector<Peer> PhotoSearchResult::GetPeers() const {
  std::vector<Peer> peers;
  peers.reserve(_photos.size());
  for (const auto& entry : _photos) peers.push_back(entry.first);
  return peers;
}
