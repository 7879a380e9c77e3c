#include "MediaLibrary/Id3v2TagCheck.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "Shared/KivEncoding/KivTagText.h"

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

// Appends the strings of a version 4 text in UTF-16BE (2) or UTF-8 (3) as version 3
// writes UTF-16: each string with a byte-order mark and a closing zero unit. Invalid UTF-8
// is logged and becomes an empty string.
void AppendVersion3Utf16(const uint8_t* bytes, std::size_t count, int encoding, std::vector<uint8_t>* out) {
  const std::size_t unit = encoding == 2 ? 2 : 1;
  std::size_t start = 0;
  while (start < count) {
    std::size_t end = start;
    while (end + unit <= count && !(bytes[end] == 0 && (unit == 1 || bytes[end + 1] == 0))) end += unit;
    end = std::min(end, count);
    if (encoding == 2) {
      out->insert(out->end(), {0xFE, 0xFF});
      out->insert(out->end(), bytes + start, bytes + start + (end - start) / 2 * 2);
    } else {
      std::string utf16 = ConvertTagText(std::string(reinterpret_cast<const char*>(bytes + start), end - start),
                                         KIV_TAG_TEXT_UTF8, KIV_TAG_TEXT_UTF16);
      const uint16_t mark = 0xFEFF;  // in the machine's order, as ConvertTagText writes
      const auto* markBytes = reinterpret_cast<const uint8_t*>(&mark);
      out->insert(out->end(), markBytes, markBytes + 2);
      out->insert(out->end(), utf16.begin(), utf16.end());
    }
    out->insert(out->end(), {0, 0});
    start = end + unit;
  }
}

