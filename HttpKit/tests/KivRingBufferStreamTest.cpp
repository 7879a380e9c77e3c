// The ring between a producer and a reply: its states as case tables, then the threaded
// waits (full ring, released reader, slow producer) under a test clock or real time.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "HttpKit/KivRingBufferStream.h"
#include "Shared/KivBase/KivPort.h"

namespace {

struct Ring {
  explicit Ring(uint32_t size = KivRingBufferStream::kDefaultSize, uint32_t timeoutMs = 1000) {
    KivRingBufferStream::Create(in, out, timeoutMs, size);
  }
  std::shared_ptr<KivInputStream> in;
  std::shared_ptr<KivOutputStream> out;
};

// The two ways a reader takes bytes: copied out by Read, or lent in place by Peek and
// given back by Consume after they were copied.
enum class Take { kRead, kPeek };
constexpr Take kTakes[] = {Take::kRead, Take::kPeek};

int TakeSome(KivInputStream& in, Take take, char* out, size_t size, size_t& count) {
  if (take == Take::kRead) return in.Read(out, size, count);
  const uint8_t* lent = nullptr;
  const int result = in.Peek(lent, size, count);
  if (result == kKivStreamSuccess) {
    std::copy(lent, lent + count, out);
    in.Consume(count);
  }
  return result;
}

int ReadAll(KivInputStream& in, std::string& text, Take take = Take::kRead) {
  char buffer[1000];
  for (;;) {
    size_t count = 0;
    const int result = TakeSome(in, take, buffer, sizeof buffer, count);
    if (result != kKivStreamSuccess) return result;
    text.append(buffer, count);
  }
}

// What a reader sees after each way the writer can stop.
TEST(KivRingBufferStreamTest, ReaderSeesHowTheWriterEnded) {
  enum class End { None, EndOutput, Abort, DropWriter };
  struct Case {
    End end;
    int lastRead;
    int waitResult;
  } cases[] = {
      {End::None, kKivStreamWouldBlock, kKivStreamTimeout},
      {End::EndOutput, kKivStreamEndOfStream, kKivStreamSuccess},
      {End::Abort, kKivStreamFailure, kKivStreamSuccess},
      {End::DropWriter, kKivStreamFailure, kKivStreamSuccess},
  };
  for (const Take take : kTakes) {
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end) * 10 + static_cast<int>(take));
    Ring ring;
    ASSERT_EQ(ring.out->WriteFully("hello", 5), kKivStreamSuccess);
    if (c.end == End::EndOutput) ring.out->EndOutput();
    if (c.end == End::Abort) ring.out->Abort();
    if (c.end == End::DropWriter) ring.out.reset();
    // The buffered bytes always come first.
    std::string text;
    EXPECT_EQ(ReadAll(*ring.in, text, take), c.lastRead);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(ring.in->WaitReadable(0), c.waitResult);
    if (ring.out) {
      size_t taken = 9;
      EXPECT_EQ(ring.out->Write("x", 1, taken), c.end == End::None ? kKivStreamSuccess
                                                                     : kKivStreamFailure);
    }
  }
  }
}

// Fill levels around the wrap: bytes come out in order, however the writes and reads cut
// the ring.
TEST(KivRingBufferStreamTest, WrapsWithoutLosingBytes) {
  struct Case {
    uint32_t size;
    size_t write;
    size_t read;
  } cases[] = {{8, 3, 5}, {8, 8, 8}, {8, 7, 1}, {32768, 10000, 4096}, {5, 13, 2}};
  for (const Take take : kTakes) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.write) + " " + std::to_string(c.read) +
                 (take == Take::kPeek ? " peek" : " read"));
    Ring ring(c.size, 0);
    std::string sent, received;
    for (int i = 0; sent.size() < 200; ++i) {
      std::string block(c.write, static_cast<char>('a' + i % 26));
      size_t taken = 0;
      const int result = ring.out->Write(block.data(), block.size(), taken);
      ASSERT_TRUE(result == kKivStreamSuccess || result == kKivStreamTimeout);
      sent.append(block, 0, taken);
      std::string piece(c.read, '\0');
      size_t count = 0;
      if (TakeSome(*ring.in, take, piece.data(), piece.size(), count) == kKivStreamSuccess) {
        received.append(piece, 0, count);
      }
    }
    ring.out->EndOutput();
    EXPECT_EQ(ReadAll(*ring.in, received, take), kKivStreamEndOfStream);
    EXPECT_EQ(received, sent);
  }
  }
}

