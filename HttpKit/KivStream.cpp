/*
 * Builds two helpers on the streams' virtual methods: a copying read made of Peek and Consume, and
 * a complete write made of repeated partial ones.
 */
#include "HttpKit/KivStream.h"

#include <cstring>

int KivInputStream::ReadByPeek(void* buffer, size_t size, size_t& bytesRead) {
  const uint8_t* data = nullptr;
  const int result = Peek(data, size, bytesRead);
  if (result == kKivStreamSuccess) {
    std::memcpy(buffer, data, bytesRead);
    // Comes after the copy, because the lent bytes are no longer valid once given back.
    Consume(bytesRead);
  }
  return result;
}

int KivOutputStream::WriteFully(const void* data, size_t size, size_t* bytesWritten) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  int result = kKivStreamSuccess;
  while (done < size) {
    size_t written = 0;
    // If 4 of 10 bytes are taken, the next turn offers the last 6 from offset 4.
    result = Write(bytes + done, size - done, written);
    if (result != kKivStreamSuccess) break;
    if (written == 0) {
      result = kKivStreamFailure;  // a stream that takes nothing without a reason
      break;
    }
    done += written;
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  return done == size ? kKivStreamSuccess : result;
}
