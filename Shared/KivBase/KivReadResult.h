// The read results a byte stream reports besides success. The transports return them and
// the readers above them (InputStreamInterface and its users) test for them, so both take
// the numbers from here.
#pragma once

#include <cstdint>

namespace KivReadResult {

// The stream ended; no bytes come with it.
constexpr int32_t kEndOfStream = 50;
// The bytes handed out end at a segment end.
constexpr int32_t kEndOfSegment = 51;

}  // namespace KivReadResult
