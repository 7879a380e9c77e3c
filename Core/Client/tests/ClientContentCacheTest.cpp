/*
 * Runs the client content cache against a real SQLite file and checks the file from outside. A
 * test creates a cache with NewCache, plants rows with Seed, calls the cache, then reads the
 * tables back with Sql and compares the printed text, one line per row. The cases go from schema
 * and restart, through size accounting, peer signatures and deletes, to calls on an uninitialised
 * cache, request ids and the background thread. Rows are planted directly, so they hold only sizes
 * and offsets, with no Data. Where a restart is tested, the first cache is destroyed before the
 * second opens the same file.
 */
#include "Core/Client/ClientContentCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/Client/tests/ContentCacheTestSupport.h"

namespace {

using clienttest::kDay;
using clienttest::kNow;

class ClientContentCacheTest : public clienttest::ContentCacheTest {};

// Compared as text with what SQLite keeps in sqlite_master, so spacing, letter case and the order
// of the entries all count. A schema change in the cache has to be repeated here character for
// character.
const char* const kSchema[] = {
    "CREATE TABLE SCHEMA ( SchemaVersion integer primary key not null, Signature integer, CreationDate integer, "
    "MaintenanceDate integer )",
    "CREATE TABLE SEGMENTS ( Id integer primary key not null, PeerId integer not null, RemoteId integer not null, "
    "DateAdded integer not null, DateUsed integer not null, FileSize integer, Offset integer not null, Size "
    "integer not null, Data blob )",
    "CREATE INDEX SEGMENTS_PEERID_REMOTEID_INDEX on SEGMENTS( PeerId, RemoteId )",
    "CREATE TABLE TFSEGMENTS ( Id integer primary key not null, PeerId integer not null, RemoteId integer not "
    "null, DateAdded integer not null, DateUsed integer not null, FileSize integer, Offset integer not null, Size "
    "integer not null, Data blob )",
    "CREATE INDEX TFSEGMENTS_PEERID_REMOTEID_INDEX on TFSEGMENTS( PeerId, RemoteId )",
    "CREATE TABLE PHOTOCACHE ( Id integer primary key not null, PeerId integer not null, RemoteId integer not "
    "null, Width integer not null, Height integer not null, DateAdded integer not null, DateUsed integer not "
    "null, FileSize integer, Offset integer not null, Size integer not null, Data blob )",
    "CREATE INDEX PHOTOCACHE_PEERID_REMOTEID_WIDTH_HEIGHT_INDEX on PHOTOCACHE( PeerId, RemoteId, Width, Height )",
    "CREATE TABLE PEERS ( Id integer primary key not null, PeerId integer not null, DatabaseSignature integer not "
    "null )",
    "CREATE TABLE TFTARGETS ( PeerId integer not null, RemoteId integer not null, FileType integer not null, BitRate "
    "integer not null, Vbr integer not null, primary key ( PeerId, RemoteId ) )",
};

TEST_F(ClientContentCacheTest, SchemaIsItsStatements) {
  auto cache = NewCache(256);
  std::string expected;
  for (const char* sql : kSchema) expected += std::string(sql) + "\n";
  // Ordering by rowid gives the statements in the order they were run. The null filter leaves out
  // the index SQLite makes by itself for the two-column primary key of TFTARGETS, which has no SQL
  // text.
  EXPECT_EQ(Sql("select sql from sqlite_master where sql is not null order by rowid;"), expected);
  EXPECT_EQ(Sql("select SchemaVersion from SCHEMA;"), "16642\n");
  // WAL mode is recorded in the database file itself, so a separate connection sees it too.
  EXPECT_EQ(Sql("pragma journal_mode;"), "wal\n");
}

// A file of the same version built before the targets table keeps its content and gets
// the table at its next start.
TEST_F(ClientContentCacheTest, TargetsTableIsAddedToAnOlderFile) {
  // Destroying the cache at once leaves a complete, closed file of the current version, from which
  // the next line takes one table away.
  NewCache(256).reset();
  Seed("drop table TFTARGETS; insert into SEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) "
       "values (1,1,1,1,10,0,10);");
  auto cache = NewCache(256);
  // False shows that the file was kept and completed. A recreated file would also have an empty
  // TFTARGETS, but the SEGMENTS row would be lost.
  EXPECT_FALSE(cache->IsNewDatabase());
  EXPECT_EQ(Sql("select count(*) from SEGMENTS; select count(*) from TFTARGETS;"), "1\n0\n");
}

// A version one below the current 16642 is not migrated: the whole file is rebuilt, so the seeded
// segment is gone and IsNewDatabase reports true.
TEST_F(ClientContentCacheTest, FileOfTheLastVersionIsRecreated) {
  Seed("create table SCHEMA ( SchemaVersion integer primary key not null, Signature integer, CreationDate "
       "integer, MaintenanceDate integer ); insert into SCHEMA values (16641, 5, 1, 1); create table SEGMENTS "
       "(Id integer, Size integer); insert into SEGMENTS values (1, 10);");
  auto cache = NewCache(256);
  EXPECT_TRUE(cache->IsNewDatabase());
  EXPECT_EQ(Sql("select SchemaVersion from SCHEMA; select count(*) from SEGMENTS;"), "16642\n0\n");
}

// Rows of files left unfinished go at the next start; everything else stays.
TEST_F(ClientContentCacheTest, RestartDropsUnfinishedFiles) {
  NewCache(256);
  // FileSize -1 marks a file whose end has not been stored. Song 1 has two such rows and photo 3
  // has one; song 2 and photo 4 are finished. The SEGMENTS row also has -1 but must survive,
  // because raw music is kept as a chain of blocks that is useful without its end.
  Seed("insert into TFSEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values "
       "(1,1,1,1,-1,0,10),(1,1,1,1,-1,10,10),(1,2,1,1,20,0,20);"
       "insert into PHOTOCACHE (PeerId,RemoteId,Width,Height,DateAdded,DateUsed,FileSize,Offset,Size) values "
       "(1,3,256,256,1,1,-1,0,10),(1,4,256,256,1,1,30,0,30);"
       "insert into SEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values (1,5,1,1,-1,0,7);"
       "insert into PEERS (PeerId,DatabaseSignature) values (1,9);");
  kivtest::LogCapture log;
  auto cache = NewCache(256);
  EXPECT_FALSE(cache->IsNewDatabase());
  EXPECT_EQ(Sql("select RemoteId from TFSEGMENTS; select RemoteId from PHOTOCACHE; select RemoteId from "
                "SEGMENTS; select DatabaseSignature from PEERS;"),
            "2\n4\n5\n9\n");
  EXPECT_TRUE(log.Contains("ClientContentCache:Initialize() starts"));
  EXPECT_TRUE(log.Contains("ClientContentCache:Initialize() done"));
  // Initialising a cache that is already initialised succeeds.
  EXPECT_TRUE(cache->Initialize());
}

// Sizes per media type agree with the shell's sums, beyond 2^31 bytes too.
TEST_F(ClientContentCacheTest, CacheSizeMatchesTheRows) {
  auto cache = NewCache(256);
  // Three blocks of 1 GiB push the SEGMENTS sum past 2^31, and song 5 does so with its FileSize
  // alone. Song 5 has two rows carrying the same FileSize, so it must be counted once, through its
  // row at offset 0. Song 6 and photo 8 are unfinished and must not count.
  Seed("insert into SEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values "
       "(1,1,1,1,0,0,1073741824),(1,2,1,1,0,0,1073741824),(1,3,1,1,0,0,1073741824),(1,4,1,1,0,0,5000);"
       "insert into TFSEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values "
       "(1,5,1,1,2147483648,0,100),(1,5,1,1,2147483648,100,100),(1,6,1,1,-1,0,777777);"
       "insert into PHOTOCACHE (PeerId,RemoteId,Width,Height,DateAdded,DateUsed,FileSize,Offset,Size) values "
       "(1,7,256,256,1,1,300000,0,300000),(1,7,512,512,1,1,900000,0,900000),(1,8,256,256,1,1,-1,0,5);");
  // Raw music is measured by the sum of its stored blocks, transcoded music by the FileSize of
  // each finished file. Each sum is cut to whole KB before they are added, so the order of
  // division and addition matters.
  const std::string music = Sql("select (select sum(Size) from SEGMENTS) / 1024 + (select sum(FileSize) from "
                                "TFSEGMENTS where Offset == 0 and FileSize != -1) / 1024;");
  const std::string photo = Sql("select sum(FileSize) / 1024 from PHOTOCACHE where Offset = 0 and FileSize != -1;");
  EXPECT_EQ(std::to_string(cache->GetCacheSize(1)) + "\n", music);
  EXPECT_EQ(std::to_string(cache->GetCacheSize(2)) + "\n", photo);
  // In KB: 3 GiB is 3 * 1048576, the 5000 bytes round down to 4, and song 5 adds 2147483648 / 1024
  // = 2097152.
  EXPECT_EQ(cache->GetCacheSize(1), 3 * 1048576 + 4 + 2097152);
  // Only types 1 (music) and 2 (photos) have a size here; other values give 0 and no error.
  EXPECT_EQ(cache->GetCacheSize(3), 0);
  EXPECT_EQ(cache->GetCacheSize(0), 0);
}

TEST_F(ClientContentCacheTest, SignatureChangeDropsTheBuddysContent) {
  auto cache = NewCache(256);
  const std::string content =
      "insert into SEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values (7,1,1,1,1,0,1),"
      "(8,1,1,1,1,0,1);"
      "insert into TFSEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values (7,2,1,1,1,0,1),"
      "(8,2,1,1,1,0,1);"
      "insert into PHOTOCACHE (PeerId,RemoteId,Width,Height,DateAdded,DateUsed,FileSize,Offset,Size) values "
      "(7,3,1,1,1,1,1,0,1),(8,3,1,1,1,1,1,0,1);";
  // Prints four numbers: the rows of peer 7 in SEGMENTS, TFSEGMENTS and PHOTOCACHE, then the rows
  // of peer 8 in SEGMENTS, which show whether a neighbour was hit.
  const std::string count = "select (select count(*) from SEGMENTS where PeerId = 7) || ' ' || (select count(*) "
                            "from TFSEGMENTS where PeerId = 7) || ' ' || (select count(*) from PHOTOCACHE where "
                            "PeerId = 7) || ' ' || (select count(*) from SEGMENTS where PeerId = 8);";
  Seed(content);
  {
    kivtest::LogCapture log;
    EXPECT_TRUE(cache->UpdatePeerDatabaseSignature(7, 1111));
    EXPECT_TRUE(log.Contains("CLIENT CONTENT CACHE: dropping all cached content for peer 7 because of signature "
                             "change"));
  }
  EXPECT_EQ(Sql("select PeerId, DatabaseSignature from PEERS;"), "7|1111\n");
  EXPECT_EQ(Sql(count), "1 1 1 1\n");  // nothing was stored before: nothing is dropped
  {
    kivtest::LogCapture log;
    EXPECT_TRUE(cache->UpdatePeerDatabaseSignature(7, 1111));
    EXPECT_FALSE(log.Contains("dropping"));
  }
  EXPECT_EQ(Sql(count), "1 1 1 1\n");
  // The stored 1111 now differs, so peer 7 loses its rows in all three tables. The negative value
  // also checks that signatures are stored signed.
  EXPECT_TRUE(cache->UpdatePeerDatabaseSignature(7, -2222));
  EXPECT_EQ(Sql(count), "0 0 0 1\n");
  EXPECT_EQ(Sql("select PeerId, DatabaseSignature from PEERS;"), "7|-2222\n");

  Seed(content);
  // Peer 8 had no signature yet, so its rows stay: one from the first seeding and one from the
  // second, the 2 expected below.
  EXPECT_TRUE(cache->UpdatePeerDatabaseSignature(8, 5));
  EXPECT_TRUE(cache->DeleteFromCache(7));
  EXPECT_EQ(Sql(count), "0 0 0 2\n");
  // DeleteFromCache for a whole peer removes its signature row as well as its content.
  EXPECT_EQ(Sql("select PeerId from PEERS;"), "8\n");
}

// Ids of a delta are any 32-bit values, many of them: exactly the listed files go.
TEST_F(ClientContentCacheTest, DeletesListedFilesOnly) {
  auto cache = NewCache(256);
  for (const char* table : {"SEGMENTS", "TFSEGMENTS"}) {
    Seed(std::string("with recursive k(n) as (select 0 union all select n+1 from k where n < 19999) insert into ") +
         table + " (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) select 3, n, 1, 1, 1, 0, 1 from k;");
  }
  // RemoteId is a signed column, so the ids 0xFFFFFFFF and 0x80000000 are stored as -1 and
  // -2147483648. The row of peer 4 shares RemoteId 0 with a listed file and must stay.
  Seed("with recursive k(n) as (select 0 union all select n+1 from k where n < 19999) insert into PHOTOCACHE "
       "(PeerId,RemoteId,Width,Height,DateAdded,DateUsed,FileSize,Offset,Size) select 3, n, 1, 1, 1, 1, 1, 0, 1 "
       "from k; insert into SEGMENTS (PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) values "
       "(3,-1,1,1,1,0,1),(3,-2147483648,1,1,1,0,1),(4,0,1,1,1,0,1);");
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < 20000; id += 2) ids.push_back(id);
  ids.push_back(0xFFFFFFFFu);
  ids.push_back(0x80000000u);
  ids.push_back(0);  // duplicates are harmless
  cache->DeleteFromCache(3, ids);
  for (const char* table : {"SEGMENTS", "TFSEGMENTS", "PHOTOCACHE"}) {
    // Of ids 0 to 19999 the 10000 odd ones remain, each adding 1 to the sum. A surviving -1 would
    // give 10001 rows and a sum of 9999, since SQLite's remainder keeps the sign.
    EXPECT_EQ(Sql(std::string("select count(*), sum(RemoteId % 2) from ") + table + " where PeerId = 3;"),
              "10000|10000\n")
        << table;
  }
  EXPECT_EQ(Sql("select count(*) from SEGMENTS where PeerId = 4;"), "1\n");
}

