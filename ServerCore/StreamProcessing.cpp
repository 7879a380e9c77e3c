/*
 * Reads one enciphered request from a stream, finds out which of three messages it is and answers
 * it on the same stream. ReadWriteRequest passes a database request to serveDatabaseRequest, which
 * limits the catalogue delta to what GetAllowedMediaTypes grants, and a file request to
 * processXRequestFile or processXRequestFileWithProfile. The result code travels through *result,
 * while the bool tells the caller whether the request was dealt with. A raw file answer is a
 * header followed by the data, and the data is sent only when the header reports no error.
 */
#include "ServerCore/StreamProcessing.h"

#include <sys/stat.h>

#include <memory>
#include <span>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/MetricsProcessor.h"
#include "Core/PeerCounters.h"
#include "MediaLibrary/FileServer.h"
#include "ServerCore/FileResponse.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/BuddyList.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFile.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"
#include "Xml/XmlMessageBuffer.h"

namespace StreamProcessing {

namespace {

constexpr uint32_t kMusic = 1;
constexpr uint32_t kPhoto = 2;
// Sizes from 4 GiB on do not fit the response's 32-bit fields.
constexpr uint64_t kLargestServedSize = 0xFFFFFFFFull;

// Counts a file request as being served for its lifetime.
class ServingFile {
 public:
  // The destructor takes the counter back on every way out of the request. ServerProcessor works
  // out the load it registers from this counter, so a missed decrement would make the peer look
  // busy for good.
  ServingFile() {
    MetricsProcessor::NoteFileServed();
    PeerCounters::Instance().Add(PeerCounters::kFilesServed, 1);
  }
  ~ServingFile() { PeerCounters::Instance().Add(PeerCounters::kFilesServed, -1); }
  ServingFile(const ServingFile&) = delete;
  ServingFile& operator=(const ServingFile&) = delete;
};

bool IsUnservedRequestType(XRequestType type) {
  return type == XREQUEST_TYPE_ITUNES || type == XREQUEST_TYPE_WINAMP || type == XREQUEST_TYPE_EDGE64K;
}

KivLoggableText LogText(const std::string& text) { return KivLoggableText(text.data(), text.size()); }

bool IsListed(const std::string& requester, const BuddyList& buddies) {
  for (const Buddy& buddy : buddies.buddies) {
    if (buddy.name == requester) return true;
  }
  return false;
}

bool serveDatabaseRequest(FileServer* fileServer, ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                          const std::string& requester, const XRequestDatabase& request, int32_t* result) {
  KIV_INFO("StreamProcessing::ReadWriteRequest(sid=%d): Receive RequestDatabase from Peer %s revision %d mediaTypes %d",
           streamId, LogText(requester).Get(), static_cast<int>(request.fromRevision),
           static_cast<int>(request.mediaTypes));
  LocalFileDatabase* database = fileServer ? fileServer->GetFileDatabase() : nullptr;
  if (!database) {
    KIV_ERROR("StreamProcessing::ReadWriteRequest(sid=%d): no file database", streamId);
    *result = Zep::E_ERROR;
    return false;
  }
  BuddyList buddies;
  if (ThePeerConfig) ThePeerConfig->GetBuddyList(buddies);
  const bool own = database->IsOwnAccount(requester);
  // own is passed in because an own account gets whatever it asked for, without needing a buddy
  // entry.
  const uint32_t allowed = GetAllowedMediaTypes(requester, request.mediaTypes, buddies, own);
  KIV_INFO("StreamProcessing::ReadWriteRequest(sid=%d): Receive RequestDatabase from Peer %s Revision %d Media Types "
           "Allowed %d",
           streamId, LogText(requester).Get(), static_cast<int>(request.fromRevision), static_cast<int>(allowed));
  // The mask is needed because GetAllowedMediaTypes may return kMusic without looking at the
  // request: a buddy with no groups who asks for photos only gives 1 & 2 = 0, and so gets the
  // revision-only answer.
  const uint32_t served = allowed & request.mediaTypes;
  // A requester in no buddy entry here is mostly a new buddy whose roster change has not
  // reached this side yet: told it is current, it would keep an empty copy once allowed.
  // Its copy stays where it is, and it asks again.
  const bool listed = requester.empty() || own || IsListed(requester, buddies);
  if (!listed) {
    KIV_INFO_LIMITED(
        "StreamProcessing::ReadWriteRequest(sid=%d): %s is no buddy here (yet): its copy stays at revision %d",
        streamId, LogText(requester).Get(), static_cast<int>(request.fromRevision));
  }
  XmlMessageBuffer buffer(true);
  // A requester with nothing to receive still gets a well-formed xfilesetdelta, not an error, and
  // the stream can go on.
  const bool built =
      served != 0
          ? database->GetDelta(buffer, request.fromRevision, request.revisionAtFirstDelta, served, &key)
          : database->GetRevisionOnlyDelta(buffer, request.fromRevision, request.revisionAtFirstDelta, &key, listed);
  // An empty buffer counts as a failure even when the builder reported success, so an answer of
  // length 0 is never written.
  if (!built || buffer.length == 0) {
    KIV_ERROR("StreamProcessing::ReadWriteRequest(sid=%d): no xfilesetdelta could be built", streamId);
    *result = Zep::E_ERROR;
    return false;
  }
  *result = ZepUtils::WriteSizedBuffer(connection, streamId, reinterpret_cast<const uint8_t*>(buffer.data),
                                       buffer.length);
  if (*result != Zep::E_OK) {
    KIV_ERROR("StreamProcessing::ReadWriteRequest(sid=%d): FAILED to write sized buffer of xfilesetdelta with error %d",
              streamId, *result);
    return false;
  }
  return true;
}

// The outcome of a file answer as the stream loop takes it.
bool FileAnswered(int streamId, const char* operation, int32_t code, int32_t* result) {
  *result = code;
  if (code != Zep::E_OK) {
    KIV_ERROR("StreamProcessing::ReadWriteRequest(sid=%d): %s() returned error %d", streamId, operation, code);
    return false;
  }
  KIV_INFO("StreamProcessing::ReadWriteRequest(sid=%d): %s() returned successfully", streamId, operation);
  return true;
}

}  // namespace

// The checks run from the special cases to the buddy list, and the first that fits decides. With 3
// requested, the groups "Music" and "Photo" give 3, "Music" alone gives 1, and a buddy whose
// groups are all named otherwise gets 0.
uint32_t GetAllowedMediaTypes(const std::string& requester, uint32_t requestedTypes, const BuddyList& buddies,
                              bool isOwnAccount) {
  if (requester.empty()) return kMusic;
  if (isOwnAccount) return requestedTypes;
  for (const Buddy& buddy : buddies.buddies) {
    if (buddy.name != requester) continue;
    // A buddy without groups, or whose first group has an empty name, counts as allowed music
    // only.
    if (buddy.groups.empty() || buddy.groups.front().empty()) return kMusic;
    uint32_t allowed = 0;
    for (const std::string& group : buddy.groups) {
      if (group == "Music") allowed |= requestedTypes & kMusic;
      if (group == "Photo") allowed |= requestedTypes & kPhoto;
    }
    // The first entry with the requester's name decides; a later duplicate is not looked at.
    return allowed;
  }
  return 0;
}

// Nothing is read from the stream: each one gets a copy of the connection's session key, and the
// call cannot fail.
bool readSessionKey(ZepConnection* /*connection*/, int /*streamId*/, const KivCrypto::Key& sessionKey,
                    KivCrypto::Key* streamKey) {
  KIV_DEBUG("StreamProcessing::readSessionKey: Using server provided key");
  *streamKey = sessionKey;
  return true;
}

bool ReadWriteRequest(FileServer* fileServer, ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                      const std::string& requester, int32_t* result) {
  KIV_DEBUG("StreamProcessing::ReadWriteRequest(sid=%d): Waiting on receive request on stream... ", streamId);
  // The extra byte leaves room for the terminating zero written at buffer[size] when a request has
  // the full kMaxRequestSize.
  std::vector<uint8_t> buffer(kMaxRequestSize + 1);
  uint32_t size = 0;
  *result = ZepUtils::ReadSizedBuffer(connection, streamId, buffer.data(), kMaxRequestSize, &size, -1);
  if (*result != Zep::E_OK) {
    KIV_ERROR_LIMITED("StreamProcessing::ReadWriteRequest(sid=%d): FAILED to read sized buffer with error %d", streamId,
                      *result);
    return false;
  }
  if (size == 0) {
    KIV_ERROR_LIMITED("StreamProcessing::ReadWriteRequest(sid=%d): Invalid or empty buffer", streamId);
    return false;
  }
  buffer[size] = 0;

  // The three messages are tried in turn on the deciphered text.
  std::vector<unsigned char> plain;
  // When deciphering fails, all three attempts are skipped and the request ends as
  // kUnexpectedMessage, just like a text that none of the parsers accepts.
  const bool deciphered = key.Decrypt(std::span<const unsigned char>(buffer.data(), size), plain);
  std::unique_ptr<XRequestDatabase> database;
  std::unique_ptr<XRequestFile> file;
  std::unique_ptr<XRequestFileWithProfile> withProfile;
  if (deciphered && ParseXmlMessage(std::span<const unsigned char>(plain), &database)) {
    return serveDatabaseRequest(fileServer, connection, streamId, key, requester, *database, result);
  }
  if (deciphered && ParseXmlMessage(std::span<const unsigned char>(plain), &file)) {
    KIV_INFO("StreamProcessing::ReadWriteRequest(sid=%d): Receive RequestFile", streamId);
    ServingFile serving;
    // Nothing is written back for these types, yet the request counts as handled, so the stream
    // stays open for the next one.
    if (IsUnservedRequestType(file->requestType)) {
      KIV_WARNING_LIMITED("StreamProcessing::ReadWriteRequest(sid=%d): request type %d is not served", streamId,
                          static_cast<int>(file->requestType));
      *result = Zep::E_OK;
      return true;
    }
    return FileAnswered(streamId, "processXRequestFile",
                        processXRequestFile(fileServer, *file, connection, streamId, key, requester), result);
  }
  if (deciphered && ParseXmlMessage(std::span<const unsigned char>(plain), &withProfile)) {
    ServingFile serving;
    const int mediaType = withProfile->GetMediaType();
    // Only media types 1 to 3 take the profile path; any other value falls through to the raw
    // answer below.
    if (mediaType >= 1 && mediaType <= 3) {
      return FileAnswered(
          streamId, "processXRequestFileWithProfile",
          processXRequestFileWithProfile(fileServer, *withProfile, connection, streamId, key, requester), result);
    }
    // Keeps the ids and both offsets but drops the profile, so the file is sent as it is stored.
    const XRequestFile raw(withProfile->requestId, withProfile->fileId, XREQUEST_TYPE_RAW,
                           withProfile->offsetInSeconds, withProfile->offsetInBytes);
    return FileAnswered(streamId, "processXRequestFileWithProfile",
                        processXRequestFile(fileServer, raw, connection, streamId, key, requester), result);
  }
  KIV_ERROR_LIMITED("StreamProcessing::ReadWriteRequest(sid=%d): Unexpected message . CHECK NETWORK KEY!!!", streamId);
  *result = kUnexpectedMessage;
  return false;
}

// Every check leaves its outcome in response.error, and the header goes out once at the end, so
// the requester also learns why a file is refused.
int32_t processXRequestFile(FileServer* fileServer, const XRequestFile& request, ZepConnection* connection,
                            int streamId, const KivCrypto::Key& key, const std::string& requester) {
  static const char kMethod[] = "StreamProcessing::processXRequestFile";
  XResponseFile response = NewResponse(request.requestId, request.fileId, false);

  RequestFile file;
  response.error = file.Open(fileServer, request.fileId, requester, streamId, kMethod);
  if (response.error == XRESPONSE_FILE_ERROR_OK) {
    struct stat info {};
    // The size comes from the descriptor that is sent later, so header and data speak of the same
    // file. The limit must be tested before the casts to 32 bits below, which would cut a larger
    // size down.
    if (fstat(file.Fd(), &info) != 0 || static_cast<uint64_t>(info.st_size) > kLargestServedSize) {
      const std::string path = file.Path();
      KIV_ERROR("%s(sid=%d): <%s> is too large to be served (%lld bytes)", kMethod, streamId,
                LogText(path).Get(), static_cast<long long>(info.st_size));
      response.error = XRESPONSE_FILE_ERROR_CANNOT_OPEN;
    } else if (static_cast<uint32_t>(info.st_size) < request.offsetInBytes) {
      response.error = XRESPONSE_FILE_ERROR_INVALID_OFFSET;
    } else {
      response.fileSize = static_cast<uint32_t>(info.st_size);
      response.offsetInBytes = request.offsetInBytes;
      // A file of 1000 bytes asked from offset 400 gives a length of 600, and offset 1000 gives 0.
      // Offset 1001 was refused above, so the subtraction cannot wrap around.
      response.length = response.fileSize - request.offsetInBytes;
      // A raw answer always runs to the end of the file, so it is also the last part.
      response.isEof = true;
    }
  }
  // Only a warning: the answer still starts at offsetInBytes.
  if (request.offsetInSeconds != 0) {
    KIV_WARNING("%s(sid=%d): offset of %d s ignored: a raw file is sent from a byte offset", kMethod, streamId,
                static_cast<int>(request.offsetInSeconds));
  }

  int32_t result = sendResponseHeader(connection, streamId, key, response, kMethod);
  // A refusal that reached the requester returns Zep::E_OK, so the stream can carry further
  // requests; only a failed write is an error for the caller.
  if (result != Zep::E_OK || response.error != XRESPONSE_FILE_ERROR_OK) return result;

  uint32_t sent = 0;
  // Sends exactly the range announced in the header, enciphered with the stream's key.
  result = ZepUtils::WriteSizedBufferFromFileDescriptor(connection, streamId, file.Fd(), &key, response.offsetInBytes,
                                                        response.length, &sent);
  if (result != Zep::E_OK) {
    KIV_ERROR("%s(sid=%d): FAILED to copy file segment with error %d", kMethod, streamId, result);
    return result;
  }
  KIV_INFO("%s(sid=%d): finish sending file data at byte offset %u with length of %u", kMethod, streamId,
           response.offsetInBytes, sent);
  return Zep::E_OK;
}

}  // namespace StreamProcessing
