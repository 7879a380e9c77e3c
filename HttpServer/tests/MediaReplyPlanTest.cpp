// The socket-free parts of a song reply: the Range reader, the size estimate, the reply
// plan and the ID3v1 tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "HttpServer/Id3v1Tag.h"
#include "HttpServer/MediaRange.h"
#include "HttpServer/MediaReplyPlan.h"
#include "Xml/XFileType.h"

namespace {

// The reader checks form, not sense: an end before the start (12 and 3) and a negative end pass
// here, and the reply planner judges them later. The unit must be "bytes=" in lower case. Numbers
// may have leading space and a sign, stop at the first other character and read as 0 when there
// are no digits. A second range after a comma is ignored.
TEST(MediaRangeTest, Table) {
  // The limit is on the length of the text, not on its value: 31 digits are accepted and the
  // number stops at INT64_MAX, while 32 digits make the whole header unreadable.
  const std::string start31(31, '7'), start32(32, '7');
  struct Case {
    std::string text;
    bool ok;
    // In all three fields -1 means not given. A suffix such as "-500" sets that field alone, and
    // "-0" sets it to 0, which differs from a suffix that is absent.
    int64_t start = -1;
    int64_t end = -1;
    int64_t suffix = -1;
  } cases[] = {
      {"bytes=0-99", true, 0, 99},
      {"bytes=100-", true, 100, -1},
      {"bytes=500", true, 500, -1},
      {"bytes=-500", true, -1, -1, 500},
      {"bytes=-0", true, -1, -1, 0},
      {"bytes=-", false},
      {"bytes=-x", false},
      {"bytes=--5", false},
      {"bytes=- 5", false},
      {"bytes=", false},
      {"Bytes=1-2", false},
      {"items=1-2", false},
      {"", false},
      {"bytes=abc-", true, 0, -1},
      {"bytes= \t12-", true, 12, -1},
      {"bytes=+7-", true, 7, -1},
      {"bytes=12x-3y", true, 12, 3},
      {"bytes=5--3", true, 5, -3},
      {"bytes=1-  2 3", true, 1, 2},
      {"bytes=1-   ", true, 1, -1},
      {"bytes=0-99,200-300", true, 0, 99},
      {"bytes=" + start31 + "-", true, INT64_MAX, -1},
      {"bytes=0000000000000000000000000000012-", true, 12, -1},
      {"bytes=" + start32 + "-", false},
      {"bytes=1-" + start31, true, 1, INT64_MAX},
      {"bytes=1-" + start32, false},
      {"bytes=9223372036854775807-", true, INT64_MAX, -1},
      {"bytes=99999999999999999999-", true, INT64_MAX, -1},
      {"bytes=1--99999999999999999999", true, 1, INT64_MIN},
      {std::string("bytes=\0\x01-\xff", 10), true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MediaRange range;
    ASSERT_EQ(MediaRangeReader::Read(c.text, range), c.ok);
    // After a refusal the content of the range has no meaning, so it is not compared.
    if (!c.ok) continue;
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.end, c.end);
    EXPECT_EQ(range.suffix, c.suffix);
  }
}

// The estimate is rate times duration: kbit/s times milliseconds gives bits, and an eighth of that
// is bytes, so 128 * 149000 / 8 = 2,384,000. The rate is the lower of the recorded and the
// requested one, brought down to a rate MP3 has.
TEST(MediaReplyPlanTest, EstimateTranscodedSize) {
  struct Case {
    uint32_t bitrate, requested, stoptime;
    // A correction whose effect depends on the source type. For M4A and ALAC the size grows by
    // twice the factor in percent: 5 adds 10%, turning 2,384,000 into 2,622,400. For MP3 and FLAC
    // a factor of 3 or 5 takes 1% off, giving 2,360,160. Zero changes nothing, and a result below
    // zero becomes 0.
    int32_t factor;
    int type;
    // Zero stands for an unknown size. At the top the result stops at UINT32_MAX: at 320 kbit/s,
    // 107374182 ms gives 4,294,967,280, which still fits, and one millisecond more adds 40 bytes
    // and does not.
    uint32_t expected;
  } cases[] = {
      // The UPnP items' examples: 320 kbit/s at 128, 149 s.
      {320, 128, 149000, 0, FILETYPE_MP3, 2384000},
      {320, 128, 149000, 5, FILETYPE_M4A, 2622400},
      {320, 128, 149000, 5, FILETYPE_MP3, 2360160},
      // The streaming examples: 200 s at 128; 1,000,000 with factor 3.
      {320, 128, 200000, 0, FILETYPE_MP3, 3200000},
      {128, 128, 62500, 3, FILETYPE_M4A, 1060000},
      {128, 128, 62500, 3, FILETYPE_ALAC, 1060000},
      {128, 128, 62500, 3, FILETYPE_MP3, 990000},
      {128, 128, 62500, 3, FILETYPE_FLAC, 990000},
      {96, 128, 1000, 0, FILETYPE_MP3, 12000},
      // Rates MP3 does not carry: the one below, at which the encoder runs (122 → 112,
      // 138 and 156 → 128, 319 → 256); none under 32.
      {122, 128, 60000, 0, FILETYPE_M4A, 840000},
      {138, 320, 60000, 0, FILETYPE_M4A, 960000},
      {156, 320, 60000, 0, FILETYPE_M4A, 960000},
      {320, 319, 1000, 0, FILETYPE_M4A, 32000},
      {320, 161, 1000, 0, FILETYPE_M4A, 20000},
      {7, 128, 1000, 0, FILETYPE_M4A, 4000},
      // No recorded rate: the requested one.
      {0, 128, 1000, 0, FILETYPE_MP3, 16000},
      {0, 7, 1000, 0, FILETYPE_MP3, 4000},
      // Unknown: no duration, or no rate at all.
      {320, 128, 0, 0, FILETYPE_MP3, 0},
      {0, 0, 149000, 0, FILETYPE_MP3, 0},
      // Saturation, never a wrap.
      {65535, 65535, UINT32_MAX, 0, FILETYPE_MP3, UINT32_MAX},
      {320, 320, 107374182, 0, FILETYPE_MP3, 4294967280u},
      {320, 320, 107374183, 0, FILETYPE_MP3, UINT32_MAX},
      {128, 128, 62500, INT32_MAX, FILETYPE_M4A, UINT32_MAX},
      {128, 128, 62500, -100, FILETYPE_M4A, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitrate) + "/" + std::to_string(c.requested) + " " +
                 std::to_string(c.stoptime) + " f" + std::to_string(c.factor) + " t" + std::to_string(c.type));
    EXPECT_EQ(EstimateTranscodedSize(c.bitrate, c.requested, c.stoptime, c.factor, c.type), c.expected);
  }
}

