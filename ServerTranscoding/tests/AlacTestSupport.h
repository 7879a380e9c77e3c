// Builders of ALAC test input: a bit writer for hand-made frames, the codec data the demuxer
// makes, whole M4A files around given frames with every table field settable; and a decoding
// of a file through the factory's decoder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerTranscoding/PcmDecoder.h"
#include "Xml/XFileType.h"

namespace alactest {

class BitWriter {
 public:
  // The low `bits` bits of value, most significant first.
  BitWriter& Put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (_bits % 8 == 0) _bytes.push_back(0);
      if (i < 64 && ((value >> i) & 1)) _bytes.back() |= static_cast<uint8_t>(0x80 >> (_bits % 8));
      ++_bits;
    }
    return *this;
  }
  // A frame's header: element (0 mono, 1 stereo), count written when given.
  BitWriter& Header(uint32_t element, std::optional<uint32_t> count, uint32_t uncodedBytes,
                    bool notCompressed) {
    Put(element, 3).Put(0, 4).Put(0, 12).Put(count.has_value(), 1).Put(uncodedBytes, 2);
    Put(notCompressed, 1);
    if (count) Put(*count, 32);
    return *this;
  }
  BitWriter& Channel(uint32_t type, uint32_t quantisation, uint32_t riceModifier,
                     const std::vector<int16_t>& coefficients) {
    Put(type, 4).Put(quantisation, 4).Put(riceModifier, 3).Put(coefficients.size(), 5);
    for (int16_t c : coefficients) Put(static_cast<uint16_t>(c), 16);
    return *this;
  }
  // A residual as the decoder reads it while its Rice parameter is 1: small values in unary,
  // larger ones escaped with `width` bits.
  BitWriter& Residual(int32_t residual, int width) {
    const uint32_t v = residual >= 0 ? 2 * static_cast<uint32_t>(residual)
                                     : 2 * static_cast<uint32_t>(-static_cast<int64_t>(residual)) - 1;
    return Coded(v, width);
  }
  BitWriter& Coded(uint32_t v, int width) {
    if (v <= 8) return Put((1u << v) - 1, static_cast<int>(v)).Put(0, 1);
    return Put(0x1FF, 9).Put(v, width);
  }
  const std::vector<uint8_t>& Bytes() const { return _bytes; }

 private:
  std::vector<uint8_t> _bytes;
  std::size_t _bits = 0;
};

struct CodecSettings {
  uint32_t maxSamplesPerFrame = 4;
  uint8_t sampleSize = 16;
  uint8_t historyMultiplier = 40;
  uint8_t initialHistory = 200;  // at or above 128 and with modifier 0: no zero runs, k = 1
  uint8_t parameterLimit = 14;
  uint8_t channels = 2;
};

inline void Append32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}
inline void Append16(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}
inline void AppendText(std::vector<uint8_t>* out, const std::string& text) {
  out->insert(out->end(), text.begin(), text.end());
}

// The nested "alac" atom of a sample description entry: 36 bytes.
inline std::vector<uint8_t> AlacAtom(const CodecSettings& s) {
  std::vector<uint8_t> out;
  Append32(&out, 36);
  AppendText(&out, "alac");
  Append32(&out, 0);
  Append32(&out, s.maxSamplesPerFrame);
  out.insert(out.end(), {0, s.sampleSize, s.historyMultiplier, s.initialHistory, s.parameterLimit,
                         s.channels, 0, 255});
  Append32(&out, 0);
  Append32(&out, 0);
  Append32(&out, 44100);
  return out;
}

// Codec data as the demuxer builds it from an entry.
inline std::vector<uint8_t> CodecData(const CodecSettings& s) {
  std::vector<uint8_t> out = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
  std::vector<uint8_t> atom = AlacAtom(s);
  out.insert(out.end(), atom.begin(), atom.end());
  out.insert(out.end(), 8, 0);
  return out;
}

