// Announces one buddy's DAAP server by DNS service discovery ("_daap._tcp", the buddy key
// as the service name, a TXT record describing the share) on its own thread, until the
// server shuts it down. Off unless "Bonjour Broadcast" (every interface) or "Bonjour Linux
// Local Type" 1 (loopback only) asks for it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "HttpServer/Daap/KivDnssdApi.h"
#include "Shared/KivThread/Processor.h"
#include "Xml/Peer.h"

class DnssdClientProcessor : public Processor {
 public:
  // A DNS label holds at most this many bytes; a TXT entry ("key=value") 255.
  static constexpr size_t kMaxServiceNameBytes = 63;
  static constexpr size_t kMaxTxtEntryBytes = 255;
  // Names tried on a local name conflict: the key, then "<key> (2)" ... "<key> (9)".
  static constexpr int kMaxNameAttempts = 9;

  DnssdClientProcessor(const Peer& peer, int32_t port, int32_t kind);
  ~DnssdClientProcessor() override;

  bool Process(int32_t threadIndex) override;
  void Shutdown() override;

  // The service name of an attempt (1: the key), cut at a UTF-8 boundary to 63 bytes.
  static std::string MakeServiceName(const std::string& key, int attempt);
  // The TXT entries in order; "Machine Name" cut at a UTF-8 boundary to fit its entry.
  static std::vector<std::pair<std::string, std::string>> MakeTxtEntries(
      const std::string& key, int32_t port, int32_t localAddress);
  // The record's bytes through the API's TXT calls; false (logged) when one refuses.
  static bool BuildTxtRecord(const std::vector<std::pair<std::string, std::string>>& entries,
                             std::string& bytes);
  // The longest prefix of text of at most maxBytes that ends at a UTF-8 boundary.
  static std::string CutUtf8(const std::string& text, size_t maxBytes);

  // The service kind of the DMAP server (1: DAAP).
  int32_t GetKind() const { return _kind; }

  // The registration's reply (on this processor's thread, inside ProcessResult).
  void RegisterReply(int32_t errorCode, const char* name, const char* regtype,
                     const char* domain);

 private:
  // Registers the current attempt's name; false when the API refused it for good.
  bool Register();
  // The registration loop: polls its descriptor and the wake descriptor.
  void Serve();
  void Release();

  const Peer _peer;
  std::string _key;
  const int32_t _port;
  const int32_t _kind;
  uint32_t _interfaceIndex = 0;
  std::string _txt;
  int _attempt = 1;
  bool _conflict = false;  // set by RegisterReply: register again under the next name
  KivDnssdApi::Registration* _serviceRef = nullptr;
  int _wakeFd = -1;  // eventfd that Shutdown signals
};
