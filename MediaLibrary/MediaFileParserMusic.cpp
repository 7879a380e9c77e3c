#include "MediaLibrary/MediaFileParserMusic.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <id3/readers.h>
#include <id3/tag.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "MediaLibrary/AlbumArtSizeCache.h"
#include "MediaLibrary/FileWindowReader.h"
#include "MediaLibrary/Id3Genres.h"
#include "MediaLibrary/Id3v2TagCheck.h"
#include "MediaLibrary/Mp3FrameHeader.h"
#include "MediaLibrary/Mp4Helpers.h"
#include "MediaLibrary/Mp4Reader.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf16String.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

constexpr int kAlbumArtMaxSide = 240;
constexpr int kAlbumArtQuality = 75;
// Enough audio to see the first frames of any stream.
constexpr std::size_t kAudioProbeBytes = 64 * 1024;

class FileName : public KivLoggableText {
 public:
  explicit FileName(const KivFilePath& path)
      : KivLoggableText(path.GetString(), static_cast<std::size_t>(path.GetOctetCount())) {}
};

// Tag text that claims to be UTF-8; text that is not is left out with a warning naming the
// file (null when unknown).
std::string TagUtf8(const char* bytes, std::size_t count, const char* fileName) {
  if (count > INT32_MAX) return std::string();
  if (IsValidUtf8(bytes, static_cast<int32_t>(count))) return std::string(bytes, count);
  KIV_WARNING("Tag warning. Text of file %s is not valid UTF-8 and is left out: <%s>",
              fileName ? fileName : "(unknown)", KivLoggableText(bytes, count).Get());
  return std::string();
}

