/*
 * Builds a DMAP document in memory as nested elements, each a four-byte code, a four-byte
 * big-endian length and its content. openTag leaves the length at zero and stacks its offset, and
 * closeTag fills it in once the content is written, so elements close in reverse order of opening.
 * A write that would pass the size limit refuses the document for good: its bytes are dropped and
 * later writes do nothing.
 */
#include "HttpServer/Daap/TagOutput.h"

#include <cstdlib>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivBase/KivUtil.h"

namespace {

[[noreturn]] void Fatal(const char* message) {
  KIV_ERROR("TagOutput: %s", message);
  std::abort();
}

}  // namespace

bool TagOutput::Room(size_t count) {
  if (_refused) return false;
  // Testing count first keeps the subtraction from wrapping, and adding the two sizes instead
  // could overflow.
  if (count <= _maxBytes && _bytes.size() <= _maxBytes - count) return true;
  KIV_ERROR("TagOutput: a DMAP document of more than %llu bytes is refused",
            static_cast<unsigned long long>(_maxBytes));
  _refused = true;
  _bytes.clear();
  _bytes.shrink_to_fit();
  return false;
}

TagOutput& TagOutput::openTag(uint32_t code) {
  // A refused document still counts its open elements, so that balance stays checked.
  if (!Room(8)) {
    // The 0 is a mere placeholder: closeTag pops it but patches nothing once the document is
    // refused.
    _openTags.push_back(0);
    return *this;
  }
  const size_t at = _bytes.size();
  _bytes.resize(at + 8, '\0');
  KivPutBigEndian32(Byte(at), code);
  _openTags.push_back(static_cast<uint32_t>(at + 4));
  return *this;
}

TagOutput& TagOutput::closeTag() {
  if (_openTags.empty()) Fatal("closeTag() with no element open");
  const uint32_t at = _openTags.back();
  _openTags.pop_back();
  // The offset is that of the length field, so its own four bytes come off too. An element opened
  // at 0 with 12 content bytes gives 20 - 4 - 4 = 12.
  if (!_refused) KivPutBigEndian32(Byte(at), static_cast<uint32_t>(_bytes.size() - at - 4));
  return *this;
}

TagOutput& TagOutput::writeByte(uint8_t value) { return writeBytes(&value, 1); }

TagOutput& TagOutput::writeShort(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return writeBytes(bytes, sizeof bytes);
}

TagOutput& TagOutput::writeInt(uint32_t value) {
  uint8_t bytes[4];
  KivPutBigEndian32(bytes, value);
  return writeBytes(bytes, sizeof bytes);
}

bool TagOutput::patchInt(size_t at, uint32_t value) {
  // The offset is compared with the size first, so that the subtraction cannot wrap.
  if (_refused || at > _bytes.size() || _bytes.size() - at < 4) return false;
  KivPutBigEndian32(Byte(at), value);
  return true;
}

TagOutput& TagOutput::writeBytes(const void* bytes, size_t count) {
  if (count == 0 || !Room(count)) return *this;
  _bytes.append(static_cast<const char*>(bytes), count);
  return *this;
}

TagOutput& TagOutput::writeLatin1AsUtf8(const char* text, size_t count) {
  size_t wide = 0;
  // The converted size is counted first, so the limit is applied to the bytes really written and a
  // text goes in whole or not at all. 0xE9 counts as two and becomes C3 A9.
  for (size_t i = 0; i < count; ++i) wide += static_cast<uint8_t>(text[i]) < 0x80 ? 1 : 2;
  if (count == 0 || !Room(wide)) return *this;
  _bytes.reserve(_bytes.size() + wide);
  for (size_t i = 0; i < count; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      _bytes.push_back(static_cast<char>(b));
    } else {
      _bytes.push_back(static_cast<char>(0xC0 | (b >> 6)));
      _bytes.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return *this;
}

void TagOutput::RequireClosed() const {
  if (!_openTags.empty()) Fatal("document read with an element still open");
}

const uint8_t* TagOutput::data(size_t& count) const {
  RequireClosed();
  count = _refused ? 0 : _bytes.size();
  return count == 0 ? nullptr : reinterpret_cast<const uint8_t*>(_bytes.data());
}

std::string TagOutput::TakeBytes() {
  RequireClosed();
  std::string bytes;
  bytes.swap(_bytes);
  return bytes;
}
