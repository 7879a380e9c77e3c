/*
 * Copies the movie box of an MPEG-4 file into _movie and answers later questions from that copy,
 * going back to the file only for sample data. Opening walks the top-level boxes, parses each
 * track, checks that the tags nest and that the samples lie inside the file; the first failure
 * stays in _error. Boxes and tables are kept as offsets into _movie, which must therefore not
 * change after opening. The const lookups lean on the ranges checked at that time, so they are
 * meant for a reader whose opening succeeded.
 */
#include "MediaLibrary/Mp4Reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Top-level boxes of a plain file are a handful; a file of thousands is not one we read.
constexpr int kMaxTopLevelBoxes = 4096;

// Turns a four-letter name into the number its bytes form in the file, so types compare as
// integers. The casts to uint8_t keep a character above 0x7F from being sign-extended over the
// other three.
constexpr uint32_t Fourcc(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

// The run-time twin of Fourcc. It reads four bytes without looking for the terminator, so callers
// check the name's length first.
uint32_t FourccOf(const char* name) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[3]));
}

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t BigEndian64(const uint8_t* p) {
  return static_cast<uint64_t>(BigEndian32(p)) << 32 | BigEndian32(p + 4);
}

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool IsAudioSampleEntry(uint32_t type) {
  return type == Fourcc("mp4a") || type == Fourcc("alac") || type == Fourcc("enca") ||
         type == Fourcc("drms");
}

// Fields of an audio sample entry before its child boxes, by the entry's version.
constexpr std::size_t kAudioEntryBytes = 28;
// Versions 1 and 2 insert more fields before the child boxes. Without this skip, the search for
// "esds" would start in the middle of them.
std::size_t AudioEntryExtraBytes(uint16_t version) { return version == 1 ? 16 : version == 2 ? 36 : 0; }

// One MPEG-4 descriptor (ISO/IEC 14496-1): a tag, a length of 1 to 4 bytes with 0x80
// continuation, the body. False when it does not fit in [*at, end).
bool ReadDescriptor(const uint8_t* base, std::size_t* at, std::size_t end, uint8_t* tag,
                    std::size_t* bodyStart, std::size_t* bodyEnd) {
  if (*at >= end) return false;
  *tag = base[(*at)++];
  std::size_t length = 0;
  for (int i = 0;; ++i) {
    // A fourth length byte that still asks for continuation fails here, which also keeps length
    // within 28 bits.
    if (i == 4 || *at >= end) return false;
    uint8_t byte = base[(*at)++];
    // Each byte adds seven bits, high ones first: 0x81 0x05 gives 1 << 7 | 5 = 133.
    length = length << 7 | (byte & 0x7F);
    if (!(byte & 0x80)) break;
  }
  if (length > end - *at) return false;
  *bodyStart = *at;
  *bodyEnd = *at + length;
  *at = *bodyEnd;
  return true;
}

}  // namespace

Mp4Reader::~Mp4Reader() {
  if (_fd >= 0) close(_fd);
}

// Keeps only the first reason, which is the closest to the cause, and returns false so that
// callers can fail and return in one statement.
bool Mp4Reader::Fail(const std::string& why) {
  if (_error.empty()) _error = why;
  return false;
}

// Open a reader once, by this method or OpenMemory: tracks, brand and error of an earlier opening
// are not cleared. The descriptor stays open for ReadSample and is closed by the destructor, also
// after a failure.
bool Mp4Reader::Open(const KivFilePath& path) {
  _fd = path.Open(O_RDONLY | O_CLOEXEC, 1);
  struct stat status = {};
  if (_fd < 0 || fstat(_fd, &status) != 0) {
    return Fail("cannot read the file (errno " + std::to_string(errno) + ")");
  }
  _fileSize = static_cast<uint64_t>(status.st_size);
  return ReadTopLevel();
}

