/*
 * Resolves a media link to a catalogue record and starts its delivery. The path is split into
 * kind, peer and file id; the kind picks the song or photo lookup, and the record goes with its
 * peer to SendThroughRing, which sets up the response. Each refusal goes through PlayNotFound, so
 * SetupResponse returns 0 either way and the outcome shows only in the response.
 */
#include "HttpServer/App/HttpPlayRequestHandler.h"

#include <memory>

#include "Core/Client/CatalogueView.h"
#include "HttpServer/HttpAppRequestRules.h"
#include "HttpServer/HttpServerBase.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"

namespace {

int PlayNotFound(KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
  return 0;
}

}  // namespace

int HttpPlayRequestHandler::SetupResponse(const KivHttpRequest& request,
                                          const KivHttpRequestContext& context,
                                          KivHttpResponse& response) {
  if (request.GetMethod() != "GET" && request.GetMethod() != "HEAD") return PlayNotFound(response);
  const std::string& path = request.GetUrl().GetPath();
  HttpPlayPath play;
  switch (HttpReadPlayPath(path, play)) {
    case HttpPlayPathStatus::kOk:
      break;
    case HttpPlayPathStatus::kTooShort:
      // No file named: a refusal, not an empty success.
      KIV_INFO_LIMITED("Play: <%s> names no file", KivEscapedForLog(path, 512).c_str());
      return PlayNotFound(response);
    case HttpPlayPathStatus::kBadId:
      KIV_WARNING_LIMITED("Play: <%s> holds an id wider than 32 bits", KivEscapedForLog(path, 512).c_str());
      return PlayNotFound(response);
  }
  CatalogueView* cache = GetClientCache();
  if (cache == nullptr || _server == nullptr) {
    KIV_ERROR("Play: no catalogue");
    return PlayNotFound(response);
  }
  const auto peerId = static_cast<int32_t>(play.peerId);
  const int32_t revision = cache->GetRevisionByPeerId(peerId);

  // The senders choose the delivery profile by User-Agent; a link may name its client.
  KivHttpRequest named;
  // The request is const, so a client name goes into a copy. That copy is declared outside the
  // branch because sent may still point to it when SendThroughRing runs.
  const KivHttpRequest* sent = &request;
  const std::string clientProfile = GetQueryParameter(request, "clientProfile");
  if (!clientProfile.empty()) {
    named = request;
    named._headers.Set("User-Agent", clientProfile);
    sent = &named;
  }

  // Stays false for Play and View links, so an albumArt parameter counts only under WMPNSSv4.
  bool albumArt = false;
  std::unique_ptr<XFile> file;
  if (play.kind == "Play") {
    file = cache->GetMusicXFileById(peerId, play.fileId, revision);
  } else if (play.kind == "WMPNSSv4") {
    albumArt = GetQueryParameter(request, "albumArt") == "true";
    // The catalogue knows the song by its plain id: with albumArt, 0x40000005 is looked up as 5.
    // Without albumArt the id is used as it came, bit included.
    file = cache->GetMusicXFileById(peerId, albumArt ? play.fileId & ~kAlbumArtBit : play.fileId,
                                    revision);
  } else if (play.kind == "View") {
    file = cache->GetPhotoXFileById(peerId, play.fileId, revision);
  } else {
    KIV_WARNING_LIMITED("Play: <%s> names no kind of file to play", KivEscapedForLog(path, 512).c_str());
    return PlayNotFound(response);
  }
  Peer peer;
  // The send needs the peer as well as the record, so a file whose peer cannot be named is refused
  // too. The peer is looked up only once a file was found.
  if (file == nullptr || !cache->GetPeerServerNameById(peerId, peer)) {
    KIV_INFO_LIMITED("Play: no file %u of peer %d", play.fileId, peerId);
    return PlayNotFound(response);
  }

  if (albumArt) file->id |= kAlbumArtBit;  // the content cache fetches the art, not the song
  const int result = SendThroughRing(*sent, response, context, peerId, peer, *file, albumArt);
  if (result != 0) {
    KIV_INFO_LIMITED("Play: the send of file %u of peer %d was not set up (%d)", play.fileId, peerId, result);
    return PlayNotFound(response);
  }
  return 0;
}
