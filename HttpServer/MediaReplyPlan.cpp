#include "HttpServer/MediaReplyPlan.h"

#include <algorithm>

#include "HttpServer/MediaRange.h"
#include "Xml/XFileType.h"

uint32_t Mp3CarriedBitRate(uint32_t kbps) {
  static constexpr uint32_t kRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  if (kbps == 0) return 0;
  uint32_t carried = kRates[0];
  for (const uint32_t rate : kRates) {
    if (rate <= kbps) carried = rate;
  }
  return carried;
}

uint32_t TranscodedBitRate(uint32_t bitrate, uint32_t requestedBitRate) {
  return Mp3CarriedBitRate(bitrate == 0 ? requestedBitRate : std::min(bitrate, requestedBitRate));
}

uint32_t EstimateTranscodedSize(uint32_t bitrate, uint32_t requestedBitRate, uint32_t stoptimeMs,
                                int32_t fudgeFactor, int fileType) {
  const uint32_t rate = TranscodedBitRate(bitrate, requestedBitRate);
  // (2^32 / 8) × 2^32 < 2^61 and a 2f % change stays inside 128 bits.
  __extension__ using Wide = __int128;
  Wide size = static_cast<Wide>(rate / 8) * stoptimeMs;
  if (fudgeFactor != 0) {
    if (fileType == FILETYPE_M4A || fileType == FILETYPE_ALAC) {
      size += 2 * static_cast<Wide>(fudgeFactor) * (size / 100);
    } else {
      size -= size / 100;
    }
  }
  if (size < 0) return 0;
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

namespace {

MusicReplyPlan Refuse(MusicReplyPlan plan, int status) {
  plan.kind = MusicReplyKind::kError;
  plan.status = status;
  plan.reason = status == 400 ? "Bad Request" : "Requested range not satisfiable";
  return plan;
}

std::string RangeText(int64_t first, int64_t last, int64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

}  // namespace

MusicReplyPlan MusicReplyPlanner::Plan(const MusicReplyInput& in) {
  MusicReplyPlan plan;
  int64_t suffix = -1;
  if (in.hasRange) {
    MediaRange range;
    if (!MediaRangeReader::Read(in.range, range)) return Refuse(plan, 400);
    plan.rangeStart = range.start;
    plan.rangeEnd = range.end;
    suffix = range.suffix;
  }

  // FLAC files are never streamed at their own rate, even from the local peer.
  const bool localPeer = in.localPeer && in.fileType != FILETYPE_FLAC;
  if (in.transcode) {
    plan.deliveredBitRate = TranscodedBitRate(in.bitrate, in.requestedBitRate);
  } else {
    plan.deliveredBitRate = localPeer ? in.bitrate : std::min(in.bitrate, in.requestedBitRate);
  }
  // A raw file keeps its real size, so that probe offsets agree with Content-Length.
  plan.fakeFileSize = in.transcode ? EstimateTranscodedSize(in.bitrate, in.requestedBitRate,
                                                            in.stoptimeMs, in.fudgeFactor,
                                                            in.fileType)
                                   : in.fileSize;
  const int64_t fake = plan.fakeFileSize;
  const int64_t size = in.fileSize;
  // The size the player is told: ranges are read against it.
  const int64_t limit = in.transcode ? fake : size;

  if (suffix >= 0) {
    // The last bytes (all of them when fewer): a start from the told size, never past it.
    if (suffix == 0) return Refuse(plan, 416);
    plan.rangeStart = std::max<int64_t>(limit - suffix, 0);
    plan.rangeEnd = -1;
  } else if (plan.rangeStart >= 0 && plan.rangeStart > size) {
    return Refuse(plan, 416);
  }

  plan.kind = MusicReplyKind::kStream;
  plan.status = 200;
  plan.reason = "OK";
  if (in.transcode && (in.stoptimeMs == 0 || fake == 0)) {
    // Nothing tells the size: the whole song from its start, ended by the close.
    plan.sizeKnown = false;
    plan.rangeStart = plan.rangeEnd = -1;
    plan.length = -1;
    return plan;
  }

  // An end at or past the told size is its last byte; a start after the end does not read.
  if (plan.rangeStart >= 0 && plan.rangeEnd >= 0) {
    plan.rangeEnd = std::min(plan.rangeEnd, limit - 1);
    if (plan.rangeStart > plan.rangeEnd) return Refuse(plan, plan.rangeStart >= limit ? 416 : 400);
  }
  // A part runs to the end of the song, whatever end it names, but for a one-byte range:
  // that byte alone.
  const bool oneByte = plan.rangeStart > 0 && plan.rangeEnd == plan.rangeStart;

  if (!in.transcode) {
    plan.skip = plan.rangeStart > 0 ? static_cast<uint32_t>(plan.rangeStart) : 0;
    plan.length = size - plan.skip;
  } else {
    // A start past the estimate is refused below; clamped here so the conversions stay
    // in range.
    const double position = static_cast<double>(std::clamp<int64_t>(plan.rangeStart, 0, fake));
    plan.timeOffset = static_cast<uint32_t>(position / fake * in.stoptimeMs / 1000);
    plan.skip = static_cast<uint32_t>(position / fake * 32767);
    if (plan.rangeStart >= 0) plan.rangeStart = std::min(plan.rangeStart, fake);
    plan.length = fake - std::max<int64_t>(plan.rangeStart, 0);
  }
  if (oneByte) plan.length = std::min<int64_t>(plan.length, 1);

  // The probe's two bytes must fit in what it announces.
  if (in.probeMode && plan.rangeStart == 0 && plan.rangeEnd == 1 && plan.length >= 2) {
    plan.kind = MusicReplyKind::kTwoByteProbe;
    plan.status = 206;
    plan.reason = "Partial Content";
    plan.contentRange = RangeText(0, 1, plan.length);
    return plan;
  }
  if (in.hasUserAgent && plan.rangeStart >= 0) {
    const bool ps3 = in.userAgent == "PLAYSTATION 3" && plan.rangeEnd >= 0 && plan.rangeEnd == fake - 1 &&
                     fake - 1 - plan.rangeStart < kPs3ProbeWindow;
    const bool sonos = in.userAgent == "Sonos" && plan.rangeEnd < 0 && plan.rangeStart == fake - 128;
    if (ps3 || sonos) {
      plan.kind = MusicReplyKind::kId3Probe;
      plan.status = 206;
      plan.reason = "Partial Content";
      plan.probeLength = static_cast<uint32_t>(fake - plan.rangeStart);
      plan.contentRange = RangeText(plan.rangeStart, fake - 1, fake);
      return plan;
    }
  }

  // A suffix range is answered as one even when it covers the whole song.
  plan.partial = in.dlnaTesting || suffix >= 0 ? plan.rangeStart >= 0 : plan.rangeStart > 0;
  if (plan.partial) {
    // An empty part (a start at the end) has no byte to send: not satisfiable.
    if (plan.length <= 0) return Refuse(plan, 416);
    plan.status = 206;
    plan.reason = "Partial Content";
    plan.contentRange =
        RangeText(plan.rangeStart, plan.rangeStart + plan.length - 1, oneByte ? limit : plan.rangeStart + plan.length);
  }
  if (in.fudgeFactor != 0 || oneByte) plan.byteLimit = plan.length;
  return plan;
}

std::string MusicReplyPlanner::ProbeBody(const std::string& tag, uint32_t length) {
  if (length <= tag.size()) return tag.substr(tag.size() - length);
  return std::string(length - tag.size(), '\0') + tag;
}
