/*
 * Gives FreeImage a read-only stream over a file or a block of memory, and puts checks in front of
 * its loader. DecodePhoto compares the format found in the first bytes with the one asked for,
 * then has the structure and the declared size checked, and only then loads the bitmap. The
 * declared size comes from FreeImage's header-only load or, for formats without one, from a small
 * header parser picked from a table. These steps share the one read position kept in PhotoInput,
 * so each rewinds or seeks before it reads. A size refusal also leaves its reason in a
 * thread-local variable for the caller to take.
 */
#include "MediaLibrary/PhotoDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "MediaLibrary/PhotoStructure.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"

// _fd stays -1 here, and that is what makes ReadProc copy from _bytes; the memory must outlive
// this object.
PhotoInput::PhotoInput(const uint8_t* bytes, std::size_t count) : _bytes(bytes), _size(count) {
  _io.read_proc = ReadProc;
  _io.write_proc = nullptr;
  _io.seek_proc = SeekProc;
  _io.tell_proc = TellProc;
}

PhotoInput::~PhotoInput() {
  if (_fd >= 0) close(_fd);
}

// The name is set before the open, so a caller can still log it when this fails. The size is taken
// once from fstat and bounds later reads, even if the file grows. A descriptor opened before a
// failed fstat is closed by the destructor.
bool PhotoInput::OpenFile(const KivFilePath& path) {
  _name = KivLoggableText(path.GetString(), static_cast<std::size_t>(path.GetOctetCount())).Get();
  _fd = path.Open(O_RDONLY | O_CLOEXEC, 1);
  struct stat status = {};
  if (_fd < 0 || fstat(_fd, &status) != 0 || status.st_size < 0) return false;
  _size = static_cast<uint64_t>(status.st_size);
  _bytes = nullptr;
  _position = 0;
  return true;
}

bool PhotoInput::Rewind() { return SeekProc(this, 0, SEEK_SET) == 0; }

// Moves the shared position, so a caller that goes on to FreeImage must rewind first. A short
// count means that the input ended before the range did.
std::size_t PhotoInput::ReadAt(uint64_t offset, void* out, std::size_t count) {
  if (SeekProc(this, static_cast<long>(offset), SEEK_SET) != 0) return 0;
  return ReadProc(out, 1, static_cast<unsigned>(count), this);
}

std::size_t PhotoInput::readFile(uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count && _position < _size) {
    // The first comparison keeps the unsigned subtraction from wrapping. With a full window at
    // 65536 and the position at 70000, at is 4464 and up to 61072 bytes can be copied. Before the
    // first fill the window is empty, so this test fails.
    if (_position >= _windowOffset && _position - _windowOffset < _window.size()) {
      const std::size_t at = static_cast<std::size_t>(_position - _windowOffset);
      const std::size_t take = std::min(count - done, _window.size() - at);
      std::memcpy(out + done, _window.data() + at, take);
      done += take;
      _position += take;
      continue;
    }
    // A large read goes straight to the caller; a small one fills the window.
    const bool direct = count - done >= kWindowBytes;
    uint8_t* target = direct ? out + done : nullptr;
    std::size_t want = direct ? count - done : static_cast<std::size_t>(std::min<uint64_t>(kWindowBytes, _size - _position));
    if (!direct) {
      _window.resize(want);
      target = _window.data();
    }
    // pread may return fewer bytes than asked, so it is repeated until the target is full. An
    // error ends the loop just as the end of the file does.
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = pread(_fd, target + got, want - got, static_cast<off_t>(_position + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Only a direct read has delivered bytes to the caller at this point. After a window fill,
    // done and _position stay as they are and the next pass copies from the window. If nothing was
    // read, the window is empty and _size drops to _position below, which ends the outer loop.
    if (direct) {
      done += got;
      _position += got;
    } else {
      _window.resize(got);
      _windowOffset = _position;
    }
    // Cut short (the file shrank or cannot be read): the rest reads as missing.
    if (got < want) _size = direct ? _position : _windowOffset + got;
  }
  return done;
}

unsigned PhotoInput::ReadProc(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* self = static_cast<PhotoInput*>(handle);
  // Also keeps the division by size below from dividing by zero.
  if (size == 0) return 0;
  if (self->_fd >= 0) {
    // As fread: the bytes there are, counted in whole items.
    const std::size_t bytes = static_cast<std::size_t>(size) * count;
    return static_cast<unsigned>(self->readFile(static_cast<uint8_t*>(buffer), bytes) / size);
  }
  uint64_t left = self->_position < self->_size ? self->_size - self->_position : 0;
  // Only whole items are copied from memory: with 10 bytes left and five items of 4 bytes asked
  // for, 2 items are returned and the position moves by 8.
  uint64_t items = std::min<uint64_t>(count, left / size);
  if (items == 0) return 0;  // the library may pass no buffer for nothing
  std::memcpy(buffer, self->_bytes + self->_position, static_cast<std::size_t>(items * size));
  self->_position += items * size;
  return static_cast<unsigned>(items);
}

// Only the stored position changes; the file itself is read by offset in readFile. A target before
// the first byte fails and leaves the position where it was.
int PhotoInput::SeekProc(fi_handle handle, long offset, int origin) {
  auto* self = static_cast<PhotoInput*>(handle);
  int64_t base = origin == SEEK_SET   ? 0
                 : origin == SEEK_CUR ? static_cast<int64_t>(self->_position)
                                      : static_cast<int64_t>(self->_size);
  int64_t target = base + offset;
  // Like a file, a position past the end is allowed; reads there give nothing.
  if (target < 0) return -1;
  self->_position = static_cast<uint64_t>(target);
  return 0;
}

long PhotoInput::TellProc(fi_handle handle) {
  auto* self = static_cast<PhotoInput*>(handle);
  return static_cast<long>(self->_position);
}

// Rewinds before detection because the signature is expected at the current position, and again
// afterwards so that the next reader starts at the first byte.
FREE_IMAGE_FORMAT DetectPhotoFormat(PhotoInput& input) {
  if (!input.Rewind()) return FIF_UNKNOWN;
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(input.Io(), input.Handle(), 0);
  input.Rewind();
  return format;
}

namespace {

// What a header claims, before any check; zero sides are refused later in CheckDeclaredPhotoSize.
struct DeclaredSize {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t bitsPerPixel = 0;
};

// Bytes are combined one at a time, so neither the alignment of p nor the machine's byte order
// matters. The 16-bit halves are already unsigned when shifted by 16, so a set top bit does not
// reach a sign bit.
uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[1] << 8 | p[0]); }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
uint32_t Le32(const uint8_t* p) { return Le16(p + 2) << 16 | Le16(p); }

