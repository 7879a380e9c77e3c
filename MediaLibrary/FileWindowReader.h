// A reader over one open file, read in a few large pieces: the head the caller has read,
// then a window around any other place asked for. The tag library reads through it (it
// reads a byte at a time, and its own file reader asks the kernel for the position before
// each byte), and so does the FLAC metadata decoder.
#pragma once

#include <id3/reader.h>

#include <cstdint>
#include <vector>

class FileWindowReader final : public ID3_Reader {
 public:
  // The file's size as fstat gave it (at most UINT32_MAX - 1: the library counts in 32
  // bits). head holds the file's first bytes, as many as the caller has read. fd stays the
  // caller's and must stay open while the reader is used. A reader of a part of the file
  // gives its first byte as begin and its end as fileSize: nothing outside is read.
  FileWindowReader(int fd, uint32_t fileSize, std::vector<uint8_t> head, uint32_t begin = 0);

  void close() override {}
  pos_type getBeg() override { return _begin; }
  pos_type getEnd() override { return _size; }
  pos_type getCur() override { return _cur; }
  // Past the end is the end, as for a memory reader.
  pos_type setCur(pos_type pos) override;
  int_type peekChar() override;
  int_type readChar() override;
  size_type readChars(char_type buf[], size_type len) override;
  size_type readChars(char buf[], size_type len) override;
  size_type skipChars(size_type len) override;

  // Reads of the file made beyond the head.
  int Reads() const { return _reads; }
  // A read failed or came short: the rest of the file reads as missing.
  bool Failed() const { return _failed; }

 private:
  struct Window {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
    bool Holds(uint32_t pos) const { return pos >= offset && pos - offset < bytes.size(); }
  };
  // The window holding pos, read when needed; null past the end or after a failed read.
  const Window* windowAt(uint32_t pos);

  int _fd;
  uint32_t _size;
  uint32_t _begin;
  uint32_t _cur;
  Window _head;
  Window _other;
  int _reads = 0;
  bool _failed = false;
};
