// A bounded reader of MPEG-4 / QuickTime files: the box tree, the audio tracks with their
// sample tables, and the iTunes-style tags. The movie box is kept in memory wherever it
// lies in the file; media samples are read from the file on demand. Every table count is
// checked against the bytes of its box, every size and offset in 64 bits; a file whose
// boxes do not nest within each other and the file is refused by Open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"

// The box data of one table inside the kept movie box: count entries of width bytes.
struct Mp4Table {
  std::size_t at = 0;
  uint32_t count = 0;
};

struct Mp4Track {
  uint32_t trackId = 0;
  uint32_t timeScale = 0;
  uint64_t duration = 0;  // in timeScale units
  uint32_t sampleEntryType = 0;
  int channels = -1;        // of the sample entry; -1 unknown
  uint32_t sampleRate = 0;  // of the sample entry (integer part)
  uint8_t objectTypeIndication = 0;
  uint32_t esdsAverageBitRate = 0;
  std::vector<uint8_t> esConfiguration;  // DecoderSpecificInfo
  // Sample tables.
  Mp4Table timeToSample;  // stts: count, delta
  Mp4Table syncSamples;   // stss: sample number
  bool hasSyncTable = false;
  Mp4Table sampleToChunk;  // stsc: first chunk, samples per chunk, description index
  Mp4Table chunkOffsets;   // stco (4 bytes) or co64 (8 bytes)
  bool chunkOffsets64 = false;
  Mp4Table sampleSizes;  // stsz table when uniformSampleSize is 0
  uint32_t uniformSampleSize = 0;
  uint32_t sampleCount = 0;
};

class Mp4Reader {
 public:
  // The largest movie box kept in memory.
  static constexpr uint64_t kMaxMovieBytes = 64ull << 20;
  // How deep boxes may nest.
  static constexpr int kMaxDepth = 16;

  Mp4Reader() = default;
  ~Mp4Reader();
  Mp4Reader(const Mp4Reader&) = delete;
  Mp4Reader& operator=(const Mp4Reader&) = delete;

  // False when the bytes are not a well-formed MPEG-4 file with a movie box; Error() says why.
  bool Open(const KivFilePath& path);
  // Reads from bytes, which must outlive the reader.
  bool OpenMemory(const uint8_t* bytes, std::size_t count);
  const std::string& Error() const { return _error; }

  // The 'ftyp' major brand (4 characters), empty without a file type box.
  const std::string& MajorBrand() const { return _majorBrand; }
  // Whether a box path such as "moov.udta.meta.ilst.apID" exists (first match at each level).
  bool HasAtom(const char* path) const;

  uint32_t TrackCount() const { return static_cast<uint32_t>(_tracks.size()); }
  const Mp4Track* FirstTrack() const { return TrackAt(0); }
  // Tracks in file order, from 0.
  const Mp4Track* TrackAt(uint32_t index) const {
    return index < _tracks.size() ? &_tracks[index] : nullptr;
  }
  const Mp4Track* TrackById(uint32_t trackId) const;

  static uint64_t DurationMs(const Mp4Track& track);
  // The ES descriptor's average, else the samples' bytes over the duration (bits per second).
  uint64_t AverageBitRate(const Mp4Track& track) const;
  // The MPEG-4 audio object type of the ES configuration; 0 unless the track is MPEG-4 audio.
  static int AudioObjectType(const Mp4Track& track);
  // The channel configuration of an MPEG-4 audio configuration when it names one, else the
  // sample entry's count (-1 unknown). MPEG-4 files carry 2 in every AAC sample entry.
  static int AudioChannels(const Mp4Track& track);

  uint32_t MaxSampleSize(const Mp4Track& track) const;
  // Size of sample id (1-based); 0 when there is none.
  uint32_t SampleSize(const Mp4Track& track, uint32_t sampleId) const;
  // The sample that plays at time (track units), moved back to a sync sample when asked;
  // 0 when time is past the track.
  uint32_t SampleIdFromTime(const Mp4Track& track, uint64_t time, bool wantSync) const;
  // The bytes of sample id (1-based); false when it does not exist or lies outside the file.
  bool ReadSample(const Mp4Track& track, uint32_t sampleId, std::vector<uint8_t>* out) const;

  // Tags of the 'ilst' box, by their four-byte names ("\xA9nam", "trkn", ...).
  // The value bytes of the index-th 'data' item of a tag; false when missing.
  bool GetTagData(const char* name, std::size_t index, const uint8_t** bytes,
                  std::size_t* count) const;
  bool HasTag(const char* name) const;
  // Number pairs of 'trkn' / 'disk'.
  bool GetTagPair(const char* name, uint16_t* number, uint16_t* total) const;
  // Big-endian integer of up to 8 bytes ('tmpo', 'cpil', 'gnre').
  bool GetTagInteger(const char* name, uint64_t* value) const;
  std::size_t CoverCount() const;

 private:
  struct Box {
    uint32_t type = 0;
    std::size_t start = 0;  // first payload byte in _movie
    std::size_t size = 0;   // payload bytes
  };
  bool Fail(const std::string& why);
  bool ReadAt(uint64_t offset, uint8_t* bytes, std::size_t count) const;
  bool ReadTopLevel();
  // The next box of [*at, end) in _movie: 1, 0 at the end, -1 when it does not fit.
  int ReadBox(std::size_t* at, std::size_t end, Box* box) const;
  // ReadBox that records a box that does not fit as the error.
  bool NextBox(std::size_t* at, std::size_t end, Box* box);
  // Where the children of box start (full boxes and sample entries have fields first).
  std::size_t ChildrenStart(const Box& box) const;
  bool FindChild(const Box& parent, uint32_t type, Box* child) const;
  bool ParseTrack(const Box& trak);
  bool ParseSampleTable(const Box& stbl, Mp4Track* track);
  bool ParseSampleEntry(const Box& entry, Mp4Track* track);
  bool ParseEsds(const Box& esds, Mp4Track* track);
  bool CheckSamplesInFile(const Mp4Track& track);
  template <typename Visit>
  bool ForEachChunk(const Mp4Track& track, Visit visit) const;
  bool SampleOffset(const Mp4Track& track, uint32_t sampleId, uint64_t* offset) const;
  bool FindTagData(const char* name, std::size_t index, Box* data) const;
  uint32_t U32(std::size_t at) const;
  uint64_t U64(std::size_t at) const;

  int _fd = -1;
  const uint8_t* _memory = nullptr;
  uint64_t _fileSize = 0;
  std::string _error;
  std::string _majorBrand;
  std::vector<uint8_t> _movie;  // the 'moov' box's payload
  std::vector<Mp4Track> _tracks;
  Box _ilst;
  bool _hasIlst = false;
};
