// A buddy's file responses: the bytes reach the waiting player, and the blocks that start
// at the beginning in time are stored by the cache thread as one chain (raw music) or as
// a file confirmed at its end (transcoded music, photos). Responses come from a scripted
// input stream: data, segment ends, the end of the stream and failures where a case puts
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "Shared/KivBase/InputStreamInterface.h"
#include "Xml/XResponseFile.h"

namespace {

using contentreadtest::Bytes;
using contentreadtest::MusicProfile;
using contentreadtest::PhotoProfile;
using contentreadtest::SinkState;

constexpr int32_t kEnd = InputStreamInterface::kEndOfStream;
constexpr int32_t kSegmentEnd = InputStreamInterface::kEndOfSegment;
constexpr int32_t kBroken = 70;  // a failure code of the transport

// The body of a response as the buddy's stream gives it: file bytes [from, to), segment
// ends, then the end of the stream or a failure. Reads behave as the peer stream's: a
// read fills its buffer unless a segment end or the end comes first.
struct Step {
  enum Kind { kData, kSegment, kFail } kind;
  uint64_t from = 0;
  uint64_t to = 0;
  int32_t code = 0;
};
Step Data(uint64_t from, uint64_t to) { return {Step::kData, from, to, 0}; }
Step SegmentEnd() { return {Step::kSegment, 0, 0, 0}; }
Step Fail(int32_t code = kBroken) { return {Step::kFail, 0, 0, code}; }

class ScriptedStream : public InputStreamInterface {
 public:
  explicit ScriptedStream(std::vector<Step> steps) : _steps(steps.begin(), steps.end()) {}

  int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) override {
    _reads.push_back(size);
    uint32_t total = 0;
    while (total < size && !_steps.empty()) {
      Step& step = _steps.front();
      if (step.kind == Step::kData) {
        const uint64_t n = std::min<uint64_t>(size - total, step.to - step.from);
        const std::string bytes = Bytes(step.from, step.from + n);
        std::copy(bytes.begin(), bytes.end(), buffer + total);
        step.from += n;
        total += static_cast<uint32_t>(n);
        if (step.from == step.to) _steps.pop_front();
        continue;
      }
      if (step.kind == Step::kSegment) {
        _steps.pop_front();
        *count = static_cast<int32_t>(total);
        return kSegmentEnd;
      }
      // A failure comes with the next read: the bytes before it are handed over first.
      if (total > 0) break;
      *count = -1;
      return step.code;
    }
    if (total == 0 && _steps.empty()) {
      *count = 0;
      return kEnd;
    }
    *count = static_cast<int32_t>(total);
    return 0;
  }

  const std::vector<uint32_t>& Reads() const { return _reads; }
  bool Finished() const { return _steps.empty(); }

 private:
  std::deque<Step> _steps;
  std::vector<uint32_t> _reads;
};

// A buddy that streams slowly: the data up to gateAt bytes, then nothing until Open.
class GatedStream : public ScriptedStream {
 public:
  GatedStream(std::vector<Step> steps, uint32_t gateAt) : ScriptedStream(std::move(steps)), _gateAt(gateAt) {}
  int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) override {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [&] { return _open || _given < _gateAt; });
      if (!_open) size = std::min(size, _gateAt - _given);
    }
    const int32_t result = ScriptedStream::ReadRaw(buffer, size, count);
    std::lock_guard<std::mutex> lock(_mutex);
    if (*count > 0) _given += static_cast<uint32_t>(*count);
    return result;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _changed.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  const uint32_t _gateAt;
  uint32_t _given = 0;
  bool _open = false;
};

