/*
 * Turns encoded images into scaled, newly encoded ones through FreeImage. ConvertPhotoBuffer and
 * LoadPhotoForProfile find the format, decode, and hand the bitmap to ScaleAndEncodePhoto, which
 * settles size and type, resamples, converts pixels where the writer needs it, and copies the
 * result out of a MemoryStream. ConvertAlbumArt takes a shorter path of its own that ends in a
 * JPEG, and ReadPhotoFileSize stops at the dimensions. One table translates between file types and
 * FreeImage formats in both directions.
 */
#include "MediaLibrary/PhotoUtilities.h"

#include <FreeImage.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MediaLibrary/PhotoBitmap.h"
#include "MediaLibrary/PhotoDecoder.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"

namespace {

struct PhotoFormatRow {
  int fileType;
  int freeImageFormat;
};

// Image file types and FreeImage's formats; lookups take the first matching row.
constexpr PhotoFormatRow kPhotoFormats[] = {
    {-1, -1},
    {-1, -1},
    {FILETYPE_SGI, FIF_SGI},
    {FILETYPE_G3, FIF_FAXG3},
    {FILETYPE_HDR, FIF_HDR},
    {FILETYPE_GIF, FIF_GIF},
    {FILETYPE_DDS, FIF_DDS},
    {FILETYPE_XPM, FIF_XPM},
    {FILETYPE_XBM, FIF_XBM},
    {FILETYPE_CUT, FIF_CUT},
    {FILETYPE_WBMP, FIF_WBMP},
    {FILETYPE_TIFF, FIF_TIFF},
    {FILETYPE_TARGA, FIF_TARGA},
    {FILETYPE_RAS, FIF_RAS},
    {FILETYPE_PPMRAW, FIF_PPMRAW},
    {FILETYPE_PPM, FIF_PPM},
    {FILETYPE_PNG, FIF_PNG},
    {FILETYPE_PGMRAW, FIF_PGMRAW},
    {FILETYPE_PGM, FIF_PGM},
    {FILETYPE_PCX, FIF_PCX},
    {FILETYPE_PCD, FIF_PCD},
    {FILETYPE_PBMRAW, FIF_PBMRAW},
    {FILETYPE_PBM, FIF_PBM},
    {FILETYPE_MNG, FIF_MNG},
    {FILETYPE_IFF, FIF_IFF},
    {FILETYPE_KOALA, FIF_KOALA},
    {FILETYPE_JNG, FIF_JNG},
    {FILETYPE_JPEG, FIF_JPEG},
    {FILETYPE_ICO, FIF_ICO},
    {FILETYPE_BMP, FIF_BMP},
};

// Null when the type has no row. Type -1 does find a row, whose format is -1 as well, so callers
// must test the format and not just the pointer.
const PhotoFormatRow* FindFileType(int fileType) {
  for (const PhotoFormatRow& row : kPhotoFormats) {
    if (row.fileType == fileType) return &row;
  }
  return nullptr;
}

// For photos made for a profile; album art brings its own quality.
constexpr int kPhotoJpegQuality = 60;

// FreeImage's JPEG loader decodes at the smallest scale that still covers this size.
int JpegSizeHint(FREE_IMAGE_FORMAT format, uint32_t maxSide) {
  // The loader takes the size in the upper 16 bits of its flags: 160 becomes 160 << 16. The cap of
  // 0x7FFF keeps the shifted value positive as an int. 0 asks for a full decode.
  return format == FIF_JPEG ? static_cast<int>(std::min<uint32_t>(maxSide, 0x7FFF) << 16) : 0;
}

// A profile without both bounds never scales, so it gets the whole image.
int ProfileSizeHint(FREE_IMAGE_FORMAT format, const XPhotoProfile& profile) {
  if (profile.maxWidth == 0 || profile.maxHeight == 0) return 0;
  // The larger bound is used so that the reduced decode is not too small for either side: 640 by
  // 480 asks for 640.
  return JpegSizeHint(format, std::max(profile.maxWidth, profile.maxHeight));
}

// Owns one memory stream for the length of an encoding.
class MemoryStream {
 public:
  // Opening can fail and leave a null handle, so users test Get() before they write.
  MemoryStream() : _memory(FreeImage_OpenMemory(nullptr, 0)) {}
  ~MemoryStream() {
    if (_memory) FreeImage_CloseMemory(_memory);
  }
  // A copy would close the same handle twice.
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  FIMEMORY* Get() const { return _memory; }
  // Drops what was written.
  bool Reset() {
    // A failed save may leave part of an image behind, so a second attempt needs a new, empty
    // stream.
    if (_memory) FreeImage_CloseMemory(_memory);
    _memory = FreeImage_OpenMemory(nullptr, 0);
    return _memory != nullptr;
  }
  // A copy of what was written.
  uint32_t Take(std::unique_ptr<uint8_t[]>* out) const {
    BYTE* data = nullptr;
    DWORD size = 0;
    // The pointer obtained here belongs to the stream and ends with it, hence the copy below. On 0
    // the caller's buffer is left untouched.
    if (!FreeImage_AcquireMemory(_memory, &data, &size) || size == 0) return 0;
    out->reset(new uint8_t[size]);
    std::memcpy(out->get(), data, size);
    return size;
  }