bool ReadAt(int fd, uint64_t offset, uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The fields of an ID3v1 tag (the file's last 128 bytes), Latin-1 as UTF-8.
struct Id3v1Fields {
  bool present = false;
  std::string title, artist, album;
  uint16_t year = 0;
  uint16_t track = 0;  // ID3v1.1
  int genre = -1;      // 255 (none) as -1
};
constexpr std::size_t kId3v1Bytes = 128;

// A fixed-width text field: it ends at its first zero byte, trailing spaces are padding.
std::string Id3v1Text(const uint8_t* bytes, std::size_t width) {
  std::size_t count = 0;
  while (count < width && bytes[count] != 0) ++count;
  while (count > 0 && bytes[count - 1] == ' ') --count;
  if (count == 0) return std::string();
  return KivUtf8String(KivLatin1String(reinterpret_cast<const char*>(bytes), static_cast<int32_t>(count)))
      .ToStdString();
}

Id3v1Fields ReadId3v1(const uint8_t* tag) {
  Id3v1Fields fields;
  fields.present = true;
  fields.title = Id3v1Text(tag + 3, 30);
  fields.artist = Id3v1Text(tag + 33, 30);
  fields.album = Id3v1Text(tag + 63, 30);
  char year[5] = {};
  std::memcpy(year, tag + 93, 4);
  fields.year = static_cast<uint16_t>(std::strtol(year, nullptr, 10));
  if (tag[125] == 0 && tag[126] != 0) fields.track = tag[126];
  if (tag[127] != 0xFF) fields.genre = tag[127];
  return fields;
}

// What is known of an MP3 file before id3lib reads it, and the file itself: open, with
// its first bytes (every leading tag and the first audio) read in one or two reads.
struct Mp3Head {
  Mp3Head() = default;
  Mp3Head(const Mp3Head&) = delete;
  Mp3Head& operator=(const Mp3Head&) = delete;
  ~Mp3Head() {
    if (fd >= 0) close(fd);
  }
  Id3v2TagSummary tag;
  Id3v1Fields v1;
  Mp3BitRateKind bitRate = MP3_NO_FRAMES;
  Mp3XingSummary xing;
  int fd = -1;
  uint32_t fileSize = 0;
  uint32_t audioStart = 0;  // after every leading ID3v2 tag
  uint32_t audioEnd = 0;    // before an ID3v1 tag
  std::vector<uint8_t> bytes;  // from offset 0

  // The first end bytes (at most the file) are in bytes; false when they cannot be read.
  bool Have(uint64_t end) {
    end = std::min<uint64_t>(end, fileSize);
    const std::size_t had = bytes.size();
    if (end <= had) return true;
    bytes.resize(static_cast<std::size_t>(end));
    if (ReadAt(fd, had, bytes.data() + had, bytes.size() - had)) return true;
    bytes.resize(had);
    return false;
  }
};

// Most files' tags and first frames fit the first read.
constexpr std::size_t kMp3FirstRead = 128 * 1024;

// Walks the leading ID3v2 tags (only the first one's frames are read: a second tag is
// another tool's leftover), reads a trailing ID3v1 tag, then looks at the first audio
// frames. A damaged frame is logged and left out. False (logged) when the file cannot be
// read or no audio can be found after the tags.
bool ReadMp3Head(const KivFilePath& path, const char* name, Mp3Head* head) {
  head->fd = path.Open(O_RDONLY | O_CLOEXEC, 1);
  struct stat status = {};
  if (head->fd < 0 || fstat(head->fd, &status) != 0) {
    KIV_WARNING("MP3 error. Cannot read file %s (errno %d)", name, errno);
    return false;
  }
  // The tag library counts positions in 32 bits.
  if (static_cast<uint64_t>(status.st_size) >= UINT32_MAX) {
    KIV_WARNING("MP3 error. File %s is too large to be read", name);
    return false;
  }
  head->fileSize = static_cast<uint32_t>(status.st_size);
  const uint64_t fileSize = head->fileSize;
  uint64_t audioStart = 0;
  bool good = head->Have(kMp3FirstRead);
  while (good && fileSize - audioStart >= kId3v2HeaderBytes && head->Have(audioStart + kId3v2HeaderBytes)) {
    const char* why = nullptr;
    int64_t tagBytes = Id3v2TagBytes(head->bytes.data() + audioStart, &why);
    if (tagBytes == 0) break;
    const char* refusal = nullptr;
    if (tagBytes < 0) {
      refusal = why;
    } else if (static_cast<uint64_t>(tagBytes) > fileSize - audioStart) {
      refusal = "ID3v2 tag size runs past the end of the file";
    } else if (!head->Have(audioStart + static_cast<uint64_t>(tagBytes) + kAudioProbeBytes)) {
      // (the first audio with it: a tag larger than the first read grows the head once)
      refusal = "cannot read the ID3v2 tag";
    }
    if (refusal) {
      // No telling where the audio starts.
      KIV_WARNING("MP3 error. File %s refused: %s", name, refusal);
      return false;
    }
    std::string frameWhy;
    if (audioStart == 0 &&
        !CheckId3v2Frames(head->bytes.data(), static_cast<std::size_t>(tagBytes), &head->tag, &frameWhy)) {
      KIV_WARNING("MP3 warning. File %s: %s; the tag's other frames are read", name, frameWhy.c_str());
    }
    audioStart += static_cast<uint64_t>(tagBytes);
  }
  if (!good) {
    KIV_WARNING("MP3 error. Cannot read file %s (errno %d)", name, errno);
    return false;
  }
  head->audioStart = static_cast<uint32_t>(audioStart);
  head->audioEnd = head->fileSize;
  if (fileSize - audioStart >= kId3v1Bytes) {
    const uint64_t at = fileSize - kId3v1Bytes;
    uint8_t last[kId3v1Bytes];
    const uint8_t* tag = last;
    if (at + kId3v1Bytes <= head->bytes.size()) {
      tag = head->bytes.data() + at;
    } else if (!ReadAt(head->fd, at, last, kId3v1Bytes)) {
      KIV_WARNING("MP3 error. Cannot read file %s (errno %d)", name, errno);
      return false;
    }
    if (std::memcmp(tag, "TAG", 3) == 0) {
      head->v1 = ReadId3v1(tag);
      head->audioEnd = static_cast<uint32_t>(at);
    }
  }
  if (audioStart < fileSize && head->Have(audioStart + kAudioProbeBytes)) {
    const std::size_t probe = static_cast<std::size_t>(std::min<uint64_t>(kAudioProbeBytes, fileSize - audioStart));
    head->bitRate = ClassifyMp3BitRate(head->bytes.data() + audioStart, probe, 32, &head->xing);
  }
  return true;
}

// id3lib over one file that passed ReadMp3Head: the stream's header information from the
// audio between the tags (read from the head's bytes and a few more reads of the file),
// the frames from the first ID3v2 tag in memory, as the head checked or rewrote it. id3lib
// never reads the file's tags itself: it would merge the ID3v1 fields into the frames
// (losing their top bits) and read every leading tag.
class Id3File {
 public:
  // id3lib throws on allocation failures; they become a refusal here.
  bool Link(Mp3Head& head, const char* name) {
    try {
      const std::vector<uint8_t>& copy = head.tag.readableCopy;
      if (!copy.empty() || head.tag.firstTagBytes != 0) {
        const uint8_t* tag = copy.empty() ? head.bytes.data() : copy.data();
        const std::size_t tagBytes = copy.empty() ? head.tag.firstTagBytes : copy.size();
        _frames = std::make_unique<ID3_Tag>();
        ID3_MemoryReader reader(reinterpret_cast<const char*>(tag), tagBytes);
        _frames->Link(reader, static_cast<flags_t>(ID3TT_ID3V2));
      }
      FileWindowReader reader(head.fd, head.audioEnd, std::move(head.bytes), head.audioStart);
      _file.Link(reader, static_cast<flags_t>(ID3TT_NONE));
      return true;
    } catch (...) {
      KIV_WARNING("MP3 error. The tag library failed on file %s", name);
      return false;
    }
  }
  // The file's own view: the stream's header information.
  ID3_Tag& File() { return _file; }
  // Where the frames are read (none without an ID3v2 tag).
  ID3_Tag& Frames() { return _frames ? *_frames : _file; }

 private:
  ID3_Tag _file;
  std::unique_ptr<ID3_Tag> _frames;
};

// Calls body(frame) for every frame of the tag.
template <typename Body>
void ForEachFrame(ID3_Tag& tag, Body body) {
  std::unique_ptr<ID3_Tag::Iterator> frames(tag.CreateIterator());
  while (ID3_Frame* frame = frames ? frames->GetNext() : nullptr) body(frame);
}

std::string FrameText(ID3_Tag& tag, ID3_FrameID id, const char* name) {
  std::string text;
  GetId3FrameText(tag.Find(id), ID3FN_TEXT, &text, name);
  return text;
}

uint16_t ToNumber(const char* text) { return static_cast<uint16_t>(std::strtol(text, nullptr, 10)); }

// "n/m": n, and m or 0 when there is no "/".
void ReadPair(ID3_Tag& tag, ID3_FrameID id, uint16_t* number, uint16_t* count, const char* name) {
  std::string text = FrameText(tag, id, name);
  *number = ToNumber(text.c_str());
  std::size_t slash = text.find('/');
  *count = slash == std::string::npos ? 0 : ToNumber(text.c_str() + slash + 1);
}

// The front cover, else the first "other" picture, else the back cover.
const ID3_Field* ChoosePicture(ID3_Tag& tag, bool* hasPictureData) {
  const ID3_Field* chosen[3] = {nullptr, nullptr, nullptr};
  const uint32_t preferred[3] = {3, 0, 4};
  *hasPictureData = false;
  ForEachFrame(tag, [&](ID3_Frame* frame) {
    if (frame->GetID() != ID3FID_PICTURE) return;
    const ID3_Field* data = frame->GetField(ID3FN_DATA);
    const ID3_Field* type = frame->GetField(ID3FN_PICTURETYPE);
    if (!data || data->Size() == 0 || !data->GetRawBinary()) return;
    *hasPictureData = true;
    for (int i = 0; i < 3; ++i) {
      if (!chosen[i] && type && type->Get() == preferred[i]) chosen[i] = data;
    }
  });
  for (const ID3_Field* field : chosen) {
    if (field) return field;
  }
  return nullptr;
}

void ReadMp3Frames(ID3_Tag& tag, const Mp3Head& head, XMusic* music, const char* name) {
  music->name = FrameText(tag, ID3FID_TITLE, name);
  music->album = FrameText(tag, ID3FID_ALBUM, name);
  for (ID3_FrameID id : {ID3FID_LEADARTIST, ID3FID_BAND, ID3FID_CONDUCTOR, ID3FID_COMPOSER}) {
    if (ID3_Frame* frame = tag.Find(id)) {
      std::string artist;
      GetId3FrameText(frame, ID3FN_TEXT, &artist, name);
      if (!artist.empty()) music->artist = artist;
      break;
    }
  }
  music->albumartist = FrameText(tag, ID3FID_BAND, name);
  music->composer = FrameText(tag, ID3FID_COMPOSER, name);
  ForEachFrame(tag, [&](ID3_Frame* frame) {
    if (frame->GetID() != ID3FID_COMMENT || !music->comment.empty()) return;
    std::string description, text;
    GetId3FrameText(frame, ID3FN_DESCRIPTION, &description, name);
    if (description != "COMM") return;
    GetId3FrameText(frame, ID3FN_TEXT, &text, name);
    if (!text.empty()) music->comment = text;
  });
  if (tag.Find(ID3FID_CONTENTTYPE)) music->genre = ResolveId3Genre(FrameText(tag, ID3FID_CONTENTTYPE, name));
  music->year = ToNumber(FrameText(tag, ID3FID_YEAR, name).c_str());
  ReadPair(tag, ID3FID_TRACKNUM, &music->tracknumber, &music->trackcount, name);
  ReadPair(tag, ID3FID_PARTINSET, &music->discnumber, &music->disccount, name);
  music->bpm = ToNumber(FrameText(tag, ID3FID_BPM, name).c_str());
  // The ID3v1 fields fill what the ID3v2 frames leave empty (its comment is never read, as
  // no ID3v2 comment without the description "COMM" is).
  const Id3v1Fields& v1 = head.v1;
  if (v1.present) {
    auto fill = [](std::string* field, const std::string& value) {
      if (field->empty()) *field = value;
    };
    fill(&music->name, v1.title);
    fill(&music->artist, v1.artist);
    fill(&music->album, v1.album);
    if (music->year == 0) music->year = v1.year;
    if (music->tracknumber == 0) music->tracknumber = v1.track;
    if (music->genre.empty() && v1.genre >= 0) music->genre = ResolveId3Genre("(" + std::to_string(v1.genre) + ")");
  }
  // id3lib keeps TCMP as a frame it does not name.
  bool compilation = head.tag.hasCompilationFrame;
  ForEachFrame(tag, [&](ID3_Frame* frame) {
    const char* id = frame->GetTextID();
    if (id && std::strcmp(id, "TCMP") == 0) compilation = true;
  });
  music->compilation = compilation ? 1 : 0;
}

void SetMusicMediaType(XFile& xfile) {
  KIV_ASSERT((xfile.GetMediaType() != XMEDIA_TYPE_MUSIC));
  xfile.SetMediaType(XMEDIA_TYPE_MUSIC);
}

// Copies art into a new buffer for the caller.
bool HandOut(const uint8_t* bytes, std::size_t count, std::unique_ptr<uint8_t[]>* buffer,
             uint32_t* length) {
  if (!bytes || count == 0 || count > UINT32_MAX) return false;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[count]);
  std::memcpy(copy.get(), bytes, count);
  *buffer = std::move(copy);
  *length = static_cast<uint32_t>(count);
  return true;
}

// --- FLAC ------------------------------------------------------------------------------

struct FlacObject {
  explicit FlacObject(FLAC__StreamMetadata* object = nullptr) : get(object) {}
  ~FlacObject() {
    if (get) FLAC__metadata_object_delete(get);
  }
  FlacObject(const FlacObject&) = delete;
  FlacObject& operator=(const FlacObject&) = delete;
  FLAC__StreamMetadata* get;
};

// A FLAC file read by libFLAC's decoder as its metadata functions read it from the file
// (FLAC__metadata_get_streaminfo, FLAC__metadata_get_tags, FLAC__metadata_get_picture),
// through a FileWindowReader instead of stdio: the head in one read, not a seek and a tell
// for each block.
class FlacFile {
 public:
  FlacFile() = default;
  FlacFile(const FlacFile&) = delete;
  FlacFile& operator=(const FlacFile&) = delete;
  ~FlacFile() {
    if (_fd >= 0) close(_fd);
  }

  // False when the file cannot be opened or read.
  bool Open(const KivFilePath& path) {
    _fd = path.Open(O_RDONLY | O_CLOEXEC, 1);
    struct stat status = {};
    if (_fd < 0 || fstat(_fd, &status) != 0 || static_cast<uint64_t>(status.st_size) >= UINT32_MAX) return false;
    _size = static_cast<uint32_t>(status.st_size);
    std::vector<uint8_t> head(std::min<std::size_t>(_size, kFlacFirstRead));
    if (!ReadAt(_fd, 0, head.data(), head.size())) return false;
    _reader = std::make_unique<FileWindowReader>(_fd, _size, std::move(head));
    return true;
  }
  uint64_t Size() const { return _size; }

  // The first block of the type, or null (any decoder error fails the read).
  FLAC__StreamMetadata* ReadFirst(FLAC__MetadataType type) {
    Pass pass;
    if (!decode(type, false, &pass)) {
      for (FLAC__StreamMetadata* block : pass.blocks) FLAC__metadata_object_delete(block);
      return nullptr;
    }
    return pass.blocks.empty() ? nullptr : pass.blocks[0];
  }

  // The picture with data of the most wanted type (front cover, other, back cover, then
  // any), of the pictures read before any decoder error; among those of one type the
  // largest declared area, then depth, then the first (libFLAC's own rule); null when none.
  // A declared size never rules a picture out: tools write 0x0 (mutagen's default).
  FLAC__StreamMetadata* ReadPicture() {
    Pass pass;
    decode(FLAC__METADATA_TYPE_PICTURE, true, &pass);
    auto key = [](const FLAC__StreamMetadata_Picture& picture) {
      int rank = 3;
      switch (picture.type) {
        case FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER: rank = 0; break;
        case FLAC__STREAM_METADATA_PICTURE_TYPE_OTHER: rank = 1; break;
        case FLAC__STREAM_METADATA_PICTURE_TYPE_BACK_COVER: rank = 2; break;
        default: break;
      }
      return std::make_tuple(-rank, uint64_t{picture.width} * picture.height, picture.depth);
    };
    FLAC__StreamMetadata* chosen = nullptr;
    for (FLAC__StreamMetadata* block : pass.blocks) {
      const FLAC__StreamMetadata_Picture& picture = block->data.picture;
      if (picture.data_length != 0 && picture.data && (!chosen || key(picture) > key(chosen->data.picture))) {
        if (chosen) FLAC__metadata_object_delete(chosen);
        chosen = block;
      } else {
        FLAC__metadata_object_delete(block);
      }
    }
    return chosen;
  }

 private:
  static constexpr std::size_t kFlacFirstRead = 128 * 1024;

  struct Pass {
    FileWindowReader* reader = nullptr;
    bool all = false;
    bool gotError = false;
    bool atEnd = false;  // a read came short, as stdio's end-of-file mark
    std::vector<FLAC__StreamMetadata*> blocks;
  };

  // The decoder over the file with only blocks of the type reported; false on an error.
  bool decode(FLAC__MetadataType type, bool all, Pass* pass) {
    if (!_reader) return false;
    _reader->setCur(0);
    pass->reader = _reader.get();
    pass->all = all;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (!decoder) return false;
    FLAC__stream_decoder_set_md5_checking(decoder, false);
    FLAC__stream_decoder_set_metadata_ignore_all(decoder);
    FLAC__stream_decoder_set_metadata_respond(decoder, type);
    bool good = FLAC__stream_decoder_init_stream(decoder, Read, Seek, Tell, Length, Eof, Write, Metadata, Error,
                                                 pass) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
                !pass->gotError;
    good = good && FLAC__stream_decoder_process_until_end_of_metadata(decoder) && !pass->gotError;
    FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    return good;
  }

  static FLAC__StreamDecoderReadStatus Read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                            void* data) {
    auto* pass = static_cast<Pass*>(data);
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    const std::size_t want = *bytes;
    *bytes = pass->reader->readChars(buffer, static_cast<ID3_Reader::size_type>(std::min<std::size_t>(want, UINT32_MAX)));
    if (*bytes < want) pass->atEnd = true;
    if (*bytes == 0) {
      return pass->reader->Failed() ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                                    : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderSeekStatus Seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data) {
    auto* pass = static_cast<Pass*>(data);
    if (offset >= UINT32_MAX) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    pass->reader->setCur(static_cast<uint32_t>(offset));
    pass->atEnd = false;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus Tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
    *offset = static_cast<Pass*>(data)->reader->getCur();
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus Length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* data) {
    *length = static_cast<Pass*>(data)->reader->getEnd();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool Eof(const FLAC__StreamDecoder*, void* data) { return static_cast<Pass*>(data)->atEnd; }
  static FLAC__StreamDecoderWriteStatus Write(const FLAC__StreamDecoder*, const FLAC__Frame*,
                                              const FLAC__int32* const[], void*) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void Metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
    auto* pass = static_cast<Pass*>(data);
    if (pass->gotError || (!pass->all && !pass->blocks.empty())) return;
    FLAC__StreamMetadata* copy = FLAC__metadata_object_clone(block);
    if (copy) {
      pass->blocks.push_back(copy);
    } else {
      pass->gotError = true;
    }
  }
  static void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
    if (status != FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC) static_cast<Pass*>(data)->gotError = true;
  }

  int _fd = -1;
  uint32_t _size = 0;
  std::unique_ptr<FileWindowReader> _reader;
};

