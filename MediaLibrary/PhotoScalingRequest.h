// One photo the scanner queues for the photo cache's thread, which prepares its small
// versions (360 and 120 pixels) before a player asks for them.
#pragma once

#include <cstdint>

#include "Shared/KivEncoding/KivFilePath.h"

struct PhotoScalingRequest {
  // A request without a path, a type or a size is logged and still made: its processing
  // finds nothing to do.
  PhotoScalingRequest(const KivFilePath& path, const KivFilePath& thumbnailPath, int32_t fileType,
                      uint32_t width, uint32_t height);

  KivFilePath _path;           // the photo
  KivFilePath _thumbnailPath;  // a ready-made 360-pixel image of it, or empty
  int32_t _fileType;           // XFileType of the photo (of the thumbnail when there is one)
  uint32_t _width;
  uint32_t _height;
};
