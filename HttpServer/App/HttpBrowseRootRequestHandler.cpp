/*
 * Lists the online libraries as XML, each with its id, name, location, song and photo counts and,
 * where it can be worked out, a completion percentage. The statistics are computed once before the
 * loop and then matched to each peer by name and location. A missing name or missing statistics
 * costs an entry some detail but does not remove it from the list.
 */
#include "HttpServer/App/HttpBrowseRootRequestHandler.h"

#include <string>
#include <vector>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/App/HttpBrowsePage.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/Peer.h"
#include "Xml/Stats.h"

namespace {

uint32_t AllFiles(const MediaStats& stats) { return stats.musicFiles + stats.photoFiles + stats.videoFiles; }

// The first row of the same buddy, names compared byte for byte.
const PeerStats* FindStats(const Stats& stats, const Peer& peer) {
  if (!stats.peerStats) return nullptr;
  for (const PeerStats& row : *stats.peerStats) {
    // Both fields must match, so two libraries with the same screen name at different locations
    // keep separate rows.
    if (row.peer.screenName == peer.screenName && row.peer.location == peer.location) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<uint32_t> HttpBrowseRootRequestHandler::Completion(uint32_t local, uint32_t remote) {
  // Tested before the division, where the sentinel would pass for a huge total and give a
  // percentage near 0.
  if (remote == UINT32_MAX) return std::nullopt;
  // Covers the zero divisor and caps the result when the local copy holds more than was
  // advertised.
  if (remote == 0 || local >= remote) return 100;
  // In 64 bits: a copy of over 42 million files would wrap in 32.
  return static_cast<uint32_t>(uint64_t{local} * 100 / remote);
}

int HttpBrowseRootRequestHandler::SetupResponse(const KivHttpRequest& request, const KivHttpRequestContext&,
                                                KivHttpResponse& response) {
  HttpBrowsePage page(*this, request, response);
  CatalogueView* cache = page.GetClientCache();
  const XMusicProfile* music = page.GetMusicProfile();
  const XPhotoProfile* photo = page.GetPhotoProfile();
  if (cache == nullptr || music == nullptr || photo == nullptr) {
    KIV_ERROR("Browse: no catalogue");
    return HttpBrowsePage::NotFound(response);
  }
  Stats stats;
  const bool haveStats = cache->ComputeStats(stats);
  std::vector<int32_t> ids;
  cache->GetOnlinePeerServerIds(ids, true);
  KivXmlElement root("Peers");
  for (const int32_t id : ids) {
    Peer peer;
    const bool found = cache->GetPeerServerNameById(id, peer);
    if (!found) {
      KIV_ERROR("Browse: online buddy %d has no name", static_cast<int>(id));
      // Drops anything the failed lookup may have written, so the entry goes out with a default
      // peer's fields.
      peer = Peer();
    }
    const int32_t revision = cache->GetRevisionByPeerId(id);
    KivXmlElement& entry = root.AddChild("Peer");
    entry.AddChild("Id", PeerIdText(id));
    entry.AddChild("ScreenName", peer.screenName);
    entry.AddChild("Location", peer.location);
    entry.AddChild("SongCount",
                   std::to_string(cache->GetXFilesCount(CatalogueMedia::kMusic, id, -1, revision, {}, *music)));
    entry.AddChild("PhotoCount",
                   std::to_string(cache->GetXFilesCountNoFilter(CatalogueMedia::kPhoto, id, -1, revision, *photo)));
    // A peer without a name is not looked up, since its default fields could match a row that
    // isn't its own.
    const PeerStats* row = found && haveStats ? FindStats(stats, peer) : nullptr;
    // The entry is already attached to the root, so skipping here leaves out only Completion.
    if (row == nullptr) continue;
    const std::optional<uint32_t> completion = Completion(AllFiles(row->localStats), AllFiles(row->remoteStats));
    if (completion) entry.AddChild("Completion", std::to_string(*completion));
  }
  // The HTML marks the user's own library, which the list carries beside the buddies'.
  const Peer& own = cache->GetLocalPeer();
  page.SetStylesheetParameter("ownScreenName", own.screenName);
  page.SetStylesheetParameter("ownLocation", own.location);
  return page.Reply(root, "Peers.xsl");
}
