// The body of a song transcoded to MP3 for a player: exactly as long as the reply announced.
// The announced size is an estimate (bit rate times duration, grown or cut by the player's
// fudge factor) and the encoder's stream comes out shorter or longer. A stream that ends
// early is followed by zero bytes and one closing silent frame: decoders take the zeros as
// junk after the last frame (ffmpeg, and so chromium, read them into that frame's packet and
// ignore them; zeros alone at the very end would be a packet that fails to decode). A
// stream that runs long is cut after the last whole frame that leaves room for that close.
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
  // The largest closing frame (32 kbit/s MPEG-1 at 32 kHz): room kept before the first frame
  // tells the real one.
  static constexpr uint32_t kMaxClosingFrame = 144;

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
  uint64_t reserve() const;
  // The room left for the stream's bytes before the filler.
  uint64_t room() const;

  const uint64_t _length;
  Mode _mode = Mode::kSearching;
  bool _ended = false;
  uint64_t _streamBytes = 0;
  uint64_t _produced = 0;
  uint64_t _unitLeft = 0;       // bytes of an approved frame or tag still to pass
  bool _tagAllowed = true;      // an ID3v2 tag is looked for only at the stream's start
  std::string _held;            // bytes not yet decided
  std::vector<uint8_t> _closing;  // the silent frame, once a first frame told its form
  bool _filling = false;
  uint64_t _closingStart = 0;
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