// Headers of the formats that FreeImage cannot load without pixels. Each reads only
// what it needs and fails on a short file.

bool ReadGifSize(PhotoInput& input, DeclaredSize* size) {
  uint8_t head[13];
  if (input.ReadAt(0, head, sizeof head) != sizeof head) return false;
  size->width = Le16(head + 6);
  size->height = Le16(head + 8);
  size->bitsPerPixel = 8;
  // The first image may be larger than the screen: walk the blocks up to its descriptor.
  uint64_t at = sizeof head;
  // The top bit of the flags says that a colour table follows, with 3 bytes an entry. Low bits of
  // 7 give 3 << 8 = 768 bytes, so the walk starts at 13 + 768 = 781.
  if (head[10] & 0x80) at += 3u << ((head[10] & 7) + 1);
  while (at < input.Size()) {
    uint8_t block[10];
    if (input.ReadAt(at, block, 1) != 1) return false;
    if (block[0] == 0x2C) {
      if (input.ReadAt(at, block, sizeof block) != sizeof block) return false;
      size->width = std::max<uint64_t>(size->width, Le16(block + 5));
      size->height = std::max<uint64_t>(size->height, Le16(block + 7));
      return true;
    }
    // Only an extension block (0x21) is walked over. The trailer ends the walk with the screen
    // size as the answer, and any other byte makes the header unreadable.
    if (block[0] != 0x21) return block[0] == 0x3B;  // trailer: no image at all
    at += 2;  // introducer and label, then sub-blocks up to an empty one
    for (;;) {
      uint8_t length = 0;
      if (input.ReadAt(at, &length, 1) != 1) return false;
      at += 1 + length;
      if (length == 0) break;
    }
  }
  return true;
}

bool ReadSgiSize(PhotoInput& input, DeclaredSize* size) {
  uint8_t head[12];
  if (input.ReadAt(0, head, sizeof head) != sizeof head) return false;
  size->width = Be16(head + 6);
  size->height = Be16(head + 8);
  // Bytes per channel times channels: 1 byte and 3 channels give 24 bits. A zero in either field
  // counts as 1, so the product never falls below 8.
  size->bitsPerPixel =
      8ull * std::max<uint32_t>(head[3], 1) * std::max<uint32_t>(Be16(head + 10), 1);
  return true;
}