// Lent bytes stay in place: the writer fills only the room left beside them, a peek ends
// at the wrap of the ring, and giving back more than was lent takes no more.
TEST(KivRingBufferStreamTest, LentBytesStayInPlaceUntilGivenBack) {
  Ring ring(8, 0);
  size_t taken = 0;
  ASSERT_EQ(ring.out->Write("abcdef", 6, taken), kKivStreamSuccess);
  const uint8_t* lent = nullptr;
  size_t count = 0;
  ASSERT_EQ(ring.in->Peek(lent, 4, count), kKivStreamSuccess);
  ASSERT_EQ(count, 4u);
  // The ring is full but for two bytes: nothing lent is overwritten.
  ASSERT_EQ(ring.out->Write("ghijkl", 6, taken), kKivStreamSuccess);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(ring.out->Write("x", 1, taken), kKivStreamTimeout);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent), 4), "abcd");
  ring.in->Consume(3);
  // Three free, at the start of the ring; the next peek ends at the wrap.
  ASSERT_EQ(ring.out->Write("mno", 3, taken), kKivStreamSuccess);
  EXPECT_EQ(taken, 3u);
  ASSERT_EQ(ring.in->Peek(lent, 100, count), kKivStreamSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent), count), "defgh");
  ring.in->Consume(100);  // only the five lent
  ASSERT_EQ(ring.in->Peek(lent, 100, count), kKivStreamSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent), count), "mno");
  ring.in->Consume(0);
  ring.in->Consume(3);
  EXPECT_EQ(ring.in->Peek(lent, 100, count), kKivStreamWouldBlock);
  EXPECT_EQ(count, 0u);
  ring.out->EndOutput();
  EXPECT_EQ(ring.in->Peek(lent, 100, count), kKivStreamEndOfStream);
  EXPECT_TRUE(ring.in->CanPeek());
}

// A writer filling lent regions in place: each region is the free room up to the wrap,
// only the committed bytes reach the reader, in order with written ones, and a region is
// never lent over bytes the reader has not given back.
TEST(KivRingBufferStreamTest, LentRegionsFillInPlaceAcrossTheWrap) {
  for (const Take take : kTakes) {
    SCOPED_TRACE(take == Take::kPeek ? "peek" : "read");
    Ring ring(10, 0);
    std::string sent, received;
    const auto fill = [&](size_t want, char first, size_t expectRegion) {
      uint8_t* region = nullptr;
      size_t size = 99;
      ASSERT_TRUE(ring.out->LendRegion(region, size));
      ASSERT_EQ(size, expectRegion);
      const size_t count = std::min(want, size);
      for (size_t i = 0; i < count; ++i) region[i] = static_cast<uint8_t>(first + i);
      ASSERT_TRUE(ring.out->CommitRegion(count));
      sent.append(reinterpret_cast<const char*>(region), count);
    };
    fill(4, 'a', 10);
    size_t taken = 0;
    ASSERT_EQ(ring.out->Write("WXY", 3, taken), kKivStreamSuccess);
    sent += "WXY";
    fill(1, 'k', 3);  // up to the end of the ring
    char buffer[10];
    size_t count = 0;
    ASSERT_EQ(TakeSome(*ring.in, take, buffer, 5, count), kKivStreamSuccess);
    ASSERT_EQ(count, 5u);
    received.append(buffer, count);
    fill(9, 'p', 2);  // two left at the end, then the wrap
    fill(9, 'r', 5);  // the bytes the reader took, up to its next one
    uint8_t* region = nullptr;
    size_t size = 99;
    ASSERT_TRUE(ring.out->LendRegion(region, size));
    EXPECT_EQ(size, 0u);  // full: nothing lent over unread bytes
    EXPECT_FALSE(ring.out->CommitRegion(1));
    EXPECT_TRUE(ring.out->CommitRegion(0));
    ring.out->EndOutput();
    EXPECT_FALSE(ring.out->LendRegion(region, size));
    EXPECT_EQ(ReadAll(*ring.in, received, take), kKivStreamEndOfStream);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(received.size(), 15u);
  }
}

