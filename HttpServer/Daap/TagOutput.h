// Builds one DMAP-tagged document in memory: elements of a four-letter code, a 32-bit
// big-endian length and a value; a container's length is patched when it is closed.
// Unbalanced use is a programming error and ends the process. A document that would pass
// 2^32 - 1 bytes (its lengths could no longer say it) is refused: later writes are dropped
// and IsRefused() tells the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The four letters of a code as a big-endian number ("miid" is 0x6D696964).
constexpr uint32_t DmapCode(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[3]));
}

class TagOutput {
 public:
  static constexpr uint64_t kMaxBytes = 0xFFFFFFFFu;

  // maxBytes: the size past which the document is refused (tests pass a small one).
  explicit TagOutput(uint64_t maxBytes = kMaxBytes) : _maxBytes(maxBytes) {}

  TagOutput& openTag(uint32_t code);
  TagOutput& openTag(const char (&letters)[5]) { return openTag(DmapCode(letters)); }
  // With no open element: logged, then abort.
  TagOutput& closeTag();
  TagOutput& writeByte(uint8_t value);
  TagOutput& writeShort(uint16_t value);
  TagOutput& writeInt(uint32_t value);
  TagOutput& writeBytes(const void* bytes, size_t count);
  TagOutput& writeLatin1AsUtf8(const char* text, size_t count);

  // One-value elements: open, value, close.
  TagOutput& byteTag(const char (&letters)[5], uint8_t value) {
    return openTag(letters).writeByte(value).closeTag();
  }
  TagOutput& shortTag(const char (&letters)[5], uint16_t value) {
    return openTag(letters).writeShort(value).closeTag();
  }
  TagOutput& intTag(const char (&letters)[5], uint32_t value) {
    return openTag(letters).writeInt(value).closeTag();
  }
  TagOutput& stringTag(const char (&letters)[5], std::string_view text) {
    return openTag(letters).writeBytes(text.data(), text.size()).closeTag();
  }

  // The document; null when nothing was written or it was refused. With an element open:
  // logged, then abort.
  const uint8_t* data(size_t& count) const;
  // Moves the finished document out (same checks as data; empty when refused); the writer
  // is empty after.
  std::string TakeBytes();

  // Bytes written so far: where the next value goes.
  size_t GetSize() const { return _bytes.size(); }
  // Rewrites the 4-byte value written at `at` (a GetSize() taken before its writeInt): a
  // count known only once the items after it are written. False when no such value fits.
  bool patchInt(size_t at, uint32_t value);

  bool IsRefused() const { return _refused; }
  size_t GetOpenCount() const { return _openTags.size(); }

 private:
  // False (and the document refused, logged once) when count more bytes do not fit.
  bool Room(size_t count);
  uint8_t* Byte(size_t at) { return reinterpret_cast<uint8_t*>(&_bytes[at]); }
  void RequireClosed() const;

  const uint64_t _maxBytes;
  std::string _bytes;
  std::vector<uint32_t> _openTags;
  bool _refused = false;
};
