/*
 * Finds, checks and opens a file that a peer asks for, and sends the header message that goes
 * ahead of the answer. A caller uses RequestFile::Open(), which takes the row from the catalogue,
 * holds its media kind against what the requester is allowed and only then touches the disk. The
 * error it returns can go into the response made by NewResponse(), which sendResponseHeader()
 * enciphers and writes to the stream.
 */
#include "ServerCore/FileResponse.h"

#include <unistd.h>

#include <vector>

#include "Config/ConfigManager.h"
#include "MediaLibrary/FileServer.h"
#include "ServerCore/SharedFileOpener.h"
#include "ServerCore/StreamProcessing.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/BuddyList.h"
#include "Xml/XmlMessageBuffer.h"

namespace StreamProcessing {

namespace {

// The kind a row is checked under: its media part, else its file type's range.
uint32_t KindOfRow(const ServedFileRow& row) {
  if (row.mediaKind != 0) return static_cast<uint32_t>(row.mediaKind);
  return static_cast<uint32_t>(XFileTypeMediaKind(row.fileType));
}

// Allowed kinds form a bit mask, and so does the row's kind: a photo row (2) passes a mask of 3
// but not a mask of 1. The buddy list is fetched anew on each call, so the check uses the list as
// it stands at that request.
bool MayReceive(LocalFileDatabase* database, const std::string& requester, const ServedFileRow& row) {
  BuddyList buddies;
  if (ThePeerConfig) ThePeerConfig->GetBuddyList(buddies);
  const bool own = database->IsOwnAccount(requester);
  const uint32_t allowed = GetAllowedMediaTypes(requester, kAllMediaKinds, buddies, own);
  const uint32_t kind = KindOfRow(row);
  // A row of no known kind goes to the own account only.
  return kind != 0 ? (kind & allowed) != 0 : own;
}

}  // namespace

// The descriptor stays -1 until a file has been opened, and 0 is a valid one, hence the test for
// >= 0.
RequestFile::~RequestFile() {
  if (_fd >= 0) close(_fd);
}

std::string RequestFile::Path() const { return _row.rootDirectory + "/" + _row.handle; }

// The row is filled in before the rights are checked, so Row() holds data even after a refusal;
// callers must go by the returned error. Use one object for one request, as it holds a single
// descriptor.
XResponseFileError RequestFile::Open(FileServer* fileServer, uint32_t fileId, const std::string& requester,
                                     int streamId, const char* method) {
  LocalFileDatabase* database = fileServer ? fileServer->GetFileDatabase() : nullptr;
  if (!database || !database->GetServedFileById(fileId, &_row)) {
    KIV_INFO_LIMITED("%s(sid=%d): Fail to open request file with id %u", method, streamId, fileId);
    return XRESPONSE_FILE_ERROR_INVALID_FILE_ID;
  }
  // This comes before the file is opened and gives the same error as an unknown id. Were the two
  // to differ, a peer could find out which ids exist. Only the local log tells them apart.
  if (!MayReceive(database, requester, _row)) {
    KIV_WARNING_LIMITED("%s(sid=%d): Peer <%s> may not receive file id %u; answered as an unknown id", method, streamId,
                        KivLoggableText(requester.data(), requester.size()).Get(), fileId);
    KIV_INFO_LIMITED("%s(sid=%d): Fail to open request file with id %u", method, streamId, fileId);
    return XRESPONSE_FILE_ERROR_INVALID_FILE_ID;
  }
  const std::string path = Path();
  const KivLoggableText logPath(path.data(), path.size());
  KIV_INFO("%s(sid=%d): Receive request for <%s>", method, streamId, logPath.Get());
  if (OpenSharedFile(_row.rootDirectory, _row.handle, &_fd) != SHARED_FILE_OPENED) {
    KIV_INFO_LIMITED("%s(sid=%d): Fail to open request file at <%s>", method, streamId, logPath.Get());
    return XRESPONSE_FILE_ERROR_CANNOT_OPEN;
  }
  return XRESPONSE_FILE_ERROR_OK;
}

XResponseFile NewResponse(uint32_t requestId, uint32_t fileId, bool transcoded) {
  XResponseFile response;
  response.error = XRESPONSE_FILE_ERROR_OK;
  response.transcoded = transcoded;
  response.requestId = requestId;
  response.fileId = fileId;
  return response;
}

int32_t sendResponseHeader(ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                           const XResponseFile& response, const char* method) {
  std::vector<unsigned char> bytes;
  // An empty result counts as a failure as well, so no zero-length header is sent.
  if (!SerializeAndEncryptXmlMessage(response, key, true, bytes) || bytes.empty()) {
    KIV_ERROR("%s(sid=%d): FileRequest serialization error", method, streamId);
    return Zep::E_ERROR;
  }
  const int32_t result =
      ZepUtils::WriteSizedBuffer(connection, streamId, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (result != Zep::E_OK) {
    KIV_ERROR("%s(sid=%d): FAILED to write initial file chunk (header-like) with error %d", method, streamId, result);
    return result;
  }
  KIV_INFO("%s(sid=%d): Sending ResponseFile of size %d", method, streamId, static_cast<int>(bytes.size()));
  return Zep::E_OK;
}

}  // namespace StreamProcessing
