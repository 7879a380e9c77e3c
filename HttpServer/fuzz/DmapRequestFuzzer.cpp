// DMAP request handling on random input. The first byte picks a section:
//  0: random TagOutput operations, read back by the tests' bounded reader, which must find
//     the same elements in the same places (every length within its parent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "HttpServer/DmapContentCodes.h"
#include "HttpServer/TagOutput.h"
#include "HttpServer/tests/DmapReader.h"

namespace {

// Aborting is how a fuzzer run reports a finding, and unlike assert it still works in builds that
// define NDEBUG.
void Check(bool condition) {
  if (!condition) std::abort();
}

// A cursor over the random bytes that can't run past their end: once they are used up, Byte gives
// 0 and Bytes gives a short or empty string, so callers need no length checks of their own.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  bool Empty() const { return _at >= _size; }
  uint8_t Byte() { return _at < _size ? _data[_at++] : 0; }
  std::string Bytes(size_t count) {
    std::string text;
    while (count-- > 0 && _at < _size) text.push_back(static_cast<char>(_data[_at++]));
    return text;
  }
  std::string Rest() { return Bytes(_size - _at); }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _at = 0;
};

using Event = std::pair<int, uint32_t>;  // depth, code

// Walks the tree parents first. The depths and codes in that order fix the shape of the tree, so
// two equal lists mean equal nesting.
void Flatten(const std::vector<kivtest::DmapElement>& elements, int depth, std::vector<Event>& out) {
  for (const kivtest::DmapElement& element : elements) {
    const auto* c = reinterpret_cast<const uint8_t*>(element.code.data());
    // Packs the four characters with the first one highest: "abcd" gives 0x61626364. The first
    // byte is widened to unsigned before its shift, since shifting an int by 24 could reach the
    // sign bit.
    out.emplace_back(depth, static_cast<uint32_t>(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3]);
    Flatten(element.children, depth + 1, out);
  }
}

// Writes elements while noting where each one belongs, then reads the bytes back and compares the
// two lists. Only codes and depths are compared, not values.
void FuzzTagOutput(Input& input) {
  const std::vector<ContentCode>& codes = DmapContentCodes();
  TagOutput out;
  std::vector<Event> expected;
  int depth = 0;
  while (!input.Empty()) {
    const ContentCode& row = codes[input.Byte() % codes.size()];
    const uint8_t op = input.Byte();
    // With nothing open, an op divisible by 4 falls through and writes an element instead, so
    // closeTag is not called without a matching openTag.
    if (op % 4 == 0 && depth > 0) {
      out.closeTag();
      --depth;
      continue;
    }
    if (row.type == kDmapContainer) {
      // Skips a container the bounded reader would not follow. Two input bytes are already used,
      // so the loop still moves on.
      if (depth >= kivtest::DmapReader::kMaxDepth) continue;
      expected.emplace_back(depth, row.code);
      out.openTag(row.code);
      ++depth;
      continue;
    }
    expected.emplace_back(depth, row.code);
    out.openTag(row.code);
    switch (row.type) {
      case kDmapByte: out.writeByte(op); break;
      // Multiplying by 257 repeats the byte: 0xAB becomes 0xABAB. The 32-bit case below does the
      // same to give 0xABABABAB.
      case kDmapShort: out.writeShort(static_cast<uint16_t>(op * 257)); break;
      case kDmapInt:
      case kDmapDate:
      case kDmapVersion: out.writeInt(op * 16843009u); break;
      // Two 4-byte writes make up the 8 bytes of a long.
      case kDmapLong: out.writeInt(op).writeInt(op); break;
      default: {
        const std::string text = input.Bytes(op % 16);
        // The low bit of op picks the writer. Latin-1 bytes from 0x80 up take two bytes in UTF-8,
        // so the element can be longer than its source text.
        if (op & 1) {
          out.writeLatin1AsUtf8(text.data(), text.size());
        } else {
          out.writeBytes(text.data(), text.size());
        }
      }
    }
    out.closeTag();
  }
  while (depth-- > 0) out.closeTag();
  const std::string bytes = out.TakeBytes();
  std::vector<kivtest::DmapElement> elements;
  kivtest::DmapReader reader;
  Check(reader.Read(bytes, elements));
  std::vector<Event> found;
  Flatten(elements, 0, found);
  Check(found == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: FuzzTagOutput(input); break;
    default: break;
  }
  return 0;
}
