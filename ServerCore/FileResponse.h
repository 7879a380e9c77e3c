// The pieces both file answers share: the requested file looked up, checked against the
// requester's rights and opened safely, and the enciphered header message sent.
#pragma once

#include <cstdint>
#include <string>

#include "MediaLibrary/LocalFileDatabase.h"
#include "Xml/XResponseFile.h"

class FileServer;
class ZepConnection;
namespace KivCrypto {
class Key;
}

namespace StreamProcessing {

// The descriptor of an opened request file, closed at scope end.
class RequestFile {
 public:
  RequestFile() = default;
  ~RequestFile();
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;

  // Looks the id up, checks the requester's rights on its kind and opens the file under
  // its shared root. Answers 0, 10 (no such file, or one the requester may not have: both
  // answered alike) or 30 (cannot be opened); method names the caller in the log.
  XResponseFileError Open(FileServer* fileServer, uint32_t fileId, const std::string& requester, int streamId,
                          const char* method);

  int Fd() const { return _fd; }
  const ServedFileRow& Row() const { return _row; }
  // The root and the handle joined, for logs.
  std::string Path() const;

 private:
  int _fd = -1;
  ServedFileRow _row;
};

// A header for the request, error 0 until the checks say otherwise.
XResponseFile NewResponse(uint32_t requestId, uint32_t fileId, bool transcoded);

// Serialises the header (gzip, then the stream's cipher) and sends it as one sized
// buffer: 0, Zep::E_ERROR when it cannot be encoded, or the transport's code.
int32_t sendResponseHeader(ZepConnection* connection, int streamId, const KivCrypto::Key& key,
                           const XResponseFile& response, const char* method);

}  // namespace StreamProcessing
