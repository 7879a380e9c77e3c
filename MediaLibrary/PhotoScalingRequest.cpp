/*
 * Fills in one queued scaling request and logs an error when its path, type or size is unusable.
 */
#include "MediaLibrary/PhotoScalingRequest.h"

#include "Shared/KivBase/KivTrace.h"

PhotoScalingRequest::PhotoScalingRequest(const KivFilePath& path, const KivFilePath& thumbnailPath,
                                         int32_t fileType, uint32_t width, uint32_t height)
    : _path(path), _thumbnailPath(thumbnailPath), _fileType(fileType), _width(width), _height(height) {
  // The thumbnail path is left out of the test because it may be empty.
  if (_path.IsEmpty() || _fileType <= 0 || _width == 0 || _height == 0) {
    KIV_ERROR("Photo scaling request without a path, type or size (type %d, %ux%u)", _fileType, _width, _height);
  }
}
