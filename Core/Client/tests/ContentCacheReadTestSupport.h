// Local players' requests against a real catalogue store and content cache in a temporary
// folder, under a test clock: a buddy "bob - home" made online by a generated catalogue,
// an owner that records the file requests, segments seeded into "ClientContent.db" with
// their bytes, and sinks whose state the test keeps after the cache deleted them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Config/tests/ConfigTestSupport.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "HttpKit/CacheOutputStream.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "Xml/PeerWithState.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XRequestFileWithProfile.h"
#include "tests/support/CatalogueGenerator.h"
#include "tests/support/KivTestSupport.h"

namespace contentreadtest {

constexpr int64_t kStartMs = 1700000000000LL;
constexpr int64_t kNow = kStartMs / 1000;
constexpr int32_t kSignature = 31;

// The byte at a file offset of every seeded file: a player's body is checked byte by byte.
inline char ByteAt(uint64_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xff); }
inline std::string Bytes(uint64_t from, uint64_t to) {
  std::string bytes;
  bytes.reserve(to - from);
  for (uint64_t i = from; i < to; ++i) bytes += ByteAt(i);
  return bytes;
}

// What a sink saw; outlives the sink, which the cache deletes.
struct SinkState {
  std::mutex mutex;
  std::string bytes;
  std::vector<uint32_t> writes;
  int closes = 0;
  bool writable = true;
  bool failWrites = false;
  uint32_t blockMs = 0;  // real time each Write takes
  int writesStarted = 0;
  int segmentEnds = 0;
  int32_t lastError = 0;
  int notServed = -1;  // the CacheNotServed told, as a number; -1: none
  std::function<void()> onWrite;  // run after each accepted write, outside the lock
  // Bytes the sink takes now (none above: a Write beyond it waits until it grows).
  uint32_t room = CacheOutputStream::kNoLimit;
  // Room each block costs beyond its bytes (a chunked sink's framing); such a sink says
  // its room less one block's framing, and a Write beyond the room fails at once and is
  // counted instead of waiting.
  uint32_t framing = 0;
  int overruns = 0;
  std::function<void()> onWritable;  // the cache's callback
  std::condition_variable changed;  // a write, a close, more room

  // Waits (10 s at most) until the sink holds `size` bytes or was closed as asked.
  bool WaitFor(size_t size, int closed = -1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return bytes.size() >= size && (closed < 0 || closes >= closed); });
  }
  bool WaitClosed() { return WaitFor(0, 1); }
  // Gives the sink more room and calls the cache back, as a drained ring does.
  void GrowRoom(uint32_t more) {
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      room = more == CacheOutputStream::kNoLimit ? more : room + more;
      callback = onWritable;
      changed.notify_all();
    }
    if (callback) callback();
  }

  std::string Bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mutex);
    return closes;
  }
  int WritesStarted() {
    std::lock_guard<std::mutex> lock(mutex);
    return writesStarted;
  }
  size_t Writes() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes.size();
  }
};

// Writes of every sink in the order they came: (sink number, size).
struct Journal {
  std::mutex mutex;
  std::vector<std::pair<int, uint32_t>> entries;
};

class RecordingSink : public CacheOutputStream {
 public:
  RecordingSink(std::shared_ptr<SinkState> state, int number = 0, Journal* journal = nullptr)
      : _state(std::move(state)), _number(number), _journal(journal) {}

  bool Write(const uint8_t* buffer, uint32_t size) override {
    uint32_t blockMs = 0;
    {
      std::unique_lock<std::mutex> lock(_state->mutex);
      ++_state->writesStarted;
      _state->changed.notify_all();
      if (_state->failWrites || _state->closes != 0) return false;
      blockMs = _state->blockMs;
      const uint32_t cost = size + _state->framing;
      if (_state->framing != 0 && _state->room != CacheOutputStream::kNoLimit && _state->room < cost) {
        ++_state->overruns;
        return false;
      }
      // A full ring: the writer waits for the reader.
      _state->changed.wait(lock, [&] { return _state->room >= cost || _state->closes != 0; });
      if (_state->room != CacheOutputStream::kNoLimit) _state->room -= cost;
    }
    if (blockMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      _state->bytes.append(reinterpret_cast<const char*>(buffer), size);
      _state->writes.push_back(size);
      _state->changed.notify_all();
    }
    if (_journal != nullptr) {
      std::lock_guard<std::mutex> lock(_journal->mutex);
      _journal->entries.emplace_back(_number, size);
    }
    if (_state->onWrite) _state->onWrite();
    return true;
  }
  void EndSegment() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    ++_state->segmentEnds;
  }
  void ReportError(int32_t code) override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->lastError = code;
  }
  void ReportNotServed(CacheNotServed why) override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->notServed = static_cast<int>(why);
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    ++_state->closes;
    _state->changed.notify_all();
  }
  uint32_t GetWritableSize() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    if (_state->room == CacheOutputStream::kNoLimit) return _state->room;
    return _state->room > _state->framing ? _state->room - _state->framing : 0;
  }
  void SetWritableCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->onWritable = std::move(callback);
  }
  bool IsWritable() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->writable && _state->closes == 0;
  }
  bool IsClosed() override { return !IsWritable(); }
  uint64_t GetSentSize() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->bytes.size();
  }

 private:
  std::shared_ptr<SinkState> _state;
  int _number;
  Journal* _journal;
};

