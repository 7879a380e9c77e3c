/*
 * Answers yes-or-no questions about an opened file by asking the reader for its major brand or for
 * a box path, asserting on a null reader before answering false.
 */
#include "MediaLibrary/Mp4Helpers.h"

#include <strings.h>

#include "Shared/KivBase/KivTrace.h"

namespace {

bool HasMajorBrand(const Mp4Reader* handle, const char* brand) {
  KIV_ASSERT(handle);
  // The comparison covers exactly four characters, so the trailing blank of "M4A " counts.
  return handle && handle->HasAtom("ftyp") && strncasecmp(handle->MajorBrand().c_str(), brand, 4) == 0;
}

bool HasAtom(const Mp4Reader* handle, const char* path) {
  KIV_ASSERT(handle);
  return handle && handle->HasAtom(path);
}

}  // namespace

bool IsMp4BrandM4A(const Mp4Reader* handle) { return HasMajorBrand(handle, "M4A "); }

bool IsMp4BrandMp42(const Mp4Reader* handle) { return HasMajorBrand(handle, "mp42"); }

bool IsMp4Alac(const Mp4Reader* handle) {
  return HasAtom(handle, "moov.trak.mdia.minf.stbl.stsd.alac");
}

bool HasMp4AppleId(const Mp4Reader* handle) { return HasAtom(handle, "moov.udta.meta.ilst.apID"); }