// A raw MP3 of 1,000,000 bytes at 128 kbit/s; transcoded cases change it.
MusicReplyInput RawSong() {
  // The numbers agree with each other: 128 * 62500 / 8 is exactly the file size of 1,000,000.
  // Everything not set here keeps the default of the input type, so a row has no range and no user
  // agent until its change adds them.
  MusicReplyInput input;
  input.fileSize = 1000000;
  input.fileType = FILETYPE_MP3;
  input.bitrate = 128;
  input.stoptimeMs = 62500;
  input.requestedBitRate = 128;
  return input;
}

// A 5,000,000-byte song of 200 s at 320 kbit/s, transcoded at 128: estimate 3,200,000.
MusicReplyInput TranscodedSong() {
  // Built on RawSong, from which it takes the requested rate of 128. File size and estimate differ
  // on purpose, 5,000,000 against 3,200,000, so a plan that uses the wrong one gives a different
  // length.
  MusicReplyInput input = RawSong();
  input.fileSize = 5000000;
  input.fileType = FILETYPE_M4A;
  input.transcode = true;
  input.bitrate = 320;
  input.stoptimeMs = 200000;
  return input;
}

// Each row takes a base song, changes it and compares the plan. For raw songs the end of a range
// is ignored unless it asks for a single byte: 10-19 gives the 999,990 bytes from 10 onward. A
// start at or past the size gives 416; an unreadable header or an end before the start gives 400.
// For a transcoded song an explicit start is held against the estimate and also against the stored
// file, so 2,500,000 fails when the file has 2,000,000 bytes.
TEST(MediaReplyPlanTest, Table) {
  using Kind = MusicReplyKind;
  // Makes a change function that sets the header. It captures the pointer, not a copy of the text,
  // which works because the rows pass string literals.
  const auto range = [](const char* text) {
    return [text](MusicReplyInput& in) {
      in.hasRange = true;
      in.range = text;
    };
  };
  // Same idea for a client's name, with a range unless rangeText is null. The name selects the tag
  // probes: "PLAYSTATION 3" must match in full, as the row with an extra x streams, and it must
  // ask for the last 128 to 139 bytes. For Sonos the probe is an open range or a suffix; with an
  // explicit end it gets an ordinary part.
  const auto agent = [](const char* text, const char* rangeText) {
    return [text, rangeText](MusicReplyInput& in) {
      in.hasUserAgent = true;
      in.userAgent = text;
      if (rangeText != nullptr) {
        in.hasRange = true;
        in.range = rangeText;
      }
    };
  };
  struct Case {
    const char* name;
    // A function and not a value, so that each row starts from a fresh input, and a row that needs
    // another file size can give its own lambda.
    std::function<MusicReplyInput()> base;
    std::function<void(MusicReplyInput&)> change;
    Kind kind;
    // A range from byte 0 is answered with 200 and the whole song, unless DLNA testing is on,
    // which asks for 206. A suffix gets 206 even when it covers the whole song.
    int status;
    // -1 means the size is unknown, as for a transcoded song without a duration or without any
    // rate. Such a reply ignores the range and is sent whole with 200, though a start past the
    // stored file is still refused.
    int64_t length = 0;
    std::string contentRange = "";
    // For a raw song this is the number of bytes to pass over, equal to the start of the range.
    // For a transcoded one it is not a byte count: a start halfway through the estimate gives
    // 16383.
    uint32_t skip = 0;
    // Whole seconds into a transcoded song, in proportion to the estimate: byte 1,600,000 of
    // 3,200,000 in a song of 200 s gives 100. Raw songs leave it at 0.
    uint32_t timeOffset = 0;
    // Size of the tag answer, taken from the length of the range: 999861-999999 covers 139 bytes.
    // It stays 0 for every other kind of reply, the two-byte probe included.
    uint32_t probeLength = 0;
  } cases[] = {
      {"raw whole", RawSong, [](MusicReplyInput&) {}, Kind::kStream, 200, 1000000},
      {"raw from 1000", RawSong, range("bytes=1000-"), Kind::kStream, 206, 999000, "bytes 1000-999999/1000000", 1000},
      {"raw from 0", RawSong, range("bytes=0-"), Kind::kStream, 200, 1000000},
      {"raw from 0, DLNA", RawSong, [](MusicReplyInput& in) { in.dlnaTesting = true, in.hasRange = true, in.range = "bytes=0-"; },
       Kind::kStream, 206, 1000000, "bytes 0-999999/1000000"},
      {"raw end is ignored", RawSong, range("bytes=10-19"), Kind::kStream, 206, 999990, "bytes 10-999999/1000000", 10},
      {"raw end at the size", RawSong, range("bytes=0-1000000"), Kind::kStream, 200, 1000000},
      {"raw end past the size", RawSong, range("bytes=100-5000000"), Kind::kStream, 206, 999900,
       "bytes 100-999999/1000000", 100},
      {"raw end far past the size", RawSong, range("bytes=100-99999999999999999999"), Kind::kStream, 206, 999900,
       "bytes 100-999999/1000000", 100},
      {"one byte from 0: the whole song", RawSong, range("bytes=0-0"), Kind::kStream, 200, 1000000},
      {"one byte", RawSong, range("bytes=500-500"), Kind::kStream, 206, 1, "bytes 500-500/1000000", 500},
      {"the last byte", RawSong, range("bytes=999999-999999"), Kind::kStream, 206, 1, "bytes 999999-999999/1000000",
       999999},
      {"the last byte, end past the size", RawSong, range("bytes=999999-1000005"), Kind::kStream, 206, 1,
       "bytes 999999-999999/1000000", 999999},
      {"end before start", RawSong, range("bytes=9-5"), Kind::kError, 400},
      {"start at the size with an end", RawSong, range("bytes=1000000-1000005"), Kind::kError, 416},
      {"suffix range", RawSong, range("bytes=-500"), Kind::kStream, 206, 500, "bytes 999500-999999/1000000", 999500},
      {"suffix of the whole song", RawSong, range("bytes=-1000000"), Kind::kStream, 206, 1000000,
       "bytes 0-999999/1000000"},
      {"suffix longer than the song", RawSong, range("bytes=-5000000"), Kind::kStream, 206, 1000000,
       "bytes 0-999999/1000000"},
      {"empty suffix", RawSong, range("bytes=-0"), Kind::kError, 416},
      {"suffix of an empty file", [] { auto in = RawSong(); in.fileSize = 0; return in; }, range("bytes=-10"),
       Kind::kError, 416},
      {"long start", RawSong, range("bytes=00000000000000000000000000000001-"), Kind::kError, 400},
      {"start past the size", RawSong, range("bytes=1000001-"), Kind::kError, 416},
      {"start at the size", RawSong, range("bytes=1000000-"), Kind::kError, 416},
      {"huge start", RawSong, range("bytes=99999999999999999999999-"), Kind::kError, 416},
      {"end past the size from 0", RawSong, range("bytes=0-1000001"), Kind::kStream, 200, 1000000},
      {"transcoded whole", TranscodedSong, [](MusicReplyInput&) {}, Kind::kStream, 200, 3200000},
      {"transcoded from the middle", TranscodedSong, range("bytes=1600000-"), Kind::kStream, 206, 1600000,
       "bytes 1600000-3199999/3200000", 16383, 100},
      {"transcoded end past the estimate", TranscodedSong, range("bytes=1600000-3200001"), Kind::kStream, 206, 1600000,
       "bytes 1600000-3199999/3200000", 16383, 100},
      {"transcoded suffix", TranscodedSong, range("bytes=-1600000"), Kind::kStream, 206, 1600000,
       "bytes 1600000-3199999/3200000", 16383, 100},
      // The start comes from the estimate, not the stored file, which may be shorter.
      {"transcoded suffix of a short file", [] { auto in = TranscodedSong(); in.fileSize = 1000000; return in; },
       range("bytes=-1600000"), Kind::kStream, 206, 1600000, "bytes 1600000-3199999/3200000", 16383, 100},
      {"transcoded suffix longer than the estimate", TranscodedSong, range("bytes=-9000000"), Kind::kStream, 206,
       3200000, "bytes 0-3199999/3200000"},
      {"transcoded one byte", TranscodedSong, range("bytes=1600000-1600000"), Kind::kStream, 206, 1,
       "bytes 1600000-1600000/3200000", 16383, 100},
      {"transcoded start at the estimate with an end", TranscodedSong, range("bytes=3200000-3200009"), Kind::kError,
       416},
      {"transcoded start at the estimate", TranscodedSong, range("bytes=3200000-"), Kind::kError, 416},
      {"transcoded start past the estimate", TranscodedSong, range("bytes=4000000-"), Kind::kError, 416},
      {"transcoded start past the real size", [] { auto in = TranscodedSong(); in.fileSize = 2000000; return in; },
       range("bytes=2500000-"), Kind::kError, 416},
      {"fudge 3 on M4A", TranscodedSong, [](MusicReplyInput& in) { in.fudgeFactor = 3; }, Kind::kStream, 200, 3392000},
      {"fudge 3 on a raw file keeps its size", RawSong, [](MusicReplyInput& in) { in.fudgeFactor = 3; }, Kind::kStream, 200,
       1000000},
      {"two-byte probe", RawSong, [](MusicReplyInput& in) { in.probeMode = true, in.hasRange = true, in.range = "bytes=0-1"; },
       Kind::kTwoByteProbe, 206, 1000000, "bytes 0-1/1000000"},
      {"two bytes without probe mode", RawSong, range("bytes=0-1"), Kind::kStream, 200, 1000000},
      {"PS3 last 128", RawSong, agent("PLAYSTATION 3", "bytes=999872-999999"), Kind::kId3Probe, 206, 1000000,
       "bytes 999872-999999/1000000", 0, 0, 128},
      {"PS3 last 139", RawSong, agent("PLAYSTATION 3", "bytes=999861-999999"), Kind::kId3Probe, 206, 1000000,
       "bytes 999861-999999/1000000", 0, 0, 139},
      {"PS3 last 140", RawSong, agent("PLAYSTATION 3", "bytes=999860-999999"), Kind::kStream, 206, 140,
       "bytes 999860-999999/1000000", 999860},
      {"PS3 on a transcoded song", TranscodedSong, agent("PLAYSTATION 3", "bytes=3199872-3199999"), Kind::kId3Probe, 206,
       128, "bytes 3199872-3199999/3200000", 32765, 199, 128},
      {"PS3 prefix only", RawSong, agent("PLAYSTATION 3 x", "bytes=999872-999999"), Kind::kStream, 206, 128,
       "bytes 999872-999999/1000000", 999872},
      // An empty file and a start without an end: no tag of nothing.
      {"PS3 empty file", [] { auto in = RawSong(); in.fileSize = 0; return in; }, agent("PLAYSTATION 3", "bytes=0"),
       Kind::kStream, 200, 0},
      {"Sonos tag", RawSong, agent("Sonos", "bytes=999872-"), Kind::kId3Probe, 206, 1000000,
       "bytes 999872-999999/1000000", 0, 0, 128},
      {"Sonos tag as a suffix", RawSong, agent("Sonos", "bytes=-128"), Kind::kId3Probe, 206, 1000000,
       "bytes 999872-999999/1000000", 0, 0, 128},
      {"Sonos with an end", RawSong, agent("Sonos", "bytes=999872-999999"), Kind::kStream, 206, 128,
       "bytes 999872-999999/1000000", 999872},
      {"no duration: unknown size", TranscodedSong, [](MusicReplyInput& in) { in.stoptimeMs = 0; }, Kind::kStream, 200, -1},
      {"no duration ignores the range", TranscodedSong,
       [](MusicReplyInput& in) { in.stoptimeMs = 0, in.hasRange = true, in.range = "bytes=100-200"; }, Kind::kStream, 200, -1},
      {"no duration, start past the file", TranscodedSong,
       [](MusicReplyInput& in) { in.stoptimeMs = 0, in.hasRange = true, in.range = "bytes=5000001-"; }, Kind::kError, 416},
      {"no rate at all: unknown size", TranscodedSong,
       [](MusicReplyInput& in) { in.bitrate = 0, in.requestedBitRate = 0, in.hasRange = true, in.range = "bytes=100-"; },
       Kind::kStream, 200, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MusicReplyInput input = c.base();
    c.change(input);
    const MusicReplyPlan plan = MusicReplyPlanner::Plan(input);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.status, c.status);
    // A refused request has just a kind and a status to compare; the other columns are left at
    // their defaults in those rows.
    if (c.kind == Kind::kError) continue;
    // A probe's own length is its body's.
    if (c.kind != Kind::kId3Probe && c.kind != Kind::kTwoByteProbe) {
      EXPECT_EQ(plan.length, c.length);
    }
    // Empty for a 200 reply. For a raw song whose end was ignored it names the end really sent,
    // 999999, and not the one the client asked for.
    EXPECT_EQ(plan.contentRange, c.contentRange);
    // Skip and time offset tell a stream where to begin, so they are compared for streams alone; a
    // probe is answered from a small body.
    if (c.kind == Kind::kStream) {
      EXPECT_EQ(plan.skip, c.skip);
      EXPECT_EQ(plan.timeOffset, c.timeOffset);
    }
    EXPECT_EQ(plan.probeLength, c.probeLength);
    // A length of 0 counts as known, which the empty file relies on; only -1 means unknown. The
    // byte limit checked next is -1 when there is none, and a nonzero fudge factor sets it to the
    // planned length even for a whole raw song.
    EXPECT_EQ(plan.sizeKnown, c.length >= 0);
    // A one-byte part is held to its byte: the reply would run on to the end otherwise.
    EXPECT_EQ(plan.byteLimit, input.fudgeFactor != 0 || c.length == 1 ? plan.length : -1);
  }
}