class ClientContentCacheWriteTest : public contentreadtest::ContentCacheReadTest {
 protected:
  // Marks a step done through a sink state's close.
  static void RecordingSinkClose(const std::shared_ptr<SinkState>& state) {
    contentreadtest::RecordingSink(state).Close();
  }
  // Asks for the file and answers with the request id the buddy was sent.
  uint32_t AskBuddy(const std::shared_ptr<SinkState>& sink, const XFile& file, bool transcoded,
                    const XProfile& profile, uint32_t offsetInBytes = 0) {
    const size_t asked = _owner.Requests().size();
    EXPECT_TRUE(Ask(sink, file, transcoded, profile, 0, offsetInBytes));
    EXPECT_EQ(_owner.Requests().size(), asked + 1);
    return _owner.Requests().empty() ? 0 : _owner.Requests().back().requestId;
  }
  static XResponseFile Response(uint32_t requestId, const XFile& file, uint32_t offsetInBytes, uint32_t length,
                                bool transcoded = false) {
    XResponseFile response;
    response.error = XRESPONSE_FILE_ERROR_OK;
    response.requestId = requestId;
    response.fileId = file.id;
    response.transcoded = transcoded;
    response.fileSize = transcoded ? 0 : file.size;
    response.offsetInBytes = offsetInBytes;
    response.length = length;
    return response;
  }
  void Drain() {
    while (_cache->processCacheWriteRequest()) {
    }
  }
  std::string Rows(const char* table) {
    return Content(std::string("select Offset, Size, FileSize from ") + table + " order by Offset, Id;");
  }
  // Whether a new request for the file is served from the cache (and gets these bytes).
  bool ServedFromCache(const XFile& file, bool transcoded, const XProfile& profile, const std::string& expected) {
    const size_t asked = _owner.Requests().size();
    auto sink = std::make_shared<SinkState>();
    if (!Ask(sink, file, transcoded, profile)) return false;
    if (_owner.Requests().size() != asked) {
      // Asked of the buddy: give the request up again.
      for (uint32_t id : _cache->GetReadRequestIds()) _cache->EndReadRequest(id, {CacheReadRequest::State::kWaiting});
      return false;
    }
    ServeAll();
    EXPECT_TRUE(sink->Bytes() == expected) << sink->Bytes().size();
    return true;
  }
};

// Raw responses against what the cache already holds: blocks of 128 KiB stored in order,
// joined to a cached prefix (contained blocks dropped, the crossing one trimmed), skipped
// when they would leave a gap, and a response from before the player's offset skipped up
// to it through the read-ahead.
TEST_F(ClientContentCacheWriteTest, RawResponsesJoinOneChain) {
  const struct {
    const char* name;
    uint32_t cachedBefore;    // bytes [0, cachedBefore) held in segments of 131072
    uint32_t requestOffset;   // the player's
    uint32_t responseOffset;  // the buddy's
    uint32_t fileSize;
    const char* rows;
  } cases[] = {
      {"from zero", 0, 0, 0, 300000, "0|131072|300000\n131072|131072|300000\n262144|37856|300000\n"},
      {"over a cached prefix", 200000, 0, 0, 400000,
       "0|131072|400000\n131072|68928|400000\n200000|62144|400000\n262144|131072|400000\n393216|6784|400000\n"},
      {"at an offset, leaving a gap", 0, 300000, 300000, 400000, ""},
      {"at the end of the chain", 300000, 300000, 300000, 400000,
       "0|131072|400000\n131072|131072|400000\n262144|37856|400000\n300000|100000|400000\n"},
      {"4000 bytes before the player's offset", 0, 5000, 1000, 500000, ""},
  };
  size_t track = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const XFile file = Track(track++, c.fileSize);
    if (c.cachedBefore != 0) SeedSegments("SEGMENTS", file.id, 0, c.cachedBefore, 131072, c.fileSize);
    auto sink = std::make_shared<SinkState>();
    const uint32_t id = AskBuddy(sink, file, false, MusicProfile(), c.requestOffset);
    ScriptedStream stream({Data(c.responseOffset, c.fileSize)});
    EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, Response(id, file, c.responseOffset, c.fileSize - c.responseOffset),
                                         stream));
    EXPECT_TRUE(stream.Finished());
    // 150 % of a block read ahead before anything was written.
    ASSERT_FALSE(stream.Reads().empty());
    EXPECT_EQ(stream.Reads()[0], 196608u);
    EXPECT_TRUE(sink->Bytes() == Bytes(c.requestOffset, c.fileSize)) << sink->Bytes().size();
    EXPECT_EQ(sink->Closes(), 1);
    EXPECT_TRUE(_cache->GetReadRequestIds().empty());
    Drain();
    EXPECT_EQ(_cache->GetWriteQueueByteSize(), 0u);
    EXPECT_EQ(Content("select Offset, Size, FileSize from SEGMENTS where RemoteId = " +
                      std::to_string(static_cast<int32_t>(file.id)) + " order by Offset;"),
              c.rows);
    if (c.rows[0] != '\0') {
      EXPECT_TRUE(ServedFromCache(file, false, MusicProfile(), Bytes(0, c.fileSize)));
    }
  }
}

