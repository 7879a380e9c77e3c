// Whole requests out of the bytes of one connection, with no I/O of its own: the caller
// copies received bytes into the reader's 32768-byte buffer and takes requests; bytes past a
// request stay for the next. Heads are parsed by Boost.Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A request as read: method, target, version (10, 11), fields in order and body.
struct KivHttpRawRequest {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

class KivHttpRequestReader {
 public:
  static constexpr size_t kBufferSize = 32768;
  static constexpr size_t kMaxRequestLine = 8192;
  static constexpr size_t kMaxHeadBytes = 32768;
  static constexpr size_t kMaxFields = 100;
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;

  enum Result : int { kError = -1, kNeedMore = 0, kRequest = 1 };

  // serverMethods: only the methods the HTTP server answers are taken (501 for any other);
  // false for other protocols on HTTP's syntax (SSDP's M-SEARCH).
  explicit KivHttpRequestReader(bool serverMethods = true);
  ~KivHttpRequestReader();
  KivHttpRequestReader(const KivHttpRequestReader&) = delete;
  KivHttpRequestReader& operator=(const KivHttpRequestReader&) = delete;

  // Where received bytes go, and how many fit; Commit records the count written there.
  char* GetSpace(size_t& room);
  void Commit(size_t count);
  // Copies as many of the bytes as fit: the count copied.
  size_t Append(const char* bytes, size_t length);

  // kRequest (request filled), kNeedMore, or kError (GetError tells why, GetErrorStatus the
  // status that says it; the reader is then of no further use).
  int Next(KivHttpRawRequest& request);
  const std::string& GetError() const { return _error; }
  // 414 (request line too long), 431 (head fields too large or too many), 413 (body over
  // its limit), 501 (a method or transfer coding the server does not implement), or 400
  // for any other refusal.
  int GetErrorStatus() const { return _errorStatus; }
  // Whether the refusal is worth a reply: every one but a 400, and a 400 for a request line
  // holding a control character. Other malformed input (a TLS hello, a broken field) is
  // closed without a word.
  bool IsErrorAnswered() const { return _errorAnswered; }
  // True while bytes of a request not yet complete are held.
  bool HasPartialRequest() const;
  // True once the current request's head is complete and its body is being read.
  bool IsReadingBody() const;
  // The body bytes of the current request taken so far.
  uint64_t GetBodyBytes() const;

 private:
  struct Impl;
  int Fail(const char* why, int status = 400, bool answered = false);

  std::unique_ptr<Impl> _impl;
  bool _serverMethods;
  std::unique_ptr<char[]> _buffer;  // not zero-filled: one per connection
  size_t _used = 0;
  std::string _error;
  int _errorStatus = 0;
  bool _errorAnswered = false;
};