// Records the file requests and answers them with `answer`.
class RecordingOwner : public ClientProcessorManagerInterface {
 public:
  bool RequestFileDatabaseUpdate(const PeerWithState&, uint32_t, uint32_t) override { return false; }
  bool RequestFileWithProfile(const Peer& peer, const XRequestFileWithProfile& request) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _peers.push_back(peer);
    _requests.push_back(request);
    return _answer;
  }
  bool PreCreateClientProcessor(const Peer& peer) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _preCreated.push_back(peer);
    return true;
  }
  void GetAliveClientPeers(std::vector<Peer>* peers) override { peers->clear(); }
  int32_t GetMaxUpdateRequests() override { return 5; }
  ClientCache* GetClientCache() override { return nullptr; }

  std::vector<XRequestFileWithProfile> Requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }
  std::vector<Peer> PreCreated() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _preCreated;
  }
  void SetAnswer(bool answer) {
    std::lock_guard<std::mutex> lock(_mutex);
    _answer = answer;
  }

 private:
  std::mutex _mutex;
  std::vector<Peer> _peers;
  std::vector<Peer> _preCreated;
  std::vector<XRequestFileWithProfile> _requests;
  bool _answer = true;
};

class TestConfig : public kivtest::TestConfig {
 public:
  using ConfigManager::_xmlDefaults;
};

class ContentCacheReadTest : public ::testing::Test {
 protected:
  // musicClients, photoClients: the texts of "MusicClients.xml" and "PhotoClients.xml" in
  // the resource folder (none when empty).
  explicit ContentCacheReadTest(const std::string& musicClients = "", const std::string& photoClients = "")
      : _clock(kStartMs), _bob("bob", "home") {
    if (!musicClients.empty()) {
      EXPECT_TRUE(kivtest::WriteFile(_dir.File("MusicClients.xml"), musicClients));
    }
    if (!photoClients.empty()) {
      EXPECT_TRUE(kivtest::WriteFile(_dir.File("PhotoClients.xml"), photoClients));
    }
    EXPECT_TRUE(_config.Start(_dir.Path()));
    ThePeerConfig = &_config;
    _store = std::make_unique<ClientCache>(&_owner, KivFilePath(KivUtf8String(_dir.Path())));
    EXPECT_TRUE(_store->Initialize());
    _cache = _store->GetClientContentCache();
    _bobId = ClientCache::makePeerId(_bob);
    ApplyBobsCatalogue();
  }
  ~ContentCacheReadTest() override {
    _store.reset();
    ThePeerConfig = nullptr;
  }