// Transcoded songs are stored whole and confirmed with their size at the end; one whose
// confirm exceeds the write queue (12 MiB) is never confirmed, and its rows go.
TEST_F(ClientContentCacheWriteTest, TranscodedSongIsConfirmedAtItsEnd) {
  const struct {
    uint32_t size;
    bool cached;
  } cases[] = {{1000000, true}, {12 * 1048576, false}};
  size_t track = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const XFile file = Track(track++, 9999999);
    auto sink = std::make_shared<SinkState>();
    // The cache thread keeps up with the transfer.
    sink->onWrite = [this] { Drain(); };
    const uint32_t id = AskBuddy(sink, file, true, MusicProfile());
    ScriptedStream stream({Data(0, c.size)});
    kivtest::LogCapture log;
    EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, Response(id, file, 0, 0, true), stream));
    EXPECT_EQ(sink->Bytes().size(), c.size);
    EXPECT_EQ(sink->Closes(), 1);
    Drain();
    const std::string where = " from TFSEGMENTS where RemoteId = " + std::to_string(static_cast<int32_t>(file.id));
    if (c.cached) {
      EXPECT_EQ(Content("select count(*), sum(Size), min(FileSize), max(FileSize)" + where + ";"),
                "31|1000000|1000000|1000000\n");
      EXPECT_TRUE(ServedFromCache(file, true, MusicProfile(), Bytes(0, c.size)));
    } else {
      EXPECT_TRUE(log.Contains("dropping cache write requests"));
      EXPECT_EQ(Content("select count(*)" + where + ";"), "0\n");
      EXPECT_FALSE(ServedFromCache(file, true, MusicProfile(), ""));
    }
  }
}

// A transcoded song is served from the cache only to requests of the target it was made
// for (type, bit rate, VBR); a complete response for another target replaces it.
TEST_F(ClientContentCacheWriteTest, CachedTranscodedSongServesOnlyItsTarget) {
  const XFile file = Track(0, 9999999);
  XMusicProfile mp3 = MusicProfile(128);
  mp3.fileFormatsSupported = {FILETYPE_MP3};
  XMusicProfile vbr = mp3;
  vbr.vbrSupported = true;
  const XMusicProfile at64 = MusicProfile(64);
  const struct {
    const XMusicProfile* stored;
    uint32_t size;
    std::vector<const XMusicProfile*> served;
    std::vector<const XMusicProfile*> asked;
  } cases[] = {
      {&mp3, 70000, {&mp3}, {&vbr, &at64}},
      {&at64, 50000, {&at64}, {&mp3, &vbr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto sink = std::make_shared<SinkState>();
    const uint32_t id = AskBuddy(sink, file, true, *c.stored);
    ScriptedStream stream({Data(0, c.size)});
    EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, Response(id, file, 0, 0, true), stream));
    Drain();
    EXPECT_EQ(Content("select count(*), sum(Size), min(FileSize) from TFSEGMENTS;"),
              std::to_string((c.size + 32767) / 32768) + "|" + std::to_string(c.size) + "|" +
                  std::to_string(c.size) + "\n");
    for (const XMusicProfile* profile : c.served) EXPECT_TRUE(ServedFromCache(file, true, *profile, Bytes(0, c.size)));
    for (const XMusicProfile* profile : c.asked) EXPECT_FALSE(ServedFromCache(file, true, *profile, ""));
  }
}

// With no cache thread draining it, the queue fills at 10 MiB: the rest of that response
// is delivered but not cached, and what was stored is a chain the player cannot take as
// the whole file.
TEST_F(ClientContentCacheWriteTest, FullQueueEndsCachingOfTheResponse) {
  const uint32_t size = 12 * 1048576;
  const XFile file = Track(0, size);
  auto sink = std::make_shared<SinkState>();
  const uint32_t id = AskBuddy(sink, file, false, MusicProfile());
  ScriptedStream stream({Data(0, size)});
  EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, Response(id, file, 0, size), stream));
  EXPECT_TRUE(sink->Bytes() == Bytes(0, size));
  EXPECT_LE(_cache->GetWriteQueueByteSize(), ClientContentCache::MAX_WRITE_QUEUE_BYTES);
  Drain();
  EXPECT_EQ(Content("select count(*), min(Offset), max(Offset + Size) from SEGMENTS;"), "80|0|10485760\n");
  EXPECT_FALSE(ServedFromCache(file, false, MusicProfile(), ""));
}