 private:
  FIMEMORY* _memory;
};

// JPEG holds 8 or 24 bits a pixel: anything else is converted once when saving fails.
bool SaveJpeg(PhotoBitmap& bitmap, MemoryStream& memory, int quality) {
  if (FreeImage_SaveToMemory(FIF_JPEG, bitmap.Get(), memory.Get(), quality)) return true;
  // The order matters: empty the stream, convert, then save again. The caller's bitmap stays
  // converted to 24 bits afterwards.
  return memory.Reset() && bitmap.Replace(FreeImage_ConvertTo24Bits(bitmap.Get())) &&
         FreeImage_SaveToMemory(FIF_JPEG, bitmap.Get(), memory.Get(), quality);
}

// One side FreeImage's JPEG loader noted before it decoded at a reduced scale; 0 when none.
uint32_t OriginalJpegSide(FIBITMAP* bitmap, const char* key) {
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(FIMD_COMMENTS, bitmap, key, &tag) || tag == nullptr) return 0;
  const void* value = FreeImage_GetTagValue(tag);
  if (value == nullptr) return 0;
  switch (FreeImage_GetTagType(tag)) {
    case FIDT_LONG:
      return *static_cast<const uint32_t*>(value);
    case FIDT_ASCII: {
      // The tag's length bounds the read in case the text has no NUL, and the string copy gives
      // strtoul a proper end. "4000" gives 4000; text without a leading number gives 0, the same
      // as no tag.
      const std::string text(static_cast<const char*>(value), strnlen(static_cast<const char*>(value),
                                                                     FreeImage_GetTagLength(tag)));
      return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    }
    default:
      return 0;
  }
}

// The image's own size: the one its header declares, which a reduced decode does not keep.
void SourceSize(FIBITMAP* bitmap, uint32_t* width, uint32_t* height) {
  *width = FreeImage_GetWidth(bitmap);
  *height = FreeImage_GetHeight(bitmap);
  // A 4000x3000 JPEG decoded at a quarter is a 1000x750 bitmap, but these notes still give
  // 4000x3000.
  const uint32_t originalWidth = OriginalJpegSide(bitmap, "OriginalJPEGWidth");
  const uint32_t originalHeight = OriginalJpegSide(bitmap, "OriginalJPEGHeight");
  // Replaced only as a pair, so a full-scale side is not mixed with a reduced one.
  if (originalWidth != 0 && originalHeight != 0) {
    *width = originalWidth;
    *height = originalHeight;
  }
}

// Resamples the bitmap to exactly the planned size, which was told ahead from the image's
// own size (a player's listing, say).
bool ScaleTo(PhotoBitmap& bitmap, uint32_t width, uint32_t height) {
  // A bitmap that already fits skips the resampling. Otherwise both sides are set as told, without
  // regard to the aspect ratio, which the plan must have settled.
  if (FreeImage_GetWidth(bitmap.Get()) == width && FreeImage_GetHeight(bitmap.Get()) == height) return true;
  return bitmap.Replace(
      FreeImage_Rescale(bitmap.Get(), static_cast<int>(width), static_cast<int>(height), FILTER_BILINEAR));
}

