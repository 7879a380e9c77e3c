/*
 * Walks the nested size-and-type atoms of an ALAC file and fills an AlacMovieDescription from the
 * few that decoding needs. A Demuxer serves one call: Run reads the top level, Children hands each
 * nested atom to the parser its rule table names, and Stsd, Stsz and Stts store their results in
 * the shared movie. Atom is a byte budget over the one stream, so a parent has to be charged for
 * what its child's Atom consumes. A false from a parser ends the whole walk. Success leaves the
 * stream at the first byte of mdat, whether moov came before or after it.
 */
#include "ServerTranscoding/AlacDemux.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace {

constexpr uint64_t kHeaderBytes = 8;
// Tables grow as their bytes arrive, so a count that the file does not back allocates nothing.
constexpr std::size_t kReadStep = 65536;

// Spreads a code into four char arguments, high byte first, one for each %c: 0x616C6163 gives a,
// l, a, c. The argument is evaluated four times, so pass a plain value.
#define ALAC_CHARS(code) \
  static_cast<char>((code) >> 24), static_cast<char>((code) >> 16), \
      static_cast<char>((code) >> 8), static_cast<char>(code)

// The bytes of one atom still to be read: no read goes past them.
class Atom {
 public:
  // Several Atoms share one stream position, and each counts only the reads made through itself.
  // The count leaves out the atom's 8-byte header, which has already been read.
  Atom(AlacStream& stream, uint64_t remaining) : _stream(stream), _remaining(remaining) {}

  uint64_t Remaining() const { return _remaining; }

  // Take comes first, so a request beyond the budget fails with the stream untouched; the reverse
  // order would read into the next atom.
  bool U16(uint16_t* value) { return Take(2) && AlacStreamReadUInt16(_stream, value); }
  bool U32(uint32_t* value) { return Take(4) && AlacStreamReadUInt32(_stream, value); }
  bool Skip(uint64_t count) { return Take(count) && AlacStreamSkip(_stream, count); }
  bool SkipRest() { return Skip(_remaining); }
  // Appends count bytes to out.
  bool Append(uint64_t count, std::vector<uint8_t>* out) {
    if (!Take(count)) return false;
    // For 150000 bytes the steps are 65536, 65536 and 18928. A truncated file stops at the first
    // short step, so out has grown by at most one step beyond the bytes present.
    while (count > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(count, kReadStep));
      const std::size_t at = out->size();
      out->resize(at + step);
      if (AlacStreamRead(_stream, step, out->data() + at) != step) return false;
      count -= step;
    }
    return true;
  }
  // Counts bytes that a child's own reader consumes.
  void Charge(uint64_t count) { Take(count); }
  // A child's header: false at the end of the parent's bytes or of the file.
  bool ChildHeader(uint32_t* size, uint32_t* type) {
    // A tail of 1 to 7 bytes cannot hold a header; none of it is consumed.
    if (_remaining < kHeaderBytes) return false;
    return U32(size) && U32(type);
  }

 private:
  bool Take(uint64_t count) {
    // Compared before subtracting, because the unsigned _remaining would wrap to a huge budget. A
    // refused count leaves it unchanged.
    if (count > _remaining) return false;
    _remaining -= count;
    return true;
  }

  AlacStream& _stream;
  uint64_t _remaining;
};