FLAC__StreamMetadata* ReadFlacPicture(const KivFilePath& path) {
  FlacFile file;
  return file.Open(path) ? file.ReadPicture() : nullptr;
}

// The text after the first "=" of the first comment named field (any case); empty when
// there is none or it is not UTF-8.
std::string VorbisComment(const FLAC__StreamMetadata* tags, const char* field, const char* name) {
  int index = FLAC__metadata_object_vorbiscomment_find_entry_from(tags, 0, field);
  if (index < 0) return std::string();
  const FLAC__StreamMetadata_VorbisComment_Entry& entry =
      tags->data.vorbis_comment.comments[index];
  const char* bytes = reinterpret_cast<const char*>(entry.entry);
  const char* equals = static_cast<const char*>(std::memchr(bytes, '=', entry.length));
  if (!equals) return std::string();
  const char* value = equals + 1;
  return TagUtf8(value, static_cast<std::size_t>(bytes + entry.length - value), name);
}

// --- MPEG-4 ----------------------------------------------------------------------------

bool OpenMp4(Mp4Reader* reader, const KivFilePath& path, const char* name) {
  if (reader->Open(path)) return true;
  KIV_WARNING("Error, file %s does not seem to have a valid MPEG-4 container", name);
  KIV_DEBUG("MP4 error. File %s: %s", name, reader->Error().c_str());
  return false;
}