// Whatever keeps a response out of the cache, the player still gets all of it.
TEST_F(ClientContentCacheWriteTest, UncachedResponsesStillReachThePlayer) {
  const struct {
    const char* name;
    uint32_t maxCacheMBytes;
    uint32_t seededBytes;  // of another file
  } cases[] = {{"cache disabled", 0, 0}, {"cache full", 1, 1000 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _config._xmlDefaults.ClientConfig.MaxContentCacheMBytes = c.maxCacheMBytes;
    _store.reset();
    ASSERT_EQ(Content("delete from SEGMENTS;"), "");
    _store = std::make_unique<ClientCache>(&_owner, KivFilePath(KivUtf8String(_dir.Path())));
    ASSERT_TRUE(_store->Initialize());
    _cache = _store->GetClientContentCache();
    if (c.seededBytes != 0) SeedSegments("SEGMENTS", _tracks[1].id, 0, c.seededBytes, 131072, c.seededBytes);
    // 1000 KiB held + 100 KiB coming reaches the 1 MiB limit.
    const XFile file = Track(0, 102400);
    auto sink = std::make_shared<SinkState>();
    const uint32_t id = AskBuddy(sink, file, false, MusicProfile());
    ScriptedStream stream({Data(0, file.size)});
    EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, Response(id, file, 0, file.size), stream));
    EXPECT_TRUE(sink->Bytes() == Bytes(0, file.size));
    EXPECT_EQ(sink->Closes(), 1);
    EXPECT_EQ(_cache->GetWriteQueueByteSize(), 0u);
    EXPECT_FALSE(_cache->processCacheWriteRequest());
    EXPECT_EQ(Content("select count(*) from SEGMENTS where RemoteId = " +
                      std::to_string(static_cast<int32_t>(file.id)) + ";"),
              "0\n");
  }
}

// Bad responses: each ends with the player's stream closed at most once, a result the
// caller can act on, and no partial row counted as cached.
TEST_F(ClientContentCacheWriteTest, HostileResponses) {
  const uint32_t size = 300000;
  const struct {
    const char* name;
    bool transcoded;
    uint32_t responseOffset;
    int64_t responseLength;  // -1: the rest of the file
    int64_t fileSizeAnnounced;  // -1: the catalogue's
    bool zeroRequestId;
    std::vector<Step> script;
    bool result;
    uint32_t delivered;  // bytes the player got
    int closes;
    int32_t error;       // reported to the player
    bool servedFromCache;
  } cases[] = {
      {"offset past the request's", false, 1000, -1, -1, false, {Data(1000, size)}, false, 0, 1, 0, false},
      {"request id 0", false, 0, -1, -1, true, {Data(0, size)}, false, 0, 0, 0, false},
      {"raw body ends early", false, 0, -1, -1, false, {Data(0, 150000), Fail()}, false, 150000, 1, kBroken, false},
      {"raw body fails at once", false, 0, -1, -1, false, {Fail()}, false, 0, 1, kBroken, false},
      {"transcoded body ends early", true, 0, 0, 0, false, {Data(0, 150000), Fail()}, false, 150000, 1, kBroken,
       false},
      {"segment ends anywhere", false, 0, -1, -1, false,
       {SegmentEnd(), Data(0, 1000), SegmentEnd(), SegmentEnd(), Data(1000, 131072), SegmentEnd(),
        Data(131072, size), SegmentEnd()},
       true, size, 1, 0, true},
      {"length above the file size", false, 0, 2 * size, size / 2, false, {Data(0, size)}, true, size, 1, 0, true},
      {"transcoded with file size 0", true, 0, 0, 0, false, {Data(0, size)}, true, size, 1, 0, true},
  };
  size_t track = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const XFile file = Track(track++ % _tracks.size(), size);
    ASSERT_EQ(Content("delete from SEGMENTS; delete from TFSEGMENTS;"), "");
    auto sink = std::make_shared<SinkState>();
    const uint32_t id = AskBuddy(sink, file, c.transcoded, MusicProfile());
    XResponseFile response = Response(c.zeroRequestId ? 0 : id, file, c.responseOffset,
                                      c.responseLength < 0 ? size - c.responseOffset
                                                           : static_cast<uint32_t>(c.responseLength),
                                      c.transcoded);
    if (c.fileSizeAnnounced >= 0) response.fileSize = static_cast<uint32_t>(c.fileSizeAnnounced);
    ScriptedStream stream(c.script);
    EXPECT_EQ(_cache->ReceiveXResponse(_bobId, response, stream), c.result);
    EXPECT_TRUE(sink->Bytes() == Bytes(0, c.delivered)) << sink->Bytes().size();
    EXPECT_EQ(sink->Closes(), c.closes);
    EXPECT_EQ(sink->lastError, c.error);
    EXPECT_EQ(sink->notServed, -1);  // told only of a request that never had an answer
    EXPECT_EQ(_cache->GetReadRequestIds().size(), c.closes == 0 ? 1u : 0u);
    Drain();
    EXPECT_EQ(ServedFromCache(file, c.transcoded, MusicProfile(), Bytes(0, size)), c.servedFromCache);
    for (uint32_t left : _cache->GetReadRequestIds()) _cache->EndReadRequest(left, {CacheReadRequest::State::kWaiting});
  }
}

