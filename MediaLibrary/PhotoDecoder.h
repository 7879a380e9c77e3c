// Bounded decoding of encoded images. Every decode first reads the size the image
// declares, without its pixels, and refuses it above the pixel cap before FreeImage
// allocates anything of that size: shared folders and album art are filled by others.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"

// The largest image decoded: 100 megapixels, and at most 4 bytes a pixel.
constexpr uint64_t kMaxPhotoPixels = 100000000;
constexpr uint64_t kMaxPhotoBitmapBytes = kMaxPhotoPixels * 4;

// Encoded bytes behind FreeImage's handle I/O: a file or a range of memory (not copied).
// A file is read in windows of kWindowBytes; the position is kept here, so seeks and tells
// (the decoders ask for the position often) cost no system call.
class PhotoInput {
 public:
  PhotoInput(const uint8_t* bytes, std::size_t count);
  ~PhotoInput();
  PhotoInput(const PhotoInput&) = delete;
  PhotoInput& operator=(const PhotoInput&) = delete;

  // Opens the file for reading; false (nothing logged) when it cannot be opened.
  bool OpenFile(const KivFilePath& path);

  FreeImageIO* Io() { return &_io; }
  fi_handle Handle() { return this; }
  uint64_t Size() const { return _size; }
  // Back to the first byte; false when the file cannot seek.
  bool Rewind();
  // Up to count bytes from offset into out; the number read.
  std::size_t ReadAt(uint64_t offset, void* out, std::size_t count);
  // The file name or "memory", escaped, for log lines.
  const char* Name() const { return _name.c_str(); }

 private:
  static unsigned ReadProc(void* buffer, unsigned size, unsigned count, fi_handle handle);
  static int SeekProc(fi_handle handle, long offset, int origin);
  static long TellProc(fi_handle handle);

  static constexpr std::size_t kWindowBytes = 64 * 1024;
  // Up to count bytes of the file from _position into out; the number read.
  std::size_t readFile(uint8_t* out, std::size_t count);

  FreeImageIO _io;
  int _fd = -1;
  std::vector<uint8_t> _window;  // the file's bytes from _windowOffset
  uint64_t _windowOffset = 0;
  const uint8_t* _bytes = nullptr;
  uint64_t _size = 0;
  uint64_t _position = 0;
  std::string _name = "memory";
};

// The format the first bytes tell (FIF_UNKNOWN when none), the input rewound.
FREE_IMAGE_FORMAT DetectPhotoFormat(PhotoInput& input);

// Reads width, height and bits per pixel without the pixels: a header-only load where
// FreeImage has one, else the format's own header. False (logged) when they cannot be
// read or the image is above the cap.
bool CheckDeclaredPhotoSize(PhotoInput& input, FREE_IMAGE_FORMAT format);
// Why the last size check on this thread refused an image that is sound but too large
// (a static text naming the limit), then forgotten; null when none did.
const char* TakePhotoRefusalReason();

// Decodes the input as format after the size check (flags as FreeImage_Load's; with
// headerOnly and a format that supports it, no pixels). Refuses input whose first bytes
// tell another format. Null (logged) on failure; the caller unloads the bitmap.
FIBITMAP* DecodePhoto(PhotoInput& input, FREE_IMAGE_FORMAT format, int flags, bool headerOnly);
