// Owns one FreeImage bitmap for a scope.
#pragma once

#include <FreeImage.h>

class PhotoBitmap {
 public:
  explicit PhotoBitmap(FIBITMAP* bitmap) : _bitmap(bitmap) {}
  ~PhotoBitmap() {
    if (_bitmap) FreeImage_Unload(_bitmap);
  }
  PhotoBitmap(const PhotoBitmap&) = delete;
  PhotoBitmap& operator=(const PhotoBitmap&) = delete;

  FIBITMAP* Get() const { return _bitmap; }
  // Frees the bitmap and holds what a conversion made from it; false when that is null.
  bool Replace(FIBITMAP* made) {
    if (_bitmap) FreeImage_Unload(_bitmap);
    _bitmap = made;
    return made != nullptr;
  }

 private:
  FIBITMAP* _bitmap;
};
