#include <memory>

#include "MediaLibrary/FileServer.h"
#include "ServerCore/FileResponse.h"
#include "ServerCore/StreamProcessing.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"

namespace StreamProcessing {

int32_t processXRequestFileWithProfile(FileServer* fileServer, const XRequestFileWithProfile& request,
                                       ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                                       const std::string& requester) {
  static const char kMethod[] = "StreamProcessing::processXRequestFileWithProfile";
  XResponseFile response;
  response.error = XRESPONSE_FILE_ERROR_OK;
  response.transcoded = true;
  response.requestId = request.requestId;
  response.fileId = request.fileId;

  // The file is opened here only to answer 30 before the data starts; transcoders open it
  // again themselves.
  RequestFile file;
  response.error = file.Open(fileServer, request.fileId, requester, streamId, kMethod);
  if (response.error == XRESPONSE_FILE_ERROR_OK) {
    response.offsetInBytes = request.offsetInBytes;
    response.offsetInSeconds = request.offsetInSeconds;
  }
  int32_t result = sendResponseHeader(connection, streamId, key, response, kMethod);
  if (result != Zep::E_OK || response.error != XRESPONSE_FILE_ERROR_OK) return result;

  result = ZepUtils::WriteSizeAndOffset(connection, streamId, ZepUtils::kTranscodedBlockLength, 0);
  if (result != Zep::E_OK) {
    KIV_ERROR("%s(sid=%d): FAILED to write block size with error %d", kMethod, streamId, result);
    return result;
  }
  if (request.GetMediaType() == 3) {
    // No video is served: the end of the stream tells the receiver that nothing follows.
    KIV_ERROR("Assertion failure <%s>", "false");
    connection->CloseStream(streamId, false);
    return Zep::E_OK;
  }
  KIV_ERROR("StreamProcessing::processXRequestFileWithProfile(): Could not initialize Stream Encoder");
  connection->CloseStream(streamId, false);
  return XRESPONSE_FILE_ERROR_CANNOT_OPEN;
}

}  // namespace StreamProcessing
