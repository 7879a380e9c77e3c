// The body of a song transcoded to MP3 for a player: exactly as long as the reply announced.
// The announced size is an estimate (the MP3 bit rate the encoder runs at times the duration,
// grown or cut by the player's fudge factor), and the encoder's stream comes out a frame or
// two longer (its delay and last padded frame) or, with a fudge factor, shorter. What is left
// after the stream is silent frames of the stream's own form, at its bit rate where they fit,
// so that decoders count it as silence of about the length its bytes stand for. Frame sizes
// go in steps (104 to 1045 bytes at 44.1 kHz), so a rest that no set of them adds up to
// starts with the few bytes over (fewer than the smallest frame has) as zeros directly after
// the stream's last frame: decoders take them into that frame's packet and ignore them.
// A stream that runs long is cut after the last whole frame that fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HttpKit/KivStream.h"

// The socket-free core: which bytes of the encoder's stream the reply carries, and the
// filler after them.
class Mp3ReplyFitter {
 public:
  // Bytes looked at for a first frame before the stream is taken as it comes (not MP3).
  static constexpr size_t kSearchLimit = 65536;
  // A rest up to this size is laid out frame by frame; above it, frames at the stream's rate
  // go first.
  static constexpr uint32_t kPlannedRest = 4500;

  // One silent frame of the filler: the third header byte (bit rate, sample rate, padding)
  // and its size.
  struct SilentFrame {
    uint8_t rateByte = 0;
    uint16_t bytes = 0;
  };
  // The filler after the stream: zeros (none unless no set of frame sizes adds up to the
  // rest), then bulkFrames frames at the stream's own rate (frame k starting at byte
  // floor(k × numerator / denominator) of them), then the tail's frames.
  struct Filler {
    uint64_t zeros = 0;
    uint8_t ownRate = 0;
    uint64_t perFrameNumerator = 0;
    uint64_t perFrameDenominator = 1;
    uint64_t bulkFrames = 0;
    uint64_t bulkBytes = 0;
    std::vector<SilentFrame> tail;
  };
  // The filler for `rest` bytes after a stream whose first frame's header is `form`.
  static void PlanFiller(const uint8_t form[4], uint64_t rest, Filler* filler);

  explicit Mp3ReplyFitter(uint64_t length) : _length(length) {}

  // The next bytes of the stream; what the reply carries of them is appended to *out.
  void Take(const uint8_t* data, size_t size, std::string* out);
  // The stream ended; bytes held back that the reply still carries are appended to *out.
  void End(std::string* out);
  // Whether filler is due: after End, or once the stream was cut.
  bool FillerDue() const { return _ended || _mode == Mode::kCut; }
  // The next filler bytes (at most size) into buffer; 0 once the reply is whole.
  size_t Fill(uint8_t* buffer, size_t size);
  // Bytes of the stream taken, and of the reply produced (stream and filler).
  uint64_t StreamBytes() const { return _streamBytes; }
  uint64_t Produced() const { return _produced; }
  bool Whole() const { return _produced >= _length; }

 private:
  enum class Mode { kSearching, kFrames, kOpaque, kCut };
  // Decides over bytes at p; returns how many it used (the rest waits for more).
  size_t step(const uint8_t* p, size_t n, bool end, std::string* out);
  // Steps over p from *used while they decide something.
  void run(const uint8_t* p, size_t n, bool end, std::string* out, size_t* used);
  void emit(const uint8_t* p, size_t n, std::string* out);
  // The room left for the stream's bytes.
  uint64_t room() const;
  // Byte i of the filler.
  uint8_t fillerByte(uint64_t i);

  const uint64_t _length;
  Mode _mode = Mode::kSearching;
  bool _ended = false;
  uint64_t _streamBytes = 0;
  uint64_t _produced = 0;
  uint64_t _unitLeft = 0;       // bytes of an approved frame or tag still to pass
  bool _tagAllowed = true;      // an ID3v2 tag is looked for only at the stream's start
  std::string _held;            // bytes not yet decided
  uint8_t _form[4] = {};        // the first frame's header, once found
  bool _hasForm = false;
  bool _filling = false;
  uint64_t _fillerStart = 0;  // _produced when the filler began
  Filler _filler;
  size_t _tailAt = 0;  // the tail frame fillerByte is in, and where it starts
  uint64_t _tailStart = 0;
};

// The reply's body: reads the ring the content cache fills and hands out the fitted bytes.
// A stream that ends before its first byte, or fails, fails the body, so that the connection
// closes and the player asks again.
class TranscodedReplyBody : public KivInputStream {
 public:
  TranscodedReplyBody(std::shared_ptr<KivInputStream> source, uint64_t length);

  int Read(void* buffer, size_t size, size_t& bytesRead) override;
  int WaitReadable(uint32_t timeoutMs) override;
  void Interrupt() override { _source->Interrupt(); }
  void Release() override { _source->Release(); }

 private:
  std::shared_ptr<KivInputStream> _source;
  Mp3ReplyFitter _fitter;
  std::string _ready;
  size_t _readyAt = 0;
  std::vector<uint8_t> _scratch;
  bool _sourceEnded = false;
};
