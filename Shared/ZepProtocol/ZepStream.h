// One stream of a Zep connection: reference-counted and owned by its connection's stream
// table (ZepStreamList), which deletes it when the last reference goes.
#pragma once

#include <atomic>
#include <cstdint>

class ZepConnection;
class ZepReadWriteStreamListener;

class ZepStream {
 public:
  ZepStream(ZepConnection* connection, int streamId)
      : _connection(connection), _streamId(streamId) {}
  virtual ~ZepStream() = default;
  ZepStream(const ZepStream&) = delete;
  ZepStream& operator=(const ZepStream&) = delete;

  // Closes the stream in both directions (with abort: drops what is unsent or unread).
  virtual int32_t Close(bool abort) = 0;
  // Ends the current segment, so that the peer's receive reaching it returns
  // Zep::E_END_OF_SEGMENT.
  virtual int32_t CloseSegment() = 0;
  // At most one listener for reading and one for writing. Registering signals at once when
  // the stream is ready (Zep::READY_ERROR instead of registering when it is not open).
  virtual void RegisterListener(ZepReadWriteStreamListener* listener, bool forReading) = 0;
  virtual void UnregisterListener(ZepReadWriteStreamListener* listener) = 0;

  int GetStreamId() const { return _streamId; }
  ZepConnection* GetConnection() const { return _connection; }
  bool IsOpened() const { return _isOpened.load(); }
  bool HasRef() const { return _refCount > 0; }
  int32_t GetRefCount() const { return _refCount; }

 protected:
  ZepConnection* const _connection;
  const int _streamId;
  // True from construction until Close; read by the stream's halves under their own locks.
  std::atomic<bool> _isOpened{true};

 private:
  template <class T>
  friend class ZepStreamList;
  // Changed only by the stream table, under its mutex.
  int32_t _refCount = 0;
};
