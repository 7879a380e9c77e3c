// The transcoder of a photo: the photo cache prepares the image the player's profile
// asks for, and Stream sends it in 4 KiB pieces scrambled with the session key.
#pragma once

#include <cstdint>
#include <memory>

#include "ServerTranscoding/MediaTranscoder.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/XPhotoProfile.h"

class PhotoCacheDatabase;

class PhotoTranscoder : public MediaTranscoder {
 public:
  static constexpr uint32_t PIECE_SIZE = 4096;

  // fileType: the photo's XFileType. The profile is copied; the cache is not owned and
  // must outlive Initialize.
  PhotoTranscoder(const KivFilePath& path, int32_t fileType, const XPhotoProfile& profile,
                  PhotoCacheDatabase* cache);
  ~PhotoTranscoder() override;

  // Asks the cache for the image; false without a cache or without an image.
  bool Initialize() override;
  // 0: all sent and the stream closed normally (at once for an empty image); -1 when a
  // send failed (logged; the stream is left open).
  int32_t Stream(const KivXml* request, ZepConnection* connection, int streamId,
                 const KivCrypto::Key& key) override;
  // Photos are sent by Stream only: always a failure.
  const uint8_t* NextBuffer(int32_t* length) override;

  uint32_t GetImageSize() const { return _imageSize; }

 private:
  KivFilePath _path;
  int32_t _fileType;
  XPhotoProfile _profile;
  PhotoCacheDatabase* _cache;
  std::unique_ptr<uint8_t[]> _image;
  uint32_t _imageSize = 0;
};
