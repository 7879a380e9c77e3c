/*
 * Moves counted data over a Zep stream, as small messages or as blocks of a file. Sizes are
 * converted by WriteWords and ReadWords, and ReadExactly turns partial receives into whole ones.
 * For a file, WriteSizedBufferFromFileDescriptor sends size and offset, then pieces scrambled by
 * file position; ZepInputStream::ReadRaw takes that header on its first call and undoes the XOR
 * from the same position, so both ends need the same key. Between calls, _lastResult holds the end
 * or failure that the next ReadRaw reports.
 */
#include "Shared/ZepProtocol/ZepUtils.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivBase/KivUtil.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"

namespace {

// The casts come first because a uint8_t promotes to signed int, which cannot hold a byte of 0x80
// or more shifted by 24. Bytes 00 01 00 02 give 65538.
uint32_t GetBigEndian(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

}  // namespace

namespace ZepUtils {

// With a 16-byte key and keyPosition 18, data[0] meets key byte 2, data[13] meets byte 15 and
// data[14] starts again at byte 0.
void Scramble(uint8_t* data, uint32_t size, const KivCrypto::Key* key, uint32_t keyPosition) {
  // This return also keeps a zero length out of the modulo below.
  if (key == nullptr || key->GetSize() <= 0) return;
  const unsigned char* keyData = key->GetData();
  const uint32_t keyLength = static_cast<uint32_t>(key->GetSize());
  uint32_t k = keyPosition % keyLength;
  for (uint32_t i = 0; i < size; ++i) {
    data[i] ^= keyData[k];
    if (++k == keyLength) k = 0;
  }
}

int32_t ReadExactly(ZepConnection* connection, int streamId, uint8_t* buffer, uint32_t size,
                    int32_t timeoutMs) {
  uint32_t got = 0;
  // Recv may deliver less than asked, so each pass asks for the rest with the full timeoutMs; the
  // whole read can take longer than that. Size 0 succeeds without touching the connection.
  while (got < size) {
    int32_t recvSize = 0;
    const int32_t result = connection->Recv(streamId, buffer + got, size - got, &recvSize, timeoutMs);
    if (result != Zep::E_OK) {
      KIV_ERROR("ZepUtils::ReadExactly() FAILED - ZEP::recv( buffer chunk ) failed with error %d", result);
      return result;
    }
    KIV_ASSERT(recvSize > 0);
    if (recvSize > 0) got += static_cast<uint32_t>(recvSize);
  }
  return Zep::E_OK;
}

namespace {

// One send of count big-endian words.
int32_t WriteWords(ZepConnection* connection, int streamId, const uint32_t* words, uint32_t count) {
  // Room for two words: count must not exceed 2, here and in ReadWords.
  uint8_t bytes[8];
  for (uint32_t i = 0; i < count; ++i) KivPutBigEndian32(bytes + 4 * i, words[i]);
  return connection->Send(streamId, bytes, 4 * count);
}

// count big-endian words; the outputs are untouched on failure.
int32_t ReadWords(ZepConnection* connection, int streamId, uint32_t* const* words, uint32_t count,
                  int32_t timeoutMs) {
  uint8_t bytes[8];
  const int32_t result = ReadExactly(connection, streamId, bytes, 4 * count, timeoutMs);
  if (result != Zep::E_OK) return result;
  for (uint32_t i = 0; i < count; ++i) *words[i] = GetBigEndian(bytes + 4 * i);
  return Zep::E_OK;
}

}  // namespace

int32_t WriteSize(ZepConnection* connection, int streamId, uint32_t size) {
  const int32_t result = WriteWords(connection, streamId, &size, 1);
  if (result != Zep::E_OK) KIV_ERROR("ZepUtils::WriteSize() failed with error %d", result);
  return result;
}

int32_t ReadSize(ZepConnection* connection, int streamId, uint32_t* size, int32_t timeoutMs) {
  // The address of the pointer serves as an array of one output.
  const int32_t result = ReadWords(connection, streamId, &size, 1, timeoutMs);
  if (result != Zep::E_OK) KIV_ERROR("ZepUtils::ReadSize() failed with error %d", result);
  return result;
}

int32_t WriteSizeAndOffset(ZepConnection* connection, int streamId, uint32_t size, uint32_t offset) {
  // ReadSizeAndOffset lists its outputs in this same order; change both together.
  const uint32_t words[2] = {size, offset};
  const int32_t result = WriteWords(connection, streamId, words, 2);
  if (result != Zep::E_OK) KIV_ERROR("ZepUtils::WriteSizeAndOffset() failed with error %d", result);
  return result;
}

int32_t ReadSizeAndOffset(ZepConnection* connection, int streamId, uint32_t* size, uint32_t* offset,
                          int32_t timeoutMs) {
  uint32_t* const words[2] = {size, offset};
  const int32_t result = ReadWords(connection, streamId, words, 2, timeoutMs);
  if (result != Zep::E_OK) KIV_ERROR("ZepUtils::ReadSizeAndOffset() failed with error %d", result);
  return result;
}

int32_t WriteSizedBuffer(ZepConnection* connection, int streamId, const uint8_t* bytes, uint32_t size) {
  int32_t result = WriteSize(connection, streamId, size);
  // An empty buffer is its size alone.
  if (result == Zep::E_OK && size > 0) result = connection->Send(streamId, bytes, size);
  if (result != Zep::E_OK) KIV_ERROR("ZepUtils::WriteSizedBuffer() failed with error %d", result);
  return result;
}

// *size stays 0 until the whole payload is in, so a failed call reports no partial length. An
// announced size equal to bufferSize still fits.
int32_t ReadSizedBuffer(ZepConnection* connection, int streamId, uint8_t* buffer, uint32_t bufferSize,
                        uint32_t* size, int32_t timeoutMs) {
  *size = 0;
  uint32_t announced = 0;
  int32_t result = ReadSize(connection, streamId, &announced, timeoutMs);
  if (result == Zep::E_OK && announced > bufferSize) {
    KIV_ASSERT(false);
    KIV_ERROR("ZepUtils::ReadSizedBuffer - FAILED BECAUSE SIZED BUFFER CANNOT FIT IN READ BUFFER");
    return Zep::E_ERROR;
  }
  if (result == Zep::E_OK) result = ReadExactly(connection, streamId, buffer, announced, timeoutMs);
  if (result != Zep::E_OK) {
    KIV_ERROR("ZepUtils::ReadSizedBuffer() failed with error %d", result);
    return result;
  }
  *size = announced;
  if (announced == 0) KIV_WARNING("Reading empty buffer");
  return Zep::E_OK;
}

// The caller frees the array with delete[]. E_OK with a null *bytes means an empty buffer, so the
// result alone does not prove there is an array.
int32_t AllocAndReadSizedBuffer(ZepConnection* connection, int streamId, uint8_t** bytes,
                                uint32_t* size, int32_t timeoutMs) {
  *bytes = nullptr;
  *size = 0;
  uint32_t announced = 0;
  int32_t result = ReadSize(connection, streamId, &announced, timeoutMs);
  if (result != Zep::E_OK) {
    KIV_ERROR("ZepUtils::AllocAndReadSizedBuffer() failed with error %d", result);
    return result;
  }
  // Besides capping memory, the limit keeps announced + 1 from wrapping to 0 at 4294967295.
  if (announced > kMaxAllocatedBuffer) {
    KIV_ERROR("ZepUtils::AllocAndReadSizedBuffer(): blocked unexpectedly large buffer (%u bytes) allocation",
              announced);
    KIV_ASSERT(false);
    return Zep::E_ERROR;
  }
  if (announced == 0) return Zep::E_OK;
  // The extra byte is neither set nor counted in *size; a caller that wants a terminator writes
  // it.
  uint8_t* array = new (std::nothrow) uint8_t[announced + 1];
  if (array == nullptr) {
    KIV_ERROR("ZepUtils::AllocAndReadSizedBuffer() failed to allocated %u", announced + 1);
    return Zep::E_ERROR;
  }
  result = ReadExactly(connection, streamId, array, announced, timeoutMs);
  if (result != Zep::E_OK) {
    KIV_ERROR("ZepUtils::AllocAndReadSizedBuffer() failed with error %d", result);
    // *bytes is still null, so the caller could not free this array.
    delete[] array;
    return result;
  }
  *bytes = array;
  *size = announced;
  return Zep::E_OK;
}

int32_t WriteSizedBufferFromFileDescriptor(ZepConnection* connection, int streamId, int fd,
                                           const KivCrypto::Key* key, uint32_t offset, uint32_t size,
                                           uint32_t* bytesWritten) {
  KIV_ASSERT(fd >= 0);
  // This moves the descriptor's own position, which is not put back afterwards.
  lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  int32_t result = WriteSizeAndOffset(connection, streamId, size, offset);
  if (result != Zep::E_OK) {
    KIV_ERROR("ZepUtils::WriteSizedBufferFromFileDescriptor(sid=%d): FAILED to write block size with error %d",
              streamId, result);
    return result;
  }
  // For size 0 the first read asks for 0 bytes and gets 0, so the block is its header alone.
  const uint32_t readLength = size < kFileChunk ? size : kFileChunk;
  uint8_t buffer[kFileChunk];
  uint32_t sent = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, readLength);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      KIV_ERROR("ZepUtils::WriteSizedBufferFromFileDescriptor(sid=%d): read(file) failed", streamId);
      return Zep::E_ERROR;
    }
    // Reading on to the end of the file, instead of stopping at size, is what reveals growth: sent
    // then exceeds size.
    if (got == 0) {
      if (sent != size) {
        KIV_ERROR("ZepUtils::WriteSizedBufferFromFileDescriptor(sid=%d): ZEP::send() - file size changed unexpectedly",
                  streamId);
        return Zep::E_ERROR;
      }
      if (bytesWritten != nullptr) *bytesWritten = sent;
      return Zep::E_OK;
    }
    const uint32_t count = static_cast<uint32_t>(got);
    // The key follows the file position, so the receiver may split the bytes differently. At
    // offset 100000, a first piece of 32768 bytes puts the second at 132768.
    Scramble(buffer, count, key, offset + sent);
    result = connection->Send(streamId, buffer, count);
    if (result != Zep::E_OK) {
      KIV_ERROR("ZepUtils::WriteSizedBufferFromFileDescriptor(sid=%d): ZEP::send() failed with error %d",
                streamId, result);
      return result;
    }
    sent += count;
  }
}

}  // namespace ZepUtils

