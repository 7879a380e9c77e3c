// Framing on a Zep stream: sizes and sized buffers for messages, and file blocks (a length
// and file offset, then the bytes XOR-ed with the session key) for content. Integers are
// 32-bit big-endian. Every function returns the transport's result code.
#pragma once

#include <cstdint>

#include "Shared/KivBase/InputStreamInterface.h"

class ZepConnection;
namespace KivCrypto {
class Key;
}

namespace ZepUtils {

// The length announced for transcoded content, which runs until the sender closes.
constexpr uint32_t kTranscodedBlockLength = 104857600;
// The most AllocAndReadSizedBuffer accepts.
constexpr uint32_t kMaxAllocatedBuffer = 1048576;
// Files are read and sent in pieces of at most this size.
constexpr uint32_t kFileChunk = 32768;

// XOR of data[i] with key byte (keyPosition + i) mod the key length; nothing for an empty
// key or none. Its own inverse. The position wraps at 2^32, which every key size divides.
void Scramble(uint8_t* data, uint32_t size, const KivCrypto::Key* key, uint32_t keyPosition);

// Receives until size bytes are in buffer; a failure leaves what came in the buffer.
int32_t ReadExactly(ZepConnection* connection, int streamId, uint8_t* buffer, uint32_t size,
                    int32_t timeoutMs);
int32_t WriteSize(ZepConnection* connection, int streamId, uint32_t size);
int32_t ReadSize(ZepConnection* connection, int streamId, uint32_t* size, int32_t timeoutMs);
// The block header, in one send.
int32_t WriteSizeAndOffset(ZepConnection* connection, int streamId, uint32_t size, uint32_t offset);
int32_t ReadSizeAndOffset(ZepConnection* connection, int streamId, uint32_t* size, uint32_t* offset,
                          int32_t timeoutMs);
int32_t WriteSizedBuffer(ZepConnection* connection, int streamId, const uint8_t* bytes, uint32_t size);
// Into the caller's buffer; a size above bufferSize is refused with Zep::E_ERROR and its
// payload left on the stream (the caller gives the stream up).
int32_t ReadSizedBuffer(ZepConnection* connection, int streamId, uint8_t* buffer, uint32_t bufferSize,
                        uint32_t* size, int32_t timeoutMs);
// Into a new[] array of size + 1 bytes (room for a terminator), or none for size 0; sizes
// above kMaxAllocatedBuffer are refused before anything is allocated.
int32_t AllocAndReadSizedBuffer(ZepConnection* connection, int streamId, uint8_t** bytes,
                                uint32_t* size, int32_t timeoutMs);
// One file block from fd (left open): size must be the bytes from offset to the end of the
// file; a file that grew or shrank meanwhile ends with Zep::E_ERROR.
int32_t WriteSizedBufferFromFileDescriptor(ZepConnection* connection, int streamId, int fd,
                                           const KivCrypto::Key* key, uint32_t offset, uint32_t size,
                                           uint32_t* bytesWritten);

}  // namespace ZepUtils

// The reading side of one file block. The first read takes the header. Transcoded content
// reads on past the placeholder length to the end of the stream. A raw block ends at its
// announced length, and the sender leaves the stream open for the next request: in raw
// mode reads stop there (0, then 50) without touching the stream again, and a stream that
// ends before the length is a failure. The owner reads GetLastResult after the transfer:
// 0 or 50 is complete.
class ZepInputStream : public InputStreamInterface {
 public:
  ZepInputStream(ZepConnection* connection, int streamId, const KivCrypto::Key* key, int32_t timeoutMs);

  // Before the first read: whether the block is raw content (its length is exact).
  void SetRawMode(bool raw) { _raw = raw; }
  bool IsRawMode() const { return _raw; }

  // 0 when size bytes came; 51 with the bytes before a segment end; 50 (count 0) on the
  // call after the stream ended; another code with count -1 on failure. A block of length
  // 0 has no data: 0 with count 0, then 50, without touching the stream.
  int32_t ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) override;

  int32_t GetLastResult() const { return _lastResult; }
  uint32_t GetBlockLength() const { return _blockLength; }
  uint32_t GetKeyPosition() const { return _keyPosition; }

 private:
  int32_t _timeoutMs;
  bool _headerRead = false;
  int32_t _lastResult = 0;
  ZepConnection* _connection;  // not owned
  int _streamId;
  const KivCrypto::Key* _key;  // not owned
  uint32_t _blockLength = 0;
  uint32_t _keyPosition = 0;  // the header's offset, advanced by every byte delivered
  bool _raw = false;
  uint32_t _remaining = 0;  // raw mode: bytes of the block not read yet
};
