// Photo utilities: the image formats of the catalogue against FreeImage's, and the
// decode-scale-encode steps behind scaled photos and shrunken album art.
#pragma once

#include <cstdint>
#include <memory>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/XFileType.h"
#include "Xml/XPhotoProfile.h"

struct FIBITMAP;

// FreeImage's format for an image file type, -1 when none (JP2 and J2K among them).
int PhotoFormatToFreeImageFormat(int fileType);
// The image file type of a FreeImage format, -1 when none.
int FreeImageFormatToPhotoFormat(int freeImageFormat);

// One encoded image made for a profile.
struct PhotoEncoding {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t count = 0;
  int fileType = FILETYPE_INVALID;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Scales the bitmap to the size the profile's PlanDelivery tells for the image's own size
// (the header's, also after a reduced JPEG decode) and encodes it as the type it tells:
// what a listing announced ahead is what is made. target: a plan made by the caller (from
// the photo's own size when the bitmap is a smaller version of it); one without a size
// sets only the type. Takes the bitmap. True when bytes were produced.
bool ScaleAndEncodePhoto(FIBITMAP* bitmap, int freeImageFormat, int fileType,
                         const XPhotoProfile& profile, PhotoEncoding* out,
                         const XPhotoDelivery* target = nullptr);
// Decodes encoded bytes of any format FreeImage recognises, then ScaleAndEncodePhoto.
bool ConvertPhotoBuffer(const uint8_t* bytes, std::size_t count, const XPhotoProfile& profile,
                        PhotoEncoding* out, const XPhotoDelivery* target = nullptr);
// Decodes a photo file of the given type, then ScaleAndEncodePhoto.
bool LoadPhotoForProfile(const KivFilePath& path, int fileType, const XPhotoProfile& profile,
                         PhotoEncoding* out, const XPhotoDelivery* target = nullptr);
// The width and height a photo file's header declares (those the catalogue holds).
bool ReadPhotoFileSize(const KivFilePath& path, int fileType, uint32_t* width, uint32_t* height);

// The largest album art decoded.
constexpr std::size_t kMaxAlbumArtBytes = 16 * 1024 * 1024;
// Shrinks album art (JPEG, PNG, GIF or BMP, told by its first bytes) to a JPEG of at most
// maxSide pixels a side. True only when that JPEG is smaller than the input.
bool ConvertAlbumArt(const uint8_t* bytes, std::size_t count, int maxSide,
                     std::unique_ptr<uint8_t[]>* out, uint32_t* outCount, int quality);
