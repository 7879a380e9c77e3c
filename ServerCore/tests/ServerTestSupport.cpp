/*
 * Sets up a media library on disk, serves it through a FileServer and plays the client that asks
 * for its files. Files, absolute rows and column values are only collected at first; Open turns
 * them into database rows, learns their ids and starts the server, so additions must come before
 * it and Id is useful only after it. Answers are then read stage by stage and checked with
 * command-line tools instead of the project's own cipher code.
 */
#include "ServerCore/tests/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/KivXmlDocument.h"

namespace servertest {

std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 random(seed);
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform;
  // only the low byte of each number is kept.
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  return data;
}

ServedLibrary::ServedLibrary() {
  std::filesystem::create_directories(RootPath(ROOT_TYPE_MUSIC));
  std::filesystem::create_directories(RootPath(ROOT_TYPE_PHOTO));
}

ServedLibrary::~ServedLibrary() {
  if (_server) {
    _server->Shutdown();
    _server->WaitShutdownCompletion();
  }
  _server.reset();
}

std::string ServedLibrary::RootPath(int32_t rootType) const {
  return _fixture.Folder(rootType == ROOT_TYPE_PHOTO ? "Photos" : "Music");
}

void ServedLibrary::AddFile(int32_t rootType, const std::string& handle, const std::vector<uint8_t>& content) {
  const std::string path = RootPath(rootType) + "/" + handle;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kivtest::WriteFile(path, std::string(content.begin(), content.end()));
  _pending.push_back({rootType, handle, static_cast<uint32_t>(content.size())});
}

void ServedLibrary::AddAbsoluteRow(const std::string& path) { _absolute.push_back(path); }

bool ServedLibrary::OpenPhotoCache() {
  PhotoCacheDatabase* cache = _server ? _server->GetPhotoCache() : nullptr;
  return cache && cache->IsInitialized();
}

uint32_t ServedLibrary::Id(const std::string& handle) const {
  const auto found = _ids.find(handle);
  return found == _ids.end() ? 0 : static_cast<uint32_t>(found->second);
}

bool ServedLibrary::Open() {
  if (!_fixture.Open()) return false;
  const int32_t music = _fixture.AddRoot(ROOT_TYPE_MUSIC, RootPath(ROOT_TYPE_MUSIC));
  const int32_t photos = _fixture.AddRoot(ROOT_TYPE_PHOTO, RootPath(ROOT_TYPE_PHOTO));
  // The order matters: the loops below address music as 0, photos as 1 and the absolute paths of
  // root id 0 as 2.
  kivtest::RootEntries roots = {{music, {}}, {photos, {}}, {0, {}}};
  for (const Pending& file : _pending) {
    roots[file.rootType == ROOT_TYPE_PHOTO ? 1 : 0].second.push_back(
        {file.handle, file.size, 1000, file.rootType == ROOT_TYPE_PHOTO ? XMEDIA_TYPE_PHOTO : XMEDIA_TYPE_MUSIC});
  }
  for (const std::string& path : _absolute) roots[2].second.push_back({path, 1000, 1000, XMEDIA_TYPE_MUSIC});
  const kivtest::ScanOutcome outcome = kivtest::ScanRoots(_fixture.Db(), roots, true, true);
  if (!outcome.ended) return false;
  _ids = outcome.ids;
  // The fixture lets go of the database before the shell edits its rows and the FileServer opens
  // it.
  _fixture.Close();
  for (const auto& [handle, assignments] : _columns)
    kivtest::Shell(_fixture.File(), "update XFILES set " + assignments + " where Id = " + std::to_string(Id(handle)) + ";");
  _server = std::make_unique<FileServer>(Peer(kOwnName, "here"), KivFilePath(KivUtf8String(std::filesystem::path(_fixture.File()).parent_path().string())),
                                         30, 256);
  return _server->Initialize();
}

int RequestingPeer::OpenStream() {
  int streamId = Zep::INVALID_STREAM_ID;
  // A failure is recorded but does not stop the test; the caller then gets INVALID_STREAM_ID.
  EXPECT_EQ(Zep::E_OK, _connection->OpenStream(&streamId));
  return streamId;
}