// Appends a version 4 picture whose description is in UTF-16BE or UTF-8 as a Latin-1
// picture without description (the description is never read); nothing when malformed.
void AppendPictureWithoutDescription(const uint8_t* body, std::size_t count, std::vector<uint8_t>* out) {
  // encoding, MIME type and its zero, picture type, description and its end, data
  const uint8_t* end = body + count;
  const uint8_t* mimeEnd = std::find(body + 1, end, 0);
  if (mimeEnd == end || mimeEnd + 2 > end) return;
  std::size_t at = static_cast<std::size_t>(mimeEnd + 2 - body);
  const std::size_t unit = body[0] == 2 ? 2 : 1;
  while (at + unit <= count && !(body[at] == 0 && (unit == 1 || body[at + 1] == 0))) at += unit;
  if (at + unit > count) return;
  out->push_back(0);
  out->insert(out->end(), body + 1, mimeEnd + 2);
  out->push_back(0);
  out->insert(out->end(), body + at + unit, end);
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
  summary->firstTagBytes = tagBytes;
  summary->readableCopy.clear();
  if (end > tagBytes) {
    *why = "ID3v2 tag size runs past its bytes";
    summary->readableCopy = {'I', 'D', '3', static_cast<uint8_t>(version), 0, 0, 0, 0, 0, 0};
    return false;
  }
  // The frames are read in place; only an unsynchronised tag is copied, undone.
  const bool unsynchronised = version < 4 && (flags & 0x80);
  std::vector<uint8_t> restored;
  if (unsynchronised) restored = Resynchronise(tag + kId3v2HeaderBytes, end - kId3v2HeaderBytes);
  const std::span<const uint8_t> body = unsynchronised
                                            ? std::span<const uint8_t>(restored)
                                            : std::span<const uint8_t>(tag + kId3v2HeaderBytes, end - kId3v2HeaderBytes);
  std::size_t at = 0;
  bool damaged = false;
  auto damage = [&](const char* reason) {
    if (!damaged) *why = reason;
    damaged = true;
  };
  if (version >= 3 && (flags & 0x40)) {
    // Version 3 counts the extended header without its size field, version 4 with it.
    int64_t extended = body.size() < 4         ? -1
                       : version == 3 ? int64_t{BigEndian(body.data(), 4)} + 4
                                      : SyncSafe(body.data());
    if (body.size() < 4) {
      damage("ID3v2 extended header runs past the tag");
      at = body.size();
    } else if (extended < 6 || static_cast<uint64_t>(extended) > body.size()) {
      damage("ID3v2 extended header size runs past the tag");
      at = body.size();
    } else {
      at = static_cast<std::size_t>(extended);
    }
  }
  // The frames the tag library may read: every frame whose sizes hold; a damaged frame is
  // left out, and where its size cannot be trusted the frames after it too.
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  const FrameLayout layout = version == 2 ? FrameLayout{6, 3} : FrameLayout{10, 4};
  while (at + layout.headerBytes <= body.size()) {
    const uint8_t* frame = body.data() + at;
    if (frame[0] == 0) break;  // padding
    if (!std::all_of(frame, frame + layout.idBytes, IsFrameIdByte)) {
      damage("malformed ID3v2 frame id");
      break;
    }
    int64_t size = version == 2 ? int64_t{BigEndian(frame + 3, 3)}
                   : version == 3 ? int64_t{BigEndian(frame + 4, 4)}
                                  : SyncSafe(frame + 4);
    if (size < 0 || static_cast<uint64_t>(size) > body.size() - at - layout.headerBytes) {
      damage("ID3v2 frame size runs past the tag");
      break;
    }
    const std::size_t frameBytes = layout.headerBytes + static_cast<std::size_t>(size);
    std::string flagWhy;
    if (version >= 3 && !CheckFrameFlags(version, frame, static_cast<std::size_t>(size), &flagWhy)) {
      if (!damaged) *why = flagWhy;
      damaged = true;
    } else {
      if (layout.idBytes == 4 && std::memcmp(frame, "TCMP", 4) == 0) summary->hasCompilationFrame = true;
      kept.emplace_back(at, frameBytes);
    }
    at += frameBytes;
  }
  // The file's own bytes serve the tag library unless they changed here.
  if (version == 4 && !damaged) {
    // Every frame is kept: the rewrite reads the tag as it stands.
    summary->readableCopy = Id3v24ToVersion3(tag, end);
  } else if (version == 4 || damaged || unsynchronised || (version >= 3 && (flags & 0x40))) {
    std::size_t keptBytes = 0;
    for (const auto& frame : kept) keptBytes += frame.second;
    std::vector<uint8_t> copy;
    copy.reserve(kId3v2HeaderBytes + keptBytes);
    // Unsynchronisation undone (version 4 keeps the flag: its frames are still as stored),
    // no extended header, no footer.
    const uint8_t copyFlags = version == 4 ? (flags & 0x80) : version == 2 ? (flags & 0x40) : 0;
    const auto size = static_cast<uint32_t>(keptBytes);
    copy.insert(copy.end(), {'I', 'D', '3', static_cast<uint8_t>(version), tag[4], copyFlags,
                             static_cast<uint8_t>(size >> 21 & 0x7F), static_cast<uint8_t>(size >> 14 & 0x7F),
                             static_cast<uint8_t>(size >> 7 & 0x7F), static_cast<uint8_t>(size & 0x7F)});
    for (const auto& [offset, bytes] : kept) {
      copy.insert(copy.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                  body.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
    }
    summary->readableCopy = version == 4 ? Id3v24ToVersion3(copy.data(), copy.size()) : std::move(copy);
  }
  return !damaged;
}

std::vector<uint8_t> Id3v24ToVersion3(const uint8_t* tag, std::size_t tagBytes) {
  const uint8_t tagFlags = tag[5];
  const std::size_t end = std::min(tagBytes, kId3v2HeaderBytes + static_cast<std::size_t>(SyncSafe(tag + 6)));
  std::size_t at = kId3v2HeaderBytes;
  if (tagFlags & 0x40) {
    int64_t extended = end - at >= 4 ? SyncSafe(tag + at) : -1;
    if (extended < 6 || static_cast<uint64_t>(extended) > end - at) return {};
    at += static_cast<std::size_t>(extended);
  }
  // One pass into one buffer: frames are appended as they are rewritten, their sizes and
  // the tag's written once known. UTF-8 texts at most double as UTF-16.
  std::vector<uint8_t> out;
  out.reserve(kId3v2HeaderBytes + 2 * (end - std::min(end, at)) + 64);
  out.insert(out.end(), {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> restored;  // a frame's bytes with unsynchronisation undone
  while (at + 10 <= end && tag[at] != 0) {
    const uint8_t* frame = tag + at;
    int64_t size = SyncSafe(frame + 4);
    if (size < 0 || static_cast<uint64_t>(size) > end - at - 10) break;
    at += 10 + static_cast<std::size_t>(size);
    const uint8_t flags = frame[9];
    if (flags & 0x0C) continue;  // compressed or encrypted
    std::size_t skip = ((flags & 0x40) ? 1 : 0) + ((flags & 0x01) ? 4 : 0);
    if (skip > static_cast<std::size_t>(size)) continue;
    const uint8_t* body = frame + 10 + skip;
    std::size_t bodyBytes = static_cast<std::size_t>(size) - skip;
    if ((flags & 0x02) || (tagFlags & 0x80)) {
      restored = Resynchronise(body, bodyBytes);
      body = restored.data();
      bodyBytes = restored.size();
    }
    const std::size_t frameAt = out.size();
    const char* id = std::memcmp(frame, "TDRC", 4) == 0 ? "TYER" : reinterpret_cast<const char*>(frame);
    out.insert(out.end(), id, id + 4);
    out.insert(out.end(), 6, 0);
    const bool comment = std::memcmp(frame, "COMM", 4) == 0;
    const std::size_t textAt = comment ? 4 : 1;
    const bool wide = bodyBytes >= 1 && (body[0] == 2 || body[0] == 3);
    if ((frame[0] == 'T' || comment) && bodyBytes >= textAt && wide) {
      out.push_back(1);
      out.insert(out.end(), body + 1, body + textAt);
      AppendVersion3Utf16(body + textAt, bodyBytes - textAt, body[0], &out);
    } else if (std::memcmp(frame, "APIC", 4) == 0 && bodyBytes >= 2 && wide) {
      AppendPictureWithoutDescription(body, bodyBytes, &out);
    } else {
      out.insert(out.end(), body, body + bodyBytes);
    }
    const auto bytes = static_cast<uint32_t>(out.size() - frameAt - 10);
    out[frameAt + 4] = static_cast<uint8_t>(bytes >> 24);
    out[frameAt + 5] = static_cast<uint8_t>(bytes >> 16);
    out[frameAt + 6] = static_cast<uint8_t>(bytes >> 8);
    out[frameAt + 7] = static_cast<uint8_t>(bytes);
  }
  const std::size_t frames = out.size() - kId3v2HeaderBytes;
  if (frames >= (1u << 28)) return {};
  const auto bytes = static_cast<uint32_t>(frames);
  out[6] = static_cast<uint8_t>(bytes >> 21 & 0x7F);
  out[7] = static_cast<uint8_t>(bytes >> 14 & 0x7F);
  out[8] = static_cast<uint8_t>(bytes >> 7 & 0x7F);
  out[9] = static_cast<uint8_t>(bytes & 0x7F);
  return out;
}
