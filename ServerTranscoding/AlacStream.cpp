/*
 * Reads bytes and integers from a C file stream and reports diagnostics. The integer readers go
 * through ReadInteger and AlacStreamRead, which notes the end of the data in atEnd; skipping seeks
 * where it can and otherwise reads. AlacReport stands apart from the streams and shares only the
 * process-wide report target.
 */
#include "ServerTranscoding/AlacStream.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <vector>

std::unique_ptr<AlacStream> AlacStreamCreate(FILE* file, bool bigEndian) {
  if (file == nullptr) return nullptr;
  auto stream = std::make_unique<AlacStream>();
  stream->file = file;
  stream->bigEndian = bigEndian;
  return stream;
}

std::size_t AlacStreamRead(AlacStream& stream, std::size_t count, void* destination) {
  if (count == 0) return 0;
  const std::size_t got = fread(destination, 1, count, stream.file);
  if (got == 0) stream.atEnd = true;
  return got;
}

bool AlacStreamSkip(AlacStream& stream, uint64_t count) {
  if (count == 0) return true;
  // Beyond this the conversion to a signed offset would turn negative and seek backwards.
  if (count > static_cast<uint64_t>(INT64_MAX)) return false;
  errno = 0;
  if (fseeko(stream.file, static_cast<off_t>(count), SEEK_CUR) == 0) return true;
  // ESPIPE means the stream cannot seek, as with a pipe, so the bytes are read away instead: 40000
  // go as 16384, 16384 and 7232. Other errors are real failures.
  if (errno != ESPIPE) return false;
  std::vector<uint8_t> dropped(16384);
  while (count > 0) {
    const std::size_t step = count < dropped.size() ? static_cast<std::size_t>(count) : dropped.size();
    const std::size_t got = AlacStreamRead(stream, step, dropped.data());
    if (got == 0) return false;
    count -= got;
  }
  return true;
}

// Gives -1 when the stream has no position; the demuxer tests for that.
int64_t AlacStreamTell(AlacStream& stream) { return ftello(stream.file); }

bool AlacStreamSetPosition(AlacStream& stream, int64_t position) {
  if (position < 0 || fseeko(stream.file, static_cast<off_t>(position), SEEK_SET) != 0) return false;
  stream.atEnd = false;
  return true;
}

namespace {

template <typename T>
bool ReadInteger(AlacStream& stream, T* value) {
  uint8_t bytes[sizeof(T)];
  if (AlacStreamRead(stream, sizeof bytes, bytes) != sizeof bytes) return false;
  uint64_t result = 0;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Bytes are taken most significant first: 12 34 (hex) gives 0x1234 in a big-endian stream and
    // 0x3412 in a little-endian one.
    const uint8_t byte = stream.bigEndian ? bytes[i] : bytes[sizeof bytes - 1 - i];
    result = (result << 8) | byte;
  }
  *value = static_cast<T>(result);
  return true;
}

}  // namespace

bool AlacStreamReadUInt8(AlacStream& stream, uint8_t* value) { return ReadInteger(stream, value); }
bool AlacStreamReadInt8(AlacStream& stream, int8_t* value) { return ReadInteger(stream, value); }
bool AlacStreamReadUInt16(AlacStream& stream, uint16_t* value) { return ReadInteger(stream, value); }
bool AlacStreamReadInt16(AlacStream& stream, int16_t* value) { return ReadInteger(stream, value); }
bool AlacStreamReadUInt32(AlacStream& stream, uint32_t* value) { return ReadInteger(stream, value); }
bool AlacStreamReadInt32(AlacStream& stream, int32_t* value) { return ReadInteger(stream, value); }

namespace {

std::atomic<FILE*> reportStream{nullptr};
std::atomic<bool> reportStreamSet{false};

}  // namespace

void AlacSetReportStream(FILE* stream) {
  // Stored before the flag, so a thread that sees the flag set also finds the new stream. The
  // separate flag is needed because null is itself a valid choice.
  reportStream = stream;
  reportStreamSet = true;
}

void AlacReport(std::string* last, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (written < 0) return;
  // %c of a file's bytes may put a NUL inside the text.
  const std::size_t length = std::min(static_cast<std::size_t>(written), sizeof text - 1);
  FILE* stream = reportStreamSet ? reportStream.load() : stderr;
  if (stream != nullptr) fwrite(text, 1, length, stream);
  if (last == nullptr) return;
  last->assign(text, length);
  while (!last->empty() && last->back() == '\n') last->pop_back();
}
