// gzip (RFC 1952) members as the messages carry them: the fixed ten-byte header
// 1F 8B 08 00 00000000 00 FF, raw deflate at level 6, CRC-32 and length trailer.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Inflates a gzip member: the ten-byte header and the optional fields its flags announce
// are passed over, the rest is raw deflate data; the trailer is not checked. Fails on corrupt data or when
// the output would exceed maxSize; `error` then says why. Data cut short keeps what was
// inflated (the XML reader decides whether it is whole).
bool KivXmlGunzip(const char* data, std::size_t size, std::size_t maxSize, std::string& out,
                  std::string& error);