// The bytes are not copied, so they must outlive the reader's use. Null becomes an empty file with
// a non-null _memory, because ReadAt takes a null _memory to mean that it should read from _fd.
bool Mp4Reader::OpenMemory(const uint8_t* bytes, std::size_t count) {
  static const uint8_t kNothing = 0;
  _memory = bytes ? bytes : &kNothing;
  _fileSize = bytes ? count : 0;
  return ReadTopLevel();
}

bool Mp4Reader::ReadAt(uint64_t offset, uint8_t* bytes, std::size_t count) const {
  // Subtracting instead of adding offset and count keeps huge values taken from the file from
  // wrapping past the check.
  if (offset > _fileSize || count > _fileSize - offset) return false;
  if (_memory) {
    // An empty movie box asks for zero bytes and may pass a null destination, which memcpy does
    // not allow.
    if (count) std::memcpy(bytes, _memory + offset, count);
    return true;
  }
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = pread(_fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    // pread may deliver less than asked, hence the loop. Zero means that the file has become
    // shorter since its size was taken, and going on would loop forever.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Only headers are read on the first pass, so large media data is skipped by its size. The first
// movie box and the first usable file type box win.
bool Mp4Reader::ReadTopLevel() {
  uint64_t at = 0;
  bool haveMovie = false;
  uint64_t movieAt = 0, movieBytes = 0;
  for (int boxes = 0; at < _fileSize; ++boxes) {
    if (boxes == kMaxTopLevelBoxes) return Fail("too many top-level boxes");
    uint8_t header[16];
    if (!ReadAt(at, header, 8)) return Fail("box header runs past the end of the file");
    uint64_t size = BigEndian32(header);
    uint32_t type = BigEndian32(header + 4);
    uint64_t headerBytes = 8;
    // A size of 1 announces a 64-bit size after the type, and 0 means that the box runs to the end
    // of the file.
    if (size == 1) {
      if (!ReadAt(at + 8, header + 8, 8)) return Fail("box header runs past the end of the file");
      size = BigEndian64(header + 8);
      headerBytes = 16;
    } else if (size == 0) {
      size = _fileSize - at;
    }
    // Together these two checks make at grow by at least 8 each round without passing _fileSize,
    // so the addition below cannot wrap.
    if (size < headerBytes) return Fail("box smaller than its header");
    if (size > _fileSize - at) return Fail("box runs past the end of the file");
    if (type == Fourcc("ftyp") && _majorBrand.empty() && size - headerBytes >= 4) {
      uint8_t brand[4];
      if (!ReadAt(at + headerBytes, brand, 4)) return Fail("cannot read the file type box");
      _majorBrand.assign(reinterpret_cast<const char*>(brand), 4);
    } else if (type == Fourcc("moov") && !haveMovie) {
      haveMovie = true;
      movieAt = at + headerBytes;
      movieBytes = size - headerBytes;
    }
    at += size;
  }
  if (!haveMovie) return Fail("no movie box");
  // Checked before the resize, so a file cannot make the reader allocate more than its limit.
  if (movieBytes > kMaxMovieBytes) return Fail("movie box larger than the reader keeps");
  _movie.resize(static_cast<std::size_t>(movieBytes));
  if (!ReadAt(movieAt, _movie.data(), _movie.size())) return Fail("cannot read the movie box");

  std::size_t next = 0;
  Box box;
  while (NextBox(&next, _movie.size(), &box)) {
    if (box.type == Fourcc("trak")) {
      if (!ParseTrack(box)) return false;
    } else if (box.type == Fourcc("udta")) {
      Box meta;
      // _hasIlst, not the content of _ilst, tells whether tags exist: a failed FindChild leaves
      // the last box it visited in its output.
      if (!_hasIlst && FindChild(box, Fourcc("meta"), &meta) &&
          FindChild(meta, Fourcc("ilst"), &_ilst)) {
        _hasIlst = true;
        // Every tag and its values must nest; later reads rely on it.
        std::size_t item = _ilst.start;
        Box tag;
        while (NextBox(&item, _ilst.start + _ilst.size, &tag)) {
          std::size_t value = tag.start;
          Box data;
          // The empty body is intended: NextBox records a box that does not fit in _error, which
          // is examined after the outer loop.
          while (NextBox(&value, tag.start + tag.size, &data)) {
          }
        }
      }
    }
  }
  if (!_error.empty()) return false;
  // Samples are checked once the whole movie box is parsed, because a track's tables may come in
  // any order and are needed together.
  for (const Mp4Track& track : _tracks) {
    if (!CheckSamplesInFile(track)) return false;
  }
  return true;
}

// Returns 1 for a box, 0 at the end of the parent and -1 for a box that does not fit. Only success
// changes *at and *box. As each box takes at least its 8 header bytes, loops over this method end.
int Mp4Reader::ReadBox(std::size_t* at, std::size_t end, Box* box) const {
  if (*at >= end) return 0;
  if (end - *at < 8) return -1;
  uint64_t size = U32(*at);
  std::size_t headerBytes = 8;
  if (size == 1) {
    if (end - *at < 16) return -1;
    size = U64(*at + 8);
    headerBytes = 16;
  } else if (size == 0) {
    size = end - *at;
  }
  if (size < headerBytes || size > end - *at) return -1;
  box->type = U32(*at + 4);
  box->start = *at + headerBytes;
  box->size = static_cast<std::size_t>(size) - headerBytes;
  *at += static_cast<std::size_t>(size);
  return 1;
}

// The variant for parsing: a malformed box ends the loop like a normal end but leaves an error, so
// callers must look at _error afterwards. The const lookups use ReadBox, which cannot record one.
bool Mp4Reader::NextBox(std::size_t* at, std::size_t end, Box* box) {
  int got = ReadBox(at, end, box);
  if (got < 0) Fail("box runs past its parent");
  return got > 0;
}

// Where a box's first child starts, after any fields of its own. The result can lie beyond the end
// of a short box, which FindChild tests before reading.
std::size_t Mp4Reader::ChildrenStart(const Box& box) const {
  if (box.type == Fourcc("meta")) {
    // A full box in MPEG-4 files, a plain one in QuickTime files (its first child follows).
    bool plain = box.size >= 8 && U32(box.start + 4) == Fourcc("hdlr");
    return box.start + (plain ? 0 : 4);
  }
  // Version and flags, then the entry count, take 4 bytes each.
  if (box.type == Fourcc("stsd")) return box.start + 8;
  if (IsAudioSampleEntry(box.type)) {
    // One past the end makes FindChild give up, as the entry is too short to hold its fixed
    // fields, including the version read below.
    if (box.size < kAudioEntryBytes) return box.start + box.size + 1;
    return box.start + kAudioEntryBytes + AudioEntryExtraBytes(BigEndian16(&_movie[box.start + 8]));
  }
  return box.start;
}

// Finds the first direct child of the type. A malformed sibling ahead of it ends the search as if
// the child were absent.
bool Mp4Reader::FindChild(const Box& parent, uint32_t type, Box* child) const {
  std::size_t at = ChildrenStart(parent);
  const std::size_t end = parent.start + parent.size;
  if (at > end) return false;
  while (ReadBox(&at, end, child) > 0) {
    if (child->type == type) return true;
  }
  return false;
}

// Follows a dotted path such as "moov.udta.meta.ilst" one level at a time. Each step takes the
// first matching child and does not go back, so "moov.trak" looks into the first track only.
bool Mp4Reader::HasAtom(const char* path) const {
  if (!path) return false;
  Box box;
  int depth = 0;
  for (const char* name = path;; ++depth) {
    const char* dot = std::strchr(name, '.');
    std::size_t length = dot ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    if (length != 4 || depth == kMaxDepth) return false;
    uint32_t type = FourccOf(name);
    if (depth == 0) {
      // The file type box is not kept in memory; a stored brand stands for its presence.
      if (type == Fourcc("ftyp") && !dot) return !_majorBrand.empty();
      if (type != Fourcc("moov") || _movie.empty()) return false;
      box = Box{type, 0, _movie.size()};
    } else {
      Box child;
      if (!FindChild(box, type, &child)) return false;
      box = child;
    }
    if (!dot) return true;
    name = dot + 1;
  }
}

// Neither this nor U64 checks bounds; the caller must know that 4 or 8 bytes follow at.
uint32_t Mp4Reader::U32(std::size_t at) const { return BigEndian32(&_movie[at]); }
uint64_t Mp4Reader::U64(std::size_t at) const { return BigEndian64(&_movie[at]); }

bool Mp4Reader::ParseTrack(const Box& trak) {
  Mp4Track track;
  Box tkhd, mdia, mdhd, minf, stbl;
  if (FindChild(trak, Fourcc("tkhd"), &tkhd) && tkhd.size >= 24) {
    // Version 1 has two 8-byte times after its 4-byte version and flags, so the id is at 4 + 16 =
    // 20; version 0 has 4-byte times, giving 4 + 8 = 12.
    track.trackId = U32(tkhd.start + (_movie[tkhd.start] == 1 ? 20 : 12));
  }
  if (FindChild(trak, Fourcc("mdia"), &mdia)) {
    if (FindChild(mdia, Fourcc("mdhd"), &mdhd)) {
      if (_movie[mdhd.start] == 1 && mdhd.size >= 32) {
        track.timeScale = U32(mdhd.start + 20);
        track.duration = U64(mdhd.start + 24);
      } else if (mdhd.size >= 20) {
        track.timeScale = U32(mdhd.start + 12);
        track.duration = U32(mdhd.start + 16);
      }
    }
    if (FindChild(mdia, Fourcc("minf"), &minf) && FindChild(minf, Fourcc("stbl"), &stbl) &&
        !ParseSampleTable(stbl, &track)) {
      return false;
    }
  }
  // A track without a sample table is kept too, with no samples, so that TrackById still finds it.
  _tracks.push_back(std::move(track));
  return true;
}

bool Mp4Reader::ParseSampleTable(const Box& stbl, Mp4Track* track) {
  // A table: a full-box header, maybe fields, a count, then count entries of width bytes.
  auto table = [&](const Box& box, std::size_t fields, std::size_t width, Mp4Table* out) {
    if (box.size < 8 + fields) return Fail("sample table box too small");
    out->count = U32(box.start + 4 + fields);
    out->at = box.start + 8 + fields;
    // Dividing avoids an overflow of count times width. A "stsc" box of 32 bytes has room for (32
    // - 8) / 12 = 2 entries. Later reads of table entries depend on this bound.
    if (out->count > (box.size - 8 - fields) / width) return Fail("sample table larger than its box");
    return true;
  };
  std::size_t at = stbl.start;
  Box box;
  while (NextBox(&at, stbl.start + stbl.size, &box)) {
    bool good = true;
    if (box.type == Fourcc("stsd")) {
      Box entry;
      std::size_t first = box.start + 8;
      // Only the first sample description is used.
      if (box.size >= 8 && U32(box.start + 4) > 0 &&
          NextBox(&first, box.start + box.size, &entry)) {
        good = ParseSampleEntry(entry, track);
      }
    } else if (box.type == Fourcc("stts")) {
      good = table(box, 0, 8, &track->timeToSample);
    } else if (box.type == Fourcc("stss")) {
      good = table(box, 0, 4, &track->syncSamples);
      track->hasSyncTable = good;
    } else if (box.type == Fourcc("stsc")) {
      good = table(box, 0, 12, &track->sampleToChunk);
    } else if (box.type == Fourcc("stco") || box.type == Fourcc("co64")) {
      track->chunkOffsets64 = box.type == Fourcc("co64");
      good = table(box, 0, track->chunkOffsets64 ? 8 : 4, &track->chunkOffsets);
    } else if (box.type == Fourcc("stsz") && box.size >= 12) {
      track->uniformSampleSize = U32(box.start + 4);
      // A size other than 0 applies to all samples and no table follows; with 0, the table of
      // sizes comes after this field, hence its one 4-byte field.
      if (track->uniformSampleSize != 0) {
        track->sampleCount = U32(box.start + 8);
      } else {
        good = table(box, 4, 4, &track->sampleSizes);
        track->sampleCount = track->sampleSizes.count;
      }
    }
    if (!good) return false;
  }
  // The loop ends alike after the last box and at a malformed one; only _error tells them apart.
  return _error.empty();
}

bool Mp4Reader::ParseSampleEntry(const Box& entry, Mp4Track* track) {
  // Set before the audio check, so that other kinds of track keep their type as well.
  track->sampleEntryType = entry.type;
  if (!IsAudioSampleEntry(entry.type) || entry.size < kAudioEntryBytes) return true;
  track->channels = BigEndian16(&_movie[entry.start + 16]);
  // The rate is 16.16 fixed point: 0xAC440000 >> 16 is 44100.
  track->sampleRate = U32(entry.start + 24) >> 16;
  Box esds;
  if (entry.type != Fourcc("alac") && FindChild(entry, Fourcc("esds"), &esds)) {
    return ParseEsds(esds, track);
  }
  return true;
}

// Walks nested descriptors: the ES descriptor (0x03) holds the decoder configuration (0x04), which
// holds the codec's own bytes (0x05). A missing 0x04 or 0x05 is no error and leaves the track's
// fields unset.
bool Mp4Reader::ParseEsds(const Box& esds, Mp4Track* track) {
  const uint8_t* base = _movie.data();
  std::size_t at = esds.start + 4;
  const std::size_t end = esds.start + esds.size;
  uint8_t tag = 0;
  std::size_t body = 0, bodyEnd = 0;
  if (at > end || !ReadDescriptor(base, &at, end, &tag, &body, &bodyEnd) || tag != 0x03 ||
      bodyEnd - body < 3) {
    return Fail("malformed ES descriptor");
  }
  uint8_t flags = base[body + 2];
  // The id (2 bytes) and flags (1 byte) are followed by optional fields, which the flags announce.
  // Skipping them can carry at past the body, which the loop condition catches.
  at = body + 3;
  if (flags & 0x80) at += 2;  // depends on another stream
  if ((flags & 0x40) && at < bodyEnd) at += 1 + base[at];  // URL
  if (flags & 0x20) at += 2;  // OCR stream
  const std::size_t esEnd = bodyEnd;
  while (at < esEnd && ReadDescriptor(base, &at, esEnd, &tag, &body, &bodyEnd)) {
    if (tag != 0x04) continue;
    // Object type 1 byte, stream type 1, buffer size 3, maximum and average bit rate 4 each: 13 in
    // all, with the average at 9.
    if (bodyEnd - body < 13) return Fail("malformed decoder configuration");
    track->objectTypeIndication = base[body];
    track->esdsAverageBitRate = U32(body + 9);
    std::size_t inner = body + 13;
    const std::size_t configEnd = bodyEnd;
    while (inner < configEnd && ReadDescriptor(base, &inner, configEnd, &tag, &body, &bodyEnd)) {
      if (tag == 0x05) {
        track->esConfiguration.assign(base + body, base + bodyEnd);
        break;
      }
    }
    break;
  }
  return true;
}

// Sample ids count from 1. An id outside the track gives 0, which ReadSample takes as a refusal.
uint32_t Mp4Reader::SampleSize(const Mp4Track& track, uint32_t sampleId) const {
  if (sampleId == 0 || sampleId > track.sampleCount) return 0;
  if (track.uniformSampleSize != 0) return track.uniformSampleSize;
  return U32(track.sampleSizes.at + 4 * static_cast<std::size_t>(sampleId - 1));
}

// Calls visit(chunk offset, first sample id, samples in chunk) for each chunk that holds
// samples, in order, until it returns false. False when the tables do not agree.
template <typename Visit>
bool Mp4Reader::ForEachChunk(const Mp4Track& track, Visit visit) const {
  // An entry holds for all chunks from its first one up to the next entry's. With entries (1, 3
  // samples) and (3, 2 samples), three chunks and 7 samples, the visits start at ids 1, 4 and 7
  // with 3, 3 and 1 samples.
  uint32_t done = 0;
  uint32_t previousFirst = 0;
  const uint32_t chunks = track.chunkOffsets.count;
  for (uint32_t i = 0; i < track.sampleToChunk.count && done < track.sampleCount; ++i) {
    std::size_t entry = track.sampleToChunk.at + 12 * static_cast<std::size_t>(i);
    uint32_t first = U32(entry);
    uint32_t perChunk = U32(entry + 4);
    // First chunks must rise strictly from 1. This also refuses chunk 0, for which chunk - 1 would
    // wrap.
    if (first <= previousFirst) return false;
    previousFirst = first;
    uint64_t nextFirst = i + 1 < track.sampleToChunk.count ? U32(entry + 12) : uint64_t{chunks} + 1;
    for (uint64_t chunk = first; chunk < nextFirst && done < track.sampleCount; ++chunk) {
      if (chunk > chunks) return false;
      std::size_t slot = track.chunkOffsets.at +
                         static_cast<std::size_t>(chunk - 1) * (track.chunkOffsets64 ? 8 : 4);
      uint64_t offset = track.chunkOffsets64 ? U64(slot) : U32(slot);
      uint32_t count = std::min(perChunk, track.sampleCount - done);
      if (count == 0) continue;
      // A visitor that stops early counts as agreement, so callers keep their own result in a
      // captured variable.
      if (!visit(offset, done + 1, count)) return true;
      done += count;
    }
  }
  return done == track.sampleCount;
}

bool Mp4Reader::CheckSamplesInFile(const Mp4Track& track) {
  bool inside = true;
  bool agree = ForEachChunk(track, [&](uint64_t offset, uint32_t firstId, uint32_t count) {
    uint64_t bytes = 0;
    if (track.uniformSampleSize != 0) {
      bytes = uint64_t{track.uniformSampleSize} * count;
    } else {
      for (uint32_t n = 0; n < count; ++n) bytes += SampleSize(track, firstId + n);
    }
    // Stopping at the first chunk outside leaves inside false while ForEachChunk returns true,
    // which keeps the two error messages apart.
    inside = offset <= _fileSize && bytes <= _fileSize - offset;
    return inside;
  });
  if (!agree) return Fail("sample tables do not agree");
  if (!inside) return Fail("sample data runs past the end of the file");
  return true;
}

// Skips whole chunks, then adds the sizes of the samples before the wanted one in its chunk.
// sampleId must be at least 1, which ReadSample ensures through SampleSize. Each call starts at
// the first chunk, so late samples cost more.
bool Mp4Reader::SampleOffset(const Mp4Track& track, uint32_t sampleId, uint64_t* offset) const {
  bool found = false;
  bool agree = ForEachChunk(track, [&](uint64_t chunkOffset, uint32_t firstId, uint32_t count) {
    if (sampleId >= firstId + uint64_t{count}) return true;
    uint64_t at = chunkOffset;
    for (uint32_t id = firstId; id < sampleId; ++id) at += SampleSize(track, id);
    *offset = at;
    found = true;
    return false;
  });
  return agree && found;
}

bool Mp4Reader::ReadSample(const Mp4Track& track, uint32_t sampleId,
                           std::vector<uint8_t>* out) const {
  uint64_t offset = 0;
  uint32_t size = SampleSize(track, sampleId);
  // An empty sample is refused just like an unknown id.
  if (size == 0 || !SampleOffset(track, sampleId, &offset)) return false;
  if (offset > _fileSize || size > _fileSize - offset) return false;
  out->resize(size);
  return ReadAt(offset, out->data(), size);
}

uint32_t Mp4Reader::MaxSampleSize(const Mp4Track& track) const {
  if (track.uniformSampleSize != 0) return track.sampleCount ? track.uniformSampleSize : 0;
  uint32_t largest = 0;
  for (uint32_t id = 1; id <= track.sampleCount; ++id) largest = std::max(largest, SampleSize(track, id));
  return largest;
}

// time is in units of the track's timeScale. With runs of 3 samples lasting 10 and 2 lasting 20,
// time 55 leaves 25 after the first run, so the id is 4 + 25 / 20 = 5. A time at or past the end,
// here 70, gives 0.
uint32_t Mp4Reader::SampleIdFromTime(const Mp4Track& track, uint64_t time, bool wantSync) const {
  uint64_t firstId = 1, elapsed = 0, id = 0;
  for (uint32_t i = 0; i < track.timeToSample.count; ++i) {
    std::size_t entry = track.timeToSample.at + 8 * static_cast<std::size_t>(i);
    uint64_t count = U32(entry), delta = U32(entry + 4);
    uint64_t span = count * delta;
    // elapsed does not exceed time here, so the subtraction cannot wrap. A run with delta 0 covers
    // no time and only moves the ids on.
    if (delta != 0 && time - elapsed < span) {
      id = firstId + (time - elapsed) / delta;
      break;
    }
    firstId += count;
    if (__builtin_add_overflow(elapsed, span, &elapsed) || elapsed > time) return 0;
  }
  if (id == 0 || id > track.sampleCount) return 0;
  // Picks the last sync sample at or before id, relying on ascending entries; if id precedes them
  // all, the first one is taken. Without a table, the id itself is returned.
  if (wantSync && track.hasSyncTable && track.syncSamples.count > 0) {
    uint32_t sync = U32(track.syncSamples.at);
    for (uint32_t i = 1; i < track.syncSamples.count; ++i) {
      uint32_t next = U32(track.syncSamples.at + 4 * static_cast<std::size_t>(i));
      if (next > id) break;
      sync = next;
    }
    return sync <= track.sampleCount ? sync : 0;
  }
  return static_cast<uint32_t>(id);
}

const Mp4Track* Mp4Reader::TrackById(uint32_t trackId) const {
  for (const Mp4Track& track : _tracks) {
    if (track.trackId == trackId) return &track;
  }
  return nullptr;
}

// With a timeScale of 44100, a duration of 110250 gives 2 * 1000 + 22050 * 1000 / 44100 = 2500.
uint64_t Mp4Reader::DurationMs(const Mp4Track& track) {
  if (track.timeScale == 0) return 0;
  // 64-bit durations of any size, without overflow.
  return track.duration / track.timeScale * 1000 + track.duration % track.timeScale * 1000 / track.timeScale;
}

// In bits per second, preferring the rate stated in the file. Otherwise 40000 sample bytes over
// 2500 ms give 40000 * 8000 / 2500 = 128000.
uint64_t Mp4Reader::AverageBitRate(const Mp4Track& track) const {
  if (track.esdsAverageBitRate != 0) return track.esdsAverageBitRate;
  uint64_t ms = DurationMs(track);
  if (ms == 0) return 0;
  uint64_t bytes = 0;
  if (track.uniformSampleSize != 0) {
    bytes = uint64_t{track.uniformSampleSize} * track.sampleCount;
  } else {
    for (uint32_t id = 1; id <= track.sampleCount; ++id) bytes += SampleSize(track, id);
  }
  // Sample bytes are bounded by the file size, so bytes * 8000 stays in 64 bits.
  return bytes * 8000 / ms;
}

int Mp4Reader::AudioObjectType(const Mp4Track& track) {
  const std::vector<uint8_t>& config = track.esConfiguration;
  if (track.objectTypeIndication != 0x40 || config.empty()) return 0;
  int type = config[0] >> 3;
  if (type == 31) {
    if (config.size() < 2) return 0;
    // The escape adds 6 bits, three from each byte: 0xF9 0x40 gives 32 + (1 << 3 | 2) = 42.
    type = 32 + ((config[0] & 0x07) << 3 | config[1] >> 5);
  }
  return type;
}

int Mp4Reader::AudioChannels(const Mp4Track& track) {
  const std::vector<uint8_t>& config = track.esConfiguration;
  // AudioSpecificConfig (ISO/IEC 14496-3): object type (5 bits, 31 escapes to 6 more),
  // frequency index (4 bits, 15 escapes to 24 bits of rate), channel configuration (4 bits).
  std::size_t bit = 0;
  auto read = [&](std::size_t bits, uint32_t* value) {
    if (bit + bits > config.size() * 8) return false;
    *value = 0;
    for (std::size_t i = 0; i < bits; ++i, ++bit) {
      *value = *value << 1 | ((config[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return true;
  };
  // The reads share one bit position, so their order must follow the layout. For 0x12 0x10 they
  // give type 2, frequency index 4 and 2 channels.
  uint32_t type = 0, frequency = 0, channels = 0, skip = 0;
  if (track.objectTypeIndication == 0x40 && read(5, &type) && (type != 31 || read(6, &skip)) &&
      read(4, &frequency) && (frequency != 15 || read(24, &skip)) && read(4, &channels) &&
      channels >= 1 && channels <= 7) {
    // Configuration 7 stands for eight channels. Values outside 1 to 7 and a truncated
    // configuration fall back to the sample entry's count.
    return channels == 7 ? 8 : static_cast<int>(channels);
  }
  return track.channels;
}

bool Mp4Reader::FindTagData(const char* name, std::size_t index, Box* data) const {
  if (!_hasIlst || !name || std::strlen(name) != 4) return false;
  const uint32_t type = FourccOf(name);
  std::size_t at = _ilst.start;
  Box tag;
  while (ReadBox(&at, _ilst.start + _ilst.size, &tag) > 0) {
    if (tag.type != type) continue;
    std::size_t value = tag.start;
    while (ReadBox(&value, tag.start + tag.size, data) > 0) {
      // index-- comes last in the condition, so only usable "data" boxes are counted.
      if (data->type == Fourcc("data") && data->size >= 8 && index-- == 0) return true;
    }
    // The first tag of that name decides, even if a later one of the same name has more values.
    return false;
  }
  return false;
}

// *bytes points into _movie and is valid only while the reader lives. A value may be empty, so
// callers check *count.
bool Mp4Reader::GetTagData(const char* name, std::size_t index, const uint8_t** bytes,
                           std::size_t* count) const {
  Box data;
  if (!FindTagData(name, index, &data)) return false;
  // Type and locale come before the value.
  *bytes = _movie.data() + data.start + 8;
  *count = data.size - 8;
  return true;
}

// Unlike HasAtom, this asks for a usable value: a tag without a "data" box counts as missing.
bool Mp4Reader::HasTag(const char* name) const {
  Box data;
  return FindTagData(name, 0, &data);
}

bool Mp4Reader::GetTagPair(const char* name, uint16_t* number, uint16_t* total) const {
  const uint8_t* bytes = nullptr;
  std::size_t count = 0;
  // The value starts with 2 bytes that are skipped: 00 00 00 03 00 0C is number 3 of 12.
  if (!GetTagData(name, 0, &bytes, &count) || count < 6) return false;
  *number = BigEndian16(bytes + 2);
  *total = BigEndian16(bytes + 4);
  return true;
}

bool Mp4Reader::GetTagInteger(const char* name, uint64_t* value) const {
  const uint8_t* bytes = nullptr;
  std::size_t count = 0;
  if (!GetTagData(name, 0, &bytes, &count) || count == 0 || count > 8) return false;
  *value = 0;
  // Big-endian and unsigned, whatever the width: 01 02 gives 258.
  for (std::size_t i = 0; i < count; ++i) *value = *value << 8 | bytes[i];
  return true;
}

// Tries index after index; the first one missing equals the number of covers.
std::size_t Mp4Reader::CoverCount() const {
  std::size_t count = 0;
  Box data;
  while (FindTagData("covr", count, &data)) ++count;
  return count;
}