// A text tag as UTF-8; untouched when missing, empty (logged) when not UTF-8.
void ReadMp4Text(const Mp4Reader& reader, const char* tag, std::string* out, const char* name) {
  const uint8_t* bytes = nullptr;
  std::size_t count = 0;
  if (!reader.GetTagData(tag, 0, &bytes, &count)) return;
  out->clear();
  *out = TagUtf8(reinterpret_cast<const char*>(bytes), count, name);
}

void ReadMp4Tags(const Mp4Reader& reader, XMusic* music, const char* name) {
  ReadMp4Text(reader, "\xA9nam", &music->name, name);
  ReadMp4Text(reader, "\xA9" "alb", &music->album, name);
  ReadMp4Text(reader, "\xA9" "ART", &music->artist, name);
  ReadMp4Text(reader, "aART", &music->albumartist, name);
  ReadMp4Text(reader, "\xA9wrt", &music->composer, name);
  ReadMp4Text(reader, "\xA9" "cmt", &music->comment, name);
  // The numeric genre is an ID3v1 genre number plus one.
  uint64_t value = 0;
  const char* genre = nullptr;
  if (reader.GetTagInteger("gnre", &value) && value >= 1 && value <= kId3v1GenreCount) {
    genre = GetId3v1GenreName(static_cast<int>(value - 1));
  }
  if (genre) {
    music->genre = genre;
  } else {
    ReadMp4Text(reader, "\xA9gen", &music->genre, name);
  }
  if (reader.HasTag("\xA9" "day")) {
    std::string day;
    ReadMp4Text(reader, "\xA9" "day", &day, name);
    music->year = ToNumber(day.c_str());
  }
  if (reader.GetTagInteger("tmpo", &value)) music->bpm = static_cast<uint16_t>(value);
  uint16_t number = 0, total = 0;
  if (reader.GetTagPair("trkn", &number, &total)) {
    music->tracknumber = number;
    if (total != 0) music->trackcount = total;
  }
  if (reader.GetTagPair("disk", &number, &total)) {
    music->discnumber = number;
    if (total != 0) music->disccount = total;
  }
  if (reader.GetTagInteger("cpil", &value)) music->compilation = value != 0 ? 1 : 0;
}

