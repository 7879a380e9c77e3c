/*
 * Walks the container of a JPEG or PNG and refuses one whose offsets, lengths or inflated sizes go
 * out of bounds. CheckPhotoStructure picks the walk by format: the JPEG one hands Exif segments to
 * ExifChecker, the PNG one inflates compressed texts and profiles into a scratch buffer just to
 * measure them. Data that is not recognised passes, which leaves the verdict to the decoder. The
 * input is rewound at the end, ready for the next reader.
 */
#include "MediaLibrary/PhotoStructure.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "Shared/KivBase/KivTrace.h"

namespace {

// --- Exif (a TIFF structure inside a JPEG segment) ------------------------------------

class ExifChecker {
 public:
  ExifChecker(const uint8_t* data, std::size_t length) : _data(data), _length(length) {}

  // Every directory reachable from the header, every value and the thumbnail in bounds.
  bool Check() {
    // FreeImage skips data without a TIFF header itself.
    if (_length < 8) return true;
    if (std::memcmp(_data, "II", 2) == 0) {
      _little = true;
    } else if (std::memcmp(_data, "MM", 2) != 0) {
      return true;
    }
    // Offsets count from this header, so _data must start at "II" or "MM", not at the "Exif"
    // prefix before it.
    return U16(2) != 42 || CheckDirectory(U32(4), 0);
  }

 private:
  static constexpr int kMaxDepth = 8;
  static constexpr uint32_t kExifDirectory = 0x8769, kGpsDirectory = 0x8825,
                            kInteropDirectory = 0xA005, kThumbnailOffset = 0x0201,
                            kThumbnailLength = 0x0202;

  // U16 and U32 do not check bounds: callers do so first. The bytes 01 02 read as 0x0201 when
  // _little is set, else as 0x0102.
  uint32_t U16(uint64_t at) const {
    const uint8_t* p = _data + at;
    return _little ? static_cast<uint32_t>(p[0] | p[1] << 8)
                   : static_cast<uint32_t>(p[0] << 8 | p[1]);
  }
  uint32_t U32(uint64_t at) const {
    return _little ? (U16(at) | U16(at + 2) << 16) : (U16(at) << 16 | U16(at + 2));
  }
  static uint64_t TypeSize(uint32_t type) {
    // Bytes per value, indexed by TIFF type: type 3 takes 2, type 5 takes 8. An unknown type
    // counts as 0 bytes, so its value is not checked.
    static constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < sizeof kSizes ? kSizes[type] : 0;
  }

  bool CheckDirectory(uint64_t offset, int depth) {
    // Nested and chained directories both add a level, so depths 0 to 8 pass and the ninth step
    // down is refused. This bounds the recursion.
    if (depth > kMaxDepth) return false;
    // The offset is noted before the walk, so a directory that links back to itself or to a parent
    // ends here instead of recursing.
    if (!_visited.insert(offset).second) return true;  // already checked
    if (offset + 2 > _length) return false;
    uint64_t count = U16(offset);
    // An entry takes 12 bytes: two entries at offset 8 end at 8 + 2 + 24 = 34.
    uint64_t end = offset + 2 + 12 * count;
    if (end > _length) return false;
    uint64_t thumbnailOffset = 0, thumbnailLength = 0;
    for (uint64_t entry = offset + 2; entry < end; entry += 12) {
      uint32_t tag = U16(entry);
      uint64_t bytes = TypeSize(U16(entry + 2)) * U32(entry + 4);
      // Values of up to 4 bytes sit in the entry itself; longer ones are stored at an offset.
      // Three 8-byte values at offset 100 need a length of at least 124. The sums are 64-bit, so
      // large counts do not wrap.
      if (bytes > 4 && U32(entry + 8) + bytes > _length) return false;
      if (tag == kExifDirectory || tag == kGpsDirectory || tag == kInteropDirectory) {
        if (!CheckDirectory(U32(entry + 8), depth + 1)) return false;
      }
      if (tag == kThumbnailOffset) thumbnailOffset = U32(entry + 8);
      if (tag == kThumbnailLength) thumbnailLength = U32(entry + 8);
    }
    // Tested after the loop because offset and length come from separate entries; both stay 0 when
    // absent, which passes.
    if (thumbnailOffset + thumbnailLength > _length) return false;
    if (end + 4 > _length) return true;  // no link to a next directory
    uint64_t next = U32(end);
    return next == 0 || CheckDirectory(next, depth + 1);
  }