// Receives nothing yet; the connection and key must outlive this object.
ZepInputStream::ZepInputStream(ZepConnection* connection, int streamId, const KivCrypto::Key* key,
                               int32_t timeoutMs)
    : _timeoutMs(timeoutMs), _connection(connection), _streamId(streamId), _key(key) {}

// ReadRaw returns Zep codes directly as the interface's codes, so the numbers must agree.
static_assert(InputStreamInterface::kEndOfStream == Zep::E_END_OF_STREAM &&
              InputStreamInterface::kEndOfSegment == Zep::E_END_OF_SEGMENT);

// A raw block of 100 bytes read 60 at a time gives 0 with count 60, 0 with count 40, then 50 with
// count 0. A result of 0 can thus come with fewer bytes than asked.
int32_t ZepInputStream::ReadRaw(uint8_t* buffer, uint32_t size, int32_t* count) {
  if (!_headerRead) {
    // Set before the attempt, so a failed header read is not retried; later calls return the same
    // failure.
    _headerRead = true;
    _lastResult = ZepUtils::ReadSizeAndOffset(_connection, _streamId, &_blockLength, &_keyPosition, _timeoutMs);
    _remaining = _blockLength;
    // A block without data is complete at once: asking the stream for 0 bytes would never
    // progress, and its next bytes belong to the next reply.
    if (_lastResult == Zep::E_OK && _blockLength == 0) {
      _lastResult = Zep::E_END_OF_STREAM;
      *count = 0;
      return Zep::E_OK;
    }
  }
  if (_lastResult == Zep::E_END_OF_STREAM) {
    *count = 0;
    return Zep::E_END_OF_STREAM;
  }
  if (_lastResult != Zep::E_OK) {
    *count = -1;
    return _lastResult;
  }
  uint32_t total = 0;
  while (size > 0 && (!_raw || _remaining > 0)) {
    int32_t receivedSize = 0;
    // Raw mode must not take bytes of the next reply, so it asks for no more than remains.
    // Otherwise the block length caps one Recv, not the total: length 100 and size 250 ask for at
    // most 100 at a time.
    const uint32_t limit = _raw ? _remaining : _blockLength;
    const uint32_t want = size < limit ? size : limit;
    _lastResult = _connection->Recv(_streamId, buffer, want, &receivedSize, _timeoutMs);
    const uint32_t received = receivedSize > 0 ? static_cast<uint32_t>(receivedSize) : 0;
    if (_lastResult == Zep::E_END_OF_STREAM) {
      KIV_INFO("ZepInputStream::ReadRaw(): Recv() reached EOS");
      KIV_ASSERT(0 == receivedSize);
      if (_raw) {
        // The sender closed before the announced length: the file is incomplete.
        KIV_ERROR("ZepInputStream::ReadRaw(): stream ended %u bytes before the end of a raw block of %u bytes",
                  _remaining, _blockLength);
        _lastResult = Zep::E_PROTOCOL;
        // If this call already has bytes, they go out with E_OK and the next call reports
        // E_PROTOCOL with count -1.
        if (total == 0) {
          *count = -1;
          return _lastResult;
        }
      }
      break;
    }
    if (_lastResult != Zep::E_OK && _lastResult != Zep::E_END_OF_SEGMENT) {
      KIV_ERROR("ZepInputStream::ReadRaw(): Recv() failed with error %d", _lastResult);
      *count = -1;
      return _lastResult;
    }
    if (_lastResult == Zep::E_OK) KIV_ASSERT(receivedSize > 0);
    // Must precede the updates below, which move the position and buffer past these bytes.
    ZepUtils::Scramble(buffer, received, _key, _keyPosition);
    _keyPosition += received;
    // Other content may run past its announced length, where this unsigned count would wrap.
    _remaining -= _raw ? received : 0;
    buffer += received;
    total += received;
    size -= received;
    if (_lastResult == Zep::E_END_OF_SEGMENT) {
      KIV_INFO("ZepInputStream::ReadRaw(): Recv() reached end of segment");
      // A segment end is not final: left in _lastResult, it would make the next call return count
      // -1 as a failure.
      _lastResult = _raw && _remaining == 0 ? Zep::E_END_OF_STREAM : Zep::E_OK;
      *count = static_cast<int32_t>(total);
      return Zep::E_END_OF_SEGMENT;
    }
  }
  // The whole raw block is here: the next read reports the end without waiting.
  if (_raw && _remaining == 0 && _lastResult == Zep::E_OK) _lastResult = Zep::E_END_OF_STREAM;
  *count = static_cast<int32_t>(total);
  return Zep::E_OK;
}
