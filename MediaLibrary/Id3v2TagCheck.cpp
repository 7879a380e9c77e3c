#include "MediaLibrary/Id3v2TagCheck.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

uint32_t BigEndian(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// -1 when a byte has its top bit set.
int64_t SyncSafe(const uint8_t* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (bytes[i] & 0x80) return -1;
    value = value << 7 | bytes[i];
  }
  return value;
}

bool IsFrameIdByte(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tag-wide unsynchronisation of versions 2 and 3: every FF 00 stands for FF, and frame
// sizes count the restored bytes.
std::vector<uint8_t> Resynchronise(const uint8_t* bytes, std::size_t count) {
  std::vector<uint8_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(bytes[i]);
    if (bytes[i] == 0xFF && i + 1 < count && bytes[i + 1] == 0) ++i;
  }
  return out;
}

// A frame's flags against its bytes. The tag library inflates a compressed frame into the
// size it declares and fails badly on data that does not inflate: a compressed frame must
// inflate to exactly its declared size here first.
bool CheckFrameFlags(int version, const uint8_t* frame, std::size_t size, std::string* why) {
  const uint8_t flags = frame[9];
  // Version 3: inflated size, then encryption and group bytes. Version 4: group and
  // encryption bytes, then the data length indicator.
  const bool compressed = version == 3 ? (flags & 0x80) : (flags & 0x08);
  const bool encrypted = version == 3 ? (flags & 0x40) : (flags & 0x04);
  const bool grouped = version == 3 ? (flags & 0x20) : (flags & 0x40);
  const bool lengthIndicator = version == 3 ? compressed : (flags & 0x01);
  if (!lengthIndicator && !compressed) return true;
  std::size_t lengthAt = version == 3 ? 0 : (grouped ? 1 : 0) + (encrypted ? 1 : 0);
  std::size_t dataAt = lengthAt + 4 + (version == 3 ? (grouped ? 1 : 0) + (encrypted ? 1 : 0) : 0);
  if (size < dataAt) {
    *why = "ID3v2 frame too short for its flags";
    return false;
  }
  const uint8_t* data = frame + 10;
  int64_t inflated = version == 3 ? int64_t{BigEndian(data + lengthAt, 4)} : SyncSafe(data + lengthAt);
  if (inflated < 0 || inflated > kMaxId3v2InflatedFrameBytes) {
    *why = "ID3v2 frame declares an inflated size out of bounds";
    return false;
  }
  if (!compressed) return true;
  if (encrypted) {
    *why = "ID3v2 frame is compressed and encrypted";
    return false;
  }
  std::vector<uint8_t> out(static_cast<std::size_t>(inflated) + 1);
  uLongf outBytes = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &outBytes, data + dataAt, static_cast<uLong>(size - dataAt)) != Z_OK ||
      outBytes != static_cast<uLongf>(inflated)) {
    *why = "ID3v2 compressed frame does not inflate to its declared size";
    return false;
  }
  return true;
}

struct FrameLayout {
  std::size_t headerBytes;
  std::size_t idBytes;
};

}  // namespace

int64_t Id3v2TagBytes(const uint8_t* header, const char** why) {
  if (std::memcmp(header, "ID3", 3) != 0) return 0;
  int version = header[3];
  if (version < 2 || version > 4 || header[4] == 0xFF) {
    *why = "unknown ID3v2 version";
    return -1;
  }
  int64_t size = SyncSafe(header + 6);
  if (size < 0) {
    *why = "ID3v2 tag size is not sync-safe";
    return -1;
  }
  bool footer = version == 4 && (header[5] & 0x10);
  return static_cast<int64_t>(kId3v2HeaderBytes) + size + (footer ? 10 : 0);
}

bool CheckId3v2Frames(const uint8_t* tag, std::size_t tagBytes, Id3v2TagSummary* summary,
                      std::string* why) {
  const int version = tag[3];
  const uint8_t flags = tag[5];
  std::size_t end = kId3v2HeaderBytes + SyncSafe(tag + 6);
  if (end > tagBytes) {
    *why = "ID3v2 tag size runs past its bytes";
    return false;
  }
  std::vector<uint8_t> body(tag + kId3v2HeaderBytes, tag + end);
  if (version < 4 && (flags & 0x80)) body = Resynchronise(body.data(), body.size());
  std::size_t at = 0;
  if (version >= 3 && (flags & 0x40)) {
    // Version 3 counts the extended header without its size field, version 4 with it.
    if (body.size() < 4) {
      *why = "ID3v2 extended header runs past the tag";
      return false;
    }
    int64_t extended = version == 3 ? int64_t{BigEndian(body.data(), 4)} + 4 : SyncSafe(body.data());
    if (extended < 6 || static_cast<uint64_t>(extended) > body.size()) {
      *why = "ID3v2 extended header size runs past the tag";
      return false;
    }
    at = static_cast<std::size_t>(extended);
  }
  const FrameLayout layout = version == 2 ? FrameLayout{6, 3} : FrameLayout{10, 4};
  while (at + layout.headerBytes <= body.size()) {
    const uint8_t* frame = body.data() + at;
    if (frame[0] == 0) break;  // padding
    for (std::size_t i = 0; i < layout.idBytes; ++i) {
      if (!IsFrameIdByte(frame[i])) {
        *why = "malformed ID3v2 frame id";
        return false;
      }
    }
    int64_t size = version == 2 ? int64_t{BigEndian(frame + 3, 3)}
                   : version == 3 ? int64_t{BigEndian(frame + 4, 4)}
                                  : SyncSafe(frame + 4);
    if (size < 0 || static_cast<uint64_t>(size) > body.size() - at - layout.headerBytes) {
      *why = "ID3v2 frame size runs past the tag";
      return false;
    }
    if (version >= 3 && !CheckFrameFlags(version, frame, static_cast<std::size_t>(size), why)) {
      return false;
    }
    if (layout.idBytes == 4 && std::memcmp(frame, "TCMP", 4) == 0) summary->hasCompilationFrame = true;
    at += layout.headerBytes + static_cast<std::size_t>(size);
  }
  return true;
}
