// The memory the local servers' big replies may take together: a reply built whole before
// it is sent (a browse page transformed to HTML, a long list written whole) takes a share
// of one process-wide ceiling for what it builds and then for its bytes until the client
// has them or leaves, so that many slow readers cannot each hold a large reply. A reply
// that finds no room waits a bounded time, then is refused (the caller answers 503 with
// Retry-After); one larger than the whole ceiling runs alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HttpKit/KivStream.h"
#include "Shared/KivBase/KivMutex.h"

class HttpReplyBudget {
 public:
  // What all budgeted replies take together at most.
  static constexpr uint64_t kDefaultCeilingBytes = 96ull * 1024 * 1024;
  // A reply that finds no room waits at most this long.
  static constexpr uint32_t kDefaultWaitMs = 2000;
  // Replies smaller than this take no share: they are many and short-lived.
  static constexpr uint64_t kMinBudgetedBytes = 256 * 1024;

  // Bytes held out of the budget while it lives; Resize moves the share to what the reply
  // holds now (never waits).
  class Share {
   public:
    Share(HttpReplyBudget& budget, uint64_t bytes) : _budget(budget), _bytes(bytes) {}
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    void Resize(uint64_t bytes);
    uint64_t Bytes() const { return _bytes; }

   private:
    HttpReplyBudget& _budget;
    uint64_t _bytes;
  };

  HttpReplyBudget() = default;
  HttpReplyBudget(const HttpReplyBudget&) = delete;
  HttpReplyBudget& operator=(const HttpReplyBudget&) = delete;

  // The one of the process.
  static HttpReplyBudget& Process();

  void SetLimits(uint64_t ceilingBytes, uint32_t waitMs) KIV_EXCLUDES(_mutex);
  // A share of bytes (capped at the ceiling); null (logged) when no room freed within the
  // wait. Below kMinBudgetedBytes an empty share, at once.
  std::unique_ptr<Share> Take(uint64_t bytes, const char* what) KIV_EXCLUDES(_mutex);
  // Whether a reply of that many bytes fits the ceiling at all (one that does not would run
  // alone past it: a caller that can send a smaller form sends that).
  bool Fits(uint64_t bytes) KIV_EXCLUDES(_mutex);
  uint64_t GetInUse() KIV_EXCLUDES(_mutex);
  uint64_t GetRefusedCount() KIV_EXCLUDES(_mutex);

 private:
  void give(uint64_t bytes) KIV_EXCLUDES(_mutex);
  void grow(uint64_t bytes) KIV_EXCLUDES(_mutex);

  KivMutex _mutex;
  KivCondition _freed;
  uint64_t _ceiling KIV_GUARDED_BY(_mutex) = kDefaultCeilingBytes;
  uint32_t _waitMs KIV_GUARDED_BY(_mutex) = kDefaultWaitMs;
  uint64_t _inUse KIV_GUARDED_BY(_mutex) = 0;
  uint64_t _refused KIV_GUARDED_BY(_mutex) = 0;
};

// A reply body in memory that holds its share of the budget until the client has it all or
// leaves (Release): then the bytes and the share go back together.
class HttpBudgetedBody : public KivInputStream {
 public:
  HttpBudgetedBody(std::string bytes, std::unique_ptr<HttpReplyBudget::Share> share);
  ~HttpBudgetedBody() override;

  int Read(void* buffer, size_t size, size_t& bytesRead) override;
  bool CanPeek() const override { return true; }
  int Peek(const uint8_t*& data, size_t size, size_t& bytesRead) override;
  void Consume(size_t bytes) override;
  void Release() override;

 private:
  std::string _bytes;
  size_t _position = 0;
  std::unique_ptr<HttpReplyBudget::Share> _share;
};