// Only the buddy a request went to can answer it, and only with the file asked for: any
// other response leaves the request and its player untouched.
TEST_F(ClientContentCacheWriteTest, ResponseMustComeFromTheBuddyAskedForTheFileAsked) {
  const Peer carol("carol", "home");
  {
    PeerState state;
    state.databaseSignature = contentreadtest::kSignature;
    state.databaseRevision = _bobRevision;
    state.mediaTypes = 3;
    std::vector<PeerWithState> list{PeerWithState("bob", "home", state), PeerWithState("carol", "home", state)};
    _store->ReceivePeerServersWithState(list);
  }
  ASSERT_NE(_store->GetPeerServerIdByName(carol), 0);
  const XFile file = Track(0, 200000);
  auto sink = std::make_shared<SinkState>();
  const uint32_t id = AskBuddy(sink, file, false, MusicProfile());
  const int32_t carolId = _store->GetPeerServerIdByName(carol);
  const struct {
    const char* name;
    int32_t sender;
    uint32_t fileId;
  } cases[] = {{"another buddy", carolId, file.id}, {"another file", _bobId, file.id + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XResponseFile response = Response(id, file, 0, file.size);
    response.fileId = c.fileId;
    ScriptedStream stream({Data(0, file.size)});
    EXPECT_FALSE(_cache->ReceiveXResponse(c.sender, response, stream));
    EXPECT_TRUE(stream.Reads().empty());
    EXPECT_EQ(sink->Writes(), 0u);
    EXPECT_EQ(sink->Closes(), 0);
    EXPECT_EQ(_cache->GetReadRequestIds(), std::vector<uint32_t>{id});
  }
  ScriptedStream stream({Data(0, file.size)});
  EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, Response(id, file, 0, file.size), stream));
  EXPECT_TRUE(sink->Bytes() == Bytes(0, file.size));
  EXPECT_EQ(sink->Closes(), 1);
}

// An error response closes the waiting player's stream; one for no waiting request is
// only logged.
TEST_F(ClientContentCacheWriteTest, ErrorResponseEndsTheRequest) {
  const XFile file = Track(0, 200000);
  auto sink = std::make_shared<SinkState>();
  const uint32_t id = AskBuddy(sink, file, false, MusicProfile());
  XResponseFile response = Response(id, file, 0, 0);
  response.error = XRESPONSE_FILE_ERROR_INVALID_FILE_ID;
  _cache->ReceiveErrorResponse(_bobId, response);
  EXPECT_EQ(sink->Closes(), 1);
  EXPECT_EQ(sink->notServed, static_cast<int>(CacheNotServed::kRefused));
  EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  // No answer on the session's stream (it tells the cache so itself): worth asking again.
  auto unanswered = std::make_shared<SinkState>();
  response.requestId = AskBuddy(unanswered, file, false, MusicProfile());
  response.error = XRESPONSE_FILE_ERROR_UNKNOWN;
  _cache->ReceiveErrorResponse(_bobId, response);
  EXPECT_EQ(unanswered->Closes(), 1);
  EXPECT_EQ(unanswered->notServed, static_cast<int>(CacheNotServed::kNoAnswer));
  EXPECT_TRUE(_cache->GetReadRequestIds().empty());
  response.requestId = id;
  kivtest::LogCapture log;
  _cache->ReceiveErrorResponse(_bobId, response);
  EXPECT_TRUE(log.Contains("cannot find request id"));
}

