// The content cache's sink over a kit stream: limits, chunked framing, time-out retries
// that never resend, and how it ends the stream.
#include <algorithm>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "HttpKit/KivRingBufferStream.h"
#include "HttpKit/PlatinumOutputStreamWrapper.h"
#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

// Records what it takes; each scripted step takes at most `take` bytes of one Write and
// answers `result`. Without a script it takes everything.
class ScriptedStream : public KivOutputStream {
 public:
  struct Step {
    size_t take;
    int result;
  };
  int Write(const void* data, size_t size, size_t& bytesWritten) override {
    bytesWritten = size;
    int result = kKivStreamSuccess;
    if (!script.empty()) {
      bytesWritten = std::min(size, script.front().take);
      result = script.front().result;
      script.pop_front();
    }
    taken.append(static_cast<const char*>(data), bytesWritten);
    return bytesWritten > 0 && result == kKivStreamTimeout ? kKivStreamSuccess : result;
  }
  void EndOutput() override { ends.push_back("end"); }
  void Abort() override { ends.push_back("abort"); }

  std::deque<Step> script;
  std::string taken;
  std::vector<std::string> ends;
};

std::string Bytes(size_t count, char first) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text.push_back(static_cast<char>(first + i % 23));
  return text;
}

bool WriteText(CacheOutputStream& sink, const std::string& text) {
  return sink.Write(reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<uint32_t>(text.size()));
}

TEST(PlatinumOutputStreamWrapperTest, ByteLimitDropsTheRestButSucceeds) {
  auto stream = std::make_shared<ScriptedStream>();
  PlatinumOutputStreamWrapper sink(stream, 100);
  const std::string a = Bytes(60, 'a'), b = Bytes(60, 'b'), c = Bytes(60, 'c');
  EXPECT_TRUE(WriteText(sink, a));
  EXPECT_TRUE(WriteText(sink, b));
  EXPECT_EQ(sink.GetSentSize(), 100u);
  EXPECT_TRUE(WriteText(sink, c));
  EXPECT_EQ(sink.GetSentSize(), 100u);
  EXPECT_EQ(stream->taken, a + b.substr(0, 40));
  EXPECT_TRUE(sink.IsWritable());
  EXPECT_FALSE(sink.IsClosed());
}

// The sink lends the ring's room within its byte limit; a chunked sink or one at its
// limit lends none (the cache writes), and a commit after the reader left fails the sink.
TEST(PlatinumOutputStreamWrapperTest, LentRegionsWithinTheLimit) {
  struct Case {
    int64_t limit;
    bool chunked;
    std::vector<uint32_t> regions;  // the sizes lent, until none
  } cases[] = {
      {-1, false, {64, 36}},  // the ring's room to its end, then from its start
      {50, false, {50}},
      {0, false, {}},
      {-1, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.chunked ? " chunked" : ""));
    std::shared_ptr<KivInputStream> in;
    std::shared_ptr<KivOutputStream> out;
    KivRingBufferStream::Create(in, out, 0, 100);
    ASSERT_EQ(out->WriteFully(std::string(36, '-').data(), 36), kKivStreamSuccess);
    char skip[36];
    size_t count = 0;
    ASSERT_EQ(in->Read(skip, sizeof skip, count), kKivStreamSuccess);
    PlatinumOutputStreamWrapper sink(out, c.limit);
    sink.SetChunked(c.chunked);
    out.reset();
    std::string sent;
    std::vector<uint32_t> regions;
    uint8_t* region = nullptr;
    uint32_t size = 0;
    while (sink.LendRegion(region, size) && size > 0) {
      regions.push_back(size);
      const std::string text = Bytes(size, static_cast<char>('a' + regions.size()));
      std::copy(text.begin(), text.end(), region);
      ASSERT_TRUE(sink.CommitRegion(size));
      sent += text;
    }
    EXPECT_EQ(regions, c.regions);
    EXPECT_EQ(sink.GetSentSize(), sent.size());
    sink.Close();
    std::string received;
    char buffer[1000];
    while (in->Read(buffer, sizeof buffer, count) == kKivStreamSuccess) received.append(buffer, count);
    EXPECT_EQ(received, sent + (c.chunked ? "0\r\n\r\n" : ""));
  }
  std::shared_ptr<KivInputStream> in;
  std::shared_ptr<KivOutputStream> out;
  KivRingBufferStream::Create(in, out, 0, 100);
  PlatinumOutputStreamWrapper sink(out, -1);
  out.reset();
  uint8_t* region = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(sink.LendRegion(region, size));
  in.reset();  // the player hung up
  std::fill(region, region + size, 'x');  // the lent memory stays the writer's until the commit
  EXPECT_FALSE(sink.CommitRegion(size));
  EXPECT_FALSE(sink.LendRegion(region, size));
  EXPECT_FALSE(WriteText(sink, "y"));
  EXPECT_EQ(sink.GetSentSize(), 0u);
}