// The channel count: the AAC configuration's, also when a sync extension follows it (the
// sample entry of an MPEG-4 file always says 2), else the sample entry's, else 2.
int Mp4Channels(const Mp4Track& track) {
  int channels = Mp4Reader::AudioChannels(track);
  return channels >= 0 ? channels : 2;
}

bool IsSbrSignalled(const Mp4Track& track) {
  const std::vector<uint8_t>& config = track.esConfiguration;
  return config.size() == 5 && config[2] == 0x56 && config[3] == 0xE5 && (config[4] & 0x80);
}

}  // namespace

void GetId3FrameText(const ID3_Frame* frame, ID3_FieldID fieldId, std::string* out, const char* fileName) {
  if (!frame || !out) return;
  const ID3_Field* field = frame->GetField(fieldId);
  if (!field) return;
  std::size_t bytes = field->Size();
  switch (field->GetEncoding()) {
    case ID3TE_ISO8859_1: {
      const char* text = field->GetRawText();
      *out = text ? KivUtf8String(KivLatin1String(text, static_cast<int32_t>(bytes))).ToStdString()
                  : std::string();
      break;
    }
    case ID3TE_UTF16:
    case ID3TE_UTF16BE: {
      // id3lib keeps UTF-16 text in big-endian order, whatever the frame's byte-order mark.
      const auto* raw = reinterpret_cast<const uint8_t*>(field->GetRawUnicodeText());
      std::vector<uint16_t> units;
      for (std::size_t i = 0; raw && i + 1 < bytes; i += 2) {
        auto unit = static_cast<uint16_t>(raw[i] << 8 | raw[i + 1]);
        if (unit == 0) break;
        units.push_back(unit);
      }
      KivUtf8String text(KivUtf16String(units.data(), static_cast<int32_t>(units.size())));
      *out = text.GetError() == 0 ? text.ToStdString() : std::string();
      break;
    }
    case ID3TE_UTF8: {
      const char* text = field->GetRawText();
      *out = text ? TagUtf8(text, strnlen(text, bytes), fileName) : std::string();
      break;
    }
    default:
      KIV_ERROR("Encoding Unknown!!! (%d)", static_cast<int>(field->GetEncoding()));
      out->clear();
      break;
  }
}

