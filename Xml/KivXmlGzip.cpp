/*
 * Packs text into gzip members and unpacks them with zlib in raw deflate mode, so the gzip header
 * and trailer are handled by hand. The writer emits the header on construction, compressed data as
 * it is written and the trailer at the end, so a member is whole only once Finish has succeeded.
 * The reader passes over the header, sizes its output from the trailer and inflates into a
 * growable buffer. Decompressor and buffer are kept per thread, each with a busy flag that sends a
 * nested use to a private one.
 */
#include "Xml/KivXmlGzip.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

const unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// Low byte first, as the gzip trailer requires: 0x01020304 becomes 04 03 02 01.
void AppendLittleEndian(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

KivXmlGzipWriter::KivXmlGzipWriter(std::string& out) : _out(out) {
  // Negative window bits ask zlib for raw deflate with a 32 KiB window and no wrapper of its own.
  _ok = deflateInit2(&_stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  _crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  _out.append(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
}

KivXmlGzipWriter::~KivXmlGzipWriter() {
  if (_ok) deflateEnd(&_stream);
}

// Drains the compressor chunk by chunk. Without Z_FINISH, a completely filled chunk may mean more
// output is waiting, so it goes round again, and spare room means the input is used up. With
// Z_FINISH only Z_STREAM_END counts as success.
bool KivXmlGzipWriter::Deflate(int flush) {
  char chunk[16384];
  for (;;) {
    _stream.next_out = reinterpret_cast<Bytef*>(chunk);
    _stream.avail_out = sizeof chunk;
    int rc = deflate(&_stream, flush);
    if (rc == Z_STREAM_ERROR) return false;
    _out.append(chunk, sizeof chunk - _stream.avail_out);
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    } else if (_stream.avail_out != 0) {
      return true;
    }
  }
}

bool KivXmlGzipWriter::Write(const char* data, std::size_t size) {
  if (!_ok) return false;
  while (size > 0) {
    // zlib counts input in a uInt, so a larger block is fed in parts.
    uInt part = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX / 2));
    _crc = static_cast<uint32_t>(crc32(_crc, reinterpret_cast<const Bytef*>(data), part));
    // Wraps modulo 2^32, which is how gzip defines its length field.
    _size += static_cast<uint32_t>(part);
    _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    _stream.avail_in = part;
    if (!Deflate(Z_NO_FLUSH)) return _ok = false;
    data += part;
    size -= part;
  }
  return true;
}

bool KivXmlGzipWriter::Finish() {
  if (!_ok) return false;
  _stream.next_in = nullptr;
  _stream.avail_in = 0;
  if (!Deflate(Z_FINISH)) return _ok = false;
  AppendLittleEndian(_out, _crc);
  AppendLittleEndian(_out, _size);
  return true;
}

void KivXmlInflateBuffer::Release() {
  _bytes.reset();
  _size = 0;
  _capacity = 0;
}

// Only the bytes in use are copied, and the old storage is replaced after the new allocation has
// succeeded.
void KivXmlInflateBuffer::Reserve(std::size_t bytes) {
  if (bytes <= _capacity) return;
  std::unique_ptr<char[]> grown(new char[bytes]);
  if (_size > 0) std::memcpy(grown.get(), _bytes.get(), _size);
  _bytes = std::move(grown);
  _capacity = bytes;
}

namespace {

// deflate expands at most about 1032 to 1: a trailer promising more lies.
constexpr std::size_t kMaxDeflateRatio = 1032;
// First output size when the trailer cannot be trusted, and the least growth step.
constexpr std::size_t kMinInflateStep = 64 * 1024;

// One raw-deflate decompressor per thread, reset between members rather than rebuilt
// (its 32 KiB window and state stay allocated).
class ThreadInflater {
 public:
  ThreadInflater() { _ok = inflateInit2(&_stream, -15) == Z_OK; }
  ~ThreadInflater() {
    if (_ok) inflateEnd(&_stream);
  }
  // Null means the stream is in use or could not be prepared, and the caller must then set up its
  // own. Each successful Take needs a Give.
  z_stream* Take() {
    if (!_ok || _busy) return nullptr;
    if (inflateReset(&_stream) != Z_OK) return nullptr;
    _busy = true;
    return &_stream;
  }
  void Give() { _busy = false; }

 private:
  z_stream _stream{};
  bool _ok = false;
  bool _busy = false;
};

thread_local ThreadInflater tThreadInflater;

struct ThreadBuffer {
  KivXmlInflateBuffer buffer;
  bool busy = false;
};
thread_local ThreadBuffer tThreadBuffer;

}  // namespace

KivXmlThreadInflateBuffer::KivXmlThreadInflateBuffer() : _buffer(&_own) {
  if (!tThreadBuffer.busy) {
    tThreadBuffer.busy = true;
    _shared = true;
    _buffer = &tThreadBuffer.buffer;
    _buffer->Clear();
  }
}

// Must run on the thread that constructed the object, since the busy flag it clears is the current
// thread's.
KivXmlThreadInflateBuffer::~KivXmlThreadInflateBuffer() {
  if (!_shared) return;
  if (_buffer->Capacity() > KIV_XML_KEPT_INFLATE_BYTES) _buffer->Release();
  _buffer->Clear();
  tThreadBuffer.busy = false;
}