bool RequestingPeer::SendBytes(int streamId, const std::vector<uint8_t>& bytes) {
  return ZepUtils::WriteSizedBuffer(_connection, streamId, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
         Zep::E_OK;
}

Answer RequestingPeer::Read(int streamId, int32_t timeoutMs) {
  Answer answer;
  uint32_t size = 0;
  answer.result = ZepUtils::ReadSize(_connection, streamId, &size, timeoutMs);
  if (answer.result != Zep::E_OK) return answer;
  std::vector<uint8_t> bytes(size);
  answer.result = ZepUtils::ReadExactly(_connection, streamId, bytes.data(), size, timeoutMs);
  if (answer.result != Zep::E_OK) return answer;
  answer.headerXml = DecipherWithOpenssl(bytes, _key);
  if (!KivXmlFromString(answer.headerXml, answer.header)) {
    // Sets a header that arrived but does not parse apart from the Zep error codes, which are
    // passed on as they are.
    answer.result = -2;
    return answer;
  }
  // An answer with an error ends with its header: result stays E_OK and hasBlock stays false, so
  // callers must look at header.error too.
  if (answer.header.error != XRESPONSE_FILE_ERROR_OK) return answer;
  answer.result =
      ZepUtils::ReadSizeAndOffset(_connection, streamId, &answer.blockSize, &answer.blockOffset, timeoutMs);
  if (answer.result != Zep::E_OK) return answer;
  answer.hasBlock = true;
  if (!answer.header.transcoded) {
    answer.data.resize(answer.blockSize);
    answer.result = ZepUtils::ReadExactly(_connection, streamId, answer.data.data(), answer.blockSize, timeoutMs);
    return answer;
  }
  // Transcoded data runs until the sender closes the stream.
  for (;;) {
    uint8_t piece[65536];
    int32_t received = 0;
    const int32_t result = _connection->Recv(streamId, piece, sizeof piece, &received, timeoutMs);
    // Bytes are kept before the status is judged, so data that comes along with a closing status
    // is not lost.
    if (received > 0) answer.data.insert(answer.data.end(), piece, piece + received);
    if (result == Zep::E_OK || result == Zep::E_END_OF_SEGMENT) continue;
    // A timeout or an abort lands here as well and leaves result at E_OK; only endResult tells how
    // the stream ended.
    answer.endResult = result;
    break;
  }
  return answer;
}

std::string DecipherWithOpenssl(const std::vector<uint8_t>& bytes, const KivCrypto::Key& key) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("header.bin"), std::string(bytes.begin(), bytes.end()));
  std::string cipher;
  std::string iv;
  const std::string hex = key.ToHexString();
  if (key.GetSize() == 8) {
    // OpenSSL 3 keeps single DES in its legacy provider, and naming one provider stops the default
    // one from loading by itself, so both are named.
    cipher = "-des-cbc -provider legacy -provider default";
    // Characters 14 and 15 are the last byte of an 8-byte key: 0123456789ABCDEF gives EF eight
    // times.
    for (int i = 0; i < 8; ++i) iv += hex.substr(14, 2);  // 8 x the last key byte
  } else {
    cipher = key.GetSize() == 16 ? "-aes-128-cbc" : "-aes-256-cbc";
    iv = std::string(32, '0');
  }
  const std::string command = "openssl enc -d " + cipher + " -K " + hex + " -iv " + iv + " -in '" +
                              dir.File("header.bin") + "' | gunzip -c";
  std::string text;
  // The status of a pipeline is that of its last command, so a wrong key shows up as input that
  // gunzip rejects.
  if (kivtest::RunCommand(command, &text) != 0) return "";
  return text;
}

std::vector<uint8_t> Unxor(const std::vector<uint8_t>& data, const KivCrypto::Key& key, uint32_t offset) {
  std::vector<uint8_t> plain(data.size());
  const auto size = static_cast<uint64_t>(key.GetSize());
  // With an 8-byte key and offset 10 the first byte meets key byte 2, as 10 % 8 = 2.
  for (std::size_t i = 0; i < data.size(); ++i) plain[i] = data[i] ^ key.GetData()[(offset + i) % size];
  return plain;
}

bool CmpWithFile(const std::vector<uint8_t>& bytes, const std::string& file, uint32_t offset) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("received"), std::string(bytes.begin(), bytes.end()));
  // Only the file is skipped into, by offset bytes. cmp also reports a difference when one side
  // ends first, so the bytes must reach exactly to the end of the file.
  return kivtest::RunCommand("cmp -i " + std::to_string(offset) + ":0 '" + file + "' '" + dir.File("received") +
                             "' >/dev/null 2>&1") == 0;
}

}  // namespace servertest
