// The media senders of HttpServerBase: a buddy's song, photo or album art to a local
// player, through the content cache.
#include <cstring>
#include <utility>

#include "Core/Client/CatalogueView.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/MetricsProcessor.h"
#include "Core/PeerInterface.h"
#include "HttpKit/KivRingBufferStream.h"
#include "HttpKit/KivUrlQuery.h"
#include "HttpKit/PlatinumOutputStreamWrapper.h"
#include "HttpKit/ReplyStartSignal.h"
#include "HttpServer/HttpServerBase.h"

#include "HttpServer/Id3v1Tag.h"
#include "HttpServer/MediaRange.h"
#include "HttpServer/MediaReplyPlan.h"
#include "HttpServer/TranscodedReplyBody.h"
#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivOpt/KivFileType.h"
#include "UPnPKit/KivUpnpProtocolInfo.h"
#include "Xml/PeerClientMusicEvent.h"
#include "Xml/XFile.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"

namespace {

KivLoggableText LogText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

void AnswerNotFound(KivHttpResponse& response) {
  response.SetStatus(404, "File Not Found");
  response.SetProtocol("HTTP/1.0");
  response.GetHeaders().Remove("Transfer-Encoding");
  // No body follows: announce none.
  response.GetEntity().SetContentLength(0);
}

void AnswerError(KivHttpResponse& response, int status, const char* reason) {
  response.SetStatus(status, reason);
  response.SetProtocol("HTTP/1.1");
}

bool DlnaTesting() {
  return ThePeerConfig != nullptr && ThePeerConfig->GetXmlDefaults().ClientConfig.DLNATesting;
}

// The reply for a body whose first byte never came: the reason in the status, never a 200
// without its body. A buddy that refused the file: 404; one that did not answer in time:
// 504; a stream that ended or failed first: 503, to be asked again (on a new stream).
void AnswerNotServed(KivHttpResponse& response, ReplyStart news, uint32_t fileId, int32_t peerId) {
  const char* why = news == ReplyStart::kRefused    ? "refused by the buddy"
                    : news == ReplyStart::kTimedOut ? "no answer in time"
                    : news == ReplyStart::kPending  ? "no first bytes in time"
                    : news == ReplyStart::kNoAnswer ? "no answer on the buddy's stream"
                    : news == ReplyStart::kFailed   ? "the buddy's stream failed"
                                                    : "the body ended before its first byte";
  KIV_INFO_LIMITED("HttpServerBase: file %u of peer %d not served: %s", fileId, peerId, why);
  KivHttpHeaders& headers = response.GetHeaders();
  headers.Remove("Content-Range");
  if (news == ReplyStart::kRefused) {
    AnswerNotFound(response);
  } else {
    const bool late = news == ReplyStart::kTimedOut || news == ReplyStart::kPending;
    AnswerError(response, late ? 504 : 503, late ? "Gateway Timeout" : "Service Unavailable");
    headers.Remove("Transfer-Encoding");
    if (!late) headers.Set("Retry-After", "2");
    response.GetEntity().SetContentLength(0);
  }
  response.GetEntity().SetInputStream(nullptr);
}

// Hands a wrapper to the content cache; on refusal answers 404 and closes the wrapper (its
// reader sees the end of the body). With awaitStart, the reply's status is settled only
// once the first bytes are in its body, or the reason none will come is known (at most the
// cache's own time-out for a buddy's answer): false then, with the status that says why.
bool StartSend(CatalogueView* cache, KivHttpResponse& response, std::unique_ptr<PlatinumOutputStreamWrapper> wrapper,
               int32_t peerId, const Peer& peer, const XFile& file, bool transcode, const XProfile& profile,
               uint32_t timeOffset, uint32_t skip, bool awaitStart) {
  const auto start = std::make_shared<ReplyStartSignal>();
  wrapper->SetStartSignal(start);
  std::unique_ptr<CacheOutputStream> sink = std::move(wrapper);
  if (!cache->GetClientContentCache()->AsyncWriteXFileToOutputStream(sink, peerId, peer, file, transcode, profile,
                                                                     timeOffset, skip)) {
    KIV_WARNING_LIMITED("HttpServerBase: the content cache refused file %u of peer %d", file.id, peerId);
    AnswerNotFound(response);
    if (sink != nullptr) sink->Close();
    return false;
  }
  if (!awaitStart) return true;
  // A server that stops ends the wait: its workers do not wait out the buddy.
  const KivHttpServer::StopNotice stopping(*start);
  const int64_t deadlineMs =
      static_cast<int64_t>(kiv_get_time_ms64()) + ClientContentCache::NetworkTimeoutSeconds() * 1000;
  const ReplyStart news = start->WaitUntil(deadlineMs);
  if (news == ReplyStart::kBytes) return true;
  AnswerNotServed(response, news, file.id, peerId);
  return false;
}

}  // namespace