// A region lent before the reader left or the output ended is not taken: the writer learns
// it at its commit, as a Write would; a small region arms the writable callback.
TEST(KivRingBufferStreamTest, LentRegionCommitAfterTheEnd) {
  enum class Then { kRelease, kEnd, kAbort };
  for (const Then then : {Then::kRelease, Then::kEnd, Then::kAbort}) {
    SCOPED_TRACE(static_cast<int>(then));
    Ring ring(100, 0);
    int calls = 0;
    ring.out->SetWritableCallback([&] { ++calls; });
    ASSERT_EQ(ring.out->WriteFully(std::string(60, 'a').data(), 60), kKivStreamSuccess);
    uint8_t* region = nullptr;
    size_t size = 0;
    ASSERT_TRUE(ring.out->LendRegion(region, size));
    ASSERT_EQ(size, 40u);
    std::fill(region, region + size, 'b');
    if (then == Then::kRelease) {
      ring.in->Release();
      EXPECT_EQ(calls, 1);  // 40 free: the writer was told it would be called
    } else if (then == Then::kEnd) {
      ring.out->EndOutput();
    } else {
      ring.out->Abort();
    }
    EXPECT_FALSE(ring.out->CommitRegion(size));
    EXPECT_FALSE(ring.out->LendRegion(region, size));
    if (then == Then::kRelease) continue;
    std::string received;
    EXPECT_EQ(ReadAll(*ring.in, received), then == Then::kEnd ? kKivStreamEndOfStream : kKivStreamFailure);
    EXPECT_EQ(received, std::string(60, 'a'));
  }
}

TEST(KivRingBufferStreamTest, EmptyWriteTakesNothing) {
  Ring ring;
  size_t taken = 1;
  EXPECT_EQ(ring.out->Write("", 0, taken), kKivStreamSuccess);
  EXPECT_EQ(taken, 0u);
  size_t count = 1;
  char c;
  EXPECT_EQ(ring.in->Read(&c, 1, count), kKivStreamWouldBlock);
  EXPECT_EQ(count, 0u);
}