AlbumArtSizeCache& AlbumArtSizes() {
  static AlbumArtSizeCache cache;
  return cache;
}

uint32_t ShrunkAlbumArtSize(const uint8_t* bytes, std::size_t count) {
  uint32_t size = 0;
  if (AlbumArtSizes().Find(bytes, count, &size)) return size;
  std::unique_ptr<uint8_t[]> jpeg;
  uint32_t jpegCount = 0;
  size = ConvertAlbumArt(bytes, count, kAlbumArtMaxSide, &jpeg, &jpegCount, kAlbumArtQuality)
             ? jpegCount
             : static_cast<uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
  AlbumArtSizes().Remember(bytes, count, size);
  return size;
}

namespace {
thread_local const char* tRefusalReason = nullptr;

bool RefuseFormat(const char* reason) {
  tRefusalReason = reason;
  return false;
}
}  // namespace

const char* TakeMusicRefusalReason() { return std::exchange(tRefusalReason, nullptr); }

bool ParseMp3(XFile* file, const KivFilePath& path, bool fillDefaults) {
  if (!file) return false;
  XFile& xfile = *file;
  KIV_ASSERT(xfile.fileType == FILETYPE_MP3);
  FileName name(path);
  Mp3Head head;
  if (!ReadMp3Head(path, name.Get(), &head)) return false;
  Id3File id3;
  if (!id3.Link(head, name.Get())) return false;
  ID3_Tag& tag = id3.Frames();
  const Mp3_Headerinfo* info = id3.File().GetMp3HeaderInfo();
  if (!info) {
    KIV_ERROR("MP3 error. Not tag found: %s", name.Get());
    return false;
  }
  SetMusicMediaType(xfile);
  XMusic* music = xfile.GetMusic();
  music->channels = info->channelmode == MP3CHANNELMODE_SINGLE_CHANNEL ? 1 : 2;
  music->samplerate = info->frequency;
  // id3lib reads the average bit rate only from a Xing header and never flags a
  // variable bit rate without one: the first frames tell.
  if (head.bitRate == MP3_VARIABLE_NO_XING) {
    KIV_WARNING("File skipped. The MP3 file %s is suspected to be VBR with no XING header.",
                name.Get());
    return RefuseFormat("variable-bit-rate MP3 without a Xing or VBRI header is not shared");
  }
  // A Xing, Info or VBRI header's frame count gives the duration exactly. id3lib's own comes
  // from an average in whole kbit/s (seconds off on long songs), doubles MPEG-2 and 2.5 VBR
  // files, ignores VBRI headers and gives short files none.
  music->stoptime = head.xing.durationMs != 0 ? head.xing.durationMs / 1000 * 1000 : info->time * 1000;
  uint32_t bitsPerSecond = info->vbr_bitrate != 0 ? info->vbr_bitrate : static_cast<uint32_t>(info->bitrate);
  // The average of a variable bit rate is the header's bytes over its duration: id3lib reads
  // no VBRI header and halves the average of MPEG-2 and 2.5 (it counts their frames as
  // MPEG-1's).
  if (head.bitRate == MP3_VARIABLE_XING && !head.xing.constant && head.xing.bytes != 0 &&
      head.xing.durationMs != 0) {
    bitsPerSecond = static_cast<uint32_t>(uint64_t{head.xing.bytes} * 8000 / head.xing.durationMs);
  }
  music->bitrate = static_cast<uint16_t>(std::min<uint32_t>(bitsPerSecond / 1000, UINT16_MAX));
  ReadMp3Frames(tag, head, music, name.Get());
  bool hasPicture = false;
  const ID3_Field* picture = ChoosePicture(tag, &hasPicture);
  xfile.usage = hasPicture ? XFILE_USAGE_ID3_ALBUM_ART : XFILE_USAGE_NONE;
  music->albumartsize = picture ? ShrunkAlbumArtSize(picture->GetRawBinary(), picture->Size()) : 0;
  if (!hasPicture) music->albumarttype = FILETYPE_UNKNOWN;
  music->transcodingtype = XFILE_TRANSCODING_EXPECTED;
  if (fillDefaults) FillMusicDefaults(&xfile);
  return true;
}

