/*
 * Answers a long poll on the set of online libraries. The first request and each repeated check
 * meet in Check, which builds a signature from the libraries' ids and revisions and compares it
 * with the one the client sent. A difference, the end of the wait or a shutdown leads to Answer;
 * otherwise the poll stays held. The handler keeps no state of its own between checks: the query
 * is read again each time and the start of the wait comes in from outside.
 */
#include "HttpServer/App/HttpXmlGetPeersRequestHandler.h"

#include <algorithm>

#include "Core/Client/CatalogueView.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlElement.h"
#include "Xml/Stats.h"

// Entries {7, 2} and {9, 5} give "7.2-9.5", and no entries give an empty text. The unsigned casts
// keep a minus sign out: a revision of -1 prints as 4294967295, so "-" can only be the separator.
std::string HttpXmlGetPeersRequestHandler::FormatSignature(
    const std::vector<std::pair<int32_t, int32_t>>& entries) {
  std::string text;
  for (const auto& [id, revision] : entries) {
    if (!text.empty()) text += '-';
    text += std::to_string(static_cast<uint32_t>(id));
    text += '.';
    text += std::to_string(static_cast<uint32_t>(revision));
  }
  return text;
}

std::string HttpXmlGetPeersRequestHandler::ComputeSignature(CatalogueView& cache) {
  std::vector<int32_t> ids;
  cache.GetOnlinePeerServerIds(ids, true);
  std::vector<std::pair<int32_t, int32_t>> entries;
  entries.reserve(ids.size());
  // The text follows the order in which the ids were delivered, so the same libraries in another
  // order count as a change.
  for (const int32_t id : ids) entries.emplace_back(id, cache.GetRevisionByPeerId(id));
  return FormatSignature(entries);
}

int HttpXmlGetPeersRequestHandler::SetupResponse(const KivHttpRequest& request,
                                                 const KivHttpRequestContext&,
                                                 KivHttpResponse& response) {
  TraceRequest("HttpXmlGetPeers", request);
  if (RefuseCrossSite(request, response, "/xml/getpeers")) return 0;
  return Check(request, kiv_get_time_ms(), response);
}

int HttpXmlGetPeersRequestHandler::Poll(const KivHttpRequest& request,
                                        const KivHttpRequestContext& context,
                                        KivHttpResponse& response) {
  // A start time of 0 is read as "not set", and the wait then counts from this check.
  return Check(request, context.holdStartMs != 0 ? context.holdStartMs : kiv_get_time_ms(),
               response);
}

int HttpXmlGetPeersRequestHandler::Check(const KivHttpRequest& request, uint32_t startMs,
                                         KivHttpResponse& response) {
  const std::string held = GetQueryParameter(request, "peerArraySignature");
  // A changeWait of 1 becomes 5 and one of 600 becomes 120.
  const unsigned changeWait = std::clamp(GetQueryParameterUnsigned(request, "changeWait", kMaxChangeWait),
                                         kMinChangeWait, kMaxChangeWait);
  CatalogueView* cache = GetClientCache();
  if (MustShutdown() || cache == nullptr) return Answer(held, std::string(), false, response);
  const std::string signature = ComputeSignature(*cache);
  if (signature != held) return Answer(held, signature, true, response);
  // Answered at the first check past the wait.
  if (kiv_get_time_ms() - startMs > changeWait * 1000u) return Answer(held, signature, true, response);
  return kKivHttpHold;
}

int HttpXmlGetPeersRequestHandler::Answer(const std::string& held, const std::string& signature,
                                          bool computed, KivHttpResponse& response) {
  KivXmlElement root("Peers");
  root.SetAttribute("PeerArraySignature", computed ? signature : std::string());
  CatalogueView* cache = GetClientCache();
  // An answer given because the wait ran out has equal signatures and carries no "Peer" children,
  // just the signature. The shutdown test is repeated because a shutdown can begin after the one
  // in Check.
  if (computed && signature != held && !MustShutdown() && cache != nullptr) {
    Stats stats;
    if (!cache->ComputeStats(stats)) {
      KIV_DEBUG("Http xml: must shutdown");
      return NotFound(response);
    }
    if (stats.peerStats) {
      for (const PeerStats& row : *stats.peerStats) {
        // ComputeSignature has no such test of its own, so this filter shortens the list but not
        // the signature.
        if (row.localStats.photoFiles == 0 && row.localStats.videoFiles == 0) continue;
        const auto id = static_cast<int32_t>(row.peerId);
        // Read afresh after the signature was computed. If the revision moved in between, the row
        // is newer than the signature sent with it, and the client's next poll finds a difference
        // and is answered at once.
        const int32_t revision = cache->GetRevisionByPeerId(id);
        KivXmlElement& peer = root.AddChild("Peer");
        peer.SetAttribute("PeerId", std::to_string(row.peerId));
        peer.SetAttribute("Revision", std::to_string(static_cast<uint32_t>(revision)));
        peer.SetAttribute("DatabaseSignature",
                          std::to_string(static_cast<uint32_t>(cache->GetDatabaseSignatureByPeerId(id))));
        peer.SetAttribute("MediaTypes", std::to_string(row.remoteStats.mediaTypes));
        peer.SetAttribute("PhotoFiles", std::to_string(row.localStats.photoFiles));
        peer.SetAttribute("PhotoCollectionFiles", std::to_string(row.localStats.photoCollectionFiles));
        peer.SetAttribute("HasGeoLocatedPhoto", cache->HasGeoLocatedPhotos(id, revision) ? "1" : "0");
        peer.SetAttribute("VideoFiles", std::to_string(row.localStats.videoFiles));
        peer.SetAttribute("VideoCollectionFiles", std::to_string(row.localStats.videoCollectionFiles));
        peer.AddChild("ScreenName", row.peer.screenName);
        peer.AddChild("Location", row.peer.location);
      }
    }
  }
  return Reply(root, response);
}