// A full ring: the writer waits its time-out on the test clock, then gives up with what
// it wrote counted.
TEST(KivRingBufferStreamTest, FullRingTimesOutOnTheClock) {
  KivScopedTestClock clock;
  Ring ring(16, 5000);
  const std::string data(40, 'z');
  std::atomic<int> result{1};
  size_t taken = 0;
  std::thread writer([&] { result = ring.out->WriteFully(data.data(), data.size(), &taken); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(4999);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(result, 1);
  clock.Advance(1);
  writer.join();
  EXPECT_EQ(result, kKivStreamTimeout);
  EXPECT_EQ(taken, 16u);
}

// A producer blocked on a full ring fails at once when the reader is released or
// dropped, without any time passing.
TEST(KivRingBufferStreamTest, ReleasedReaderEndsABlockedWriter) {
  for (bool drop : {false, true}) {
    KivScopedTestClock clock;
    Ring ring(16, 30000);
    std::atomic<int> result{1};
    std::thread writer([&] {
      const std::string data(64, 'q');
      result = ring.out->WriteFully(data.data(), data.size());
    });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    if (drop) {
      ring.in.reset();
    } else {
      ring.in->Release();
    }
    writer.join();
    EXPECT_EQ(result, kKivStreamFailure);
  }
}

TEST(KivRingBufferStreamTest, InterruptEndsAWaitingReader) {
  KivScopedTestClock clock;
  Ring ring;
  std::atomic<int> result{1};
  std::thread reader([&] { result = ring.in->WaitReadable(60000); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ring.in->Interrupt();
  reader.join();
  EXPECT_EQ(result, kKivStreamInterrupted);
  EXPECT_EQ(ring.in->WaitReadable(60000), kKivStreamInterrupted);
}

// One byte per 50 ms: the reader wakes for each byte instead of spinning, and never
// sleeps past one.
TEST(KivRingBufferStreamTest, SlowProducerIsFollowedClosely) {
  Ring ring;
  constexpr int kBytes = 20;
  std::thread producer([&] {
    for (int i = 0; i < kBytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(ring.out->WriteFully("b", 1), kKivStreamSuccess);
    }
    ring.out->EndOutput();
  });
  int reads = 0, waits = 0, received = 0;
  for (;;) {
    char buffer[64];
    size_t count = 0;
    const int result = ring.in->Read(buffer, sizeof buffer, count);
    if (result == kKivStreamEndOfStream) break;
    if (result == kKivStreamWouldBlock) {
      ++waits;
      ASSERT_EQ(ring.in->WaitReadable(5000), kKivStreamSuccess);
      continue;
    }
    ASSERT_EQ(result, kKivStreamSuccess);
    ++reads;
    received += static_cast<int>(count);
  }
  producer.join();
  EXPECT_EQ(received, kBytes);
  EXPECT_GE(reads, kBytes - 3);
  EXPECT_LE(reads, kBytes);
  EXPECT_LE(waits, kBytes + 3);
}

// Many bytes through a small ring between two threads arrive whole and in order.
TEST(KivRingBufferStreamTest, ThreadedCopyKeepsEveryByte) {
  for (const Take take : kTakes) {
  SCOPED_TRACE(take == Take::kPeek ? "peek" : "read");
  Ring ring(257, 5000);
  std::string sent;
  for (int i = 0; i < 300000; ++i) sent.push_back(static_cast<char>(i * 7 + i / 251));
  std::thread producer([&] {
    for (size_t at = 0; at < sent.size(); at += 1000) {
      ASSERT_EQ(ring.out->WriteFully(sent.data() + at, std::min<size_t>(1000, sent.size() - at)),
                kKivStreamSuccess);
    }
    ring.out->EndOutput();
  });
  std::string received;
  for (;;) {
    char buffer[777];
    size_t count = 0;
    const int result = TakeSome(*ring.in, take, buffer, sizeof buffer, count);
    if (result == kKivStreamWouldBlock) {
      ASSERT_EQ(ring.in->WaitReadable(5000), kKivStreamSuccess);
      continue;
    }
    if (result != kKivStreamSuccess) {
      EXPECT_EQ(result, kKivStreamEndOfStream);
      break;
    }
    received.append(buffer, count);
  }
  producer.join();
  EXPECT_EQ(received, sent);
  }
}

}  // namespace

namespace {

// A writer that respects the room never waits: a full ring says 0 and calls back once,
// when its reader drained it to half, or when the reader left.
TEST(KivRingBufferStreamTest, RoomAndTheWritableCallback) {
  enum class Then { kDrain, kRelease };
  for (const Take take : kTakes) {
  for (const Then then : {Then::kDrain, Then::kRelease}) {
    SCOPED_TRACE(static_cast<int>(then) * 10 + static_cast<int>(take));
    Ring ring(1000);
    int calls = 0;
    ring.out->SetWritableCallback([&] { ++calls; });
    EXPECT_EQ(ring.out->GetWritableSize(), 1000u);
    ASSERT_EQ(ring.out->WriteFully(std::string(1000, 'a').data(), 1000), kKivStreamSuccess);
    EXPECT_EQ(ring.out->GetWritableSize(), 0u);
    if (then == Then::kRelease) {
      ring.in->Release();
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(ring.out->GetWritableSize(), SIZE_MAX);
      size_t taken = 0;
      EXPECT_EQ(ring.out->Write("x", 1, taken), kKivStreamFailure);
      continue;
    }
    char buffer[400];
    size_t count = 0;
    ASSERT_EQ(TakeSome(*ring.in, take, buffer, sizeof buffer, count), kKivStreamSuccess);
    EXPECT_EQ(calls, 0);  // 400 free: less than half
    ASSERT_EQ(TakeSome(*ring.in, take, buffer, 100, count), kKivStreamSuccess);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(TakeSome(*ring.in, take, buffer, 100, count), kKivStreamSuccess);
    EXPECT_EQ(calls, 1);  // once per time the writer found little room
    EXPECT_EQ(ring.out->GetWritableSize(), 600u);
  }
  }
}

}  // namespace