bool HttpServerBase::PreCreateClientConnection(const Peer& peer) {
  ClientContentCache* contentCache = _clientCache->GetClientContentCache();
  if (contentCache == nullptr || !contentCache->PreCreateClientConnection(peer)) {
    KIV_ERROR("PreCreateClientConnection: could not start client processor");
    return false;
  }
  return true;
}

void HttpServerBase::AttachReplyBody(KivHttpResponse& response,
                                     std::shared_ptr<KivInputStream> readSide) {
  const int status = response.GetStatusCode();
  KivHttpEntity& entity = response.GetEntity();
  if ((status == 200 || status == 206) && entity.GetInputStream() == nullptr &&
      entity.GetBody().empty()) {
    entity.SetInputStream(std::move(readSide));
  }
}

void HttpServerBase::CreateMediaRing(std::shared_ptr<KivInputStream>& readSide,
                                     std::shared_ptr<KivOutputStream>& writeSide) {
  KivRingBufferStream::Create(readSide, writeSide, KivRingBufferStream::kDefaultWriteTimeoutMs, kMediaRingBytes);
}

int HttpServerBase::SendRemoteMedia(const KivHttpRequest& request, KivHttpResponse& response,
                                    const KivHttpRequestContext& context,
                                    std::shared_ptr<KivOutputStream> stream, int32_t peerId,
                                    const Peer& peer, const XFile& file) {
  PreCreateClientConnection(peer);
  switch (file.GetMediaType()) {
    case XMEDIA_TYPE_MUSIC:
      return SendRemoteFile(request, response, context, std::move(stream), peerId, peer, file);
    case XMEDIA_TYPE_PHOTO:
      return SendRemotePhoto(request, response, context, std::move(stream), peerId, peer, file);
    default:
      KIV_ERROR("HttpServerBase::SendRemoteMedia: file %u of peer %d is neither song nor photo",
                file.id, peerId);
      return -1;
  }
}

