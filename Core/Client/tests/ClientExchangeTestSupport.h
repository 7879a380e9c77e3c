// The server end of a buddy connection for tests: a scripted server that reads each
// request of each stream and answers with the next scripted answer, the answers it can
// give, and a file-response receiver that keeps what it gets.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientFileResponseReceiver.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Core/PeerCounters.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"
#include "Xml/XmlMessageBuffer.h"

namespace clienttest {

inline const char* const kKeyText = "00112233445566778899AABBCCDDEEFF";
// Printable, so that a log line quoting it would show it as it is.
inline const std::string kNotCiphertext = "QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxc";

inline std::vector<uint8_t> Pattern(uint32_t size) {
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

// The server end: reads each request of each stream the session opens, each stream on a
// thread of its own as a buddy's server serves them, notes its element name and answers
// with the first scripted answer for that request (or for any).
class ScriptedServer {
 public:
  // Given the stream and the session key.
  using Answer = std::function<void(ZepConnection& connection, int streamId, const KivCrypto::Key& key)>;
  // An answer and the request kind it is for (empty: any).
  struct Scripted {
    std::string request;
    Answer answer;
  };

  // The answers scripted before the connection came are in place before its first request
  // is read (added after the start, a fast client's request could find none).
  ScriptedServer(ZepConnection& connection, const KivCrypto::Key& key, std::deque<Scripted> first = {})
      : _connection(connection), _key(key), _answers(std::move(first)), _thread([this] { Run(); }) {}
  ~ScriptedServer() {
    _stop = true;
    _thread.join();
    for (std::thread& stream : _streamThreads) stream.join();
  }
  // The answer to the next request named `request` ("XRequestDatabase",
  // "XRequestFileWithProfile"), or, left empty, to the next request of any kind.
  void Then(Answer answer, std::string request = {}) {
    std::lock_guard<std::mutex> lock(_mutex);
    _answers.push_back({std::move(request), std::move(answer)});
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }
  std::set<int> Streams() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _streams;
  }
  // Waits (real time, bounded) until count requests came.
  bool WaitForRequests(size_t count) {
    for (int i = 0; i < 1000 && Requests().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Requests().size() >= count;
  }

 private:
  void Run() {
    while (!_stop) {
      int streamId = -1;
      const int32_t waited = _connection.WaitForNewStream(&streamId, 100);
      if (waited == Zep::E_NOT_CONNECTED) return;  // closed: no stream will come
      if (waited != Zep::E_OK) continue;
      std::lock_guard<std::mutex> lock(_mutex);
      _streams.insert(streamId);
      _streamThreads.emplace_back([this, streamId] { Serve(streamId); });
    }
  }

  void Serve(int streamId) {
    while (!_stop) {
      uint8_t* bytes = nullptr;
      uint32_t size = 0;
      const int32_t result = ZepUtils::AllocAndReadSizedBuffer(&_connection, streamId, &bytes, &size, 100);
      std::unique_ptr<uint8_t[]> owned(bytes);
      if (result == Zep::E_TIMEOUT) continue;
      if (result != Zep::E_OK) return;
      std::vector<unsigned char> plain;
      std::string name = "undecryptable";
      if (_key.Decrypt({owned.get(), size}, plain)) {
        std::unique_ptr<XRequestDatabase> database;
        std::unique_ptr<XRequestFileWithProfile> file;
        if (ParseXmlMessage(std::span<const unsigned char>(plain), &database)) name = "XRequestDatabase";
        if (ParseXmlMessage(std::span<const unsigned char>(plain), &file)) name = "XRequestFileWithProfile";
      }
      Answer answer;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _requests.push_back(name);
        const auto match = std::find_if(_answers.begin(), _answers.end(), [&](const Scripted& scripted) {
          return scripted.request.empty() || scripted.request == name;
        });
        if (match != _answers.end()) {
          answer = std::move(match->answer);
          _answers.erase(match);
        }
      }
      if (answer) answer(_connection, streamId, _key);
    }
  }

  ZepConnection& _connection;
  const KivCrypto::Key _key;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::deque<Scripted> _answers;
  std::vector<std::string> _requests;
  std::set<int> _streams;
  std::vector<std::thread> _streamThreads;  // joined after _thread, which adds to it
  std::thread _thread;
};

// Answers of the server.
// With the session key, or with the key of keyText when given.
template <class T>
ScriptedServer::Answer Encrypted(T message, const char* keyText = nullptr) {
  return [message = std::move(message), keyText](ZepConnection& connection, int streamId, const KivCrypto::Key& key) {
    std::vector<unsigned char> bytes;
    SerializeAndEncryptXmlMessage(message, keyText ? KivCrypto::Key(keyText) : key, true, bytes);
    ZepUtils::WriteSizedBuffer(&connection, streamId, bytes.data(), static_cast<uint32_t>(bytes.size()));
  };
}
inline ScriptedServer::Answer RawReply(std::string bytes) {
  return [bytes = std::move(bytes)](ZepConnection& connection, int streamId, const KivCrypto::Key&) {
    ZepUtils::WriteSizedBuffer(&connection, streamId, reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()));
  };
}
inline ScriptedServer::Answer SizeOnly(uint32_t size) {
  return [size](ZepConnection& connection, int streamId, const KivCrypto::Key&) {
    ZepUtils::WriteSize(&connection, streamId, size);
  };
}
inline XResponseFile Response(uint32_t fileId, uint32_t length, XResponseFileError error = XRESPONSE_FILE_ERROR_OK,
                       bool transcoded = false) {
  XResponseFile response;
  response.error = error;
  response.requestId = fileId;
  response.fileId = fileId;
  response.length = length;
  response.fileSize = length;
  response.transcoded = transcoded;
  return response;
}
// The header, then the first `sent` bytes of the pattern scrambled with the key; the
// stream is closed after them when `close` is set.
inline ScriptedServer::Answer FileAnswer(XResponseFile response, uint32_t sent, bool close) {
  return [response, sent, close](ZepConnection& connection, int streamId, const KivCrypto::Key& key) {
    Encrypted(response)(connection, streamId, key);
    ZepUtils::WriteSizeAndOffset(&connection, streamId, response.length, 0);
    std::vector<uint8_t> data = Pattern(sent);
    ZepUtils::Scramble(data.data(), sent, &key, 0);
    if (sent > 0) connection.Send(streamId, data.data(), sent);
    if (close) connection.CloseStream(streamId, false);
  };
}