// A pixel type the format's writer cannot take becomes an ordinary bitmap first: 16 bits
// a channel to 8 (grey stays grey, alpha stays), anything else by FreeImage's own rule.
// Palettes and alpha are then left to the writer's conversions below.
bool ToWritablePixels(PhotoBitmap& bitmap, FREE_IMAGE_FORMAT format) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap.Get());
  if (type == FIT_BITMAP || FreeImage_FIFSupportsExportType(format, type)) return true;
  switch (type) {
    case FIT_UINT16:
      return bitmap.Replace(FreeImage_ConvertTo8Bits(bitmap.Get()));
    case FIT_RGB16:
      return bitmap.Replace(FreeImage_ConvertTo24Bits(bitmap.Get()));
    case FIT_RGBA16:
      return bitmap.Replace(FreeImage_ConvertTo32Bits(bitmap.Get()));
    default:
      // TRUE scales the values linearly to 8 bits instead of rounding and clamping them.
      return bitmap.Replace(FreeImage_ConvertToStandardType(bitmap.Get(), TRUE));
  }
}

// Encodes as the planned type: JPEG, or a type the profile listed.
bool Encode(PhotoBitmap& bitmap, int fileType, MemoryStream& memory) {
  const int freeImageFormat = PhotoFormatToFreeImageFormat(fileType);
  if (freeImageFormat < 0) return false;
  const auto format = static_cast<FREE_IMAGE_FORMAT>(freeImageFormat);
  // Noted before the conversion, so that the warning names the type the image came with.
  const FREE_IMAGE_TYPE pixels = FreeImage_GetImageType(bitmap.Get());
  if (!ToWritablePixels(bitmap, format)) {
    KIV_WARNING("Could not convert an image of pixel type %d for file type %d", static_cast<int>(pixels), fileType);
    return false;
  }
  // JPEG leaves here because it needs a quality setting and has its own retry; the steps below
  // save with default flags.
  if (fileType == FILETYPE_JPEG) return SaveJpeg(bitmap, memory, kPhotoJpegQuality);
  if (!FreeImage_FIFSupportsWriting(format)) return false;
  const uint32_t depth = FreeImage_GetBPP(bitmap.Get());
  // Depths of 1, 4 and 8 already have a palette's worth of colours. Others are reduced from 24
  // bits, so a 32-bit image loses its alpha on the way.
  if (format == FIF_GIF && depth != 1 && depth != 4 && depth != 8) {
    // GIF holds a palette of at most 256 colours.
    if (depth != 24 && !bitmap.Replace(FreeImage_ConvertTo24Bits(bitmap.Get()))) return false;
    if (!bitmap.Replace(FreeImage_ColorQuantize(bitmap.Get(), FIQ_WUQUANT))) return false;
  }
  if (FreeImage_SaveToMemory(format, bitmap.Get(), memory.Get(), 0)) return true;
  // A writer that takes fewer bits a pixel than the resampled image has.
  return memory.Reset() && bitmap.Replace(FreeImage_ConvertTo24Bits(bitmap.Get())) &&
         FreeImage_SaveToMemory(format, bitmap.Get(), memory.Get(), 0);
}

}  // namespace

// Gives -1 both for a type without a row and for type -1 itself, so callers need a single test for
// a negative result.
int PhotoFormatToFreeImageFormat(int fileType) {
  const PhotoFormatRow* row = FindFileType(fileType);
  return row ? row->freeImageFormat : -1;
}

// Reverse of the lookup above; a format missing from the table gives -1, which is also what -1
// itself gives.
int FreeImageFormatToPhotoFormat(int freeImageFormat) {
  for (const PhotoFormatRow& row : kPhotoFormats) {
    if (row.freeImageFormat == freeImageFormat) return row.fileType;
  }
  return -1;
}

