// gzip (RFC 1952) members as the messages carry them: the fixed ten-byte header
// 1F 8B 08 00 00000000 00 FF, raw deflate at level 6, CRC-32 and length trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zlib.h>

// Compresses what it is given into `out` as one gzip member.
class KivXmlGzipWriter {
 public:
  explicit KivXmlGzipWriter(std::string& out);
  ~KivXmlGzipWriter();
  KivXmlGzipWriter(const KivXmlGzipWriter&) = delete;
  KivXmlGzipWriter& operator=(const KivXmlGzipWriter&) = delete;

  bool Write(const char* data, std::size_t size);
  // Flushes the compressor and appends the trailer; false when the compressor failed.
  bool Finish();

 private:
  bool Deflate(int flush);

  std::string& _out;
  z_stream _stream{};
  bool _ok = false;
  uint32_t _crc = 0;
  uint32_t _size = 0;
};

// Largest inflated document a reader accepts (a small gzip bomb must fail, not exhaust
// memory). Far above any message the system writes.
constexpr std::size_t KIV_XML_MAX_INFLATED_SIZE = 64u * 1024 * 1024;

// Inflated text in a buffer that keeps its storage from one use to the next (no zero
// filling, no shrinking).
class KivXmlInflateBuffer {
 public:
  const char* Data() const { return _bytes.get(); }
  std::size_t Size() const { return _size; }
  std::size_t Capacity() const { return _capacity; }
  void Clear() { _size = 0; }
  // Gives the storage back.
  void Release();

 private:
  friend bool KivXmlGunzip(const char*, std::size_t, std::size_t, KivXmlInflateBuffer&,
                           std::string&);
  // Grows to at least `bytes`, keeping what it holds.
  void Reserve(std::size_t bytes);

  std::unique_ptr<char[]> _bytes;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
};

// Inflates a gzip member: the ten-byte header and the optional fields its flags announce
// are passed over, the rest is raw deflate data; the trailer is not checked, but its
// length (bounded by maxSize and by what deflate can expand the input to) sizes the
// output at once. Fails on corrupt data or when the output would exceed maxSize; `error`
// then says why. Data cut short keeps what was inflated (the XML reader decides whether
// it is whole). The thread's decompressor is reused from one call to the next.
bool KivXmlGunzip(const char* data, std::size_t size, std::size_t maxSize,
                  KivXmlInflateBuffer& out, std::string& error);
// The same into a string.
bool KivXmlGunzip(const char* data, std::size_t size, std::size_t maxSize, std::string& out,
                  std::string& error);

// Largest inflate buffer a thread keeps after a read; a larger one is given back.
constexpr std::size_t KIV_XML_KEPT_INFLATE_BYTES = 2u * 1024 * 1024;

// The calling thread's inflate buffer for one document read, kept for the thread's next
// read when no larger than KIV_XML_KEPT_INFLATE_BYTES. A read that starts while the
// thread's buffer is taken (a read inside a read) gets a buffer of its own.
class KivXmlThreadInflateBuffer {
 public:
  KivXmlThreadInflateBuffer();
  ~KivXmlThreadInflateBuffer();
  KivXmlThreadInflateBuffer(const KivXmlThreadInflateBuffer&) = delete;
  KivXmlThreadInflateBuffer& operator=(const KivXmlThreadInflateBuffer&) = delete;

  KivXmlInflateBuffer& Get() { return *_buffer; }

 private:
  KivXmlInflateBuffer* _buffer;
  KivXmlInflateBuffer _own;
  bool _shared = false;
};
