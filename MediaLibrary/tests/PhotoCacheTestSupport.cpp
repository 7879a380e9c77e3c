/*
 * Makes JPEGs of known colour with FreeImage, judges the colour of encoded results, and runs the
 * photo cache a test works on. WriteJpeg() and JpegBytes() make sources; MiddleColour() and
 * NearColour() are used as a pair on results. The fixture must be opened before Start() or
 * Store(), which use the cache without a check.
 */
#include "MediaLibrary/tests/PhotoCacheTestSupport.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace kivtest {

namespace {

// A 24-bit bitmap of one colour or of noise; the caller unloads it.
FIBITMAP* MakeBitmap(uint32_t width, uint32_t height, uint32_t colour, bool noise) {
  FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24);
  if (!bitmap) return nullptr;
  // The fixed seed gives the same noise, and so the same file size, in each run.
  std::mt19937 random(7);
  for (uint32_t y = 0; y < height; ++y) {
    // Rows are padded to multiples of four bytes, so the pointer is fetched anew for each row
    // instead of running on.
    BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t value = noise ? static_cast<uint32_t>(random()) : colour;
      line[FI_RGBA_RED] = static_cast<BYTE>(value >> 16);
      line[FI_RGBA_GREEN] = static_cast<BYTE>(value >> 8);
      line[FI_RGBA_BLUE] = static_cast<BYTE>(value);
      line += 3;
    }
  }
  return bitmap;
}

}  // namespace

bool WriteJpeg(const std::string& path, uint32_t width, uint32_t height, uint32_t colour, bool noise, int quality) {
  FIBITMAP* bitmap = MakeBitmap(width, height, colour, noise);
  const bool saved = bitmap && FreeImage_Save(FIF_JPEG, bitmap, path.c_str(), quality);
  if (bitmap) FreeImage_Unload(bitmap);
  return saved;
}

std::string JpegBytes(uint32_t width, uint32_t height, uint32_t colour) {
  TempDir dir;
  const std::string file = dir.File("image.jpg");
  return WriteJpeg(file, width, height, colour) ? ReadFile(file) : std::string();
}

int64_t MiddleColour(const uint8_t* bytes, uint32_t count) {
  if (!bytes || count == 0) return -1;
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(bytes), count);
  FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
  int64_t colour = -1;
  RGBQUAD pixel;
  if (bitmap && FreeImage_GetPixelColor(bitmap, FreeImage_GetWidth(bitmap) / 2, FreeImage_GetHeight(bitmap) / 2,
                                        &pixel)) {
    colour = (pixel.rgbRed << 16) | (pixel.rgbGreen << 8) | pixel.rgbBlue;
  }
  if (bitmap) FreeImage_Unload(bitmap);
  FreeImage_CloseMemory(memory);
  return colour;
}

bool NearColour(int64_t colour, uint32_t expected) {
  // Without this, -1 would read as 0xFF in each channel and pass for white.
  if (colour < 0) return false;
  for (int shift : {16, 8, 0}) {
    const int got = static_cast<int>((colour >> shift) & 0xFF);
    const int want = static_cast<int>((expected >> shift) & 0xFF);
    // Each channel is judged alone: 0xFE0000 is near red, but differs from blue by 254 in its
    // first channel.
    if (std::abs(got - want) > 24) return false;
  }
  return true;
}

KivFilePath PathOf(const std::string& path) { return KivFilePath(KivUtf8String(path)); }

PhotoCacheFixture::PhotoCacheFixture() {
  EXPECT_TRUE(_config.Start(_dir.Path()));
  // Makes the limit set by SetLimitMBytes() visible to the cache, so it is set before a cache
  // exists.
  ThePeerConfig = &_config;
}

PhotoCacheFixture::~PhotoCacheFixture() { Close(); }

bool PhotoCacheFixture::Open() {
  // The old cache must let go of the file first; the file stays, so its rows are there for the new
  // cache.
  Close();
  _cache = std::make_unique<PhotoCacheDatabase>(nullptr, PathOf(_dir.Path()));
  return _cache->Initialize();
}

void PhotoCacheFixture::Close() {
  // Only a started cache has a thread to end, and it must have ended before the cache is
  // destroyed. Calling Close() again does nothing.
  if (_cache && _started) {
    _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
  }
  _started = false;
  _cache.reset();
}

bool PhotoCacheFixture::Start() {
  _started = _cache->Start();
  return _started;
}

bool PhotoCacheFixture::Store(const std::string& photo, uint32_t width, uint32_t height, const std::string& bytes,
                              bool enforceLimit) {
  const KivFilePath path = PathOf(photo);
  return _cache->insertImageAsBlob(PhotoCacheDatabase::FileHash(path), path, FILETYPE_JPEG, width, height,
                                   reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()), enforceLimit);
}

int64_t PhotoCacheFixture::ShellBlobSizeKB() const {
  // Bytes are summed before dividing, so remainders add up across rows; coalesce turns the null
  // sum of an empty table into 0.
  return ShellInt(DatabaseFile(),
                  "select coalesce(sum(ScaledSize), 0) / 1024 from PHOTOCACHE where ImageData is not null;");
}

std::string PhotoCacheFixture::Versions(const std::string& photo) const {
  std::string quoted;
  // Doubles single quotes for the SQL text: it's becomes it''s.
  for (char c : photo) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return Shell(DatabaseFile(), ".separator ' '\nselect ScaledType, ScaledWidth, ScaledHeight from PHOTOCACHE where "
                               "FilePath = '" + quoted + "' order by ScaledWidth, ScaledHeight;");
}

}  // namespace kivtest
