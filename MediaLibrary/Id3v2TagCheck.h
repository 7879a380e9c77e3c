// A look at an ID3v2 tag before the tag library parses it: the library trusts the tag's
// and its frames' sizes, so a tag whose sizes point outside itself or outside the file is
// refused here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kId3v2HeaderBytes = 10;
// A compressed frame's declared size is allocated at once by the tag library.
constexpr uint32_t kMaxId3v2InflatedFrameBytes = 16 * 1024 * 1024;

// From the first 10 bytes of a file: 0 when they are no ID3v2 header, else the bytes of
// the whole tag (header and footer included), or -1 with why set when the header is
// malformed (unknown version, size not sync-safe).
int64_t Id3v2TagBytes(const uint8_t* header, const char** why);

struct Id3v2TagSummary {
  bool hasCompilationFrame = false;  // TCMP, which the tag library does not name
  // The bytes of the file's first tag (0: none).
  std::size_t firstTagBytes = 0;
  // The first tag as the tag library reads it, when that differs from the file's bytes:
  // version 4 rewritten as version 3 (the library skips version 4 tags), unsynchronisation
  // undone, the extended header and damaged frames left out. Empty when the file's bytes
  // serve.
  std::vector<uint8_t> readableCopy;
};

// A checked version 4 tag as version 3: sizes written plain, per-frame unsynchronisation,
// group bytes and data length indicators removed, TDRC renamed TYER, UTF-16BE texts given
// a byte-order mark; compressed and encrypted frames are left out.
std::vector<uint8_t> Id3v24ToVersion3(const uint8_t* tag, std::size_t tagBytes);

// Walks the frames of a whole tag (tagBytes as Id3v2TagBytes gave) and fills summary.
// False with why set (the first fault) when a size runs past the tag, a frame id is
// malformed, or a compressed frame claims more than kMaxId3v2InflatedFrameBytes or does
// not inflate to the size it claims: the readable copy then holds the frames that passed
// (a damaged frame is left out, and where its size cannot be trusted every frame after it).
bool CheckId3v2Frames(const uint8_t* tag, std::size_t tagBytes, Id3v2TagSummary* summary,
                      std::string* why);