TEST_F(ClientContentCacheTest, CallsBeforeInitializeDoNothing) {
  // The false argument leaves the cache constructed but not initialised.
  auto cache = NewCache(256, false);
  kivtest::LogCapture log;
  EXPECT_FALSE(cache->UpdatePeerDatabaseSignature(1, 2));
  EXPECT_FALSE(cache->DeleteFromCache(1));
  cache->DeleteFromCache(1, {1, 2});
  EXPECT_EQ(cache->GetCacheSize(1), 0);
  EXPECT_FALSE(cache->Process(0));
  EXPECT_TRUE(log.Contains("UpdatePeerDatabaseSignature invoked before initialization of ClientContentCache"));
  // Both overloads, whole peer and id list, log the same text, hence two.
  EXPECT_EQ(log.Count("DeleteFromCache invoked before initialization of ClientContentCache"), 2);
  EXPECT_TRUE(log.Contains("ClientContentCache::GetCacheSize(): not initialised"));
  EXPECT_TRUE(log.Contains("ClientContentCache::Process(): not initialised"));
  // Neither construction nor the refused calls may create the database file.
  EXPECT_NE(access(_file.c_str(), F_OK), 0);
}

// The first request id comes from the session generator: the C library's sequence is left
// as it was, and two caches do not start alike.
TEST_F(ClientContentCacheTest, RequestIdsLeaveTheProcessGeneratorAlone) {
  srandom(7);
  const long first = random();
  const long second = random();
  // Seeding again with 7 restarts the same sequence, so a single draw by either constructor would
  // shift the two values checked below.
  srandom(7);
  auto one = NewCache(256, false);
  auto two = NewCache(256, false);
  EXPECT_EQ(random(), first);
  EXPECT_EQ(random(), second);
  const uint32_t id = one->TakeRequestId();
  EXPECT_NE(id, two->TakeRequestId());
  EXPECT_NE(id, 0U);
  EXPECT_EQ(one->TakeRequestId(), id + 1);
}