int HttpServerBase::SendRemoteFile(const KivHttpRequest& request, KivHttpResponse& response,
                                   const KivHttpRequestContext& context,
                                   std::shared_ptr<KivOutputStream> stream, int32_t peerId,
                                   const Peer& peer, const XFile& file) {
  (void)context;
  if (!file.music) {
    KIV_ERROR("HttpServerBase::SendRemoteFile: file %u of peer %d has no song record", file.id,
              peerId);
    AnswerNotFound(response);
    return 0;
  }
  const XMusic& music = *file.music;
  const KivHttpHeaders& headers = request.GetHeaders();
  const std::string* userAgent = headers.Get("User-Agent");
  const XMusicProfile* profile = _clientCache->GetXMusicProfile(userAgent ? userAgent->c_str() : nullptr);
  bool transcode = false, localPeer = false;
  _clientCache->GetFileTypeForProfile(file, peerId, *profile, transcode, localPeer);
  if (userAgent != nullptr) {
    KIV_INFO_LIMITED("HttpServerBase::SendRemoteFile: User Agent %s will %stranscode", LogText(*userAgent).Get(),
                     transcode ? "" : "not ");
    MetricsProcessor::SetPlayerName(profile->playerName.c_str());
    MetricsProcessor::SetPlayerUserAgent(userAgent->c_str());
    MetricsProcessor::NoteFilePlayed();
  }

  const bool dlnaTesting = DlnaTesting();
  MusicReplyInput input;
  input.fileSize = file.size;
  input.fileType = file.fileType;
  input.transcode = transcode;
  input.localPeer = localPeer;
  input.bitrate = music.bitrate;
  input.stoptimeMs = music.stoptime;
  input.requestedBitRate = profile->requestedBitRate;
  input.fudgeFactor = profile->transcodeFudgeFactor;
  input.probeMode = !profile->isDefault && profile->twoByteHack;
  input.hasUserAgent = userAgent != nullptr;
  if (userAgent != nullptr) input.userAgent = *userAgent;
  input.dlnaTesting = dlnaTesting;
  const std::string* range = headers.Get("Range");
  input.hasRange = range != nullptr;
  if (range != nullptr) input.range = *range;
  const MusicReplyPlan plan = MusicReplyPlanner::Plan(input);

  KivHttpEntity& entity = response.GetEntity();
  switch (plan.kind) {
    case MusicReplyKind::kError:
      if (range != nullptr) {
        KIV_INFO_LIMITED("HttpServerBase::SendRemoteFile: Range %s answered %d", LogText(*range).Get(), plan.status);
      }
      AnswerError(response, plan.status, plan.reason);
      return 0;
    case MusicReplyKind::kTwoByteProbe:
      AnswerError(response, plan.status, plan.reason);
      response.GetHeaders().Set("Content-Range", plan.contentRange);
      entity.SetContentType("text/html");
      entity.SetBody("ID");
      return 0;
    case MusicReplyKind::kId3Probe: {
      const auto tag = Id3v1Tag::Render(music.name, music.artist, music.album);
      AnswerError(response, plan.status, plan.reason);
      response.GetHeaders().Set("Content-Range", plan.contentRange);
      entity.SetContentType("audio/mpeg");
      entity.SetBody(MusicReplyPlanner::ProbeBody(std::string(tag.begin(), tag.end()),
                                                  plan.probeLength));
      return 0;
    }
    case MusicReplyKind::kStream:
      break;
  }

  if (transcode) {
    response.GetHeaders().Set("Content-Type", "audio/mpeg");
  } else {
    SetContentType(response, file);
  }
  SetResponseHeaders(response, false);
  KivHttpHeaders& replyHeaders = response.GetHeaders();
  if (dlnaTesting && headers.Get("Host") == nullptr) {
    AnswerError(response, 400, "Bad Request");
    return 0;
  }
  if (headers.Get("Icy-MetaData") != nullptr) {
    // The kit writes control bytes of a value as spaces: a tag cannot add a header.
    replyHeaders.Add("icy-name", music.artist + " - " + music.name);
    replyHeaders.Add("icy-br", std::to_string(plan.deliveredBitRate));
  }
  const std::string* transferMode = headers.Get("transferMode.dlna.org");
  if (transferMode != nullptr && *transferMode != "Streaming") {
    AnswerError(response, 406, "Not Acceptable");
    return 0;
  }
  replyHeaders.Add("transferMode.dlna.org", "Streaming");
  replyHeaders.Add("scmsFlag.dlna.org", "11");
  if (const std::string* features = headers.Get("getContentFeatures.dlna.org")) {
    if (*features != "1") {
      AnswerError(response, 400, "Bad Request");
      return 0;
    }
    std::string value = "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=1";
    if (!transcode) {
      const std::string info = KivUpnpProtocolInfo::GetProtocolInfo(
          std::string(".") + GetFileExtensionForType(file.fileType), KivUpnpMediaKind::kMusic,
          headers);
      value = info.substr(info.rfind(':') + 1);
    }
    replyHeaders.Add("contentFeatures.dlna.org", value);
  }
  if (headers.Get("TimeSeekRange.dlna.org") != nullptr) {
    AnswerError(response, 406, "Not Acceptable");
    return 0;
  }
  if (plan.partial) {
    KIV_INFO_LIMITED("SetContentRange() Skip %u Size %lld Total %lld", plan.skip, static_cast<long long>(plan.length),
                     static_cast<long long>(plan.rangeStart + plan.length));
    response.SetStatus(206, "Partial Content");
    response.SetProtocol("HTTP/1.1");
    replyHeaders.Set("Content-Range", plan.contentRange);
  }
  entity.SetContentLength(plan.sizeKnown ? plan.length : KivHttpEntity::kLengthUnknown);

  if (request.GetMethod() == "HEAD") {
    if (dlnaTesting) {
      Peer known;
      if (!_clientCache->GetPeerServerNameById(peerId, known)) {
        KIV_WARNING_LIMITED("HttpServerBase::SendRemoteFile: no buddy of id %d", peerId);
      }
      PreCreateClientConnection(peer);
    }
    return 0;
  }

  if (transcode && plan.sizeKnown && plan.length > 0) {
    // The encoder's stream is not the announced length: the player reads it fitted to its
    // Content-Length, from a ring of its own that the content cache fills.
    std::shared_ptr<KivInputStream> readSide;
    CreateMediaRing(readSide, stream);
    entity.SetInputStream(std::make_shared<TranscodedReplyBody>(std::move(readSide), plan.length));
  }
  auto wrapper = std::make_unique<PlatinumOutputStreamWrapper>(std::move(stream), plan.byteLimit);
  // An empty body has no first byte to wait for.
  const bool awaitStart = plan.length != 0;
  bool started;
  if (transcode) {
    XMusicProfile delivered = *profile;
    delivered.requestedBitRate = plan.deliveredBitRate;
    // An announced size is filled by the song only at a constant rate: a variable one would
    // leave much of it to silence.
    if (plan.sizeKnown) delivered.vbrSupported = false;
    started = StartSend(_clientCache, response, std::move(wrapper), peerId, peer, file, true, delivered,
                        plan.timeOffset, plan.skip, awaitStart);
  } else {
    started = StartSend(_clientCache, response, std::move(wrapper), peerId, peer, file, false, XProfile(),
                        plan.timeOffset, plan.skip, awaitStart);
  }
  if (!started) entity.SetInputStream(nullptr);
  if (started && response.GetStatusCode() == 200) {
    ThePeerClientMusicEventSignal().Emit(PeerClientMusicEvent(peer.screenName, music));
  }
  return 0;
}

