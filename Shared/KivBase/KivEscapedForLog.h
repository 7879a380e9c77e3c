// Outside text as a log line may carry it (KivEscapeForLog) in a string of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The whole text, however long.
inline constexpr std::size_t kKivLogWholeText = SIZE_MAX;

// text with control characters, backslash and bytes that are not well-formed UTF-8 as
// \xHH; cut, never inside an escape or a character, to at most outSize - 1 bytes
// (KivEscapeForLog's buffer size).
std::string KivEscapedForLog(std::string_view text, std::size_t outSize = kKivLogWholeText);
