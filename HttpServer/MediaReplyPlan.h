// What a song reply will be, decided before any header is written: the size the player
// is told, the range answered, where the content cache starts, and the probe replies some
// players ask for first. No I/O: the senders apply the plan, tests and the fuzz target
// check it directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The bit rate (kbit/s) a song transcoded to MP3 is delivered at: the smaller of the
// recorded and the requested rate (a recorded rate of 0 counts as the requested one), brought
// down to one MP3 carries (the highest MPEG-1 Layer III rate not above it, 32 at least), so
// that the encoder runs at exactly the rate the sizes are reckoned with. 0 stays 0 (unknown).
uint32_t TranscodedBitRate(uint32_t bitrate, uint32_t requestedBitRate);
// The highest MPEG-1 Layer III bit rate not above kbps; 32 below it, 0 for 0.
uint32_t Mp3CarriedBitRate(uint32_t kbps);

// Size announced for a song transcoded to MP3: (rate / 8) × duration in ms, rate being
// TranscodedBitRate. With a fudge factor f ≠ 0, M4A and ALAC sources (whose MP3 comes out
// larger) add 2f %, other sources take off 1 %. 64-bit, saturating at 2^32 − 1. 0 means
// unknown (no duration, or no rate).
uint32_t EstimateTranscodedSize(uint32_t bitrate, uint32_t requestedBitRate, uint32_t stoptimeMs,
                                int32_t fudgeFactor, int fileType);

struct MusicReplyInput {
  uint32_t fileSize = 0;
  int fileType = 0;
  bool transcode = false;
  bool localPeer = false;
  uint32_t bitrate = 0;  // kbit/s as recorded
  uint32_t stoptimeMs = 0;
  uint32_t requestedBitRate = 0;
  int32_t fudgeFactor = 0;
  bool probeMode = false;  // two-byte probe ("twoByteHack" of a non-default profile)
  bool hasUserAgent = false;
  std::string_view userAgent;
  bool dlnaTesting = false;
  bool hasRange = false;
  std::string_view range;
};

enum class MusicReplyKind {
  kError,          // status and reason only
  kTwoByteProbe,   // 206, body "ID"
  kId3Probe,       // 206, the last probeLength bytes of (zeros, ID3v1 tag)
  kStream,         // 200 or 206, the body from the content cache
};

struct MusicReplyPlan {
  MusicReplyKind kind = MusicReplyKind::kError;
  int status = 0;
  const char* reason = "";
  uint32_t deliveredBitRate = 0;
  uint32_t fakeFileSize = 0;
  // False for a transcoded song of unknown size: no Content-Length, the body ends with
  // the connection, no byte limit.
  bool sizeKnown = true;
  int64_t rangeStart = -1;
  int64_t rangeEnd = -1;
  uint32_t skip = 0;        // bytes (raw) or 1/32767 of the song (transcoded)
  uint32_t timeOffset = 0;  // seconds (transcoded)
  int64_t length = 0;       // Content-Length; -1 unknown
  bool partial = false;
  std::string contentRange;  // "Content-Range" value, empty for none
  int64_t byteLimit = -1;    // wrapper limit, -1 none
  uint32_t probeLength = 0;  // kId3Probe: bytes sent
};

class MusicReplyPlanner {
 public:
  // Range starts within this many bytes of the end make a "PLAYSTATION 3" request an
  // ID3v1 probe.
  static constexpr int64_t kPs3ProbeWindow = 139;

  static MusicReplyPlan Plan(const MusicReplyInput& input);
  // The probe body: the last `length` bytes of (zeros, tag); length at most 139.
  static std::string ProbeBody(const std::string& tag, uint32_t length);
};