TEST(PlatinumOutputStreamWrapperTest, ChunkedFraming) {
  auto stream = std::make_shared<ScriptedStream>();
  {
    PlatinumOutputStreamWrapper sink(stream, -1);
    sink.SetChunked(true);
    const std::string a = Bytes(10, 'a'), b = Bytes(255, 'b');
    EXPECT_TRUE(WriteText(sink, a));
    // An empty block writes no chunk: "0" would end the body here.
    EXPECT_TRUE(WriteText(sink, ""));
    EXPECT_TRUE(WriteText(sink, b));
    EXPECT_EQ(stream->taken, "a\r\n" + a + "\r\nff\r\n" + b + "\r\n");
    sink.Close();
    EXPECT_EQ(stream->taken, "a\r\n" + a + "\r\nff\r\n" + b + "\r\n0\r\n\r\n");
    EXPECT_TRUE(sink.IsClosed());
    EXPECT_EQ(sink.GetSentSize(), 265u);
    EXPECT_FALSE(WriteText(sink, "late"));
  }
  EXPECT_EQ(stream->ends, std::vector<std::string>{"end"});
}

// Time-outs are retried with the bytes not yet taken, three times at most; after a failed
// write the stream is aborted, without a last chunk.
TEST(PlatinumOutputStreamWrapperTest, TimeoutRetries) {
  const std::string data = Bytes(50, 'd');
  struct Case {
    const char* name;
    std::deque<ScriptedStream::Step> script;
    bool chunked;
    bool written;
    std::string taken;
    int retryLines;
    bool hungUp = false;  // the reader left: an info line, not an error
  } cases[] = {
      {"one time-out after 20 bytes",
       {{20, kKivStreamTimeout}, {0, kKivStreamTimeout}, {0, kKivStreamTimeout}},
       false, true, data, 2},
      {"four time-outs",
       {{0, kKivStreamTimeout}, {0, kKivStreamTimeout}, {0, kKivStreamTimeout},
        {7, kKivStreamTimeout}, {0, kKivStreamTimeout}},
       false, false, data.substr(0, 7), 3},
      {"failure",
       {{4, kKivStreamSuccess}, {0, kKivStreamFailure}},
       true, false, "32\r\n", 0, true},
      {"time-outs in the chunk line",
       {{1, kKivStreamTimeout}, {0, kKivStreamTimeout}},
       true, true, "32\r\n" + data + "\r\n", 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LogCapture log;
    auto stream = std::make_shared<ScriptedStream>();
    stream->script = c.script;
    PlatinumOutputStreamWrapper sink(stream, -1);
    sink.SetChunked(c.chunked);
    EXPECT_EQ(WriteText(sink, data), c.written);
    EXPECT_EQ(stream->taken, c.taken);
    EXPECT_EQ(log.Count("PlatinumOutputStreamWrapper(): write timed out retry"), c.retryLines);
    if (c.retryLines == 3) {
      EXPECT_TRUE(log.Contains("write timed out retry 3"));
      EXPECT_TRUE(log.Contains("write timed out retry 1"));
    }
    EXPECT_EQ(log.Count("PlatinumOutputStreamWrapper(): fail to write 50 bytes"),
              c.written || c.hungUp ? 0 : 1);
    EXPECT_EQ(log.Count("the player went away after 0 bytes (stream result -1)"), c.hungUp ? 1 : 0);
    EXPECT_EQ(log.Count(" ERROR "), c.written || c.hungUp ? c.retryLines : c.retryLines + 1);
    EXPECT_EQ(sink.GetSentSize(), c.written ? 50u : 0u);
    const size_t before = stream->taken.size();
    sink.Close();
    EXPECT_EQ(stream->taken.size(), before + (c.written && c.chunked ? 5 : 0));
    EXPECT_EQ(stream->ends, std::vector<std::string>{c.written ? "end" : "abort"});
  }
}

// A source that failed after some bytes: the body is aborted, not ended as if whole.
TEST(PlatinumOutputStreamWrapperTest, ReportedErrorAbortsTheBody) {
  auto stream = std::make_shared<ScriptedStream>();
  PlatinumOutputStreamWrapper sink(stream, -1);
  EXPECT_TRUE(WriteText(sink, Bytes(30, 'a')));
  sink.ReportError(70);
  sink.Close();
  EXPECT_EQ(stream->ends, std::vector<std::string>{"abort"});
}

// Deleting an open wrapper ends the ring: its reader drains and sees the end.
TEST(PlatinumOutputStreamWrapperTest, DeletingEndsTheRing) {
  std::shared_ptr<KivInputStream> in;
  std::shared_ptr<KivOutputStream> out;
  KivRingBufferStream::Create(in, out);
  {
    PlatinumOutputStreamWrapper sink(std::move(out), -1);
    EXPECT_TRUE(WriteText(sink, "body"));
  }
  char buffer[16];
  size_t count = 0;
  ASSERT_EQ(in->Read(buffer, sizeof buffer, count), kKivStreamSuccess);
  EXPECT_EQ(std::string(buffer, count), "body");
  EXPECT_EQ(in->Read(buffer, sizeof buffer, count), kKivStreamEndOfStream);
}

// A producer on a full ring whose reader left is told to stop at once, not after four
// write time-outs.
TEST(PlatinumOutputStreamWrapperTest, GoneReaderStopsTheProducer) {
  KivScopedTestClock clock;
  std::shared_ptr<KivInputStream> in;
  std::shared_ptr<KivOutputStream> out;
  KivRingBufferStream::Create(in, out, 30000, 1024);
  PlatinumOutputStreamWrapper sink(std::move(out), -1);
  std::atomic<int> written{-1};
  std::thread producer([&] { written = WriteText(sink, Bytes(4096, 'p')) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  in.reset();
  producer.join();
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(WriteText(sink, "more"));
}

}  // namespace

namespace {

// The wrapper's room is the ring's less the chunk framing; the ring's call reaches the
// cache through it.
TEST(PlatinumOutputStreamWrapperTest, RoomLeavesSpaceForTheFraming) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    std::shared_ptr<KivInputStream> in;
    std::shared_ptr<KivOutputStream> out;
    KivRingBufferStream::Create(in, out, 1000, 1000);
    PlatinumOutputStreamWrapper sink(out, -1);
    sink.SetChunked(chunked);
    int calls = 0;
    sink.SetWritableCallback([&] { ++calls; });
    const uint32_t room = sink.GetWritableSize();
    EXPECT_EQ(room, chunked ? 988u : 1000u);
    // A write of all the room fits without waiting.
    ASSERT_TRUE(sink.Write(reinterpret_cast<const uint8_t*>(std::string(room, 'b').data()), room));
    EXPECT_EQ(sink.GetWritableSize(), 0u);
    char buffer[1000];
    size_t count = 0;
    ASSERT_EQ(in->Read(buffer, sizeof buffer, count), kKivStreamSuccess);
    EXPECT_EQ(calls, 1);
    sink.Close();
    EXPECT_EQ(sink.GetWritableSize(), CacheOutputStream::kNoLimit);
  }
}

}  // namespace