// A table entry in the stream's byte order, as its integer reads convert them.
uint32_t Load32(const AlacStream& stream, const uint8_t* bytes) {
  // Must agree with AlacStreamReadUInt32, as tables arrive as raw bytes: 00 00 10 00 is 4096 in a
  // big-endian stream and 0x00100000 in a little-endian one.
  if (!stream.bigEndian)
    return static_cast<uint32_t>(bytes[3]) << 24 | static_cast<uint32_t>(bytes[2]) << 16 |
           static_cast<uint32_t>(bytes[1]) << 8 | bytes[0];
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

class Demuxer {
 public:
  Demuxer(AlacStream& stream, AlacMovieDescription* movie) : _stream(stream), _movie(*movie) {}

  bool Run();

 private:
  // What a container does with a child of a type: read it, or skip it when read is null.
  struct ChildRule {
    uint32_t type;
    // A parser may stop before the end of its child, since Children skips the rest; a false from
    // it fails the whole demux.
    bool (Demuxer::*read)(Atom& child);
  };
  static const ChildRule kMoovChildren[];
  static const ChildRule kTrakChildren[];
  static const ChildRule kMdiaChildren[];
  static const ChildRule kStblChildren[];

  bool Fail(const char* text) {
    AlacReport(&_movie.lastMessage, "%s", text);
    return false;
  }
  bool Complete();
  // Walks the children of a container, each handed to its rule with exactly its bytes; a type
  // without a rule fails.
  bool Children(const char* name, Atom& parent, std::span<const ChildRule> rules);
  bool Trak(Atom& atom);
  bool Mdia(Atom& atom);
  bool Minf(Atom& minf);
  bool Stsd(Atom& atom);
  bool Stsz(Atom& atom);
  bool Stts(Atom& atom);
  // count entries of wordsPerEntry 32-bit words.
  bool Table(Atom& atom, const char* name, uint32_t count, uint32_t wordsPerEntry,
             std::vector<uint32_t>* words);
  bool Unknown(const char* where, uint32_t type) {
    AlacReport(&_movie.lastMessage, "(%s) unknown chunk id: %c%c%c%c\n", where, ALAC_CHARS(type));
    return false;
  }
  // Extra bytes after a table are reported but tolerated: only a failed skip ends the demux.
  bool Leftover(Atom& atom) {
    if (atom.Remaining() == 0) return true;
    AlacReport(&_movie.lastMessage, "ehm, size remianing?\n");
    return atom.SkipRest();
  }

  AlacStream& _stream;
  AlacMovieDescription& _movie;
};

// hdlr is never read: its name is a counted string in QuickTime files but a NUL-terminated one
// in MPEG-4 files, so only its atom's size tells where it ends. stco and stsc are not needed:
// samples follow one another from the start of the media data.
const Demuxer::ChildRule Demuxer::kMoovChildren[] = {
    {AlacFourCc("mvhd"), nullptr}, {AlacFourCc("elst"), nullptr}, {AlacFourCc("iods"), nullptr},
    {AlacFourCc("udta"), nullptr}, {AlacFourCc("trak"), &Demuxer::Trak}};
const Demuxer::ChildRule Demuxer::kTrakChildren[] = {
    {AlacFourCc("tkhd"), nullptr}, {AlacFourCc("edts"), nullptr}, {AlacFourCc("mdia"), &Demuxer::Mdia}};
const Demuxer::ChildRule Demuxer::kMdiaChildren[] = {
    {AlacFourCc("mdhd"), nullptr}, {AlacFourCc("hdlr"), nullptr}, {AlacFourCc("minf"), &Demuxer::Minf}};
const Demuxer::ChildRule Demuxer::kStblChildren[] = {
    {AlacFourCc("stco"), nullptr}, {AlacFourCc("stsc"), nullptr}, {AlacFourCc("stsd"), &Demuxer::Stsd},
    {AlacFourCc("stsz"), &Demuxer::Stsz}, {AlacFourCc("stts"), &Demuxer::Stts}};

bool Demuxer::Trak(Atom& atom) { return Children("trak", atom, kTrakChildren); }
bool Demuxer::Mdia(Atom& atom) { return Children("mdia", atom, kMdiaChildren); }

bool Demuxer::Run() {
  // With moov first, the loop ends on reaching mdat. With mdat first, its place is noted and
  // sought again once moov has been read.
  bool movieRead = false;
  bool mediaDataSeen = false;
  int64_t mediaDataPosition = -1;
  for (;;) {
    uint32_t size = 0;
    uint32_t type = 0;
    if (!AlacStreamReadUInt32(_stream, &size)) return Fail("end of file before the media data\n");
    // A size of 1 announces a 64-bit size after the type. Tested before the small sizes below,
    // which would otherwise report it as merely strange.
    if (size == 1) return Fail("need 64bit support\n");
    if (!AlacStreamReadUInt32(_stream, &type)) return Fail("end of file before the media data\n");
    if (size < kHeaderBytes) {
      AlacReport(&_movie.lastMessage, "strange size for top-level chunk (%u)\n", size);
      return false;
    }
    Atom atom(_stream, size - kHeaderBytes);
    switch (type) {
      case AlacFourCc("free"):
        if (!atom.SkipRest()) return Fail("cannot skip chunk free\n");
        break;
      case AlacFourCc("ftyp"): {
        uint32_t brand = 0;
        if (!atom.U32(&brand)) return Fail("strange size for chunk ftyp\n");
        // Another brand is only reported and the walk goes on, so lastMessage can hold text after
        // a success.
        if (brand != AlacFourCc("M4A ")) AlacReport(&_movie.lastMessage, "not M4A file\n");
        if (!atom.SkipRest()) return Fail("cannot skip chunk ftyp\n");
        break;
      }
      case AlacFourCc("mdat"):
        // The atom's content is left unread: the stream already stands where the caller expects
        // it.
        if (movieRead) {
          _movie.mediaDataLength = size - kHeaderBytes;
          return Complete();
        }
        mediaDataSeen = true;
        _movie.mediaDataLength = size - kHeaderBytes;
        // Taken before the skip moves the stream on. A pipe gives -1, which becomes a failure only
        // after moov, when the way back is needed.
        mediaDataPosition = AlacStreamTell(_stream);
        if (!atom.SkipRest()) return Fail("cannot skip chunk mdat\n");
        break;
      case AlacFourCc("moov"):
        if (!Children("moov", atom, kMoovChildren)) return false;
        movieRead = true;
        if (mediaDataSeen) {
          if (mediaDataPosition < 0)
            return Fail("stream contains mdat before moov but is not seekable\n");
          if (!AlacStreamSetPosition(_stream, mediaDataPosition))
            return Fail("error while seeking stream to mdat pos\n");
          return Complete();
        }
        break;
      default:
        return Unknown("top", type);
    }
  }
}

bool Demuxer::Complete() {
  // A moov without a trak, for example, is walked without error yet never reaches Stsd.
  if (!_movie.formatRead) return Fail("no sample description in the movie\n");
  return true;
}

// Each round takes one child off the parent's budget: with 100 bytes left and a child of size 40,
// ChildHeader takes 8 and Charge 32, leaving 60. The name only shapes the diagnostics.
bool Demuxer::Children(const char* name, Atom& parent, std::span<const ChildRule> rules) {
  while (parent.Remaining() > 0) {
    uint32_t size = 0;
    uint32_t type = 0;
    // Noted before the header is read, because size includes those 8 bytes.
    const uint64_t remaining = parent.Remaining();
    const bool header = parent.ChildHeader(&size, &type);
    // A child smaller than its own header would move the reader backwards.
    if (!header || size < kHeaderBytes || size > remaining) {
      if (header && std::string_view(name) == "stbl")
        AlacReport(&_movie.lastMessage, "strange size for chunk inside stbl (%lu) (remaining: %lu)\n",
                   static_cast<unsigned long>(size), static_cast<unsigned long>(remaining));
      else
        AlacReport(&_movie.lastMessage, "strange size for chunk inside %s\n", name);
      return false;
    }
    // The check above guarantees that this fits. Without it the parent would still count the
    // child's bytes and look for children beyond its own end.
    parent.Charge(size - kHeaderBytes);
    Atom child(_stream, size - kHeaderBytes);
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                         [type](const ChildRule& r) { return r.type == type; });
    if (rule == rules.end()) return Unknown(name, type);
    if (rule->read != nullptr && !(this->*(rule->read))(child)) return false;
    // What a parser leaves of its child is skipped, so the next child starts where it should.
    if (!child.SkipRest()) return Fail("cannot skip to the end of a chunk\n");
  }
  return true;
}