int HttpServerBase::SendRemotePhoto(const KivHttpRequest& request, KivHttpResponse& response,
                                    const KivHttpRequestContext& context,
                                    std::shared_ptr<KivOutputStream> stream, int32_t peerId,
                                    const Peer& peer, const XFile& file) {
  (void)context;
  if (!file.photo) {
    KIV_ERROR("HttpServerBase::SendRemotePhoto: file %u of peer %d has no photo record", file.id,
              peerId);
    AnswerNotFound(response);
    return 0;
  }
  const KivUrlQuery query(request.GetUrl().GetQuery());
  const std::string* sizeName = query.GetField("imageSize");
  const std::string* userAgent = request.GetHeaders().Get("User-Agent");
  const XPhotoProfile* found = _clientCache->GetXPhotoProfile(
      userAgent ? userAgent->c_str() : nullptr, sizeName ? sizeName->c_str() : nullptr);
  XPhotoProfile profile = *found;
  if (sizeName != nullptr && *sizeName == "customImage") {
    // Numbers from the URL: saturated, a negative one counts as absent.
    const auto dimension = [&](const char* name) -> uint32_t {
      const std::string* text = query.GetField(name);
      const int64_t value = text ? MediaRangeReader::ReadNumber(*text) : 0;
      return value <= 0 ? 0 : value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
    };
    const uint32_t width = dimension("width"), height = dimension("height");
    if (width != 0 && height != 0) {
      profile.maxWidth = width;
      profile.maxHeight = height;
    }
  }

  const XPhotoDelivery delivery = profile.PlanDelivery(file.fileType, file.photo->width, file.photo->height);
  if (profile.Lists(file.fileType)) {
    SetContentType(response, file);
  } else {
    response.GetHeaders().Set("Content-Type", "image/jpeg");
  }
  SetResponseHeaders(response, false);
  auto wrapper = std::make_unique<PlatinumOutputStreamWrapper>(std::move(stream), -1);
  const bool scale = delivery.scaled;
  // A scaled photo is not its stored size: the reply is sent once it is whole (also to a
  // player that takes chunks: a photo that could not be made is then an error status, not
  // an empty success). One that is not scaled is the stored file (the content cache asks
  // for it raw), whose status waits for its first bytes.
  response.GetEntity().SetContentLength(scale ? KivHttpEntity::kLengthFromBody : file.size);
  const bool awaitStart = !scale && file.size != 0;
  StartSend(_clientCache, response, std::move(wrapper), peerId, peer, file, scale, profile, 0, 0, awaitStart);
  return 0;
}

int HttpServerBase::SendAlbumArt(const KivHttpRequest& request, KivHttpResponse& response,
                                 const KivHttpRequestContext& context,
                                 std::shared_ptr<KivOutputStream> stream, int32_t peerId,
                                 const Peer& peer, const XFile& file) {
  (void)context;
  const std::string* userAgent = request.GetHeaders().Get("User-Agent");
  const XMusicProfile* client = _clientCache->GetXMusicProfile(userAgent ? userAgent->c_str() : nullptr);
  const uint32_t artSize = file.music ? file.music->albumartsize : 0;
  // None, or above the player's limit (the buddy drops it: the announced length would
  // never come).
  if (!client->TakesAlbumArt(artSize)) {
    if (client->maxAlbumArtSize == 0 || artSize == 0) {
      KIV_DEBUG("Album Art not found : Client Size(%u), Album Art Size(%u)", client->maxAlbumArtSize, artSize);
    } else {
      KIV_DEBUG("Album Art above the client's limit : Client Size(%u KiB), Album Art Size(%u)",
                client->maxAlbumArtSize, artSize);
    }
    AnswerNotFound(response);
    return 0;
  }
  response.GetHeaders().Set("Content-Type", "image/jpeg");
  SetResponseHeaders(response, false);
  response.GetEntity().SetContentLength(artSize);
  XMusicProfile profile;
  profile.maxAlbumArtSize = client->maxAlbumArtSize;
  profile.albumArtOnly = true;
  StartSend(_clientCache, response, std::make_unique<PlatinumOutputStreamWrapper>(std::move(stream), -1), peerId, peer,
            file, true, profile, 0, 0, true);
  return 0;
}
