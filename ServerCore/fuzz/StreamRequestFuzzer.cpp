// One request on a stream, as a buddy may send it: the input is the plain text (or, after
// a leading 'R', the raw bytes) that the peer enciphers and sends as one sized buffer. Every
// field may hold any value; the server must answer or refuse, never crash, and the header
// it sends must be a sized buffer no larger than what it announced.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Config/tests/ConfigTestSupport.h"
#include "MediaLibrary/FileServer.h"
#include "ServerCore/StreamProcessing.h"
#include "ServerTranscoding/tests/RecordingZepConnection.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Xml/XFile.h"

namespace {

constexpr int kStream = 1;

struct Library {
  std::string folder;
  kivtest::TestConfig config;
  std::unique_ptr<FileServer> server;
  KivCrypto::Key key{"0123456789ABCDEF"};
};

Library* library = nullptr;

void WriteFile(const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  kivtest::WriteFile(path, bytes);
}

// A music and a photo root with one file each, known to the file database.
bool Build(Library& lib) {
  char pattern[] = "/tmp/lumivast-stream-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  lib.folder = pattern;
  if (!lib.config.Start(lib.folder)) return false;
  ThePeerConfig = &lib.config;
  const std::string music = lib.folder + "/Music";
  const std::string photos = lib.folder + "/Photos";
  std::filesystem::create_directories(music);
  std::filesystem::create_directories(photos);
  WriteFile(music + "/a.mp3", 5000);
  WriteFile(photos + "/b.jpg", 3000);
  lib.config.SetFilesSharing(0);
  lib.config.SetPhotoFilesSharing(0);
  lib.config.SetNewSharedFolders({KivFilePath(KivUtf8String(music))});
  lib.config.SetNewPhotoSharedFolders({KivFilePath(KivUtf8String(photos))});
  lib.server = std::make_unique<FileServer>(Peer("me", "here"), KivFilePath(KivUtf8String(lib.folder)), 30, 256);
  if (!lib.server->Initialize()) return false;
  LocalFileDatabase& db = *lib.server->GetFileDatabase();
  bool undeleted = false;
  if (!db.AddRootDirectory({ROOT_TYPE_MUSIC, music}, &undeleted) ||
      !db.AddRootDirectory({ROOT_TYPE_PHOTO, photos}, &undeleted) || !db.BeginFullUpdate(true, true, false, nullptr))
    return false;
  auto song = std::make_unique<XFile>(std::vector<std::string>(), "a.mp3", 1000, 1000, 5000, false);
  song->fileType = FILETYPE_MP3;
  song->SetMediaType(1);
  song->GetMusic()->name = "a";
  auto photo = std::make_unique<XFile>(std::vector<std::string>(), "b.jpg", 1000, 1000, 3000, false);
  photo->fileType = FILETYPE_JPEG;
  photo->SetMediaType(2);
  photo->GetPhoto()->title = "b";
  db.AddFile(db.GetRootIdByDirectory({ROOT_TYPE_MUSIC, music}), "a.mp3", std::move(song));
  db.AddFile(db.GetRootIdByDirectory({ROOT_TYPE_PHOTO, photos}), "b.jpg", std::move(photo));
  return db.EndFullUpdate();
}

// The run's folder goes with the process (the library's objects are left to the exit).
void RemoveFolder() {
  std::error_code ignored;
  if (library && !library->folder.empty()) std::filesystem::remove_all(library->folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);
  library = new Library();
  atexit(RemoveFolder);
  if (!Build(*library)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> payload;
  if (size > 0 && data[0] == 'R') {
    payload.assign(data + 1, data + size);
  } else if (!library->key.Encrypt(std::span<const unsigned char>(data, size), payload)) {
    return 0;
  }
  const uint32_t length = static_cast<uint32_t>(payload.size());
  std::string framed = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8), static_cast<char>(length)};
  framed.append(payload.begin(), payload.end());
  kivtest::RecordingZepConnection connection;
  connection.Feed(kStream, framed);
  connection.EndFeed(kStream);
  int32_t result = -1;
  StreamProcessing::ReadWriteRequest(library->server.get(), &connection, kStream, library->key, "me", &result);
  const std::vector<uint8_t> sent = connection.SentBytes(kStream);
  if (!sent.empty()) {
    if (sent.size() < 4) abort();
    const uint32_t header = static_cast<uint32_t>(sent[0]) << 24 | static_cast<uint32_t>(sent[1]) << 16 |
                            static_cast<uint32_t>(sent[2]) << 8 | sent[3];
    if (header == 0 || sent.size() < 4u + header) abort();
  }
  return 0;
}
