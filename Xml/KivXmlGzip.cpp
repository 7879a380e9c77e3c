#include "Xml/KivXmlGzip.h"

#include <algorithm>
#include <climits>

namespace {

const unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

void AppendLittleEndian(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

KivXmlGzipWriter::KivXmlGzipWriter(std::string& out) : _out(out) {
  _ok = deflateInit2(&_stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  _crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  _out.append(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
}

KivXmlGzipWriter::~KivXmlGzipWriter() {
  if (_ok) deflateEnd(&_stream);
}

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
    uInt part = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX / 2));
    _crc = static_cast<uint32_t>(crc32(_crc, reinterpret_cast<const Bytef*>(data), part));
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

bool KivXmlGunzip(const char* data, std::size_t size, std::size_t maxSize, std::string& out,
                  std::string& error) {
  out.clear();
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
    ++header;
  };
  if (flags & 0x04) {  // FEXTRA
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
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) {
    error = "cannot start the decompressor";
    return false;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + header));
  std::size_t remaining = size - header;
  bool ok = true;
  char chunk[65536];
  for (;;) {
    if (stream.avail_in == 0 && remaining > 0) {
      uInt part = static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX / 2));
      stream.avail_in = part;
      remaining -= part;
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    int rc = inflate(&stream, Z_NO_FLUSH);
    std::size_t produced = sizeof chunk - stream.avail_out;
    if (out.size() + produced > maxSize) {
      error = "inflated document larger than " + std::to_string(maxSize) + " bytes";
      ok = false;
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && stream.avail_in == 0 && remaining == 0) break;  // cut short
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && produced == 0)) {
      error = "corrupt deflate data";
      ok = false;
      break;
    }
  }
  inflateEnd(&stream);
  if (!ok) out.clear();
  return ok;
}