// Unlike Children, this insists on an order: smhd of exactly 16 bytes, then dinf, then stbl. A
// track whose media is not sound fails at the first step.
bool Demuxer::Minf(Atom& minf) {
  uint32_t size = 0;
  uint32_t type = 0;
  if (!minf.ChildHeader(&size, &type) || size != 16) return Fail("unexpected size in media info\n");
  if (type != AlacFourCc("smhd")) return Fail("not a sound header! can't handle this.\n");
  if (!minf.Skip(8)) return Fail("unexpected size in media info\n");
  if (!minf.ChildHeader(&size, &type) || type != AlacFourCc("dinf"))
    return Fail("expected dinf, didn't get it.\n");
  // The lower bound is tested first, or the unsigned subtraction would wrap; Skip checks the upper
  // one.
  if (size < kHeaderBytes || !minf.Skip(size - kHeaderBytes))
    return Fail("strange size for chunk inside minf\n");
  if (!minf.ChildHeader(&size, &type) || type != AlacFourCc("stbl"))
    return Fail("expected stbl, didn't get it.\n");
  if (size < kHeaderBytes || size - kHeaderBytes > minf.Remaining())
    return Fail("strange size for chunk inside minf\n");
  // From here minf counts only what follows stbl.
  minf.Charge(size - kHeaderBytes);
  Atom stbl(_stream, size - kHeaderBytes);
  if (!Children("stbl", stbl, kStblChildren)) return false;
  if (minf.Remaining() != 0) {
    AlacReport(&_movie.lastMessage, "oops\n");
    return minf.SkipRest();
  }
  return true;
}