inline XFileSetDelta DeltaWithSongs(const char* server, uint32_t count) {
  XFileSetDelta delta;
  delta.server = Peer(server, "lair");
  delta.databaseSignature = 77;
  delta.toRevision = delta.currentRevision = 3;
  delta.addedFiles.emplace();
  for (uint32_t id = 1; id <= count; ++id) {
    XFile file({"Music"}, "song" + std::to_string(id) + ".mp3", 1000, 2000, 4096, false);
    file.id = id;
    file.fileType = FILETYPE_MP3;
    file.SetMediaType(XMEDIA_TYPE_MUSIC);
    file.GetMusic()->name = "Song " + std::to_string(id);
    delta.addedFiles->push_back(file);
  }
  return delta;
}

// Takes every byte of an OK response and keeps them; notes error responses. Read from the
// test's thread while connection threads write.
class RecordingReceiver : public ClientFileResponseReceiver {
 public:
  bool ReceiveXResponse(ClientCache&, const Peer& peer, int32_t /*peerId*/, const XResponseFile& response,
                        InputStreamInterface& input) override {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _peers.push_back(peer.screenName);
      _receivingDuring.push_back(PeerCounters::Instance().Get(PeerCounters::kFilesReceived));
    }
    std::vector<uint8_t> buffer(4096);
    size_t got = 0;
    for (;;) {
      // A read waits for all it asks: never more than the announced length.
      const size_t want = response.transcoded ? buffer.size() : std::min<size_t>(buffer.size(), response.length - got);
      int32_t count = 0;
      const int32_t result = input.ReadRaw(buffer.data(), static_cast<uint32_t>(want), &count);
      if (count > 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        _data.insert(_data.end(), buffer.begin(), buffer.begin() + count);
        got += count;
      }
      if (result == Zep::E_END_OF_STREAM) return response.transcoded;
      if (result != Zep::E_OK && result != Zep::E_END_OF_SEGMENT) return false;
      if (!response.transcoded && got == response.length) return true;
    }
  }
  void ReceiveErrorResponse(ClientCache&, const Peer& peer, int32_t /*peerId*/,
                            const XResponseFile& response) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _peers.push_back(peer.screenName);
    _errors.push_back(static_cast<int>(response.error));
    _errorRequests.push_back(response.requestId);
    _lastErrorAt = std::chrono::steady_clock::now();
  }
  // The request ids of the error responses, and when the last one came.
  std::vector<uint32_t> ErrorRequests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _errorRequests;
  }
  std::chrono::steady_clock::time_point LastErrorAt() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastErrorAt;
  }
  std::vector<uint8_t> Data() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _data;
  }
  std::vector<std::string> Peers() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _peers;
  }
  std::vector<int> Errors() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _errors;
  }
  // Files being received, as the counters said when each response came.
  std::vector<int> ReceivingDuring() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _receivingDuring;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _peers;
  std::vector<uint8_t> _data;
  std::vector<int> _errors;
  std::vector<uint32_t> _errorRequests;
  std::chrono::steady_clock::time_point _lastErrorAt;
  std::vector<int> _receivingDuring;
};

// The owner a buddy connection reaches: the catalogue store of a folder, opened, with a
// row for the buddy "bob - home" (id 4242) so that its deltas apply.
class CacheOwner : public clientcachetest::FakeOwner {
 public:
  ::testing::AssertionResult Open(const kivtest::TempDir& dir) {
    _cache = std::make_unique<ClientCache>(this, KivFilePath(KivUtf8String(dir.Path())));
    if (!_cache->Initialize()) return ::testing::AssertionFailure() << "the catalogue store did not open";
    const std::string out = kivtest::Sqlite3(dir.File(ClientCache::DATABASE_NAME),
                                             "insert into PEERS (Id, Name, Location, DateLastAliveConnection, "
                                             "DateLastSeenOnConnectionServer) values (4242, 'bob', 'home', 0, 0);");
    if (!out.empty()) return ::testing::AssertionFailure() << out;
    return ::testing::AssertionSuccess();
  }
  void Close() { _cache.reset(); }
  ClientCache* GetClientCache() override { return _cache.get(); }

 private:
  std::unique_ptr<ClientCache> _cache;
};

}  // namespace clienttest
