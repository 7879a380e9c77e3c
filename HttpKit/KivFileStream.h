// Input streams that never block: a region of an open file, and bytes in memory.
#pragma once

#include <string>

#include "HttpKit/KivStream.h"

class KivFileInputStream : public KivInputStream {
 public:
  // Takes the descriptor (closed with the stream) and reads length bytes from offset.
  KivFileInputStream(int fd, uint64_t offset, uint64_t length);
  ~KivFileInputStream() override;

  int Read(void* buffer, size_t size, size_t& bytesRead) override;
  bool GetFileRegion(int& fd, uint64_t& offset, uint64_t& remaining) override;
  void Skip(uint64_t bytes) override;
  uint64_t GetRemaining() const { return _remaining; }

 private:
  int _fd;
  uint64_t _offset;
  uint64_t _remaining;
};

class KivMemoryInputStream : public KivInputStream {
 public:
  explicit KivMemoryInputStream(std::string data) : _data(std::move(data)) {}
  int Read(void* buffer, size_t size, size_t& bytesRead) override;

 private:
  std::string _data;
  size_t _position = 0;
};
