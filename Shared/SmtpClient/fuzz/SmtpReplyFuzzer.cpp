// Feeds arbitrary bytes to the SMTP reply reader, in pieces of a size chosen by the first
// byte, and checks the replies against those of the same bytes given at once: how a stream
// is cut never changes what is read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Shared/SmtpClient/SmtpReplyReader.h"

namespace {

struct Outcome {
  std::vector<std::string> replies;
  int end = SmtpReplyReader::kNeedMore;
};

Outcome Read(const uint8_t* data, size_t size, size_t piece) {
  SmtpReplyReader reader;
  Outcome outcome;
  size_t position = 0;
  do {
    const size_t count = std::min(piece, size - position);
    reader.Append(reinterpret_cast<const char*>(data) + position, count);
    position += count;
    SmtpReply reply;
    int result;
    while ((result = reader.Next(reply)) == SmtpReplyReader::kReply) {
      if (reply._code < 200 || reply._code > 599 || reply._lineCount == 0 ||
          reply._lastLine.size() > SmtpReplyReader::kMaxReplySize ||
          std::to_string(reply._code) != reply._lastLine.substr(0, 3)) {
        abort();
      }
      outcome.replies.push_back(std::to_string(reply._lineCount) + ":" + reply._lastLine);
    }
    if (result != SmtpReplyReader::kNeedMore && result != SmtpReplyReader::kMalformed &&
        result != SmtpReplyReader::kTooLong) {
      abort();
    }
    outcome.end = result;
    // Pending bytes stay bounded by one reply and one piece.
    if (reader.Pending() > SmtpReplyReader::kMaxReplySize + piece) abort();
    if (result != SmtpReplyReader::kNeedMore) break;
  } while (position < size);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const size_t piece = static_cast<size_t>(data[0]) * 7 + 1;
  const Outcome cut = Read(data + 1, size - 1, piece);
  const Outcome whole = Read(data + 1, size - 1, size);
  // Reading stops at an error: the stream cut finer may stop at the same place only.
  if (cut.replies != whole.replies || cut.end != whole.end) abort();
  return 0;
}