  const uint8_t* _data;
  uint64_t _length;
  bool _little = false;
  std::set<uint64_t> _visited;
};

bool CheckJpeg(PhotoInput& input) {
  uint8_t mark[4];
  uint64_t at = 2;
  if (input.ReadAt(0, mark, 2) != 2 || mark[0] != 0xFF || mark[1] != 0xD8) return true;
  // Segments up to the start of the image data. Like libjpeg, skip bytes between
  // segments, and check a segment cut by the end of the file as far as it goes.
  while (input.ReadAt(at, mark, 4) >= 2) {
    uint8_t marker = mark[1];
    // Fill bytes, stuffed zeros and markers without a length field: move one byte on and look for
    // a segment again.
    if (mark[0] != 0xFF || marker == 0xFF || marker == 0x00 || marker == 0x01 ||
        (marker >= 0xD0 && marker <= 0xD8)) {
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;
    uint64_t length = static_cast<uint64_t>(mark[2] << 8 | mark[3]);
    if (marker == 0xE1 && length > 8) {
      std::vector<uint8_t> segment(length - 2);
      // Shrinks to the bytes really read, so ExifChecker's bounds are those of the data present.
      segment.resize(input.ReadAt(at + 4, segment.data(), segment.size()));
      if (segment.size() > 6 && std::memcmp(segment.data(), "Exif\0\0", 6) == 0 &&
          !ExifChecker(segment.data() + 6, segment.size() - 6).Check()) {
        KIV_WARNING("Image %s: its Exif data points outside itself", input.Name());
        return false;
      }
    }
    // The length counts its own two bytes but not the marker: 16 moves on by 18. A length of 0 or
    // 1 is taken as 2.
    at += 2 + std::max<uint64_t>(length, 2);
  }
  return true;
}

// --- PNG -------------------------------------------------------------------------------

// Inflates the zlib stream without keeping it; false when it grows beyond the limit.
bool InflatesWithinLimit(const uint8_t* data, std::size_t length) {
  z_stream stream = {};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  uint8_t scratch[16384];
  int status = Z_OK;
  // Each round overwrites the scratch buffer and only total_out grows, so memory use stays fixed.
  // The loop may pass the limit by part of one buffer before it stops. Corrupt data ends it too,
  // and is then judged by what came out so far.
  while (status == Z_OK && stream.total_out <= kMaxPngInflatedChunkBytes) {
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated: libpng reports it
  }
  bool within = stream.total_out <= kMaxPngInflatedChunkBytes;
  inflateEnd(&stream);
  return within;
}

// The compressed part of a zTXt, iTXt or iCCP chunk, or none.
const uint8_t* CompressedPart(const char* type, const std::vector<uint8_t>& data,
                              std::size_t* length) {
  // Gives the index just after the next NUL, or the data's size when there is none: "Title" and
  // its NUL, read from 0, give 6.
  auto skipText = [&](std::size_t from) -> std::size_t {
    const void* nul =
        from < data.size() ? std::memchr(data.data() + from, 0, data.size() - from) : nullptr;
    return nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - data.data()) + 1
               : data.size();
  };
  std::size_t at = skipText(0);  // keyword or profile name
  if (std::memcmp(type, "iTXt", 4) == 0) {
    if (at + 2 > data.size() || data[at] == 0) return nullptr;  // not compressed
    at = skipText(skipText(at + 2));                            // language, translated keyword
  } else {
    at += 1;  // method
  }
  // The steps above may land on or past the end, which means there is nothing to inflate.
  if (at >= data.size()) return nullptr;
  *length = data.size() - at;
  return data.data() + at;
}

bool CheckPng(PhotoInput& input) {
  uint64_t at = 8;
  uint8_t head[8];
  while (input.ReadAt(at, head, sizeof head) == sizeof head) {
    uint64_t length = static_cast<uint64_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
    const char* type = reinterpret_cast<const char*>(head + 4);
    // The 12 bytes are length, type and checksum, 4 each: a 13-byte chunk at 8 ends at 33. This
    // test must come before the vector below, whose size it limits to that of the file.
    if (at + 12 + length > input.Size()) {
      KIV_WARNING("Image %s: a PNG chunk of %llu bytes runs past the end of the file", input.Name(),
                  static_cast<unsigned long long>(length));
      return false;
    }
    if (std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0 ||
        std::memcmp(type, "iCCP", 4) == 0) {
      std::vector<uint8_t> data(length);
      input.ReadAt(at + 8, data.data(), data.size());
      std::size_t compressedLength = 0;
      const uint8_t* compressed = CompressedPart(type, data, &compressedLength);
      if (compressed && !InflatesWithinLimit(compressed, compressedLength)) {
        KIV_WARNING("Image %s: a compressed PNG chunk inflates beyond %llu bytes", input.Name(),
                    static_cast<unsigned long long>(kMaxPngInflatedChunkBytes));
        return false;
      }
    }
    at += 12 + length;
  }
  return true;
}

}  // namespace

bool CheckPhotoStructure(PhotoInput& input, FREE_IMAGE_FORMAT format) {
  bool sound = true;
  if (format == FIF_JPEG) sound = CheckJpeg(input);
  if (format == FIF_PNG) sound = CheckPng(input);
  // Runs for refused images and unchecked formats too, so the position is the same whatever the
  // outcome.
  input.Rewind();
  return sound;
}
