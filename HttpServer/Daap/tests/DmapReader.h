// The tests' own bounded reader of DMAP documents: every length must lie within its parent,
// typed values must have their type's size, and containers nest at most 32 deep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HttpServer/Daap/DmapContentCodes.h"

namespace kivtest {

// A node of the parsed tree. A container fills children and leaves value empty; another element
// does the reverse. The flag is needed because an empty container and an empty string both have
// neither.
struct DmapElement {
  std::string code;
  std::vector<uint8_t> value;  // the value bytes of an element that is not a container
  std::vector<DmapElement> children;
  bool container = false;

  // Reads the value as big-endian: 00 00 00 C8 is 200. An empty value gives 0, and past 8 bytes
  // the leading ones are shifted out.
  uint64_t Number() const {
    uint64_t number = 0;
    for (uint8_t byte : value) number = number << 8 | byte;
    return number;
  }
  std::string Text() const { return std::string(value.begin(), value.end()); }
  // The first child with this code, or nullptr.
  const DmapElement* Find(const std::string& wanted) const {
    // Looks at direct children only; the returned pointer holds as long as this element's children
    // are not changed.
    for (const DmapElement& child : children) {
      if (child.code == wanted) return &child;
    }
    return nullptr;
  }
  std::vector<std::string> ChildCodes() const {
    std::vector<std::string> codes;
    for (const DmapElement& child : children) codes.push_back(child.code);
    return codes;
  }
};

class DmapReader {
 public:
  static constexpr int kMaxDepth = 32;

  // Reads every element of data; false with Error() when the document is malformed.
  bool Read(const uint8_t* data, size_t size, std::vector<DmapElement>& out) {
    _error.clear();
    out.clear();
    return ReadLevel(data, size, 0, out);
  }
  bool Read(const std::vector<uint8_t>& bytes, std::vector<DmapElement>& out) {
    return Read(bytes.data(), bytes.size(), out);
  }
  bool Read(const std::string& bytes, std::vector<DmapElement>& out) {
    return Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  }
  const std::string& Error() const { return _error; }

 private:
  static size_t TypeSize(uint16_t type) {
    switch (type) {
      case kDmapByte: return 1;
      case kDmapShort: return 2;
      case kDmapInt:
      case kDmapDate:
      case kDmapVersion: return 4;
      case kDmapLong: return 8;
      default: return 0;  // strings: any length
    }
  }

  // Returns false so that a caller can fail in one statement; the first failure ends all levels,
  // so its text is the one Error() keeps.
  bool Fail(const std::string& text) {
    _error = text;
    return false;
  }

  // Reads the elements of one level. size is the length of the enclosing value, so nothing below
  // can read past its parent. After a failure out may still hold the elements read before it.
  bool ReadLevel(const uint8_t* data, size_t size, int depth, std::vector<DmapElement>& out) {
    if (depth > kMaxDepth) return Fail("nested deeper than " + std::to_string(kMaxDepth));
    size_t at = 0;
    while (at < size) {
      // The position does not pass size, so the subtraction cannot wrap; fewer than 8 bytes cannot
      // hold a code and a length.
      if (size - at < 8) return Fail("element head cut at offset " + std::to_string(at));
      DmapElement element;
      element.code.assign(reinterpret_cast<const char*>(data + at), 4);
      const uint32_t code = static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 |
                            data[at + 2] << 8 | data[at + 3];
      const uint32_t length = static_cast<uint32_t>(data[at + 4]) << 24 | data[at + 5] << 16 |
                              data[at + 6] << 8 | data[at + 7];
      at += 8;
      // Compared with the bytes left instead of adding length to the position, a sum that could
      // wrap where size_t has 32 bits.
      if (length > size - at) {
        return Fail("\"" + element.code + "\" length " + std::to_string(length) +
                    " runs past its parent");
      }
      // An unknown code is no error: it becomes a plain value of whatever length it states.
      const ContentCode* row = FindContentCodeByCode(code);
      if (row != nullptr && row->type == kDmapContainer) {
        element.container = true;
        if (!ReadLevel(data + at, length, depth + 1, element.children)) return false;
      } else {
        const size_t wanted = row != nullptr ? TypeSize(row->type) : 0;
        if (wanted != 0 && wanted != length) {
          return Fail("\"" + element.code + "\" holds " + std::to_string(length) +
                      " bytes, its type " + std::to_string(wanted));
        }
        element.value.assign(data + at, data + at + length);
      }
      at += length;
      out.push_back(std::move(element));
    }
    return true;
  }

  std::string _error;
};

}  // namespace kivtest
