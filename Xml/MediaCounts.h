// The media kinds and file counts of a peer's catalogue, shared by what a server advertises
// (PeerState) and what a catalogue copy counts (MediaStats): the members, their XML fields
// in their order on the wire and their catalogue columns are listed once here (kFields).
// kDefaultKinds is the kinds of a new record (PeerState starts with music).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "Xml/KivXmlField.h"

template <uint32_t kDefaultKinds>
struct MediaCounts {
  uint32_t mediaTypes = kDefaultKinds;  // music 1, photo 2, video 4
  uint32_t musicFiles = 0;
  uint32_t musicCollectionFiles = 0;
  uint32_t photoFiles = 0;
  uint32_t photoCollectionFiles = 0;
  uint32_t videoFiles = 0;
  uint32_t videoCollectionFiles = 0;

  struct Field {
    const char* name;    // XML field
    const char* column;  // column of the catalogue's PEERS table
    uint32_t MediaCounts::*member;
  };
  // The kinds first, then the six file counts.
  static constexpr Field kFields[] = {
      {"mediaTypes", "MediaTypes", &MediaCounts::mediaTypes},
      {"musicFiles", "MusicFiles", &MediaCounts::musicFiles},
      {"musicCollectionFiles", "MusicCollectionFiles", &MediaCounts::musicCollectionFiles},
      {"photoFiles", "PhotoFiles", &MediaCounts::photoFiles},
      {"photoCollectionFiles", "PhotoCollectionFiles", &MediaCounts::photoCollectionFiles},
      {"videoFiles", "VideoFiles", &MediaCounts::videoFiles},
      {"videoCollectionFiles", "VideoCollectionFiles", &MediaCounts::videoCollectionFiles},
  };
};

template <class Owner, uint32_t kDefaultKinds, size_t... kCount, class... OwnFields>
KivXmlClassInfo KivXmlDescribeCounts(std::index_sequence<kCount...>, const char* className, const OwnFields&... own) {
  using Counts = MediaCounts<kDefaultKinds>;
  return KivXmlDescribe<Owner>(
      className, own...,
      KivXmlFieldInfo<Counts, uint32_t>{Counts::kFields[kCount].name, Counts::kFields[kCount].member,
                                        kCount == 0 ? std::optional<uint32_t>(kDefaultKinds) : std::nullopt}...);
}

// Owner's XML description: its own fields first, then the seven counts; a reset sets the
// kinds to kDefaultKinds and the counts to 0.
template <class Owner, uint32_t kDefaultKinds, class... OwnFields>
KivXmlClassInfo KivXmlDescribeWithCounts(const char* className, const OwnFields&... own) {
  return KivXmlDescribeCounts<Owner, kDefaultKinds>(
      std::make_index_sequence<std::size(MediaCounts<kDefaultKinds>::kFields)>(), className, own...);
}
