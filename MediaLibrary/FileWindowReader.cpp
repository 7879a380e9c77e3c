/*
 * Serves bytes from two windows: the head, which stays for the reader's lifetime, and a second one
 * that is overwritten on a miss. Peeking and reading go through windowAt, the only place that
 * touches the file, while setCur and skipChars just move the cursor. The cursor stays between
 * _begin and _size, which the subtractions here rely on.
 */
#include "MediaLibrary/FileWindowReader.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// A miss reads this much around the byte asked for: the library's reads cluster at the
// start of the audio and in the last bytes of the file.
constexpr uint32_t kBehind = 4 * 1024;
constexpr uint32_t kAhead = 60 * 1024;

}  // namespace

FileWindowReader::FileWindowReader(int fd, uint32_t fileSize, std::vector<uint8_t> head, uint32_t begin)
    : _fd(fd), _size(fileSize), _begin(std::min(begin, fileSize)), _cur(_begin) {
  _head.bytes = std::move(head);
  // Bytes past the stated end are dropped, or Holds would accept positions outside the range.
  if (_head.bytes.size() > _size) _head.bytes.resize(_size);
}

ID3_Reader::pos_type FileWindowReader::setCur(pos_type pos) {
  _cur = std::clamp(pos, _begin, _size);
  return _cur;
}

const FileWindowReader::Window* FileWindowReader::windowAt(uint32_t pos) {
  if (pos >= _size || pos < _begin) return nullptr;
  if (_head.Holds(pos)) return &_head;
  if (_other.Holds(pos)) return &_other;
  if (_failed) return nullptr;
  // The window never overlaps the head. With a head of 10000 bytes and pos 12000, 4096 bytes back
  // would be 7904, so it starts at 10000 and ends at 73440 in a longer file. The inner min keeps a
  // pos below 4096 from wrapping.
  const uint32_t begin = std::max({pos - std::min(pos, kBehind), static_cast<uint32_t>(_head.bytes.size()), _begin});
  // Compared by subtraction, since pos + kAhead could overflow 32 bits near the largest sizes.
  const uint32_t end = _size - pos > kAhead ? pos + kAhead : _size;
  _other.offset = begin;
  _other.bytes.resize(end - begin);
  std::size_t done = 0;
  ++_reads;
  while (done < _other.bytes.size()) {
    ssize_t got = pread(_fd, _other.bytes.data() + done, _other.bytes.size() - done, static_cast<off_t>(begin + done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done < _other.bytes.size()) {
    // The file shrank or cannot be read: what was read stays, the rest is missing.
    _failed = true;
    _other.bytes.resize(done);
  }
  // A short read may still have reached pos, and then this call succeeds although _failed is set.
  return _other.Holds(pos) ? &_other : nullptr;
}

ID3_Reader::int_type FileWindowReader::peekChar() {
  const Window* window = windowAt(_cur);
  return window ? static_cast<int_type>(window->bytes[_cur - window->offset]) : END_OF_READER;
}

ID3_Reader::int_type FileWindowReader::readChar() {
  const int_type c = peekChar();
  if (c != END_OF_READER) ++_cur;
  return c;
}

ID3_Reader::size_type FileWindowReader::readChars(char_type buf[], size_type len) {
  size_type done = 0;
  while (done < len) {
    // Looked up again on each turn: a request can run from the head into the other window, and a
    // refill replaces that window's bytes.
    const Window* window = windowAt(_cur);
    if (!window) break;
    const std::size_t at = _cur - window->offset;
    const auto count = static_cast<size_type>(std::min<std::size_t>(len - done, window->bytes.size() - at));
    std::memcpy(buf + done, window->bytes.data() + at, count);
    done += count;
    _cur += count;
  }
  return done;
}

ID3_Reader::size_type FileWindowReader::readChars(char buf[], size_type len) {
  return readChars(reinterpret_cast<char_type*>(buf), len);
}

ID3_Reader::size_type FileWindowReader::skipChars(size_type len) {
  const size_type skipped = std::min(len, _size - _cur);
  _cur += skipped;
  return skipped;
}
