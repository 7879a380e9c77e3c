// A content cache on a real file in a temporary folder, under a test clock, with an owner
// that records what it is asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientContentCache.h"
#include "Core/Client/ClientProcessorManagerInterface.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/tests/KivSqliteShell.h"
#include "tests/support/KivTestSupport.h"

namespace clienttest {

constexpr int64_t kStartMs = 1700000000000LL;  // 2023-11-14
constexpr int64_t kNow = kStartMs / 1000;
constexpr int64_t kDay = 86400;

// Counts every call; the content cache's own work never asks the owner anything.
class RecordingOwner : public ClientProcessorManagerInterface {
 public:
  bool RequestFileDatabaseUpdate(const PeerWithState&, uint32_t, uint32_t) override { return ++calls > 0; }
  bool RequestFileWithProfile(const Peer&, const XRequestFileWithProfile&) override { return ++calls > 0; }
  bool PreCreateClientProcessor(const Peer&) override { return ++calls > 0; }
  void GetAliveClientPeers(std::vector<Peer>*) override { ++calls; }
  int32_t GetMaxUpdateRequests() override {
    ++calls;
    return 5;
  }
  ClientCache* GetClientCache() override {
    ++calls;
    return nullptr;
  }
  int calls = 0;
};

class ContentCacheTest : public ::testing::Test {
 protected:
  ContentCacheTest() : _clock(kStartMs), _file(_dir.File(ClientContentCache::DATABASE_NAME)) {}
  ~ContentCacheTest() override { EXPECT_EQ(_owner.calls, 0); }

  std::unique_ptr<ClientContentCache> NewCache(uint32_t maxCacheMBytes, bool initialize = true) {
    auto cache = std::make_unique<ClientContentCache>(&_owner, nullptr, KivFilePath(KivUtf8String(_dir.Path())),
                                                      maxCacheMBytes);
    if (initialize) {
      EXPECT_TRUE(cache->Initialize());
    }
    return cache;
  }
  // The sqlite3 shell on the cache's file: an independent view of the rows.
  std::string Sql(const std::string& sql) { return kivtest::Sqlite3(_file, sql); }
  void Seed(const std::string& sql) { ASSERT_EQ(Sql(sql), ""); }

  kivtest::TempDir _dir;
  KivScopedTestClock _clock;
  std::string _file;
  RecordingOwner _owner;
};

}  // namespace clienttest