// The rate reported for what is actually sent, with 128 requested in every row. The usual answer
// is the lower of recorded and requested; a raw MP3 of the local peer keeps its recorded 320, but
// a FLAC or a transcoded song from there does not. Only transcoded songs are moved to a rate MP3
// has: 122 becomes 112 and 24 rises to 32, while raw stays at 122.
TEST(MediaReplyPlanTest, DeliveredBitRate) {
  struct Case {
    const char* name;
    bool transcode, localPeer;
    int type;
    uint32_t bitrate;
    uint32_t expected;
  } cases[] = {
      {"raw from a buddy", false, false, FILETYPE_MP3, 320, 128},
      {"raw from the local peer", false, true, FILETYPE_MP3, 320, 320},
      {"FLAC from the local peer", false, true, FILETYPE_FLAC, 320, 128},
      {"transcoded from the local peer", true, true, FILETYPE_MP3, 320, 128},
      {"transcoded, lower rate", true, false, FILETYPE_M4A, 96, 96},
      {"transcoded, no recorded rate", true, false, FILETYPE_M4A, 0, 128},
      {"transcoded, a rate MP3 does not carry", true, false, FILETYPE_M4A, 122, 112},
      {"transcoded, under MP3's lowest rate", true, false, FILETYPE_M4A, 24, 32},
      {"raw, a rate MP3 does not carry", false, false, FILETYPE_M4A, 122, 122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the raw song for its requested rate and its duration; the row then replaces
    // type, rate and both flags.
    MusicReplyInput input = RawSong();
    input.transcode = c.transcode;
    input.localPeer = c.localPeer;
    input.fileType = c.type;
    input.bitrate = c.bitrate;
    EXPECT_EQ(MusicReplyPlanner::Plan(input).deliveredBitRate, c.expected);
  }
}

// An ID3v1 tag occupies the last 128 bytes of a file, so a longer probe gets its zero bytes in
// front: 139 - 128 = 11 zeros and then the tag. A shorter one gets a piece of the tag, with no
// padding.
TEST(MediaReplyPlanTest, ProbeBody) {
  const std::string tag(128, 'T');
  EXPECT_EQ(MusicReplyPlanner::ProbeBody(tag, 128), tag);
  EXPECT_EQ(MusicReplyPlanner::ProbeBody(tag, 139), std::string(11, '\0') + tag);
  EXPECT_EQ(MusicReplyPlanner::ProbeBody(tag, 2), "TT");
}

// Characters up to U+00FF become one byte each, and one beyond that range becomes a single
// question mark however many bytes it took. After a bad sequence reading goes on with the next
// byte that can start a character, so the A after a lone lead byte is kept. A NUL passes through.
TEST(Id3v1TagTest, ToLatin1) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the break, the letter b or A would become part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xe9"},
      {"\xc2\xa0x\xc3\xbf", "\xa0x\xff"},
      {"\xe2\x82\xac 5", "? 5"},           // beyond Latin-1
      {"\xf0\x9f\x8e\xb5!", "?!"},         // four bytes
      {"a\xff" "b", "a?b"},                 // not UTF-8
      {"a\xc3", "a?"},                      // cut sequence
      {"\xc3" "A", "?A"},                   // missing continuation
      {"\xc0\xaf", "??"},                   // overlong lead
      {"\xe0\x80\xaf", "?"},                // overlong three-byte form
      {"\xed\xa0\x80", "?"},                // surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Id3v1Tag::ToLatin1(in), out) << in;
}

