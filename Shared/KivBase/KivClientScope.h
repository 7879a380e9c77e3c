// The client a thread is answering: while one lives on a thread (a local server's worker
// serving a connection), what that thread takes of a shared resource counts against the
// client's address, so that one address cannot take every place of a kind. Outside any
// scope the client is unknown (empty), and nothing is counted against it.
#pragma once

#include <string>
#include <utility>

class KivClientScope {
 public:
  explicit KivClientScope(std::string address) : _previous(std::move(Current())) { Current() = std::move(address); }
  ~KivClientScope() { Current() = std::move(_previous); }
  KivClientScope(const KivClientScope&) = delete;
  KivClientScope& operator=(const KivClientScope&) = delete;

  // The address the calling thread serves, or "" outside any scope.
  static const std::string& Address() { return Current(); }

 private:
  static std::string& Current() {
    thread_local std::string address;
    return address;
  }
  std::string _previous;
};
