/*
 * Answers a file request that carries a media profile by converting the stored file while it is
 * being sent. The file is opened and checked first, and the response header goes out whatever the
 * outcome; the block header and the converted bytes follow only after an OK header. For music, the
 * file database supplies the channels, sample rate and art usage, and the album art is settled
 * before a transcoder is built around its buffer. Photos go through a transcoder that uses the
 * server's photo cache. Once the OK header is out, a transcoder that cannot be prepared is
 * signalled to the receiver only by the closing stream.
 */
#include <algorithm>
#include <memory>

#include "MediaLibrary/FileServer.h"
#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "ServerCore/FileResponse.h"
#include "ServerCore/SharedFileOpener.h"
#include "ServerCore/StreamProcessing.h"
#include "ServerTranscoding/MusicEncoder.h"
#include "ServerTranscoding/MusicTranscoder.h"
#include "ServerTranscoding/MusicTranscoderNull.h"
#include "ServerTranscoding/PhotoTranscoder.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/XFileUsage.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"

namespace StreamProcessing {

namespace {

constexpr int kMusicProfile = 1;
constexpr int kPhotoProfile = 2;
constexpr int kArtSide = 240;
constexpr int kArtQuality = 75;
// The largest art an encoder embeds; larger art is never sent.
constexpr uint32_t kMaxEmbeddedAlbumArt = MusicEncoder::MAX_EMBEDDED_ART_SIZE;

bool CarriesAlbumArt(XFileUsage usage) {
  return usage == XFILE_USAGE_ID3_ALBUM_ART || usage == XFILE_USAGE_WMA_ALBUM_ART ||
         usage == XFILE_USAGE_M4A_ALBUM_ART || usage == XFILE_USAGE_FLAC_ALBUM_ART;
}

// Album art for a music answer: owned here until streaming has ended.
struct AlbumArt {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  // Set once the bytes are the shrunk JPEG, so an art-only answer does not shrink them a second
  // time.
  bool converted = false;

