// What the server tests share: a served library (real files under shared roots, their rows
// in a real file database behind a FileServer) and a requesting peer that enciphers requests and reads answers with independent tools
// (openssl and gunzip for the header, a plain XOR loop and cmp for the data).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/FileServer.h"
#include "MediaLibrary/PhotoCacheDatabase.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Xml/XResponseFile.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Xml/XmlMessageBuffer.h"

namespace servertest {

constexpr const char* kDesKey = "0123456789ABCDEF";  // 8 bytes: DES, IV 8 x 0xEF
constexpr const char* kOwnName = "me";

// Bytes of a repeatable pattern.
std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed);

// Shared folders "Music" and "Photos" of a temporary folder whose files the test adds;
// the FileServer's database holds a row for each.
class ServedLibrary {
 public:
  ServedLibrary();
  ~ServedLibrary();

  // Writes the file under the root (type 1 or 2) and records its row (music or photo part).
  void AddFile(int32_t rootType, const std::string& handle, const std::vector<uint8_t>& content);
  // Column values of the row, as SQL assignments ("Usage = 2, MusicChannels = 2").
  void SetColumns(const std::string& handle, const std::string& assignments) { _columns[handle] = assignments; }
  // A row of root id 0 (an absolute handle) for an existing file.
  void AddAbsoluteRow(const std::string& path);
  // Opens the FileServer on the rows added; true when it initialised.
  bool Open();
  // The FileServer's photo cache, after Open; true when it initialised.
  bool OpenPhotoCache();
  // The id of a row added (its handle or absolute path), after Open; 0 when none.
  uint32_t Id(const std::string& handle) const;
  std::string PathOf(int32_t rootType, const std::string& handle) const { return RootPath(rootType) + "/" + handle; }

  std::string RootPath(int32_t rootType) const;
  FileServer* Server() { return _server.get(); }
  kivtest::DatabaseFixture& Fixture() { return _fixture; }

 private:
  struct Pending {
    int32_t rootType;
    std::string handle;
    uint32_t size;
  };
  kivtest::DatabaseFixture _fixture;
  std::vector<Pending> _pending;
  std::vector<std::string> _absolute;
  std::map<std::string, int64_t> _ids;
  std::map<std::string, std::string> _columns;
  std::unique_ptr<FileServer> _server;
};

// What came back for one file request.
struct Answer {
  int32_t result = -1;        // 0 when everything expected arrived
  std::string headerXml;      // deciphered by openssl, gunzipped
  XResponseFile header;
  bool hasBlock = false;
  uint32_t blockSize = 0;
  uint32_t blockOffset = 0;
  std::vector<uint8_t> data;  // as received (still XOR-ed)
  int32_t endResult = 0;      // what ended the data of a transcoded answer
};

// The requesting side of one connection.
class RequestingPeer {
 public:
  RequestingPeer(ZepConnection* connection, const std::string& keyText) : _connection(connection), _key(keyText.c_str()) {}
  const KivCrypto::Key& Key() const { return _key; }

  int OpenStream();
  // Enciphers (gzip first when asked) and sends the message as one sized buffer.
  template <class T>
  bool Send(int streamId, const T& message, bool compressed = true) {
    std::vector<unsigned char> bytes;
    return SerializeAndEncryptXmlMessage(message, _key, compressed, bytes) && SendBytes(streamId, bytes);
  }
  bool SendBytes(int streamId, const std::vector<uint8_t>& bytes);
  // Reads one header (and, when its error is 0, the block header and the data: the
  // block's size for a raw answer, else until the stream ends).
  Answer Read(int streamId, int32_t timeoutMs = 10000);

 private:
  ZepConnection* _connection;
  KivCrypto::Key _key;
};

// The header bytes deciphered and gunzipped by the command-line tools; "" on failure.
std::string DecipherWithOpenssl(const std::vector<uint8_t>& bytes, const KivCrypto::Key& key);
// data[i] XOR key[(offset + i) mod size], by a loop of its own.
std::vector<uint8_t> Unxor(const std::vector<uint8_t>& data, const KivCrypto::Key& key, uint32_t offset);
// cmp of the bytes with the file from offset on; true when equal.
bool CmpWithFile(const std::vector<uint8_t>& bytes, const std::string& file, uint32_t offset);

}  // namespace servertest