bool ScaleAndEncodePhoto(FIBITMAP* decoded, int freeImageFormat, int fileType,
                         const XPhotoProfile& profile, PhotoEncoding* out, const XPhotoDelivery* target) {
  (void)freeImageFormat;
  // Wrapped before the first test, so that the early returns below also dispose of the bitmap the
  // caller gave up.
  PhotoBitmap bitmap(decoded);
  MemoryStream memory;
  if (!bitmap.Get() || !out || !memory.Get()) return false;
  XPhotoDelivery plan;
  // A target with both sides is followed as it stands and the profile is not asked. With a side of
  // 0, the profile plans the size and the target only replaces the type.
  if (target != nullptr && target->width != 0 && target->height != 0) {
    plan = *target;
  } else {
    uint32_t width = 0, height = 0;
    // The plan starts from the image's own size, not the bitmap's: after a reduced decode the
    // bitmap's would lead to a different plan from the one made for the full photo.
    SourceSize(bitmap.Get(), &width, &height);
    plan = profile.PlanDelivery(static_cast<XFileType>(fileType), width, height);
    if (target != nullptr) plan.fileType = target->fileType;
  }
  if (plan.width == 0 || plan.height == 0 || !ScaleTo(bitmap, plan.width, plan.height)) {
    KIV_WARNING("Could not scale an image to %ux%u", plan.width, plan.height);
    return false;
  }
  // Set before encoding, so these fields can be filled in although the call returns false; only
  // the return value tells whether there are bytes.
  out->width = plan.width;
  out->height = plan.height;
  out->fileType = plan.fileType;
  if (!Encode(bitmap, plan.fileType, memory)) {
    KIV_WARNING("Could not encode an image as file type %d", static_cast<int>(plan.fileType));
    return false;
  }
  out->count = memory.Take(&out->bytes);
  return out->count != 0;
}

bool ConvertPhotoBuffer(const uint8_t* bytes, std::size_t count, const XPhotoProfile& profile,
                        PhotoEncoding* out, const XPhotoDelivery* target) {
  if (!bytes || count == 0 || !out) return false;
  PhotoInput input(bytes, count);
  // The format comes from the data, since a buffer arrives without a file type.
  FREE_IMAGE_FORMAT format = DetectPhotoFormat(input);
  if (format == FIF_UNKNOWN) {
    KIV_WARNING("Image in memory of %zu bytes: unknown format", count);
    return false;
  }
  // The hint lets a large JPEG be decoded at a reduced scale; other formats get 0.
  FIBITMAP* bitmap = DecodePhoto(input, format, ProfileSizeHint(format, profile), false);
  if (!bitmap) return false;
  return ScaleAndEncodePhoto(bitmap, format, FreeImageFormatToPhotoFormat(format), profile, out, target);
}

bool LoadPhotoForProfile(const KivFilePath& path, int fileType, const XPhotoProfile& profile,
                         PhotoEncoding* out, const XPhotoDelivery* target) {
  if (!out) return false;
  const PhotoFormatRow* row = FindFileType(fileType);
  // A type missing from the table is treated as a caller's mistake and asserted, while a known
  // type that FreeImage cannot read just returns false below.
  if (!row) {
    KIV_ASSERT(false);
    KIV_ERROR("Likely coding error or project building error");
    return false;
  }
  auto format = static_cast<FREE_IMAGE_FORMAT>(row->freeImageFormat);
  // The -1 test comes first, so FreeImage is not asked about a format that does not exist.
  if (row->freeImageFormat == -1 || !FreeImage_FIFSupportsReading(format)) return false;
  KivLoggableText name(path.GetString(), static_cast<std::size_t>(path.GetOctetCount()));
  PhotoInput input(nullptr, 0);
  if (access(path.GetString(), R_OK) != 0 || !input.OpenFile(path)) {
    KIV_WARNING("File %s could not be open", name.Get());
    return false;
  }
  // Decodes as the type the caller gave; unlike ConvertPhotoBuffer, the format is not detected
  // from the content here.
  FIBITMAP* bitmap = DecodePhoto(input, format, ProfileSizeHint(format, profile), false);
  if (!bitmap) {
    KIV_WARNING("File %s could not be open", name.Get());
    return false;
  }
  // Only a warning: the photo is still planned and encoded with this profile.
  if (profile.fileFormatsSupported.empty()) {
    KivLoggableText profileName(profile.profileName.data(), profile.profileName.size());
    KIV_WARNING("Profile %s contains no photo format", profileName.Get());
  }
  return ScaleAndEncodePhoto(bitmap, format, fileType, profile, out, target);
}

