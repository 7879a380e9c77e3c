// The one form in which a message received from the network enters a log line: gzip
// inflated (bounded), the contents of "sessionKey" and "password" replaced by "***", the
// rest escaped and cut at kShownBytes, followed by the length of the message as received
// (inflated); bytes that do not inflate
// appear as their length and first bytes in hex.
#pragma once

#include <cstddef>
#include <string>

namespace ReceivedMessageLog {

constexpr std::size_t kShownBytes = 512;
constexpr std::size_t kHexBytes = 16;
// The most a gzip message is inflated for a log line.
constexpr std::size_t kMaxInflatedBytes = 256 * 1024;

std::string Format(const char* bytes, std::size_t length);
inline std::string Format(const std::string& message) {
  return Format(message.data(), message.size());
}

// A short outside text (a name, a location) escaped for a log line, at most 255 chars.
std::string Escape(const std::string& text);

// The text with the value of every element or attribute of those names replaced by
// "***" (an element without its end tag up to the end of the text).
std::string RedactSecrets(const std::string& text);

}  // namespace ReceivedMessageLog