bool Demuxer::Stsd(Atom& atom) {
  // The entry's size field (4 bytes), its format (4) and the 28 bytes after them that are read or
  // skipped below.
  constexpr uint32_t kFixedEntryBytes = 36;
  uint32_t versionAndFlags = 0;
  uint32_t count = 0;
  if (!atom.U32(&versionAndFlags) || !atom.U32(&count)) return Fail("strange size for chunk stsd\n");
  if (count != 1) return Fail("only expecting one entry in sample description atom!\n");
  // Taken before entrySize is read, as that size counts its own four bytes.
  const uint64_t available = atom.Remaining();
  uint32_t entrySize = 0;
  if (!atom.U32(&entrySize)) return Fail("strange size for chunk stsd\n");
  // The codec data is the entry less 16 bytes: the entry must hold its fixed part and fit.
  if (entrySize < kFixedEntryBytes || entrySize > available) {
    AlacReport(&_movie.lastMessage, "strange size for sample description entry (%u)\n", entrySize);
    return false;
  }
  uint16_t version = 0;
  uint16_t ignored16 = 0;
  uint32_t ignored32 = 0;
  uint16_t rate = 0;
  // The chain reads in file order and stops at the first failure. Changing the width of one step
  // would shift every field after it.
  const bool read = atom.U32(&_movie.format) && atom.Skip(6) && atom.U16(&version) &&
                    atom.U16(&ignored16) && atom.U32(&ignored32) && atom.Skip(2) &&
                    atom.U16(&_movie.channels) && atom.U16(&_movie.sampleSize) &&
                    atom.U16(&ignored16) && atom.U16(&ignored16) && atom.U16(&rate) &&
                    atom.Skip(2);
  if (!read) return Fail("strange size for chunk stsd\n");
  if (version != 1) AlacReport(&_movie.lastMessage, "unknown version??\n");
  _movie.sampleRate = rate;
  const uint8_t header[12] = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
  // An entry of 72 bytes gives 12 + 36 + 8 = 56 bytes here. AlacSetInfo reads at offset 24, which
  // is 12 bytes into the part copied from the file, so the length of this prefix must not change.
  _movie.codecData.assign(header, header + sizeof header);
  if (!atom.Append(entrySize - kFixedEntryBytes, &_movie.codecData))
    return Fail("strange size for chunk stsd\n");
  _movie.codecData.insert(_movie.codecData.end(), 8, 0);
  _movie.formatRead = true;
  // Checked last, so formatRead is already true when another codec is turned away; callers must go
  // by the returned result.
  if (_movie.format != AlacFourCc("alac")) {
    AlacReport(&_movie.lastMessage, "not an ALAC stream (%c%c%c%c)\n", ALAC_CHARS(_movie.format));
    return false;
  }
  return true;
}

bool Demuxer::Stsz(Atom& atom) {
  uint32_t versionAndFlags = 0;
  uint32_t uniformSize = 0;
  uint32_t count = 0;
  if (!atom.U32(&versionAndFlags) || !atom.U32(&uniformSize) || !atom.U32(&count))
    return Fail("strange size for chunk stsz\n");
  // A non-zero uniform size is reported without failing: sampleSizes stays empty and Children
  // skips whatever remains.
  if (uniformSize != 0) {
    AlacReport(&_movie.lastMessage, "i was expecting variable samples sizes\n");
    _movie.sampleSizes.clear();
    return true;
  }
  if (!Table(atom, "stsz", count, 1, &_movie.sampleSizes)) return false;
  return Leftover(atom);
}

bool Demuxer::Stts(Atom& atom) {
  uint32_t versionAndFlags = 0;
  uint32_t count = 0;
  if (!atom.U32(&versionAndFlags) || !atom.U32(&count)) return Fail("strange size for chunk stts\n");
  std::vector<uint32_t> words;
  if (!Table(atom, "stts", count, 2, &words)) return false;
  _movie.timeToSample.resize(count);
  // The words 5, 1024, 1, 300 become the entries {5, 1024} and {1, 300}. An atom is under 4 GiB,
  // so count stays below 2^29 and 2 * i cannot overflow.
  for (uint32_t i = 0; i < count; ++i) _movie.timeToSample[i] = {words[2 * i], words[2 * i + 1]};
  return Leftover(atom);
}

bool Demuxer::Table(Atom& atom, const char* name, uint32_t count, uint32_t wordsPerEntry,
                    std::vector<uint32_t>* words) {
  // The count is checked against the atom before anything is allocated.
  if (count > atom.Remaining() / (4 * wordsPerEntry)) {
    AlacReport(&_movie.lastMessage, "%s count %u exceeds its chunk (%lu bytes)\n", name, count,
               static_cast<unsigned long>(atom.Remaining()));
    return false;
  }
  std::vector<uint8_t> bytes;
  const uint64_t total = uint64_t{count} * wordsPerEntry;
  if (!atom.Append(total * 4, &bytes)) {
    AlacReport(&_movie.lastMessage, "strange size for chunk %s\n", name);
    return false;
  }
  words->resize(static_cast<std::size_t>(total));
  for (std::size_t i = 0; i < words->size(); ++i) (*words)[i] = Load32(_stream, &bytes[4 * i]);
  return true;
}

}  // namespace

// The movie is reset first, so nothing from an earlier call can pass for this file's data. After a
// failure it keeps whatever had been read by then.
bool AlacDemuxMovie(AlacStream& stream, AlacMovieDescription* movie) {
  *movie = AlacMovieDescription();
  return Demuxer(stream, movie).Run();
}