bool ParseFLAC(XFile* file, const KivFilePath& path, bool fillDefaults) {
  if (!file) return false;
  XFile& xfile = *file;
  KIV_ASSERT(xfile.fileType == FILETYPE_FLAC);
  FileName name(path);
  FlacFile flac;
  FlacObject streamInfoObject(flac.Open(path) ? flac.ReadFirst(FLAC__METADATA_TYPE_STREAMINFO) : nullptr);
  if (!streamInfoObject.get) {
    KIV_WARNING("Error, FLAC file %s does not seem to have a valid headers", name.Get());
    return false;
  }
  const FLAC__StreamMetadata& streamInfo = *streamInfoObject.get;
  const FLAC__StreamMetadata_StreamInfo& info = streamInfo.data.stream_info;
  const uint64_t total = info.total_samples;
  const uint64_t eighthMs = info.sample_rate != 0 ? total * 125 / info.sample_rate : 0;
  if (info.channels != 2 || info.bits_per_sample != 16 || total == 0 || info.sample_rate == 0 ||
      eighthMs == 0) {
    KIV_WARNING("Unsupported FLAC file %s with type=%d, channels=%d, bps=%d, total samples %llu, "
                "sample rate %d",
                name.Get(), static_cast<int>(streamInfo.type), info.channels, info.bits_per_sample,
                static_cast<unsigned long long>(total), info.sample_rate);
    if (info.channels != 2 || info.bits_per_sample != 16) return RefuseFormat("only 16-bit stereo FLAC is shared");
    return false;
  }
  if (xfile.GetMediaType() == XMEDIA_TYPE_MUSIC) {
    KIV_ERROR("ParseFLAC: the entry of %s already holds a music part", name.Get());
  }
  xfile.SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic* music = xfile.GetMusic();
  music->channels = 2;
  music->samplerate = info.sample_rate;
  music->stoptime = music->time = static_cast<uint32_t>(total / info.sample_rate * 1000);
  music->bitrate = static_cast<uint16_t>(std::min<uint64_t>(flac.Size() / eighthMs, UINT16_MAX));
  if (FLAC__StreamMetadata* tagsObject = flac.ReadFirst(FLAC__METADATA_TYPE_VORBIS_COMMENT)) {
    FlacObject tags(tagsObject);
    music->name = VorbisComment(tags.get, "TITLE", name.Get());
    music->artist = VorbisComment(tags.get, "ARTIST", name.Get());
    music->album = VorbisComment(tags.get, "ALBUM", name.Get());
    music->comment = VorbisComment(tags.get, "COMMENT", name.Get());
    music->year = ToNumber(VorbisComment(tags.get, "DATE", name.Get()).c_str());
    music->tracknumber = ToNumber(VorbisComment(tags.get, "TRACKNUMBER", name.Get()).c_str());
    music->genre = VorbisComment(tags.get, "GENRE", name.Get());
  }
  FlacObject picture(flac.ReadPicture());
  if (picture.get) {
    xfile.usage = XFILE_USAGE_FLAC_ALBUM_ART;
    music->albumartsize = ShrunkAlbumArtSize(picture.get->data.picture.data,
                                             picture.get->data.picture.data_length);
    music->albumarttype = FILETYPE_JPEG;
  } else {
    xfile.usage = XFILE_USAGE_NONE;
    music->albumartsize = 0;
    music->albumarttype = FILETYPE_UNKNOWN;
  }
  music->transcodingtype = XFILE_TRANSCODING_EXPECTED;
  if (fillDefaults) FillMusicDefaults(&xfile);
  return true;
}

