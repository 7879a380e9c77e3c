// Checks of an image's container before FreeImage reads it. FreeImage's own Exif reader
// trusts the offsets and counts of the file, and libpng allocates what a chunk length or a
// compressed text claims: such files are refused here, before either sees them.
#pragma once

#include <FreeImage.h>

#include "MediaLibrary/PhotoDecoder.h"

// The largest PNG text or ICC profile once inflated.
constexpr uint64_t kMaxPngInflatedChunkBytes = 16 * 1024 * 1024;

// True when the container of a JPEG (segments up to the image data, and its Exif
// directories) or of a PNG (chunk lengths, inflated texts and profile) stays inside the
// file. Other formats are not checked. Refusals are logged.
bool CheckPhotoStructure(PhotoInput& input, FREE_IMAGE_FORMAT format);
