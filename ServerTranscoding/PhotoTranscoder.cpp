/*
 * Takes a scaled photo whole from the photo cache and sends it over a connection in pieces
 * combined with a key. Initialize has to run before Stream, which sends the image stored by it; if
 * the cache returned none, the size is 0 and Stream merely closes the stream.
 */
#include "ServerTranscoding/PhotoTranscoder.h"

#include <algorithm>
#include <cstring>

#include "MediaLibrary/PhotoCacheDatabase.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"

PhotoTranscoder::PhotoTranscoder(const KivFilePath& path, int32_t fileType, const XPhotoProfile& profile,
                                 PhotoCacheDatabase* cache)
    : _path(path), _fileType(fileType), _profile(profile), _cache(cache) {
  PhotoCacheDatabase* db = cache;
  KIV_ASSERT(db != NULL);
}

PhotoTranscoder::~PhotoTranscoder() = default;

bool PhotoTranscoder::Initialize() {
  if (_cache == nullptr) return false;
  uint32_t count = 0;
  _image = _cache->GetScaledImage(_path, _fileType, _profile, &count);
  _imageSize = _image != nullptr ? count : 0;
  return _image != nullptr;
}

int32_t PhotoTranscoder::Stream(const KivXml* /*request*/, ZepConnection* connection, int streamId,
                                const KivCrypto::Key& key) {
  if (connection == nullptr) {
    KIV_ASSERT(connection != nullptr);
    return -1;
  }
  uint8_t piece[PIECE_SIZE];
  uint32_t sent = 0;
  while (sent < _imageSize) {
    // With pieces of 1000 bytes, an image of 2500 would go out as 1000, 1000 and 500.
    const uint32_t size = std::min(_imageSize - sent, PIECE_SIZE);
    // The key is applied to a copy, so the stored image stays unchanged.
    std::memcpy(piece, _image.get() + sent, size);
    XorWithKey(piece, size, sent, key);
    const int32_t result = connection->Send(streamId, piece, size);
    if (result != Zep::E_OK) {
      KIV_ERROR("StreamProcessing::processXRequestFileWithProfile: ZEP::send( buffer ) failed with "
                "error %d",
                result);
      return -1;
    }
    sent += size;
  }
  const int32_t closed = connection->CloseStream(streamId, false);
  if (closed != Zep::E_OK) {
    // Every piece was accepted by then, so a failed close is only logged and the result stays 0.
    KIV_WARNING("Closing stream %d after a photo of %u bytes failed with error %d", streamId,
                _imageSize, closed);
  }
  return 0;
}

const uint8_t* PhotoTranscoder::NextBuffer(int32_t* length) {
  KIV_ASSERT(false);
  *length = -1;
  return nullptr;
}
