// Container checks of an open MPEG-4 file, as the MPEG-4 music parser uses them. A null
// reader is logged and answers false.
#pragma once

#include "MediaLibrary/Mp4Reader.h"

// The major brand of the file type box is "M4A " / "mp42", in any case.
bool IsMp4BrandM4A(const Mp4Reader* handle);
bool IsMp4BrandMp42(const Mp4Reader* handle);
// The first track's sample description holds an Apple Lossless entry.
bool IsMp4Alac(const Mp4Reader* handle);
// The tags carry an iTunes account ("apID").
bool HasMp4AppleId(const Mp4Reader* handle);