bool ParseM4x(XFile* file, const KivFilePath& path, bool fillDefaults) {
  if (!file) return false;
  XFile& xfile = *file;
  KIV_ASSERT(xfile.fileType == FILETYPE_M4V || xfile.fileType == FILETYPE_M4A || xfile.fileType == FILETYPE_M4B || xfile.fileType == FILETYPE_M4P);
  FileName name(path);
  SetMusicMediaType(xfile);
  XMusic* music = xfile.GetMusic();
  Mp4Reader reader;
  if (!OpenMp4(&reader, path, name.Get())) return false;
  bool brandM4A = false, brandMp42 = false;
  if (xfile.fileType == FILETYPE_M4A) {
    brandM4A = IsMp4BrandM4A(&reader);
    brandMp42 = !brandM4A && IsMp4BrandMp42(&reader);
    if (brandM4A && IsMp4Alac(&reader)) {
      xfile.fileType = FILETYPE_ALAC;
    } else if (!brandM4A && !brandMp42) {
      KIV_WARNING("MP4 warning. File %s with invalid 'ftyp' was skipped", name.Get());
      xfile.ClearMedia();
      return false;
    }
  }
  const Mp4Track* track = reader.FirstTrack();
  const XFileType type = xfile.fileType;
  if (track && (reader.TrackCount() == 1 || type == FILETYPE_M4B || type == FILETYPE_M4A ||
                type == FILETYPE_ALAC || type == FILETYPE_M4V)) {
    music->samplerate = track->timeScale;
    music->stoptime = static_cast<uint32_t>(Mp4Reader::DurationMs(*track));
    music->bitrate = static_cast<uint16_t>((reader.AverageBitRate(*track) + 500) / 1000);
    music->channels = static_cast<uint16_t>(Mp4Channels(*track));
    const bool sbr = !brandM4A && IsSbrSignalled(*track);
    const int objectType = track->objectTypeIndication;
    const int audioType = Mp4Reader::AudioObjectType(*track);
    if (type == FILETYPE_M4B) {
      xfile.fileType = objectType != 0 && audioType != 0 ? FILETYPE_M4A : FILETYPE_M4P;
    } else if (brandMp42 && (sbr || objectType != 0x40 || (audioType != 1 && audioType != 2))) {
      KIV_WARNING("MP4 file skipped. Invalid type %d and/or sub-type %d or sbr %d for file %s",
                  objectType, audioType, sbr ? 1 : 0, name.Get());
      xfile.ClearMedia();
      return false;
    }
  }
  ReadMp4Tags(reader, music, name.Get());
  music->transcodingtype = xfile.fileType == FILETYPE_M4A || xfile.fileType == FILETYPE_ALAC
                               ? XFILE_TRANSCODING_EXPECTED
                               : XFILE_RAW_FORMAT_ONLY;
  const uint8_t* cover = nullptr;
  std::size_t coverBytes = 0;
  if (reader.GetTagData("covr", 0, &cover, &coverBytes)) {
    xfile.usage = XFILE_USAGE_M4A_ALBUM_ART;
    music->albumartsize = ShrunkAlbumArtSize(cover, coverBytes);
    music->albumarttype = FILETYPE_JPEG;
  } else {
    xfile.usage = XFILE_USAGE_NONE;
    music->albumartsize = 0;
    music->albumarttype = FILETYPE_UNKNOWN;
  }
  if (fillDefaults) FillMusicDefaults(&xfile);
  return true;
}

bool ParseSfa(XFile*, const KivFilePath& path) {
  FileName name(path);
  KIV_DEBUG("WMA Error. WMA file unsupported on this platform: %s", name.Get());
  return RefuseFormat("this format is not shared");
}

void FillMusicDefaults(XFile* xfile) {
  XMusic* music = xfile->GetMusic();
  const std::string& displayName = xfile->displayName;
  if (music->name.empty()) music->name = displayName;
  music->starttime = 0;
  music->time = music->stoptime;
  if (music->channels == 0) music->channels = 2;
  if (music->samplerate == 0) music->samplerate = 44100;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t characters = 0;
  for (char c : displayName) characters += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  if (music->tracknumber == 0 && !music->album.empty() && characters >= 4 &&
      isDigit(displayName[0]) && isDigit(displayName[1]) && !isDigit(displayName[2])) {
    music->tracknumber = static_cast<uint16_t>((displayName[0] - '0') * 10 + (displayName[1] - '0'));
  }
}

bool ReadEmbeddedAlbumArt(const KivFilePath& path, int albumArtSource,
                          std::unique_ptr<uint8_t[]>* buffer, uint32_t* length) {
  if (!buffer || !length) return false;
  *length = 0;
  FileName name(path);
  switch (albumArtSource) {
    case XFILE_USAGE_ID3_ALBUM_ART: {
      Mp3Head head;
      Id3File id3;
      if (!ReadMp3Head(path, name.Get(), &head) || !id3.Link(head, name.Get())) return false;
      bool hasPicture = false;
      const ID3_Field* picture = ChoosePicture(id3.Frames(), &hasPicture);
      return picture && HandOut(picture->GetRawBinary(), picture->Size(), buffer, length);
    }
    case XFILE_USAGE_M4A_ALBUM_ART: {
      Mp4Reader reader;
      const uint8_t* cover = nullptr;
      std::size_t count = 0;
      return reader.Open(path) && reader.GetTagData("covr", 0, &cover, &count) &&
             HandOut(cover, count, buffer, length);
    }
    case XFILE_USAGE_FLAC_ALBUM_ART: {
      FlacObject picture(ReadFlacPicture(path));
      if (!picture.get) return false;
      KIV_ASSERT(picture.get->type == FLAC__METADATA_TYPE_PICTURE);
      return HandOut(picture.get->data.picture.data, picture.get->data.picture.data_length, buffer,
                     length);
    }
    default:
      return false;
  }
}
