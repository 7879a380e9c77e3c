// The DNS Service Discovery calls of the announcer: KivSeam<KivDnssdApi>. The real one is
// Avahi's compatibility library, which only DnssdClientProcessor.cpp includes; tests put a
// scripted double in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The API's name-conflict code.
constexpr int32_t kDnssdNameConflict = -65548;

class KivDnssdApi {
 public:
  static KivDnssdApi& DefaultImpl();
  virtual ~KivDnssdApi() = default;

  // A registration's reply: the error code (0: registered) and the name, type and domain
  // the daemon reports.
  using ReplyCallback = std::function<void(int32_t errorCode, const char* name,
                                           const char* regtype, const char* domain)>;
  // One registration, owned by the API until Deallocate.
  struct Registration {
    virtual ~Registration() = default;
  };

  // 0 and the registration, or the API's error code. port in host order; txt the record's
  // bytes. The callback runs inside ProcessResult.
  virtual int32_t Register(uint32_t interfaceIndex, const std::string& name, const char* type,
                           uint16_t port, const std::string& txt, ReplyCallback callback,
                           Registration*& registration) = 0;
  // The descriptor that becomes readable when the daemon has something to say.
  virtual int SockFd(Registration* registration) = 0;
  virtual int32_t ProcessResult(Registration* registration) = 0;
  // Withdraws the registration and frees it.
  virtual void Deallocate(Registration* registration) = 0;
};
