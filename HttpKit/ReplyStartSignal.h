// The first news of a streamed reply body, told by the sink that fills it (another thread)
// to the sender that holds the reply's head until then: bytes are in hand, or why none will
// come. A player then never gets a 200 whose body does not come. The first news stays.
#pragma once

#include <cstdint>

#include "Shared/KivBase/KivMutex.h"

enum class ReplyStart {
  kPending,   // no news yet
  kBytes,     // the first bytes are in the body
  kEnded,     // the body ended before its first byte
  kFailed,    // the source failed before the first byte
  kRefused,   // the source refused the file (gone, changed, not for this requester)
  kNoAnswer,  // the source's stream ended before its answer
  kTimedOut,  // the source did not answer in time
};

class ReplyStartSignal {
 public:
  void Note(ReplyStart news);
  ReplyStart Get();
  // Waits for news until deadlineMs of kiv_get_time_ms64; kPending when none came.
  ReplyStart WaitUntil(int64_t deadlineMs);

 private:
  KivMutex _mutex;
  KivCondition _told;
  ReplyStart _news KIV_GUARDED_BY(_mutex) = ReplyStart::kPending;
};
