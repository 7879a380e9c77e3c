// MPEG audio frame headers: the validity rule shared by the MP3 parser (its VBR check) and
// the MP3 decoder (its seek), and a look at the first frames of a stream.
#pragma once

#include <cstddef>
#include <cstdint>

struct Mp3FrameHeader {
  int version = 0;      // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
  int layer = 0;        // 1, 2 or 3
  int bitRate = 0;      // kbit/s; 0 for a free-format frame
  int sampleRate = 0;   // Hz
  int channelMode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  bool crc = false;     // a 16-bit check follows the header
  uint32_t frameBytes = 0;  // header included; 0 for a free-format frame
};

// The four bytes at header form a valid frame header: sync, no reserved version, layer,
// bit-rate index, sample-rate index or emphasis, and for MPEG-1 Layer II only bit rates
// the channel mode allows.
bool IsValidMp3FrameHeader(const uint8_t* header);
// The header's values when it is valid.
bool ReadMp3FrameHeader(const uint8_t* header, Mp3FrameHeader* out);

enum Mp3BitRateKind {
  MP3_NO_FRAMES,          // no run of frames found
  MP3_CONSTANT,           // every frame looked at has one bit rate
  MP3_VARIABLE_XING,      // the first frame is a Xing, Info or VBRI header
  MP3_VARIABLE_NO_XING,   // bit rates differ and no Xing or Info header says so
};

// What a Xing, Info or VBRI header tells of the whole stream.
struct Mp3XingSummary {
  uint32_t frames = 0;          // audio frames after this one; 0 when the header does not say
  uint32_t bytes = 0;           // the stream's bytes; 0 when the header does not say
  uint32_t durationMs = 0;      // frames times the samples of a frame, over the sample rate
  bool constant = false;        // an "Info" header: the encoder's mark of a constant bit rate
};

// How the bit rate runs over the first frames (at most maxFrames) of the audio in bytes,
// which start at or shortly before the first frame. With MP3_VARIABLE_XING, xing (when
// given) gets the header's counts.
Mp3BitRateKind ClassifyMp3BitRate(const uint8_t* bytes, std::size_t count, int maxFrames = 32,
                                  Mp3XingSummary* xing = nullptr);
// Samples one frame carries.
uint32_t Mp3SamplesPerFrame(const Mp3FrameHeader& frame);
