// The media kinds and file counts of a peer's catalogue, shared by what a server advertises
// (PeerState) and what a catalogue copy counts (MediaStats): the members and their XML
// fields, in their order on the wire, are written once here. kDefaultKinds is the kinds of
// a new record (PeerState starts with music).
#pragma once

#include <cstdint>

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
};

// Owner's XML description: its own fields first, then the seven counts; a reset sets the
// kinds to kDefaultKinds and the counts to 0.
template <class Owner, uint32_t kDefaultKinds, class... OwnFields>
KivXmlClassInfo KivXmlDescribeWithCounts(const char* className, const OwnFields&... own) {
  using Counts = MediaCounts<kDefaultKinds>;
  return KivXmlDescribe<Owner>(className, own...,
                               KivXmlField("mediaTypes", &Counts::mediaTypes, kDefaultKinds),
                               KivXmlField("musicFiles", &Counts::musicFiles),
                               KivXmlField("musicCollectionFiles", &Counts::musicCollectionFiles),
                               KivXmlField("photoFiles", &Counts::photoFiles),
                               KivXmlField("photoCollectionFiles", &Counts::photoCollectionFiles),
                               KivXmlField("videoFiles", &Counts::videoFiles),
                               KivXmlField("videoCollectionFiles", &Counts::videoCollectionFiles));
}