  void Drop() {
    bytes.reset();
    size = 0;
  }
  // Replaces the art by its shrunk JPEG; false (the art unchanged) when that fails.
  bool Shrink() {
    // The conversion reads the current bytes, so its output goes into locals and replaces them
    // only after success.
    std::unique_ptr<uint8_t[]> shrunk;
    uint32_t count = 0;
    if (!ConvertAlbumArt(bytes.get(), size, kArtSide, &shrunk, &count, kArtQuality)) return false;
    bytes = std::move(shrunk);
    size = count;
    converted = true;
    return true;
  }
};

// The art the request gets: read from the file (through its checked descriptor), shrunk
// above the profile's limit and above what an encoder embeds, dropped when that fails.
void PrepareAlbumArt(const XRequestFileWithProfile& request, const XMusicProfile& profile, XFileUsage usage,
                     const std::string& filePath, AlbumArt* art) {
  // Art belongs to the start of a song: a request that begins at a later second gets none, and
  // neither does a profile whose limit is 0.
  if (profile.maxAlbumArtSize == 0 || request.offsetInSeconds != 0 || !CarriesAlbumArt(usage)) return;
  // The byte offset is compared with the stored size, before any shrinking: for art of 20000
  // bytes, offset 20000 keeps it and 20001 drops it.
  if (!ReadEmbeddedAlbumArt(KivFilePath(KivUtf8String(filePath)), usage, &art->bytes, &art->size) ||
      request.offsetInBytes > art->size) {
    art->Drop();
    return;
  }
  // The profile counts in units of 1024 bytes, so 50 means 51200. The product is formed in 64
  // bits, so 4194304 gives 4294967296 instead of wrapping to 0.
  const uint64_t profileLimit = static_cast<uint64_t>(profile.maxAlbumArtSize) * 1024;
  const uint64_t limit = std::min<uint64_t>(profileLimit, kMaxEmbeddedAlbumArt);
  if (art->size <= limit) return;
  if (!art->Shrink()) {
    KIV_WARNING("StreamProcessing::processXRequestFileWithProfile: album art of %u bytes cannot be shrunk; dropped",
                art->size);
    art->Drop();
    return;
  }
  // Shrink works to a fixed side and quality, not to a target size, so its result can still exceed
  // either limit. The two are tested separately so that the log names the one that was exceeded.
  if (art->size > kMaxEmbeddedAlbumArt) {
    KIV_WARNING("StreamProcessing::processXRequestFileWithProfile: shrunk album art of %u bytes is still too "
                "large; dropped",
                art->size);
    art->Drop();
    return;
  }
  if (art->size > profileLimit) {
    KIV_WARNING("StreamProcessing::processXRequestFileWithProfile: shrunk album art of %u bytes is above the "
                "requester's limit of %llu bytes; dropped",
                art->size, static_cast<unsigned long long>(profileLimit));
    art->Drop();
  }
}

// Returns null when the request has no music profile, which the caller treats like a transcoder
// that failed to initialize. The caller owns the art and must leave it unchanged while the
// transcoder is in use.
std::unique_ptr<MediaTranscoder> MakeMusicTranscoder(FileServer* fileServer, const XRequestFileWithProfile& request,
                                                     const RequestFile& file, AlbumArt* art) {
  const XMusicProfile* profile = request.MusicProfile();
  if (!profile) return nullptr;
  // A failed lookup does not end the request; it goes on with these values.
  uint16_t channels = 2;
  uint32_t sampleRate = 44100;
  XFileUsage usage = XFILE_USAGE_NONE;
  std::string artText;
  if (!fileServer->GetFileDatabase()->GetMusicTranscodingInfo(request.fileId, &channels, &sampleRate, &usage,
                                                              &artText)) {
    KIV_ERROR("TranscodedResponse: no transcoding details for file %u; stereo 44100 Hz assumed", request.fileId);
  }
  // Decoders and the art reader open the checked file, never the path again.
  const std::string checkedPath = DescriptorPath(file.Fd());
  // Must run before the art's pointer and size are passed on below: shrinking swaps the buffer,
  // and a pointer taken earlier would dangle.
  PrepareAlbumArt(request, *profile, usage, checkedPath, art);
  const KivFilePath path{KivUtf8String(checkedPath)};
  if (profile->albumArtOnly) {
    // Art sent alone is shrunk even when it was within the limits. If that fails, the stored bytes
    // remain, and PrepareAlbumArt has already dropped any that were too large.
    if (!art->converted && art->size > 0 && !art->Shrink())
      KIV_INFO("StreamProcessing::processXRequestFileWithProfile: album art sent as stored");
    return std::make_unique<MusicTranscoderNull>(path, file.Row().fileType, *profile, request.offsetInSeconds,
                                                 request.offsetInBytes, channels, static_cast<int32_t>(sampleRate),
                                                 art->bytes.get(), art->size);
  }
  return MusicTranscoder::Create(path, file.Row().fileType, *profile, request.offsetInSeconds, request.offsetInBytes,
                                 channels, static_cast<int32_t>(sampleRate), art->bytes.get(), art->size);
}

}  // namespace

int32_t processXRequestFileWithProfile(FileServer* fileServer, const XRequestFileWithProfile& request,
                                       ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                                       const std::string& requester) {
  static const char kMethod[] = "StreamProcessing::processXRequestFileWithProfile";
  XResponseFile response = NewResponse(request.requestId, request.fileId, true);

  // Declared before the transcoder and so destroyed after it, because the music transcoder's path
  // is made from this object's descriptor.
  RequestFile file;
  response.error = file.Open(fileServer, request.fileId, requester, streamId, kMethod);
  if (response.error == XRESPONSE_FILE_ERROR_OK) {
    response.offsetInBytes = request.offsetInBytes;
    response.offsetInSeconds = request.offsetInSeconds;
  }
  int32_t result = sendResponseHeader(connection, streamId, key, response, kMethod);
  // A refused file ends here with 0: the header has carried the error, and no block header may
  // follow it.
  if (result != Zep::E_OK || response.error != XRESPONSE_FILE_ERROR_OK) return result;

  result = ZepUtils::WriteSizeAndOffset(connection, streamId, ZepUtils::kTranscodedBlockLength, 0);
  if (result != Zep::E_OK) {
    KIV_ERROR("%s(sid=%d): FAILED to write block size with error %d", kMethod, streamId, result);
    return result;
  }

  // Locals are destroyed in reverse order, so the transcoder goes before the art it was given a
  // pointer to.
  AlbumArt art;
  std::unique_ptr<MediaTranscoder> transcoder;
  const int mediaType = request.GetMediaType();
  // A missing profile is handled differently by kind: music gets a null transcoder and ends with
  // 30, while a photo falls through to the last branch and ends with 0.
  if (mediaType == kMusicProfile) {
    transcoder = MakeMusicTranscoder(fileServer, request, file, &art);
  } else if (mediaType == kPhotoProfile && request.PhotoProfile()) {
    // The cache keys its versions by path; the photo was checked just above.
    const KivFilePath path{KivUtf8String(file.Path())};
    transcoder = std::make_unique<PhotoTranscoder>(path, file.Row().fileType, *request.PhotoProfile(),
                                                   fileServer->GetPhotoCache());
  } else {
    // No video is served: the end of the stream tells the receiver that nothing follows.
    KIV_WARNING("%s(sid=%d): media type %d without its profile is not served", kMethod, streamId, mediaType);
    connection->CloseStream(streamId, false);
    return Zep::E_OK;
  }
  // The header has already said OK, so this error code reaches only the caller.
  if (!transcoder || !transcoder->Initialize()) {
    KIV_ERROR("StreamProcessing::processXRequestFileWithProfile(): Could not initialize Stream Encoder");
    connection->CloseStream(streamId, false);
    return XRESPONSE_FILE_ERROR_CANNOT_OPEN;
  }
  KIV_DEBUG("StreamProcessing::processXRequestFileWithProfile(): Begin stream transcoding to Zep");
  result = transcoder->Stream(&request, connection, streamId, key);
  if (result == MediaTranscoder::STREAM_FAILED) {
    const std::string path = file.Path();
    KIV_ERROR("StreamProcessing::processXRequestFileWithProfile: Stream conversion failed for file %s",
              KivLoggableText(path.data(), path.size()).Get());
  }
  return result;
}

}  // namespace StreamProcessing