// The thread runs the cleanup when idle and ends promptly on Shutdown under a test clock.
TEST_F(ClientContentCacheTest, ThreadCleansAndStopsAtOnce) {
  auto cache = NewCache(100);
  // Ten blocks of 128 KiB make 1280 KB, far below the 100 MB limit, so the nine rows that go are
  // not removed for exceeding it.
  Seed("with recursive k(n) as (select 0 union all select n+1 from k where n < 9) insert into SEGMENTS "
       "(PeerId,RemoteId,DateAdded,DateUsed,FileSize,Offset,Size) select 1, 1, 1, 1, 10 * 131072, n * 131072, "
       "131072 from k;");
  kivtest::LogCapture log;
  ASSERT_TRUE(cache->Start());
  // Real time bounds the polling, because the cache runs on a test clock that does not advance. If
  // the cleanup never happens, the loop ends and the next check fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Sql("select count(*) from SEGMENTS;") != "1\n" && std::chrono::steady_clock::now() < deadline) {
    usleep(5000);
  }
  EXPECT_EQ(Sql("select Offset from SEGMENTS;"), "0\n");
  cache->WakeUp();
  const auto start = std::chrono::steady_clock::now();
  cache->Shutdown();
  EXPECT_TRUE(cache->WaitShutdownCompletion());
  // The test clock stands still: a wait the shutdown did not end would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(log.Contains("Client Content Database process() starting - current cache size 1280 KB and max "
                           "cache size 100 MB"));
  EXPECT_TRUE(log.Contains("ClientContentCache::Process() returns"));
}

}  // namespace