bool ReadPhotoFileSize(const KivFilePath& path, int fileType, uint32_t* width, uint32_t* height) {
  const int freeImageFormat = PhotoFormatToFreeImageFormat(fileType);
  if (freeImageFormat < 0 || width == nullptr || height == nullptr) return false;
  PhotoInput input(nullptr, 0);
  if (!input.OpenFile(path)) return false;
  // The hint of 0 matters: with a reduced JPEG decode, the width and height read below would be
  // those of the smaller bitmap.
  PhotoBitmap bitmap(DecodePhoto(input, static_cast<FREE_IMAGE_FORMAT>(freeImageFormat), 0, true));
  if (!bitmap.Get()) return false;
  *width = FreeImage_GetWidth(bitmap.Get());
  *height = FreeImage_GetHeight(bitmap.Get());
  // Both outputs are already written here, so a caller that gets false must not use them.
  return *width != 0 && *height != 0;
}

namespace {

// Album art comes from tags anyone can write: only these formats reach a decoder.
FREE_IMAGE_FORMAT AlbumArtFormat(const uint8_t* bytes, std::size_t count) {
  struct Signature {
    const char* bytes;
    std::size_t length;
    FREE_IMAGE_FORMAT format;
  };
  static constexpr Signature kSignatures[] = {
      {"\xFF\xD8\xFF", 3, FIF_JPEG},
      {"\x89PNG\r\n\x1A\n", 8, FIF_PNG},
      {"GIF87a", 6, FIF_GIF},
      {"GIF89a", 6, FIF_GIF},
      {"BM", 2, FIF_BMP},
  };
  for (const Signature& signature : kSignatures) {
    // The count is tested first, so a short input is not read past its end: two bytes can match
    // only "BM".
    if (count >= signature.length && std::memcmp(bytes, signature.bytes, signature.length) == 0) {
      return signature.format;
    }
  }
  return FIF_UNKNOWN;
}

}  // namespace

bool ConvertAlbumArt(const uint8_t* bytes, std::size_t count, int maxSide,
                     std::unique_ptr<uint8_t[]>* out, uint32_t* outCount, int quality) {
  // Sides of 15 or less are refused, negative ones included, which makes the cast to unsigned
  // below harmless.
  if (!bytes || count == 0 || !out || !outCount || maxSide <= 15) return false;
  *outCount = 0;
  // Tested before the bytes reach a decoder; exactly 16 MiB still passes.
  if (count > kMaxAlbumArtBytes) {
    KIV_WARNING("Album art of %zu bytes is above the limit of %zu", count, kMaxAlbumArtBytes);
    return false;
  }
  FREE_IMAGE_FORMAT format = AlbumArtFormat(bytes, count);
  if (format == FIF_UNKNOWN) {
    KIV_INFO("Album art of %zu bytes is not JPEG, PNG, GIF or BMP: kept as it is", count);
    return false;
  }
  PhotoInput input(bytes, count);
  PhotoBitmap bitmap(
      DecodePhoto(input, format, JpegSizeHint(format, static_cast<uint32_t>(maxSide)), false));
  // The thumbnail keeps the aspect ratio and is not enlarged: 1200x800 with maxSide 300 becomes
  // 300x200, while 200x100 keeps its size. TRUE also turns unusual pixel types into an ordinary
  // bitmap.
  if (!bitmap.Get() || !bitmap.Replace(FreeImage_MakeThumbnail(bitmap.Get(), maxSide, TRUE))) {
    return false;
  }
  MemoryStream memory;
  if (!memory.Get() || !SaveJpeg(bitmap, memory, quality)) return false;
  // Encoded into a local buffer first, so *out keeps its old content unless the call succeeds.
  std::unique_ptr<uint8_t[]> made;
  uint32_t madeCount = memory.Take(&made);
  // An equal size counts as no gain: 50000 bytes in and 50000 made returns false, with *outCount
  // at 0.
  if (madeCount == 0 || madeCount >= count) return false;
  *out = std::move(made);
  *outCount = madeCount;
  return true;
}
