// A catalogue store on real files in a temporary folder, under a test clock, with a
// started configuration (its preference store and resource folder in the same folder) and
// an owner that records what it is asked.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Config/tests/ConfigTestSupport.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "Xml/PeerWithState.h"
#include "tests/support/KivTestSupport.h"

namespace clientcachetest {

constexpr int64_t kStartMs = 1700000000123LL;  // 2023-11-14, 123 ms into the second
constexpr int32_t kNow = static_cast<int32_t>(kStartMs / 1000);

// The buddies of the catalogue tests: Bob's catalogue is generated, Carol's hand-made.
constexpr int32_t kBob = 4242;
constexpr int32_t kCarol = 5151;

// One catalogue request as the owner was asked it.
struct UpdateRequest {
  std::string name;
  std::string location;
  uint32_t mediaTypes;
  uint32_t fromRevision;
  uint32_t revisionAtFirstDelta;
};

// Records the catalogue requests (answering with `answer`) and lists `alive` as the
// connected peers; safe from the store's thread.
class FakeOwner : public ClientProcessorManagerInterface {
 public:
  bool RequestFileDatabaseUpdate(const PeerWithState& peer, uint32_t fromRevision,
                                 uint32_t revisionAtFirstDelta) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(
        {peer.peer.screenName, peer.peer.location, peer.peerState.mediaTypes, fromRevision, revisionAtFirstDelta});
    return _answer;
  }
  bool RequestFileWithProfile(const Peer&, const XRequestFileWithProfile&) override { return false; }
  bool PreCreateClientProcessor(const Peer&) override { return false; }
  void GetAliveClientPeers(std::vector<Peer>* peers) override {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_aliveQueries;
    *peers = _alive;
  }
  int32_t GetMaxUpdateRequests() override { return 5; }
  ClientCache* GetClientCache() override { return nullptr; }

  // The requests made since the last call.
  std::vector<UpdateRequest> TakeRequests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::exchange(_requests, {});
  }
  void SetAnswer(bool answer) {
    std::lock_guard<std::mutex> lock(_mutex);
    _answer = answer;
  }
  void SetAlive(std::vector<Peer> alive) {
    std::lock_guard<std::mutex> lock(_mutex);
    _alive = std::move(alive);
  }
  int AliveQueries() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _aliveQueries;
  }

 private:
  std::mutex _mutex;
  std::vector<UpdateRequest> _requests;
  std::vector<Peer> _alive;
  bool _answer = false;
  int _aliveQueries = 0;
};

// A configuration whose config.xml values the test sets.
class TestConfig : public kivtest::TestConfig {
 public:
  using ConfigManager::_xmlDefaults;
};

class ClientCacheTest : public ::testing::Test {
 protected:
  ClientCacheTest() : _clock(kStartMs), _file(_dir.File(ClientCache::DATABASE_NAME)) {
    EXPECT_TRUE(_config.Start(_dir.Path()));
    ThePeerConfig = &_config;
  }
  ~ClientCacheTest() override { ThePeerConfig = nullptr; }

  std::unique_ptr<ClientCache> NewCache(bool initialize = true) {
    auto cache = std::make_unique<ClientCache>(&_owner, KivFilePath(KivUtf8String(_dir.Path())));
    if (initialize) {
      EXPECT_TRUE(cache->Initialize());
    }
    return cache;
  }

  // The sqlite3 shell on a file of the folder: an independent view of the rows.
  std::string Sql(const std::string& sql, const std::string& file = ClientCache::DATABASE_NAME) {
    return kivtest::Sqlite3(_dir.File(file), sql);
  }
  void Seed(const std::string& sql, const std::string& file = ClientCache::DATABASE_NAME) {
    ASSERT_EQ(Sql(sql, file), "");
  }

  // A PEERS row as the peer list stores it; texts bound, whatever they hold.
  void InsertPeer(const std::string& name, const std::string& location, int32_t id) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(_file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "insert into PEERS (Id, Name, Location, DateLastAliveConnection, "
                                 "DateLastSeenOnConnectionServer) values (?, ?, ?, 0, ?)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(statement, 1, id);
    sqlite3_bind_text(statement, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, location.data(), static_cast<int>(location.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 4, kNow);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  // The catalogue copy of the rows the condition selects, as deltas would leave it:
  // current with the advertised state.
  void MakeCurrent(const std::string& where) {
    Seed("update PEERS set DatabaseSignature = AdvertisedDatabaseSignature, DatabaseRevision = "
         "AdvertisedDatabaseRevision, NeedMoreDelta = 0 where " +
         where + ";");
  }
  // One catalogue row of the peer.
  void AddFile(int32_t peerId, int32_t remoteId) {
    Seed("insert into XFILES (PeerId, RemoteId, RevisionAdded, DisplayName, DisplayPath, IsFolder, Size, FileType, "
         "Usage, DateCreated, DateModified) values (" +
         std::to_string(peerId) + ", " + std::to_string(remoteId) + ", 1, 'f', '', 0, 1, 1, 1, 0, 0);");
  }

  kivtest::TempDir _dir;
  KivScopedTestClock _clock;
  std::string _file;
  TestConfig _config;
  FakeOwner _owner;
};

}  // namespace clientcachetest