// Two transfers of one transcoded song at once: the first fills the cache, the second is
// delivered but not cached, and each end of transfer touches only its own rows.
TEST_F(ClientContentCacheWriteTest, OneTransferFillsATranscodedSongAtATime) {
  const XFile file = Track(0, 9999999);
  const uint32_t size = 100000;
  auto first = std::make_shared<SinkState>();
  auto second = std::make_shared<SinkState>();
  const uint32_t firstId = AskBuddy(first, file, true, MusicProfile());
  const uint32_t secondId = AskBuddy(second, file, true, MusicProfile());
  bool secondResult = false;
  // The second response arrives, on its own connection thread, while the first is
  // being written.
  first->onWrite = [&] {
    if (secondResult || second->Closes() != 0) return;
    std::thread connection([&] {
      ScriptedStream stream({Data(0, size / 2)});
      secondResult = _cache->ReceiveXResponse(_bobId, Response(secondId, file, 0, 0, true), stream);
    });
    connection.join();
  };
  ScriptedStream stream({Data(0, size)});
  EXPECT_TRUE(_cache->ReceiveXResponse(_bobId, Response(firstId, file, 0, 0, true), stream));
  EXPECT_TRUE(secondResult);
  EXPECT_TRUE(first->Bytes() == Bytes(0, size));
  EXPECT_TRUE(second->Bytes() == Bytes(0, size / 2));
  Drain();
  EXPECT_EQ(Rows("TFSEGMENTS"), "0|32768|100000\n32768|32768|100000\n65536|32768|100000\n98304|1696|100000\n");
}