namespace {

// The first news a reply's sender gets of its body, for each way a body starts or ends.
TEST(PlatinumOutputStreamWrapperTest, StartSignalTellsTheFirstNews) {
  using Act = std::function<void(PlatinumOutputStreamWrapper&)>;
  const struct {
    const char* name;
    Act act;
    ReplyStart news;
  } cases[] = {
      {"bytes", [](PlatinumOutputStreamWrapper& sink) { WriteText(sink, "abc"); }, ReplyStart::kBytes},
      {"bytes, then a failure",
       [](PlatinumOutputStreamWrapper& sink) {
         WriteText(sink, "abc");
         sink.ReportError(-1);
         sink.Close();
       },
       ReplyStart::kBytes},
      {"an empty write, then the end",
       [](PlatinumOutputStreamWrapper& sink) {
         WriteText(sink, "");
         sink.Close();
       },
       ReplyStart::kEnded},
      {"a failure first",
       [](PlatinumOutputStreamWrapper& sink) {
         sink.ReportError(-1);
         sink.Close();
       },
       ReplyStart::kFailed},
      {"refused",
       [](PlatinumOutputStreamWrapper& sink) {
         sink.ReportNotServed(CacheNotServed::kRefused);
         sink.Close();
       },
       ReplyStart::kRefused},
      {"no answer", [](PlatinumOutputStreamWrapper& sink) { sink.ReportNotServed(CacheNotServed::kNoAnswer); },
       ReplyStart::kNoAnswer},
      {"timed out", [](PlatinumOutputStreamWrapper& sink) { sink.ReportNotServed(CacheNotServed::kTimedOut); },
       ReplyStart::kTimedOut},
      {"a lent region",
       [](PlatinumOutputStreamWrapper& sink) {
         uint8_t* region = nullptr;
         uint32_t size = 0;
         if (sink.LendRegion(region, size) && size > 0) {
           region[0] = 'x';
           sink.CommitRegion(1);
         }
       },
       ReplyStart::kBytes},
      {"deleted unwritten", [](PlatinumOutputStreamWrapper&) {}, ReplyStart::kEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<KivInputStream> readSide;
    std::shared_ptr<KivOutputStream> writeSide;
    KivRingBufferStream::Create(readSide, writeSide);
    auto signal = std::make_shared<ReplyStartSignal>();
    {
      PlatinumOutputStreamWrapper sink(writeSide, -1);
      writeSide.reset();
      sink.SetStartSignal(signal);
      c.act(sink);
    }
    EXPECT_EQ(signal->Get(), c.news);
  }
}

// A block larger than the ring: its first bytes are told while the rest waits for the
// reader, which the sender starts only once told.
TEST(PlatinumOutputStreamWrapperTest, FirstBytesToldBeforeABlockLargerThanTheRing) {
  KivScopedTestClock clock;  // the writer's wait for room never times out on its own
  std::shared_ptr<KivInputStream> readSide;
  std::shared_ptr<KivOutputStream> writeSide;
  KivRingBufferStream::Create(readSide, writeSide, KivRingBufferStream::kDefaultWriteTimeoutMs, 4096);
  auto signal = std::make_shared<ReplyStartSignal>();
  PlatinumOutputStreamWrapper sink(writeSide, -1);
  writeSide.reset();
  sink.SetStartSignal(signal);
  const std::string block = Bytes(10000, 'a');
  bool written = false;
  std::thread writer([&] {
    written = WriteText(sink, block);
    sink.Close();
  });
  // Told before anything is read (the ring then holds only its own size).
  EXPECT_TRUE(kivtest::WaitUntil([&] { return signal->Get() == ReplyStart::kBytes; }, 5000));
  std::string got;
  char buffer[1024];
  for (;;) {
    size_t count = 0;
    const int result = readSide->Read(buffer, sizeof buffer, count);
    if (result == kKivStreamWouldBlock) {
      readSide->WaitReadable(1000000);
      continue;
    }
    if (result != kKivStreamSuccess) break;
    got.append(buffer, count);
  }
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(got == block) << got.size();
}

}  // namespace