bool ReadDdsSize(PhotoInput& input, DeclaredSize* size) {
  uint8_t head[20];
  if (input.ReadAt(0, head, sizeof head) != sizeof head) return false;
  // The height comes before the width in this header.
  size->height = Le32(head + 12);
  size->width = Le32(head + 16);
  size->bitsPerPixel = 32;
  return true;
}

// Each byte carries 7 bits, highest first, and a set top bit means that another follows: 0x81 0x00
// gives 1 << 7 | 0 = 128. A number still unfinished after five bytes fails.
bool ReadWbmpInteger(PhotoInput& input, uint64_t* at, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t byte = 0;
    if (input.ReadAt((*at)++, &byte, 1) != 1) return false;
    *value = *value << 7 | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

bool ReadWbmpSize(PhotoInput& input, DeclaredSize* size) {
  uint64_t at = 0, type = 0, fixed = 0;
  // The type and the fixed header byte are read only to move at to the width.
  if (!ReadWbmpInteger(input, &at, &type) || !ReadWbmpInteger(input, &at, &fixed)) return false;
  size->bitsPerPixel = 1;
  return ReadWbmpInteger(input, &at, &size->width) && ReadWbmpInteger(input, &at, &size->height);
}

bool ReadXbmSize(PhotoInput& input, DeclaredSize* size) {
  char text[1025] = {};
  // One byte less than the buffer is read, so the zero after the text remains and strstr stops
  // there. A shorter file is fine as long as both names are found.
  input.ReadAt(0, text, sizeof text - 1);
  const char* width = std::strstr(text, "_width ");
  const char* height = std::strstr(text, "_height ");
  if (!width || !height) return false;
  size->width = std::strtoull(width + 7, nullptr, 10);
  size->height = std::strtoull(height + 8, nullptr, 10);
  size->bitsPerPixel = 1;
  return true;
}

// MNG chunks are laid out as PNG's (length, type, data, CRC), IFF chunks as (type,
// length, data, pad to an even size). The size is in the first chunk of the given names.
enum ChunkLayout { CHUNKS_MNG, CHUNKS_IFF };

bool ReadChunkSize(PhotoInput& input, uint64_t at, ChunkLayout layout, const char* name1,
                   const char* name2, DeclaredSize* size) {
  bool mng = layout == CHUNKS_MNG;
  // A step is at least 8 bytes, so the walk always advances, and the chunk count bounds it in a
  // large file of tiny chunks.
  for (int chunks = 0; chunks < 4096 && at + 16 <= input.Size(); ++chunks) {
    uint8_t head[16];
    if (input.ReadAt(at, head, sizeof head) != sizeof head) return false;
    const uint8_t* name = mng ? head + 4 : head;
    // The larger of the old and new sides is kept, so a second call on the same size can only
    // raise it. ReadMngSize relies on this to cover both the frame and the embedded image.
    if (std::memcmp(name, name1, 4) == 0 || (name2 && std::memcmp(name, name2, 4) == 0)) {
      // MHDR, IHDR and JHDR hold 32-bit sides, IFF's BMHD 16-bit ones.
      size->width = std::max<uint64_t>(size->width, mng ? Be32(head + 8) : Be16(head + 8));
      size->height = std::max<uint64_t>(size->height, mng ? Be32(head + 12) : Be16(head + 10));
      size->bitsPerPixel = 32;
      return true;
    }
    uint64_t length = Be32(mng ? head : head + 4);
    // An MNG chunk of 13 data bytes takes 8 + 13 + 4 = 25 bytes; an IFF chunk of 21 takes 8 + 21 +
    // 1 = 30.
    at += 8 + length + (mng ? 4 : (length & 1));
  }
  return false;
}

bool ReadIffSize(PhotoInput& input, DeclaredSize* size) {
  // The first chunk follows the 12 bytes of the FORM header: its name, length and form type.
  return ReadChunkSize(input, 12, CHUNKS_IFF, "BMHD", nullptr, size);
}

bool ReadMngSize(PhotoInput& input, DeclaredSize* size) {
  // The frame size, then the first embedded image, which FreeImage decodes.
  return ReadChunkSize(input, 8, CHUNKS_MNG, "MHDR", nullptr, size) &&
         ReadChunkSize(input, 8, CHUNKS_MNG, "IHDR", "JHDR", size);
}

// The format has one fixed picture size, so nothing is read.
bool ReadKoalaSize(PhotoInput&, DeclaredSize* size) {
  *size = {320, 200, 8};
  return true;
}

struct HeaderReader {
  FREE_IMAGE_FORMAT format;
  bool (*read)(PhotoInput& input, DeclaredSize* size);
};

// A format that has neither a header-only load nor an entry here is refused, because its size
// cannot be known before decoding.
constexpr HeaderReader kHeaderReaders[] = {
    {FIF_GIF, ReadGifSize},   {FIF_SGI, ReadSgiSize},     {FIF_DDS, ReadDdsSize},
    {FIF_WBMP, ReadWbmpSize}, {FIF_XBM, ReadXbmSize},     {FIF_IFF, ReadIffSize},
    {FIF_MNG, ReadMngSize},   {FIF_KOALA, ReadKoalaSize},
};

bool ReadDeclaredSize(PhotoInput& input, FREE_IMAGE_FORMAT format, DeclaredSize* size) {
  if (FreeImage_FIFSupportsNoPixels(format)) {
    if (!input.Rewind()) return false;
    FIBITMAP* header =
        FreeImage_LoadFromHandle(format, input.Io(), input.Handle(), FIF_LOAD_NOPIXELS);
    if (!header) return false;
    size->width = FreeImage_GetWidth(header);
    size->height = FreeImage_GetHeight(header);
    size->bitsPerPixel = FreeImage_GetBPP(header);
    FreeImage_Unload(header);
    return true;
  }
  for (const HeaderReader& reader : kHeaderReaders) {
    if (reader.format == format) return reader.read(input, size);
  }
  return false;
}

// The formats of one family share their reader: a ".ppm" name may hold either form.
int FormatFamily(FREE_IMAGE_FORMAT format) {
  switch (format) {
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      return FIF_PPM;
    default:
      return format;
  }
}

}  // namespace

