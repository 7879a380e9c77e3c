// The 128-byte ID3v1 tag a player reads at the end of a file before it plays: "TAG",
// title, artist and album (30 bytes each, Latin-1, zero-padded), an empty year and
// comment, genre 255 (none). Catalogue text is UTF-8 of any quality: characters beyond
// Latin-1 and bytes that are not UTF-8 become "?"; a text too long is cut.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class Id3v1Tag {
 public:
  static constexpr size_t kSize = 128;
  static constexpr size_t kFieldSize = 30;

  static std::array<uint8_t, kSize> Render(std::string_view title, std::string_view artist,
                                           std::string_view album);
  // UTF-8 (maybe invalid) to Latin-1, "?" for what Latin-1 cannot hold.
  static std::string ToLatin1(std::string_view utf8);
};
