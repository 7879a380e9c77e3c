// Waits for streams that became readable, writable or failed. Built like the new-stream
// listener; streams signal it through SignalReadyStream.
#pragma once

#include <cstdint>
#include <vector>

#include "Shared/KivBase/KivMutex.h"

class ZepConnection;

class ZepReadWriteStreamListener {
 public:
  struct Registration {
    ZepConnection* connection;
    int streamId;
    int direction;  // 0 reading, 1 writing
  };
  struct ReadyStream {
    ZepConnection* connection;
    int streamId;
    int status;  // Zep::READY_TO_READ, READY_TO_WRITE or READY_ERROR
  };

  ZepReadWriteStreamListener() = default;
  // Unregisters every registered stream.
  ~ZepReadWriteStreamListener();
  ZepReadWriteStreamListener(const ZepReadWriteStreamListener&) = delete;
  ZepReadWriteStreamListener& operator=(const ZepReadWriteStreamListener&) = delete;

  void Register(ZepConnection* connection, int streamId, bool forReading);
  void Unregister(ZepConnection* connection, int streamId);
  // From a stream. An error status sticks until the stream is unregistered.
  void SignalReadyStream(ZepConnection* connection, int streamId, int status);
  // Moves every ready entry into the output: 0, or Zep::E_TIMEOUT when none is ready in
  // time; timeoutMs -1 waits for ever.
  int32_t WaitForReadyStreams(std::vector<ReadyStream>* readyStreams, int32_t timeoutMs);

 private:
  KivMutex _mutex;
  std::vector<Registration> _registered KIV_GUARDED_BY(_mutex);
  KivCondition _condition;
  std::vector<ReadyStream> _ready KIV_GUARDED_BY(_mutex);
};