  // Bob's generated catalogue applied as deltas: the copy is current, so bob is online.
  void ApplyBobsCatalogue() {
    kivtest::CatalogueSpec spec;
    spec.seed = 5;
    spec.tracks = 12;
    spec.photos = 4;
    spec.maxChangePerDelta = 6;
    spec.signature = kSignature;
    const kivtest::CatalogueGenerator generator(spec);
    _bobRevision = generator.GetRevision();
    BringBobOnline();
    for (auto& delta : generator.MakeDeltas()) {
      if (delta->addedFiles) {
        for (const XFile& file : *delta->addedFiles) {
          if (file.music) _tracks.push_back(file);
          if (file.photo) _photos.push_back(file);
        }
      }
      _store->ReceiveXFileSetDelta(_bob, std::move(delta));
    }
    ASSERT_TRUE(_store->IsPeerServerOnline(_bob));
    ASSERT_GE(_tracks.size(), 3u);
    ASSERT_GE(_photos.size(), 1u);
  }
  // Bob listed by the connection server now.
  void BringBobOnline() {
    PeerState state;
    state.databaseSignature = kSignature;
    state.databaseRevision = _bobRevision;
    state.mediaTypes = 3;
    std::vector<PeerWithState> list{PeerWithState("bob", "home", state)};
    _store->ReceivePeerServersWithState(list);
  }
  void TakeBobOffline() {
    ASSERT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                               "update PEERS set DateLastSeenOnConnectionServer = 0, DateLastAliveConnection = 0;"),
              "");
    ASSERT_FALSE(_store->IsPeerServerOnline(_bob));
  }

  // A generated track with the size (and duration) a case needs.
  XFile Track(size_t index, uint32_t size, uint32_t stoptimeMs = 180000) {
    XFile file = _tracks.at(index);
    file.size = size;
    file.GetMusic()->stoptime = stoptimeMs;
    return file;
  }
  XFile Photo(uint32_t size) {
    XFile file = _photos.at(0);
    file.size = size;
    return file;
  }

  // Rows holding the file's bytes [from, to) in segments of segmentSize, every row with
  // the given FileSize column; width and height for PHOTOCACHE only.
  void SeedSegments(const char* table, uint32_t remoteId, uint64_t from, uint64_t to, uint32_t segmentSize,
                    int64_t fileSize, int32_t width = 0, int32_t height = 0, int64_t dateUsed = kNow - 86400) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(_dir.File(ClientContentCache::DATABASE_NAME).c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const bool photo = std::string(table) == "PHOTOCACHE";
    const std::string sql = std::string("insert into ") + table +
                            (photo ? " (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data, Width, "
                                     "Height) values (?,?,?,?,?,?,?,?,?,?)"
                                   : " (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) values "
                                     "(?,?,?,?,?,?,?,?)");
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    for (uint64_t offset = from; offset < to; offset += segmentSize) {
      const uint64_t end = std::min<uint64_t>(to, offset + segmentSize);
      const std::string data = Bytes(offset, end);
      sqlite3_bind_int(statement, 1, _bobId);
      sqlite3_bind_int(statement, 2, static_cast<int32_t>(remoteId));
      sqlite3_bind_int64(statement, 3, kNow - 86400);
      sqlite3_bind_int64(statement, 4, dateUsed);
      sqlite3_bind_int64(statement, 5, fileSize);
      sqlite3_bind_int64(statement, 6, static_cast<int64_t>(offset));
      sqlite3_bind_int64(statement, 7, static_cast<int64_t>(end - offset));
      sqlite3_bind_blob(statement, 8, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      if (photo) {
        sqlite3_bind_int(statement, 9, width);
        sqlite3_bind_int(statement, 10, height);
      }
      EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(statement);
    }
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  // Records the target a transcoded file was stored for (what MusicProfile(bitRate) asks).
  void SeedTarget(uint32_t remoteId, uint32_t bitRate, int32_t fileType = 0, bool vbr = false) {
    ASSERT_EQ(Content("insert or replace into TFTARGETS (PeerId, RemoteId, FileType, BitRate, Vbr) values (" +
                      std::to_string(_bobId) + "," + std::to_string(static_cast<int32_t>(remoteId)) + "," +
                      std::to_string(fileType) + "," + std::to_string(bitRate) + "," + (vbr ? "1" : "0") + ");"),
              "");
  }
  std::string Content(const std::string& sql) {
    return kivtest::Sqlite3(_dir.File(ClientContentCache::DATABASE_NAME), sql);
  }

  // Hands a new sink to the cache; the sink's state stays with the test.
  bool Ask(const std::shared_ptr<SinkState>& state, const XFile& file, bool transcoded, const XProfile& profile,
           uint32_t offsetInSeconds = 0, uint32_t offsetInBytes = 0, int number = 0, Journal* journal = nullptr) {
    std::unique_ptr<CacheOutputStream> sink = std::make_unique<RecordingSink>(state, number, journal);
    const bool accepted =
        _cache->AsyncWriteXFileToOutputStream(sink, _bobId, _bob, file, transcoded, profile, offsetInSeconds,
                                              offsetInBytes);
    // Refused: the stream is left to the caller, unused.
    EXPECT_EQ(sink == nullptr, accepted);
    return accepted;
  }
  // Runs the read step until the map is empty or a pass serves nothing.
  void ServeAll() {
    for (int passes = 0; passes < 100000 && _cache->processCacheReadRequest(); ++passes) {
    }
  }

  kivtest::TempDir _dir;
  KivScopedTestClock _clock;
  TestConfig _config;
  RecordingOwner _owner;
  std::unique_ptr<ClientCache> _store;
  ClientContentCache* _cache = nullptr;
  Peer _bob;
  int32_t _bobId = 0;
  uint32_t _bobRevision = 0;
  std::vector<XFile> _tracks;
  std::vector<XFile> _photos;
};

inline XMusicProfile MusicProfile(uint32_t bitRate = 128) {
  XMusicProfile profile;
  profile.requestedBitRate = bitRate;
  return profile;
}
inline XPhotoProfile PhotoProfile(uint32_t width, uint32_t height) {
  XPhotoProfile profile;
  profile.maxWidth = width;
  profile.maxHeight = height;
  return profile;
}

}  // namespace contentreadtest