inline std::vector<uint8_t> Box(const std::string& type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  Append32(&out, static_cast<uint32_t>(payload.size() + 8));
  AppendText(&out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct M4aLayout {
  std::string brand = "M4A ";
  CodecSettings codec;
  uint16_t trackSampleSize = 0;  // 0: the codec's
  uint16_t trackChannels = 0;    // 0: the codec's
  uint16_t dataReference = 1;    // read as the entry's version
  std::string format = "alac";
  std::optional<uint32_t> entrySize;  // the sample description entry's size field
  uint32_t entryCount = 1;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint32_t> extraSampleSizes;  // listed without media data
  std::optional<uint32_t> stszCount;
  std::optional<uint32_t> sttsCount;
  uint32_t uniformSize = 0;
  bool mdatFirst = false;
  bool largeMdat = false;     // the media data with a 64-bit size
  std::string extraTopLevel;  // an empty atom of this type before the movie
  // Bytes appended to the payload of the atom of that type, and atom types written as others.
  std::map<std::string, std::vector<uint8_t>> suffix;
  std::map<std::string, std::string> rename;
};

inline std::vector<uint8_t> BuildM4a(const M4aLayout& layout) {
  auto box = [&layout](const std::string& type, std::vector<uint8_t> payload) {
    if (auto it = layout.suffix.find(type); it != layout.suffix.end())
      payload.insert(payload.end(), it->second.begin(), it->second.end());
    auto renamed = layout.rename.find(type);
    return Box(renamed == layout.rename.end() ? type : renamed->second, payload);
  };
  const std::vector<uint8_t> zeros4(4, 0);
  std::vector<uint8_t> entry;
  AppendText(&entry, layout.format);
  entry.insert(entry.end(), 6, 0);
  Append16(&entry, layout.dataReference);
  entry.insert(entry.end(), 8, 0);
  Append16(&entry, layout.trackChannels ? layout.trackChannels : layout.codec.channels);
  Append16(&entry, layout.trackSampleSize ? layout.trackSampleSize : layout.codec.sampleSize);
  Append32(&entry, 0);
  Append32(&entry, 44100u << 16);
  std::vector<uint8_t> atom = AlacAtom(layout.codec);
  entry.insert(entry.end(), atom.begin(), atom.end());
  std::vector<uint8_t> stsd = zeros4;
  Append32(&stsd, layout.entryCount);
  Append32(&stsd, layout.entrySize ? *layout.entrySize : static_cast<uint32_t>(entry.size() + 4));
  stsd.insert(stsd.end(), entry.begin(), entry.end());

  const uint32_t count = static_cast<uint32_t>(layout.frames.size() + layout.extraSampleSizes.size());
  std::vector<uint8_t> stts = zeros4;
  Append32(&stts, layout.sttsCount ? *layout.sttsCount : 1);
  Append32(&stts, count);
  Append32(&stts, layout.codec.maxSamplesPerFrame);
  std::vector<uint8_t> stsz = zeros4;
  Append32(&stsz, layout.uniformSize);
  Append32(&stsz, layout.stszCount ? *layout.stszCount : count);
  std::vector<uint8_t> media;
  for (const auto& frame : layout.frames) {
    Append32(&stsz, static_cast<uint32_t>(frame.size()));
    media.insert(media.end(), frame.begin(), frame.end());
  }
  for (uint32_t size : layout.extraSampleSizes) Append32(&stsz, size);
  std::vector<uint8_t> stsc = zeros4;
  for (uint32_t v : {1u, 1u, count, 1u}) Append32(&stsc, v);
  std::vector<uint8_t> stco = zeros4;
  Append32(&stco, 1);
  Append32(&stco, 0);
  std::vector<uint8_t> hdlr(24, 0);
  std::copy_n("soun", 4, hdlr.begin() + 8);
  AppendText(&hdlr, std::string("SoundHandler", 13));  // NUL-terminated, as MPEG-4 files have it

  const std::vector<uint8_t> stbl = Cat({box("stsd", stsd), box("stts", stts), box("stsc", stsc),
                                         box("stsz", stsz), box("stco", stco)});
  const std::vector<uint8_t> minf =
      Cat({box("smhd", std::vector<uint8_t>(8, 0)),
           box("dinf", box("dref", std::vector<uint8_t>(8, 0))), box("stbl", stbl)});
  const std::vector<uint8_t> mdia = Cat({box("mdhd", std::vector<uint8_t>(24, 0)),
                                         box("hdlr", hdlr), box("minf", minf)});
  const std::vector<uint8_t> trak = Cat({box("tkhd", std::vector<uint8_t>(84, 0)), box("mdia", mdia)});
  const std::vector<uint8_t> moov =
      box("moov", Cat({box("mvhd", std::vector<uint8_t>(100, 0)), box("trak", trak)}));
  std::vector<uint8_t> ftypPayload;
  AppendText(&ftypPayload, layout.brand);
  Append32(&ftypPayload, 0);
  AppendText(&ftypPayload, "M4A mp42isom");
  std::vector<uint8_t> file = box("ftyp", ftypPayload);
  if (!layout.extraTopLevel.empty()) file = Cat({file, Box(layout.extraTopLevel, {})});
  file = Cat({file, box("free", {})});
  std::vector<uint8_t> mdat = box("mdat", media);
  if (layout.largeMdat) {
    std::vector<uint8_t> large = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0};
    Append32(&large, static_cast<uint32_t>(media.size() + 16));
    mdat = Cat({large, media});
  }
  return layout.mdatFirst ? Cat({file, mdat, moov}) : Cat({file, moov, mdat});
}

// An uncompressed frame of 16-bit samples, channels interleaved.
inline std::vector<uint8_t> UncompressedFrame(int channels, const std::vector<int16_t>& samples,
                                              std::optional<uint32_t> count) {
  BitWriter w;
  w.Header(static_cast<uint32_t>(channels - 1), count, 0, true);
  for (int16_t s : samples) w.Put(static_cast<uint16_t>(s), 16);
  w.Put(7, 3);  // end of the frame's elements
  return w.Bytes();
}

struct Decoded {
  bool opened = false;
  int last = 0;  // the Decode result that ended the run
  std::vector<int16_t> samples;
  std::string diagnostics;  // what the demuxer and decoder wrote to the standard error stream
};

// Opens path with the factory's ALAC decoder and decodes it to its end.
inline Decoded DecodeAlacFile(const std::string& path, uint32_t offsetInSeconds = 0,
                              uint32_t offsetInBytes = 0) {
  Decoded out;
  // The recorded format is not used: the file's own description rules.
  std::unique_ptr<PcmDecoder> decoder = PcmDecoder::Create(0, 0, FILETYPE_ALAC);
  testing::internal::CaptureStderr();
  out.opened = decoder->Open(KivFilePath(KivUtf8String(path)), offsetInSeconds, offsetInBytes);
  for (int block = 0; out.opened && block < 10000; ++block) {
    out.last = decoder->Decode();
    if (out.last != 1) break;
    uint32_t count = 0;
    const int16_t* samples = decoder->GetBuffer(&count);
    out.samples.insert(out.samples.end(), samples, samples + count);
  }
  out.diagnostics = testing::internal::GetCapturedStderr();
  return out;
}

}  // namespace alactest
