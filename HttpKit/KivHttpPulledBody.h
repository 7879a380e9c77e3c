// A reply body made while it is sent: the server pulls it in blocks, and each pull that
// finds the last piece used up asks the producer for the next one, so only one piece is
// held. Its length is announced before the first byte, so the caller measures it first
// (a counting pass); a producer that then gives more or fewer bytes, or fails, fails the
// body (logged) and the server ends the connection: the client never takes a cut reply for
// a whole one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "HttpKit/KivStream.h"

class KivHttpPulledBody : public KivInputStream {
 public:
  enum class Step { kMore, kEnd, kFailed, kBusy };
  // Appends the next piece to out (it comes empty): kMore, kEnd (out may hold a last
  // piece), kFailed (logged by the producer) or kBusy: what it reads has no place free now
  // (a caller that asks before its reply's head answers 503; once sent, it fails the body).
  using Producer = std::function<Step(std::string& out)>;

  KivHttpPulledBody(Producer producer, uint64_t length, const char* what);
  ~KivHttpPulledBody() override;

  int Read(void* buffer, size_t size, size_t& bytesRead) override;
  bool CanPeek() const override { return true; }
  int Peek(const uint8_t*& data, size_t size, size_t& bytesRead) override;
  void Consume(size_t bytes) override;
  void Interrupt() override { _interrupted = true; }
  // Drops the producer and what it holds (a catalogue cursor and its read transaction).
  void Release() override;
  // Called once if the producer makes another length than announced (its measure was
  // wrong: a caller that kept it drops it). Set before the first read.
  void SetWrongLengthCallback(std::function<void()> callback) { _wrongLength = std::move(callback); }

 private:
  // Until the piece has unread bytes: kKivStreamSuccess, kKivStreamEndOfStream or a failure.
  int Fill();
  int WrongLength();

  Producer _producer;
  std::function<void()> _wrongLength;
  const uint64_t _length;
  const char* const _what;
  std::string _piece;
  size_t _offset = 0;      // of _piece, the bytes already given
  uint64_t _produced = 0;  // bytes the producer gave so far
  bool _ended = false;
  bool _failed = false;
  std::atomic<bool> _interrupted{false};
};
