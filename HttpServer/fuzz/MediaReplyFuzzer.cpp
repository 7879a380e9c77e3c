// Range text against songs of any size, duration, bit rates, factor and type, through the
// Range reader and the reply plan: no undefined behaviour, a Content-Range that agrees
// with the length, and no length beyond the announced total. The first 20 bytes are the
// song; the rest is the Range value.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HttpServer/MediaRange.h"
#include "HttpServer/MediaReplyPlan.h"

namespace {

uint32_t Take32(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
         static_cast<uint32_t>(data[2]) << 8 | data[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 20) return 0;
  MusicReplyInput in;
  in.fileSize = Take32(data);
  in.stoptimeMs = Take32(data + 4);
  in.bitrate = static_cast<uint16_t>(Take32(data + 8) >> 16);
  in.requestedBitRate = Take32(data + 8) & 0xffff;
  in.fudgeFactor = static_cast<int32_t>(Take32(data + 12));
  in.fileType = data[16] % 16;
  const uint8_t flags = data[17];
  in.transcode = flags & 1;
  in.localPeer = flags & 2;
  in.probeMode = flags & 4;
  in.dlnaTesting = flags & 8;
  in.hasUserAgent = flags & 16;
  in.userAgent = flags & 32 ? "Sonos" : "PLAYSTATION 3";
  in.hasRange = (flags & 64) == 0;
  in.range = std::string_view(reinterpret_cast<const char*>(data + 20), size - 20);

  MediaRange range;
  MediaRangeReader::Read(in.range, range);
  const MusicReplyPlan plan = MusicReplyPlanner::Plan(in);
  if (plan.kind == MusicReplyKind::kError) return 0;
  const int64_t total = in.transcode ? plan.fakeFileSize : in.fileSize;
  if (!plan.sizeKnown) {
    if (plan.length != -1 || plan.partial || !plan.contentRange.empty() || plan.byteLimit != -1) abort();
    return 0;
  }
  if (plan.length < 0 || plan.length > total) abort();
  if (plan.byteLimit != -1 && plan.byteLimit != plan.length) abort();
  // A raw part runs to the end of the file, but for a one-byte range.
  if (!in.transcode && plan.skip + static_cast<uint64_t>(plan.length) != in.fileSize &&
      !(plan.length == 1 && plan.partial)) {
    abort();
  }
  if (plan.kind == MusicReplyKind::kId3Probe && (plan.probeLength == 0 || plan.probeLength > 139)) abort();
  if (plan.contentRange.empty()) {
    if (plan.status != 200 || plan.partial) abort();
    return 0;
  }
  long long first = 0, last = 0, whole = 0;
  if (sscanf(plan.contentRange.c_str(), "bytes %lld-%lld/%lld", &first, &last, &whole) != 3) abort();
  if (first < 0 || last < first || last >= whole) abort();
  int64_t sent = last - first + 1;
  if (plan.kind == MusicReplyKind::kTwoByteProbe) sent = 2;
  if (plan.kind == MusicReplyKind::kId3Probe && sent != plan.probeLength) abort();
  if (plan.kind == MusicReplyKind::kStream && (sent != plan.length || whole != total)) abort();
  if (whole > total && plan.kind != MusicReplyKind::kTwoByteProbe) abort();
  return 0;
}
