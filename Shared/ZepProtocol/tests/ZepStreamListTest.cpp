// The stream table: round-robin ids, ids chosen by the peer, exhaustion, and the
// reference counts that decide when a stream is deleted.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Shared/ZepProtocol/tests/ZepTestConnection.h"
#include "tests/support/KivTestSupport.h"

namespace {

using zeptest::TestConnection;
using zeptest::TestStream;

class ZepStreamListTest : public ::testing::Test {
 protected:
  void SetUp() override { connection.Connect(); }
  int Open() {
    int id = -1;
    EXPECT_EQ(connection.OpenStream(&id), Zep::E_OK);
    return id;
  }
  TestConnection connection;
  zeptest::TestStreamList& table = connection.streams;
};

TEST_F(ZepStreamListTest, IdsAreHandedOutRoundRobin) {
  const int first = Open();
  EXPECT_EQ(first, 0);
  ASSERT_EQ(connection.CloseStream(first, false), Zep::E_OK);
  EXPECT_EQ(table.GetStreamCount(), 0u);
  EXPECT_EQ(Open(), 1);  // not 0 again
  for (int expected = 2; expected <= 255; ++expected) {
    const int id = Open();
    ASSERT_EQ(id, expected);
    connection.CloseStream(id, true);
  }
  EXPECT_EQ(Open(), 0);  // wraps to 0, which is free
  EXPECT_EQ(Open(), 2);  // 1 is still open
}

TEST_F(ZepStreamListTest, PeerIdsAreKeptAndSkipped) {
  TestStream* peer = table.CreateStream(false, 7);
  ASSERT_NE(peer, nullptr);
  EXPECT_FALSE(peer->createByApiClient);
  table.ReleaseStream(peer, 1);
  EXPECT_EQ(table.CreateStream(false, 7), nullptr);  // in use
  for (int expected : {0, 1, 2, 3, 4, 5, 6, 8}) EXPECT_EQ(Open(), expected);
}

TEST_F(ZepStreamListTest, AllIdsInUseGivesNone) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Open(), i);
  kivtest::LogCapture log;
  int id = 99;
  EXPECT_EQ(connection.OpenStream(&id), Zep::E_NO_FREE_STREAM_ID);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(log.Count("StreamList::CreateStream(): all stream IDs are in use!"), 1);
  EXPECT_EQ(table.GetStreamCount(), 256u);
  // Freeing one makes exactly that id available.
  ASSERT_EQ(connection.CloseStream(200, false), Zep::E_OK);
  EXPECT_EQ(Open(), 200);
}

TEST_F(ZepStreamListTest, CloseAllStreamsDropsTheTablesReferences) {
  const int idle = Open();
  const int used = Open();
  const int closedBefore = Open();
  TestStream* held = table.FindStream(used);       // a user still works on it
  TestStream* stale = table.FindStream(closedBefore);
  ASSERT_EQ(stale->Close(false), Zep::E_OK);       // closed, but still listed
  const int deletedBefore = zeptest::gStreamsDeleted;

  table.CloseAllStreams();
  // The idle stream is gone; the used one is closed and lives while the user holds it;
  // the one closed earlier keeps the table's reference (its close did not succeed now).
  EXPECT_EQ(zeptest::gStreamsDeleted, deletedBefore + 1);
  EXPECT_EQ(table.FindStream(idle), nullptr);
  EXPECT_FALSE(held->IsOpened());
  EXPECT_EQ(held->GetRefCount(), 1);
  EXPECT_EQ(stale->GetRefCount(), 2);
  table.ReleaseStream(held, 1);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(zeptest::gStreamsDeleted, deletedBefore + 2);
  table.ReleaseStream(stale, 1);
  EXPECT_NE(stale, nullptr);
  EXPECT_EQ(table.GetStreamCount(), 1u);
  table.ReleaseStream(stale, 1);  // whoever closed it drops the table's reference
  EXPECT_EQ(stale, nullptr);
  EXPECT_EQ(table.GetStreamCount(), 0u);
}

TEST_F(ZepStreamListTest, ReleaseCountBelowOneIsLogged) {
  TestStream* stream = table.FindStream(Open());
  kivtest::LogCapture log;
  table.ReleaseStream(stream, 0);
  EXPECT_TRUE(log.Contains("Assertion failure <count > 0>"));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetRefCount(), 2);
  table.ReleaseStream(stream, 2);
  EXPECT_EQ(stream, nullptr);
}

TEST(ZepStreamList, ConcurrentOpenFindAndClose) {
  TestConnection connection;
  connection.Connect();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&connection] {
      for (int i = 0; i < 300; ++i) {
        int id = -1;
        if (connection.OpenStream(&id) != Zep::E_OK) continue;
        ZepStream* stream = connection.FindStream(id);
        if (stream) connection.ReleaseStreams(&stream, 1);
        connection.CloseStream(id, (i & 1) != 0);
      }
    });
  }
  std::thread closer([&connection] {
    for (int i = 0; i < 50; ++i) connection.streams.CloseAllStreams();
  });
  for (std::thread& thread : threads) thread.join();
  closer.join();
  EXPECT_EQ(connection.streams.GetStreamCount(), 0u);
}

}  // namespace