// Checks the fixed layout of 128 bytes: a marker of 3, then title, artist and album of 30 each, 34
// bytes left at zero and the genre in the last one.
TEST(Id3v1TagTest, Layout) {
  // The title takes 8 bytes in UTF-8 but 7 in Latin-1, so 23 zeros fill its field. The artist of
  // 40 letters is cut to 30 and fills its field to the end, with no zero after it; a reader has to
  // go by the field width.
  const auto tag = Id3v1Tag::Render("Title \xc3\xa9", std::string(40, 'a'), "Album");
  const std::string bytes(tag.begin(), tag.end());
  EXPECT_EQ(bytes.substr(0, 3), "TAG");
  EXPECT_EQ(bytes.substr(3, 30), std::string("Title \xe9") + std::string(23, '\0'));
  EXPECT_EQ(bytes.substr(33, 30), std::string(30, 'a'));
  EXPECT_EQ(bytes.substr(63, 30), std::string("Album") + std::string(25, '\0'));
  EXPECT_EQ(bytes.substr(93, 34), std::string(34, '\0'));
  // 255 is the usual value for no genre. The cast is needed because a signed char would hold this
  // byte as -1 and the comparison would fail.
  EXPECT_EQ(static_cast<uint8_t>(bytes[127]), 255);
}

}  // namespace