namespace {
// One per thread, so decodes running in parallel do not overwrite each other's reason.
thread_local const char* tPhotoRefusalReason = nullptr;
static_assert(kMaxPhotoPixels == 100000000, "the refusal below names the limit");
}  // namespace

const char* TakePhotoRefusalReason() { return std::exchange(tPhotoRefusalReason, nullptr); }

bool CheckDeclaredPhotoSize(PhotoInput& input, FREE_IMAGE_FORMAT format) {
  DeclaredSize size;
  bool read = ReadDeclaredSize(input, format, &size);
  input.Rewind();
  if (!read || size.width == 0 || size.height == 0) {
    KIV_WARNING("Image %s: could not read its size as %s", input.Name(),
                FreeImage_GetFormatFromFIF(format));
    return false;
  }
  uint64_t pixels = size.width * size.height;
  // Both limits apply: 10000 by 10000 at 32 bits is exactly 100000000 pixels and 400000000 bytes
  // and passes, while 8000 by 9000 at 48 bits has fewer pixels but needs 432000000 bytes and is
  // refused. Depths below 8 bits count as one byte a pixel.
  if (pixels > kMaxPhotoPixels ||
      pixels * std::max<uint64_t>(size.bitsPerPixel, 8) / 8 > kMaxPhotoBitmapBytes) {
    KIV_WARNING("Image %s declares %llux%llu pixels of %llu bits, above the limit of %llu pixels",
                input.Name(), static_cast<unsigned long long>(size.width),
                static_cast<unsigned long long>(size.height),
                static_cast<unsigned long long>(size.bitsPerPixel),
                static_cast<unsigned long long>(kMaxPhotoPixels));
    tPhotoRefusalReason = "over the limit of 100 megapixels";
    return false;
  }
  return true;
}

FIBITMAP* DecodePhoto(PhotoInput& input, FREE_IMAGE_FORMAT format, int flags, bool headerOnly) {
  FREE_IMAGE_FORMAT detected = DetectPhotoFormat(input);
  // Undetected input goes on, since some formats have no signature to find; the checks and the
  // loader then judge it as the format asked for.
  if (detected != FIF_UNKNOWN && FormatFamily(detected) != FormatFamily(format)) {
    KIV_WARNING("Image %s holds %s data, not %s", input.Name(),
                FreeImage_GetFormatFromFIF(detected), FreeImage_GetFormatFromFIF(format));
    return nullptr;
  }
  // Must stay ahead of the load below, which allocates the bitmap from the size the image
  // declares.
  if (!CheckPhotoStructure(input, format) || !CheckDeclaredPhotoSize(input, format)) return nullptr;
  // For a format without header-only loading the request is ignored and the bitmap comes back with
  // its pixels.
  if (headerOnly && FreeImage_FIFSupportsNoPixels(format)) flags |= FIF_LOAD_NOPIXELS;
  if (!input.Rewind()) return nullptr;
  FIBITMAP* bitmap = FreeImage_LoadFromHandle(format, input.Io(), input.Handle(), flags);
  if (!bitmap) KIV_WARNING("Image %s could not be decoded", input.Name());
  return bitmap;
}