// The end of a transfer touches only the rows it inserted: an abort leaves another
// transfer's unfinished rows alone, and a confirm replaces an older version of the file.
TEST_F(ClientContentCacheWriteTest, EndOfTransferTouchesOnlyItsRows) {
  const XFile file = Track(0, 9999999);
  const struct {
    const char* name;
    int64_t otherFileSize;  // the rows already there
    bool fails;
    const char* rows;
  } cases[] = {
      {"abort beside unfinished rows", -1, true, "0|40000|-1\n"},
      {"confirm over an older version", 40000, false, "0|32768|50000\n32768|17232|50000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Content("delete from TFSEGMENTS;"), "");
    auto sink = std::make_shared<SinkState>();
    const uint32_t id = AskBuddy(sink, file, true, MusicProfile());
    SeedSegments("TFSEGMENTS", file.id, 0, 40000, 40000, c.otherFileSize);
    std::vector<Step> script{Data(0, 50000)};
    if (c.fails) script.push_back(Fail());
    ScriptedStream stream(script);
    EXPECT_EQ(_cache->ReceiveXResponse(_bobId, Response(id, file, 0, 0, true), stream), !c.fails);
    Drain();
    EXPECT_EQ(Rows("TFSEGMENTS"), c.rows);
  }
}

// Photo rows stay unfinished (-1) until the response ends: then a confirm gives them the
// size received, or an abort removes them.
TEST_F(ClientContentCacheWriteTest, PhotoRowsAreFinishedByTheirResponse) {
  const XFile photo = Photo(200000);
  const XPhotoProfile profile = PhotoProfile(640, 480);
  const struct {
    const char* name;
    bool fails;
    const char* rowsBeforeEnd;
    const char* rowsAfter;
  } cases[] = {
      {"complete", false, "0|131072|-1\n131072|68928|-1\n", "0|131072|200000\n131072|68928|200000\n"},
      {"cut short", true, "0|131072|-1\n131072|68928|-1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Content("delete from PHOTOCACHE;"), "");
    auto sink = std::make_shared<SinkState>();
    const uint32_t id = AskBuddy(sink, photo, true, profile);
    std::vector<Step> script{Data(0, 200000)};
    if (c.fails) script.push_back(Fail());
    ScriptedStream stream(script);
    EXPECT_EQ(_cache->ReceiveXResponse(_bobId, Response(id, photo, 0, 200000, true), stream), !c.fails);
    EXPECT_TRUE(_cache->processCacheWriteRequest());
    EXPECT_TRUE(_cache->processCacheWriteRequest());
    EXPECT_EQ(Rows("PHOTOCACHE"), c.rowsBeforeEnd);
    Drain();
    EXPECT_EQ(Rows("PHOTOCACHE"), c.rowsAfter);
    EXPECT_EQ(ServedFromCache(photo, true, profile, Bytes(0, 200000)), !c.fails);
  }
}

// A slow buddy holds up only its own transfer: while it streams, a second answer for the
// same request is refused at once without a byte read, a second player of the same file
// is asked of the buddy and gets its own answer, and a player of a cached file is served
// whole by the cache thread.
TEST_F(ClientContentCacheWriteTest, SlowBuddyHoldsUpOnlyItsOwnTransfer) {
  const XFile streamed = Track(0, 400000);
  const XFile cached = Track(1, 300000);
  SeedSegments("SEGMENTS", cached.id, 0, 300000, 131072, 300000);
  auto first = std::make_shared<SinkState>();
  const uint32_t firstId = AskBuddy(first, streamed, false, MusicProfile());
  GatedStream slow({Data(0, 400000)}, 150000);
  bool firstResult = false;
  std::thread transfer(
      [&] { firstResult = _cache->ReceiveXResponse(_bobId, Response(firstId, streamed, 0, 400000), slow); });
  ASSERT_TRUE(first->WaitFor(131072));
  ASSERT_TRUE(_cache->Start());

  auto duplicateDone = std::make_shared<SinkState>();  // its close marks the end
  bool duplicateResult = true;
  size_t duplicateReads = 1;
  std::thread duplicate([&] {
    ScriptedStream again({Data(0, 400000)});
    duplicateResult = _cache->ReceiveXResponse(_bobId, Response(firstId, streamed, 0, 400000), again);
    duplicateReads = again.Reads().size();
    RecordingSinkClose(duplicateDone);
  });
  auto second = std::make_shared<SinkState>();
  auto third = std::make_shared<SinkState>();
  bool secondResult = false;
  std::thread players([&] {
    const uint32_t secondId = AskBuddy(second, streamed, false, MusicProfile());
    ScriptedStream own({Data(0, 400000)});
    secondResult = _cache->ReceiveXResponse(_bobId, Response(secondId, streamed, 0, 400000), own);
    EXPECT_TRUE(Ask(third, cached, false, MusicProfile()));
  });
  EXPECT_TRUE(duplicateDone->WaitClosed());
  EXPECT_TRUE(second->WaitFor(400000, 1));
  EXPECT_TRUE(third->WaitFor(300000, 1));
  // All of that while the slow transfer still waits for its buddy.
  EXPECT_EQ(first->Closes(), 0);
  slow.Open();
  transfer.join();
  duplicate.join();
  players.join();
  _cache->Shutdown();
  EXPECT_TRUE(_cache->WaitShutdownCompletion());
  EXPECT_FALSE(duplicateResult);
  EXPECT_EQ(duplicateReads, 0u);
  EXPECT_TRUE(secondResult);
  EXPECT_TRUE(second->Bytes() == Bytes(0, 400000));
  EXPECT_TRUE(third->Bytes() == Bytes(0, 300000));
  EXPECT_TRUE(firstResult);
  EXPECT_TRUE(first->Bytes() == Bytes(0, 400000));
  EXPECT_EQ(first->Closes(), 1);
}

// Skip takes the bytes read ahead first, then reads on; it stops at the end of the stream
// and fails on a failed stream.
TEST(InputStreamSkip, HeldBytesFirst) {
  const struct {
    const char* name;
    std::vector<Step> script;
    uint32_t prefetch;
    uint32_t skip;
    int64_t skipped;
    uint64_t next;  // the file offset of the next byte read, or 0 for none
  } cases[] = {
      {"within the read-ahead", {Data(1000, 300000)}, 196608, 4000, 4000, 5000},
      {"beyond the read-ahead", {Data(0, 300000)}, 1000, 200000, 200000, 200000},
      {"past the end", {Data(0, 3000)}, 1000, 4000, 3000, 0},
      {"through segment ends", {Data(0, 10), SegmentEnd(), Data(10, 100), SegmentEnd(), Data(100, 200)}, 5, 150, 150,
       150},
      {"into a failure", {Data(0, 100), Fail()}, 0, 4000, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.script);
    if (c.prefetch != 0) {
      EXPECT_NE(stream.Prefetch(c.prefetch), kBroken);
    }
    EXPECT_EQ(stream.Skip(c.skip), c.skipped);
    uint8_t byte = 0;
    uint32_t count = 0;
    const int32_t result = stream.ReadBuffered(&byte, 1, &count);
    if (c.next != 0) {
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(static_cast<char>(byte), Bytes(c.next, c.next + 1)[0]);
    } else {
      EXPECT_EQ(count, 0u);
      EXPECT_NE(result, 0);
    }
  }
}

}  // namespace