bool KivXmlGunzip(const char* data, std::size_t size, std::size_t maxSize,
                  KivXmlInflateBuffer& out, std::string& error) {
  out.Clear();
  if (size < 10) {
    error = "gzip header cut short";
    return false;
  }
  // The system writes no optional header fields; members from other writers (a file
  // name, a comment) are read past rather than inflated as data.
  std::size_t header = 10;
  const unsigned char flags = static_cast<unsigned char>(data[3]);
  auto skipZeroTerminated = [&]() {
    while (header < size && data[header] != '\0') ++header;
    // Steps past the terminator. If none was found, header becomes size + 1 and the check below
    // rejects the input.
    ++header;
  };
  if (flags & 0x04) {  // FEXTRA
    // The field's length is two bytes, low byte first: 05 01 is 261, so the header then reaches
    // 273.
    if (size < 12) header = size + 1;
    else header = 12 + (static_cast<unsigned char>(data[10]) | static_cast<unsigned char>(data[11]) << 8);
  }
  if ((flags & 0x08) && header < size) skipZeroTerminated();  // FNAME
  if ((flags & 0x10) && header < size) skipZeroTerminated();  // FCOMMENT
  if (flags & 0x02) header += 2;                               // FHCRC
  if (header > size) {
    error = "gzip header cut short";
    return false;
  }

  // The trailer's length of the text sizes the output in one allocation.
  const std::size_t body = size - header;
  std::size_t expected = kMinInflateStep;
  if (body >= 8) {
    const auto* tail = reinterpret_cast<const unsigned char*>(data + size - 4);
    const std::size_t stated = tail[0] | tail[1] << 8 | tail[2] << 16 | std::size_t{tail[3]} << 24;
    // For a body of 1000 bytes, a stated length up to 1032000 is believed. 200000 reserves 200001
    // bytes, while 100 still reserves 65536. The spare byte leaves room to reach the end of the
    // stream without growing.
    if (stated <= body * kMaxDeflateRatio) expected = std::max(expected, stated + 1);
  }
  // One byte past the limit shows that the text is too long.
  const std::size_t limit = maxSize < SIZE_MAX ? maxSize + 1 : maxSize;
  out.Reserve(std::min(expected, limit));

  ThreadInflater& inflater = tThreadInflater;
  z_stream* stream = inflater.Take();
  z_stream own{};
  if (!stream) {  // a gunzip inside a gunzip on this thread, or no shared one
    if (inflateInit2(&own, -15) != Z_OK) {
      error = "cannot start the decompressor";
      return false;
    }
    stream = &own;
  }
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + header));
  stream->avail_in = 0;
  std::size_t remaining = body;
  bool ok = true;
  for (;;) {
    // next_in is not set again here: the parts are contiguous and zlib has already advanced the
    // pointer.
    if (stream->avail_in == 0 && remaining > 0) {
      uInt part = static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX / 2));
      stream->avail_in = part;
      remaining -= part;
    }
    if (out._size == out._capacity) {
      if (out._size > maxSize) {
        error = "inflated document larger than " + std::to_string(maxSize) + " bytes";
        ok = false;
        break;
      }
      // Doubles the capacity, adding at least 64 KiB, but stops at the limit.
      out.Reserve(std::min(out._capacity + std::max(out._capacity, kMinInflateStep), limit));
    }
    const std::size_t room = std::min<std::size_t>(out._capacity - out._size, UINT_MAX / 2);
    // Computed afresh on each pass, because growing moves the storage.
    stream->next_out = reinterpret_cast<Bytef*>(out._bytes.get() + out._size);
    stream->avail_out = static_cast<uInt>(room);
    int rc = inflate(stream, Z_NO_FLUSH);
    const std::size_t produced = room - stream->avail_out;
    out._size += produced;
    // Needed besides the capped reservation, since a reused buffer may already be larger than the
    // limit.
    if (out._size > maxSize) {
      error = "inflated document larger than " + std::to_string(maxSize) + " bytes";
      ok = false;
      break;
    }
    // Whatever follows the deflate stream, the trailer included, is left unread.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && stream->avail_in == 0 && remaining == 0) break;  // cut short
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && produced == 0)) {
      error = "corrupt deflate data";
      ok = false;
      break;
    }
  }
  if (stream == &own) {
    inflateEnd(&own);
  } else {
    // The loop is left by break so that this is reached on errors too; otherwise later calls on
    // the thread would find the decompressor busy.
    inflater.Give();
  }
  // A failure leaves no partial text behind, whereas input cut short counts as success and keeps
  // its text.
  if (!ok) out.Clear();
  return ok;
}

bool KivXmlGunzip(const char* data, std::size_t size, std::size_t maxSize, std::string& out,
                  std::string& error) {
  KivXmlInflateBuffer buffer;
  const bool ok = KivXmlGunzip(data, size, maxSize, buffer, error);
  // Data is null when the header was refused before anything was reserved.
  out.assign(buffer.Data() ? buffer.Data() : "", buffer.Size());
  return ok;
}
