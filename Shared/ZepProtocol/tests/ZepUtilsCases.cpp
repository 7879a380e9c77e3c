#include "Shared/ZepProtocol/tests/ZepUtilsCases.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>

#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepUtils.h"
#include "tests/support/KivTestSupport.h"

namespace zeputils {
namespace {

constexpr int32_t kWaitMs = 10000;
constexpr const char* kKeyHex = "0123456789ABCDEF";  // 8 bytes: 01 23 45 67 89 AB CD EF

using Bytes = std::vector<uint8_t>;

const KivCrypto::Key& SessionKey() {
  static const KivCrypto::Key key(kKeyHex);
  return key;
}

Bytes Pattern(std::size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A file holding bytes, open for reading while the object lives.
class File {
 public:
  explicit File(const Bytes& bytes) {
    const std::string path = _dir.File("content");
    kivtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    _fd = open(path.c_str(), O_RDONLY);
  }
  ~File() { close(_fd); }
  int Fd() const { return _fd; }

 private:
  kivtest::TempDir _dir;
  int _fd = -1;
};

Bytes ReadBytes(ZepConnection& c, int id, std::size_t size) {
  Bytes bytes(size);
  EXPECT_EQ(ZepUtils::ReadExactly(&c, id, bytes.data(), static_cast<uint32_t>(size), kWaitMs), Zep::E_OK);
  return bytes;
}

// Reads a block through ZepInputStream in pieces of chunk until it ends (50) or fails.
Bytes ReadBlock(ZepInputStream& in, uint32_t chunk, int32_t* last) {
  Bytes all, buffer(chunk);
  for (;;) {
    int32_t count = 0;
    *last = in.ReadRaw(buffer.data(), chunk, &count);
    if (count > 0) all.insert(all.end(), buffer.begin(), buffer.begin() + count);
    if (*last != Zep::E_OK && *last != Zep::E_END_OF_SEGMENT) return all;
  }
}

// A block that holds no data: 0 with count 0, then 50 with count 0.
void ExpectNoDataThenEnd(ZepConnection& c, int id) {
  ZepInputStream in(&c, id, &SessionKey(), kWaitMs);
  uint8_t buffer[100];
  int32_t count = -1;
  EXPECT_EQ(in.ReadRaw(buffer, 100, &count), Zep::E_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(in.ReadRaw(buffer, 100, &count), Zep::E_END_OF_STREAM);
  EXPECT_EQ(count, 0);
}

void SendScrambled(ZepConnection& c, int id, Bytes data, uint32_t keyPosition) {
  ZepUtils::Scramble(data.data(), static_cast<uint32_t>(data.size()), &SessionKey(), keyPosition);
  ASSERT_EQ(c.Send(id, data.data(), static_cast<uint32_t>(data.size())), Zep::E_OK);
}

const Bytes kFile = Pattern(100000, 1);

// The first fileSize bytes of kFile as a block from offset, announced as size.
int32_t SendFile(ZepConnection& c, int id, std::size_t fileSize, uint32_t offset, uint32_t size,
                 uint32_t* written) {
  File file(Bytes(kFile.begin(), kFile.begin() + fileSize));
  return ZepUtils::WriteSizedBufferFromFileDescriptor(&c, id, file.Fd(), &SessionKey(), offset, size, written);
}

// Raw files sent one after another on one open stream: each arrives whole through a raw
// ZepInputStream, read as the content cache reads (150 % read-ahead, then blocks of
// 128 KiB), and ends at its length at once instead of at the stream's receive time-out.
const std::vector<uint32_t> kRawSizes = {100, 131073, 1048576};
const Bytes kLargeFile = Pattern(1048576, 9);

void SendRawFiles(ZepConnection& c, int id) {
  for (uint32_t size : kRawSizes) {
    File file(Bytes(kLargeFile.begin(), kLargeFile.begin() + size));
    uint32_t written = 0;
    ASSERT_EQ(ZepUtils::WriteSizedBufferFromFileDescriptor(&c, id, file.Fd(), &SessionKey(), 0, size, &written),
              Zep::E_OK);
    ASSERT_EQ(written, size);
  }
}

void ReceiveRawFiles(ZepConnection& c, int id) {
  for (uint32_t size : kRawSizes) {
    SCOPED_TRACE(size);
    const auto start = std::chrono::steady_clock::now();
    // A stream time-out far beyond the bound below, which a loaded machine's slower relay
    // (about 3 s a MiB here) stays well under.
    constexpr int32_t kRawWaitMs = 60000;
    ZepInputStream in(&c, id, &SessionKey(), kRawWaitMs);
    in.SetRawMode(true);
    ASSERT_EQ(in.Prefetch(131072 * 3 / 2), Zep::E_OK);
    Bytes got, buffer(131072);
    int32_t result = Zep::E_OK;
    while (result == Zep::E_OK || result == Zep::E_END_OF_SEGMENT) {
      uint32_t count = 0;
      result = in.ReadBuffered(buffer.data(), static_cast<uint32_t>(buffer.size()), &count);
      got.insert(got.end(), buffer.begin(), buffer.begin() + count);
    }
    EXPECT_EQ(result, Zep::E_END_OF_STREAM);
    EXPECT_EQ(in.GetLastResult(), Zep::E_END_OF_STREAM);
    EXPECT_EQ(in.Skip(UINT32_MAX), 0);
    EXPECT_TRUE(got == Bytes(kLargeFile.begin(), kLargeFile.begin() + size)) << got.size();
    // Ending by the stream's time-out would take kRawWaitMs; the TCP relay's 64 KiB window
    // refilled every 200 ms alone costs about 3 s per MiB.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(elapsed.count(), kRawWaitMs / 4);
    printf("raw file of %u bytes in %lld ms\n", size, static_cast<long long>(elapsed.count()));
  }
}

std::vector<Case> MakeCases() {
  std::vector<Case> cases;
  // 00 00 00 00 on the wire; read back empty with a warning, and as no array.
  cases.push_back({"EmptySizedBuffer",
                   [](ZepConnection& c, int id) {
                     for (int i = 0; i < 3; ++i) ASSERT_EQ(ZepUtils::WriteSizedBuffer(&c, id, nullptr, 0), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     EXPECT_EQ(ReadBytes(c, id, 4), Bytes(4, 0));
                     kivtest::LogCapture log;
                     uint8_t buffer[16];
                     uint32_t size = 99;
                     EXPECT_EQ(ZepUtils::ReadSizedBuffer(&c, id, buffer, sizeof buffer, &size, kWaitMs), Zep::E_OK);
                     EXPECT_EQ(size, 0u);
                     EXPECT_TRUE(log.Contains("Reading empty buffer")) << log.Text();
                     uint8_t* bytes = buffer;
                     EXPECT_EQ(ZepUtils::AllocAndReadSizedBuffer(&c, id, &bytes, &size, kWaitMs), Zep::E_OK);
                     EXPECT_EQ(bytes, nullptr);
                     EXPECT_EQ(size, 0u);
                   }});
  // The server side's 16383-byte buffer refuses 16384 bytes and leaves them on the stream.
  cases.push_back({"SizedBufferTooBigForTheBuffer",
                   [](ZepConnection& c, int id) {
                     const Bytes data = Pattern(16384, 2);
                     ASSERT_EQ(ZepUtils::WriteSizedBuffer(&c, id, data.data(), 16384), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     Bytes buffer(16383);
                     uint32_t size = 99;
                     kivtest::LogCapture log;
                     EXPECT_EQ(ZepUtils::ReadSizedBuffer(&c, id, buffer.data(), 16383, &size, kWaitMs), Zep::E_ERROR);
                     EXPECT_EQ(size, 0u);
                     EXPECT_TRUE(log.Contains("CANNOT FIT IN READ BUFFER"));
                     EXPECT_EQ(ReadBytes(c, id, 16384), Pattern(16384, 2));
                   }});
  // 1048577 is refused before the payload (none follows here); 1048576 comes whole, with
  // the room for a terminator.
  cases.push_back({"AllocatingReadBound",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSize(&c, id, ZepUtils::kMaxAllocatedBuffer + 1), Zep::E_OK);
                     const Bytes data = Pattern(ZepUtils::kMaxAllocatedBuffer, 3);
                     ASSERT_EQ(ZepUtils::WriteSizedBuffer(&c, id, data.data(), ZepUtils::kMaxAllocatedBuffer), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     uint8_t* bytes = nullptr;
                     uint32_t size = 99;
                     EXPECT_EQ(ZepUtils::AllocAndReadSizedBuffer(&c, id, &bytes, &size, kWaitMs), Zep::E_ERROR);
                     EXPECT_EQ(bytes, nullptr);
                     EXPECT_EQ(size, 0u);
                     ASSERT_EQ(ZepUtils::AllocAndReadSizedBuffer(&c, id, &bytes, &size, kWaitMs), Zep::E_OK);
                     std::unique_ptr<uint8_t[]> owned(bytes);
                     ASSERT_EQ(size, ZepUtils::kMaxAllocatedBuffer);
                     owned[size] = 0;  // the extra byte is there
                     EXPECT_EQ(Bytes(bytes, bytes + size), Pattern(size, 3));
                   }});
  // From offset 5 with an 8-byte key: data byte 0 goes with key byte 5, byte 3 with key
  // byte 0. The captured block is read again by the independent Python reference.
  cases.push_back({"FileBlockScramblingOnTheWire",
                   [](ZepConnection& c, int id) {
                     uint32_t written = 0;
                     ASSERT_EQ(SendFile(c, id, 1000, 5, 995, &written), Zep::E_OK);
                     EXPECT_EQ(written, 995u);
                   },
                   [](ZepConnection& c, int id) {
                     const Bytes block = ReadBytes(c, id, 8 + 995);
                     EXPECT_EQ(Bytes(block.begin(), block.begin() + 8), (Bytes{0, 0, 3, 0xe3, 0, 0, 0, 5}));
                     const uint8_t* key = SessionKey().GetData();
                     EXPECT_EQ(block[8], kFile[5] ^ key[5]);
                     EXPECT_EQ(block[8 + 3], kFile[8] ^ key[0]);
                     kivtest::TempDir dir;
                     ASSERT_TRUE(kivtest::WriteFile(dir.File("block"), std::string(kKeyHex) + "\n" + Hex(block) + "\n"));
                     std::string output;
                     ASSERT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() +
                                                       "/Shared/ZepProtocol/tests/zep_block_reference.py < " +
                                                       dir.File("block"),
                                                   &output),
                               0);
                     EXPECT_EQ(output, "995 5 " + Hex(Bytes(kFile.begin() + 5, kFile.begin() + 1000)) + "\n");
                   }});
  // A whole file from offset 5 through ZepInputStream in uneven reads; the stream stays
  // open for the next message.
  cases.push_back({"FileFromAnOffsetThroughTheInputStream",
                   [](ZepConnection& c, int id) {
                     uint32_t written = 0;
                     ASSERT_EQ(SendFile(c, id, kFile.size(), 5, static_cast<uint32_t>(kFile.size() - 5), &written),
                               Zep::E_OK);
                     EXPECT_EQ(written, kFile.size() - 5);
                     const uint8_t next[] = {'o', 'k'};
                     ASSERT_EQ(ZepUtils::WriteSizedBuffer(&c, id, next, 2), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     ZepInputStream in(&c, id, &SessionKey(), kWaitMs);
                     Bytes got, buffer(7001);
                     while (got.size() < kFile.size() - 5) {
                       int32_t count = 0;
                       const uint32_t want = std::min<uint32_t>(7001, static_cast<uint32_t>(kFile.size() - 5 - got.size()));
                       ASSERT_EQ(in.ReadRaw(buffer.data(), want, &count), Zep::E_OK);
                       ASSERT_EQ(count, static_cast<int32_t>(want));
                       got.insert(got.end(), buffer.begin(), buffer.begin() + count);
                     }
                     EXPECT_TRUE(got == Bytes(kFile.begin() + 5, kFile.end()));
                     EXPECT_EQ(in.GetLastResult(), Zep::E_OK);
                     EXPECT_EQ(in.GetKeyPosition(), kFile.size());
                     uint8_t next[8];
                     uint32_t size = 0;
                     EXPECT_EQ(ZepUtils::ReadSizedBuffer(&c, id, next, sizeof next, &size, kWaitMs), Zep::E_OK);
                     EXPECT_EQ(std::string(next, next + size), "ok");
                   }});
  // A file one byte longer than announced: all of it is sent, then the writer reports 10.
  cases.push_back({"FileLongerThanAnnounced",
                   [](ZepConnection& c, int id) {
                     uint32_t written = 7;
                     EXPECT_EQ(SendFile(c, id, 1000, 1, 998, &written), Zep::E_ERROR);
                     EXPECT_EQ(written, 7u);
                   },
                   [](ZepConnection& c, int id) {
                     ZepInputStream in(&c, id, &SessionKey(), kWaitMs);
                     Bytes got(999);
                     int32_t count = 0;
                     ASSERT_EQ(in.ReadRaw(got.data(), 998, &count), Zep::E_OK);
                     ASSERT_EQ(in.ReadRaw(got.data() + 998, 1, &count), Zep::E_OK);
                     EXPECT_EQ(in.GetBlockLength(), 998u);
                     EXPECT_TRUE(got == Bytes(kFile.begin() + 1, kFile.begin() + 1000));
                   }});
  // Transcoded content: the placeholder length, sends of any size, then the stream closed;
  // read to 50 in pieces that do not divide it.
  cases.push_back({"TranscodedBlockReadsToTheEndOfTheStream",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSizeAndOffset(&c, id, ZepUtils::kTranscodedBlockLength, 0), Zep::E_OK);
                     uint32_t position = 0;
                     for (std::size_t size : {1u, 4999u, 30000u, 13u}) {
                       SendScrambled(c, id, Bytes(kFile.begin() + position, kFile.begin() + position + size), position);
                       position += static_cast<uint32_t>(size);
                     }
                     ASSERT_EQ(c.CloseStream(id, false), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     ZepInputStream in(&c, id, &SessionKey(), kWaitMs);
                     int32_t last = 0;
                     const Bytes got = ReadBlock(in, 4096, &last);
                     EXPECT_EQ(last, Zep::E_END_OF_STREAM);
                     EXPECT_EQ(in.GetLastResult(), Zep::E_END_OF_STREAM);
                     EXPECT_TRUE(got == Bytes(kFile.begin(), kFile.begin() + 35013)) << got.size();
                   }});
  // A stream that ends right after the header: 0 with count 0, then 50.
  cases.push_back({"StreamEndsAfterTheHeader",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSizeAndOffset(&c, id, ZepUtils::kTranscodedBlockLength, 0), Zep::E_OK);
                     ASSERT_EQ(c.CloseStream(id, false), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     ExpectNoDataThenEnd(c, id);
                   }});
  // A block of length 0 ends without asking the stream for nothing for ever; the next
  // message on the stream is intact.
  cases.push_back({"ZeroLengthBlockEnds",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSizeAndOffset(&c, id, 0, 1000), Zep::E_OK);
                     const uint8_t next[] = {'n', 'e', 'x', 't'};
                     ASSERT_EQ(ZepUtils::WriteSizedBuffer(&c, id, next, 4), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     ExpectNoDataThenEnd(c, id);
                     uint8_t buffer[100];
                     uint32_t size = 0;
                     EXPECT_EQ(ZepUtils::ReadSizedBuffer(&c, id, buffer, sizeof buffer, &size, kWaitMs), Zep::E_OK);
                     EXPECT_EQ(std::string(buffer, buffer + size), "next");
                   }});
  // A segment closed after 10 of 100 bytes: 51 with 10, then byte 11 on, unscrambled with
  // the key position advanced by 10.
  cases.push_back({"SegmentEndAfterTenBytes",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSizeAndOffset(&c, id, 100, 3), Zep::E_OK);
                     SendScrambled(c, id, Bytes(kFile.begin(), kFile.begin() + 10), 3);
                     ASSERT_EQ(c.CloseSegment(id), Zep::E_OK);
                     SendScrambled(c, id, Bytes(kFile.begin() + 10, kFile.begin() + 100), 13);
                   },
                   [](ZepConnection& c, int id) {
                     ZepInputStream in(&c, id, &SessionKey(), kWaitMs);
                     Bytes got(100);
                     int32_t count = -1;
                     EXPECT_EQ(in.ReadRaw(got.data(), 100, &count), Zep::E_END_OF_SEGMENT);
                     EXPECT_EQ(count, 10);
                     EXPECT_EQ(in.GetKeyPosition(), 13u);
                     EXPECT_EQ(in.ReadRaw(got.data() + 10, 90, &count), Zep::E_OK);
                     EXPECT_EQ(count, 90);
                     EXPECT_TRUE(got == Bytes(kFile.begin(), kFile.begin() + 100));
                   }});
  // The key position wraps at 2^32 without a jump in the key pattern.
  cases.push_back({"KeyPositionWrapsAt32Bits",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSizeAndOffset(&c, id, 16, 0xFFFFFFFCu), Zep::E_OK);
                     SendScrambled(c, id, Bytes(kFile.begin(), kFile.begin() + 16), 0xFFFFFFFCu);
                   },
                   [](ZepConnection& c, int id) {
                     ZepInputStream in(&c, id, &SessionKey(), kWaitMs);
                     Bytes got(16);
                     int32_t count = -1;
                     EXPECT_EQ(in.ReadRaw(got.data(), 16, &count), Zep::E_OK);
                     EXPECT_TRUE(got == Bytes(kFile.begin(), kFile.begin() + 16));
                     EXPECT_EQ(in.GetKeyPosition(), 12u);
                   }});
  // A sized buffer cut short by the end of the stream fails with the transport's code.
  cases.push_back({"SizedBufferCutShort",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSize(&c, id, 100), Zep::E_OK);
                     const Bytes part = Pattern(10, 4);
                     ASSERT_EQ(c.Send(id, part.data(), 10), Zep::E_OK);
                     ASSERT_EQ(c.CloseStream(id, false), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     uint8_t* bytes = nullptr;
                     uint32_t size = 99;
                     EXPECT_EQ(ZepUtils::AllocAndReadSizedBuffer(&c, id, &bytes, &size, kWaitMs), Zep::E_END_OF_STREAM);
                     EXPECT_EQ(bytes, nullptr);
                     EXPECT_EQ(size, 0u);
                   }});
  cases.push_back({"RawFilesEndAtTheirLengthOnAnOpenStream", SendRawFiles, ReceiveRawFiles});
  // A raw block whose sender closes early is a failure after the bytes that came, never
  // a complete file.
  cases.push_back({"RawBlockCutShortFails",
                   [](ZepConnection& c, int id) {
                     ASSERT_EQ(ZepUtils::WriteSizeAndOffset(&c, id, 1000, 0), Zep::E_OK);
                     SendScrambled(c, id, Bytes(kFile.begin(), kFile.begin() + 500), 0);
                     ASSERT_EQ(c.CloseStream(id, false), Zep::E_OK);
                   },
                   [](ZepConnection& c, int id) {
                     ZepInputStream in(&c, id, &SessionKey(), kWaitMs);
                     in.SetRawMode(true);
                     Bytes got(1000);
                     uint32_t count = 0;
                     EXPECT_EQ(in.ReadBuffered(got.data(), 1000, &count), Zep::E_OK);
                     EXPECT_EQ(count, 500u);
                     EXPECT_EQ(in.ReadBuffered(got.data(), 1000, &count), Zep::E_PROTOCOL);
                     EXPECT_TRUE(in.IsFailed());
                     EXPECT_EQ(in.Skip(100), -1);
                   }});
  return cases;
}

}  // namespace

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = MakeCases();
  return cases;
}

void Run(const Case& c, ZepConnection& from, ZepConnection& to) {
  std::thread writer([&] {
    int sent = -1;
    ASSERT_EQ(from.OpenStream(&sent), Zep::E_OK);
    c.writer(from, sent);
    // A close waits until the reader took everything; a stream the case closed is gone.
    if (from.IsStreamOpened(sent)) from.CloseStream(sent, false);
  });
  int received = -1;
  const int32_t waited = to.WaitForNewStream(&received, kWaitMs);
  EXPECT_EQ(waited, Zep::E_OK);
  if (waited == Zep::E_OK) {
    c.reader(to, received);
    // What the case left unread, up to the end of the stream.
    uint8_t rest[4096];
    int32_t count = 0;
    int32_t result = Zep::E_OK;
    while (result == Zep::E_OK || result == Zep::E_END_OF_SEGMENT) {
      result = to.Recv(received, rest, sizeof rest, &count, kWaitMs);
    }
    // 30: the case already read the end.
    EXPECT_TRUE(result == Zep::E_END_OF_STREAM || result == Zep::E_INVALID_STREAM) << result;
    if (to.IsStreamOpened(received)) to.CloseStream(received, false);
  }
  writer.join();
}

}  // namespace zeputils
