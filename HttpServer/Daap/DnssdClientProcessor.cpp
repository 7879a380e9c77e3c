/*
 * Registers one DAAP service with the DNS-SD daemon and keeps it registered until shutdown.
 * Process picks the interface, builds the TXT record, registers a name, then waits in Serve and
 * releases the registration at the end. Replies arrive as callbacks inside ProcessResult on that
 * same thread, so the attempt number and the conflict flag need no lock. Only the eventfd is used
 * from Shutdown to end the wait. DNS-SD calls for the registration go through KivSeam, while the
 * TXT record is built by direct library calls.
 */
#include "HttpServer/Daap/DnssdClientProcessor.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/NetworkProxy/SocketReachability.h"

// The code compares results with its own constant, which must keep the library's value or name
// conflicts would count as final errors.
static_assert(kDnssdNameConflict == kDNSServiceErr_NameConflict);

namespace {

// Its address is the callback context handed to the library, so it stays on the heap, unmoved,
// until Deallocate.
struct AvahiRegistration : KivDnssdApi::Registration {
  DNSServiceRef ref = nullptr;
  KivDnssdApi::ReplyCallback callback;
};

constexpr char kServiceType[] = "_daap._tcp";

class AvahiDnssdApi : public KivDnssdApi {
 public:
  // Sets registration only on success. The port goes to the library in network byte order, hence
  // htons.
  int32_t Register(uint32_t interfaceIndex, const std::string& name, const char* type,
                   uint16_t port, const std::string& txt, ReplyCallback callback,
                   Registration*& registration) override {
    auto* made = new AvahiRegistration;
    made->callback = std::move(callback);
    const DNSServiceErrorType result = DNSServiceRegister(
        &made->ref, 0, interfaceIndex, name.c_str(), type, nullptr, nullptr, htons(port),
        static_cast<uint16_t>(txt.size()), txt.data(), &AvahiDnssdApi::Reply, made);
    if (result != kDNSServiceErr_NoError) {
      delete made;
      return result;
    }
    registration = made;
    return 0;
  }
  int SockFd(Registration* registration) override {
    return DNSServiceRefSockFD(static_cast<AvahiRegistration*>(registration)->ref);
  }
  int32_t ProcessResult(Registration* registration) override {
    return DNSServiceProcessResult(static_cast<AvahiRegistration*>(registration)->ref);
  }
  // The ref goes first, because its callbacks use this object as their context.
  void Deallocate(Registration* registration) override {
    DNSServiceRefDeallocate(static_cast<AvahiRegistration*>(registration)->ref);
    delete registration;
  }

 private:
  static void DNSSD_API Reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType errorCode,
                              const char* name, const char* regtype, const char* domain,
                              void* context) {
    static_cast<AvahiRegistration*>(context)->callback(errorCode, name, regtype, domain);
  }
};

// Null gives an empty text, so the log lines can pass reply strings without testing them.
std::string Escaped(const char* text) {
  if (text == nullptr) return "";
  return KivEscapedForLog(text, 1024);
}

}  // namespace

KivDnssdApi& KivDnssdApi::DefaultImpl() {
  static AvahiDnssdApi api;
  return api;
}

// The eventfd is made here rather than in Process, so a Shutdown that comes before the thread
// starts waiting still leaves its signal behind.
DnssdClientProcessor::DnssdClientProcessor(const Peer& peer, int32_t port, int32_t kind)
    : Processor("DnssdClientProcessor", 1), _peer(peer), _port(port), _kind(kind) {
  GetPeerKey(_peer, _key);
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wakeFd < 0) KIV_ERROR("DnssdClientProcessor: eventfd failed (%s)", strerror(errno));
}

DnssdClientProcessor::~DnssdClientProcessor() {
  if (_wakeFd >= 0) close(_wakeFd);
}

std::string DnssdClientProcessor::CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Here text[end] is the first byte left out. A continuation byte (10xxxxxx) there means the cut
  // splits a character. With bytes 61 C3 A9 and a limit of 2, end steps from A9 back to C3 and
  // only 61 is kept.
  size_t end = maxBytes;
  // Back to the start of the character the cut falls in.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The suffix is never cut; the key gives way instead. For attempt 2, " (2)" takes 4 bytes and
// leaves the key 59.
std::string DnssdClientProcessor::MakeServiceName(const std::string& key, int attempt) {
  if (attempt <= 1) return CutUtf8(key, kMaxServiceNameBytes);
  const std::string suffix = " (" + std::to_string(attempt) + ")";
  return CutUtf8(key, kMaxServiceNameBytes - suffix.size()) + suffix;
}

// The fixed digits in both formats pad short numbers, so the substr calls always have enough
// characters. Port 3689 (hex E69) gives "3689E6901234567", cut to "3689E690". Local address 0
// gives "000123456789". The key gets 255 - 12 - 1 = 242 bytes beside "Machine Name" and its equals
// sign.
std::vector<std::pair<std::string, std::string>> DnssdClientProcessor::MakeTxtEntries(
    const std::string& key, int32_t port, int32_t localAddress) {
  char databaseId[64];
  snprintf(databaseId, sizeof databaseId, "%d%X01234567", port, static_cast<uint32_t>(port));
  char machineId[64];
  snprintf(machineId, sizeof machineId, "%d%X0123456789AB", localAddress,
           static_cast<uint32_t>(localAddress));
  const std::string machineName = "Machine Name";
  return {
      {"txtvers", "1"},
      {"Version", "196608"},
      {"Database ID", std::string(databaseId).substr(0, 8)},
      {machineName, CutUtf8(key, kMaxTxtEntryBytes - machineName.size() - 1)},
      {"Password", "false"},
      {"Media Kinds Shared", "1"},
      {"Machine ID", std::string(machineId).substr(0, 12)},
  };
}

// Each entry takes a length byte, the key, an equals sign and the value: "txtvers=1" needs 10
// bytes. The total must fit the library's 16-bit length. On failure bytes keeps its old content.
bool DnssdClientProcessor::BuildTxtRecord(
    const std::vector<std::pair<std::string, std::string>>& entries, std::string& bytes) {
  size_t size = 0;
  for (const auto& entry : entries) size += 1 + entry.first.size() + 1 + entry.second.size();
  if (size > 0xFFFF) {
    KIV_ERROR("DnssdClientProcessor: a TXT record of %zu bytes is too long", size);
    return false;
  }
  std::string buffer(size, '\0');
  TXTRecordRef record;
  TXTRecordCreate(&record, static_cast<uint16_t>(buffer.size()), buffer.data());
  bool ok = true;
  for (const auto& entry : entries) {
    // The length is passed as a uint8_t, so a value of 256 bytes would otherwise be sent as length
    // 0.
    if (entry.second.size() > 255) {
      ok = false;
    } else {
      const DNSServiceErrorType result =
          TXTRecordSetValue(&record, entry.first.c_str(), static_cast<uint8_t>(entry.second.size()),
                            entry.second.data());
      ok = result == kDNSServiceErr_NoError;
    }
    if (!ok) {
      KIV_ERROR("DnssdClientProcessor: TXT entry <%s> refused", Escaped(entry.first.c_str()).c_str());
      break;
    }
  }
  if (ok) {
    const auto* data = static_cast<const char*>(TXTRecordGetBytesPtr(&record));
    // Copied out now, because the record lives in the local buffer.
    bytes.assign(data, TXTRecordGetLength(&record));
  }
  TXTRecordDeallocate(&record);
  return ok;
}

// Returns true when announcing is switched off, since that is a setting and not a failure. Without
// a ThePeerConfig the defaults lead to the same result.
bool DnssdClientProcessor::Process(int32_t threadIndex) {
  KIV_ASSERT(0 == threadIndex);
  KIV_ASSERT(IsInitialized());
  KIV_INFO("DnssdClientProcessor:Process() starts for host <%s>", Escaped(_key.c_str()).c_str());
  bool broadcast = false;
  int32_t localType = 0;
  int32_t localAddress = 0;
  if (ThePeerConfig) {
    broadcast = ThePeerConfig->GetBonjourBroadcast();
    localType = ThePeerConfig->GetBonjourLinuxLocalType();
    localAddress = ThePeerConfig->GetLocalAddress();
  }
  if (broadcast) {
    // Index 0 means every interface to DNS-SD, and broadcast wins over the loopback setting.
    _interfaceIndex = 0;
  } else if (localType == 1) {
    const int index = SocketUtilities::GetLoopbackInterfaceIndex();
    if (index < 0) {
      KIV_ERROR("DnssdClientProcessor: no loopback interface to announce on");
      return false;
    }
    _interfaceIndex = static_cast<uint32_t>(index);
  } else {
    KIV_INFO("DnssdClientProcessor: no announcement for host <%s> (Bonjour off)",
             Escaped(_key.c_str()).c_str());
    return true;
  }
  if (!BuildTxtRecord(MakeTxtEntries(_key, _port, localAddress), _txt)) return false;
  KIV_DEBUG("_DNSServiceRegister_proc interfaceIndex=%d", static_cast<int>(_interfaceIndex));
  if (!Register()) {
    KIV_ERROR("_DNSServiceRegister_proc failed");
    return false;
  }
  Serve();
  Release();
  KIV_INFO("DnssdClientProcessor Process() returns for host <%s>", Escaped(_key.c_str()).c_str());
  return true;
}

// Starts from the current _attempt, not from 1, so a later call goes on past names already found
// taken. Only a name conflict moves to the next name; other errors end it at once.
bool DnssdClientProcessor::Register() {
  for (; _attempt <= kMaxNameAttempts; ++_attempt) {
    const std::string name = MakeServiceName(_key, _attempt);
    // Cleared before the call, so that only a conflict reported for this registration counts.
    _conflict = false;
    const int32_t result = KivSeam<KivDnssdApi>::Get().Register(
        _interfaceIndex, name, kServiceType, static_cast<uint16_t>(_port), _txt,
        [this](int32_t errorCode, const char* replyName, const char* regtype, const char* domain) {
          // The callback holds this, so the registration must be released before the processor is
          // destroyed; Process does so after Serve.
          RegisterReply(errorCode, replyName, regtype, domain);
        },
        _serviceRef);
    if (result == 0) return true;
    _serviceRef = nullptr;
    if (result != kDnssdNameConflict) {
      KIV_ERROR("mDNS client Error %d", result);
      return false;
    }
    KIV_WARNING("mDNS client: name <%s> in use", Escaped(name.c_str()).c_str());
  }
  KIV_ERROR("mDNS client: name in use, please choose another");
  return false;
}

// Clearing the pointer makes a second call harmless, as when Serve has already released a
// conflicting registration and could not make another.
void DnssdClientProcessor::Release() {
  if (_serviceRef == nullptr) return;
  KivSeam<KivDnssdApi>::Get().Deallocate(_serviceRef);
  _serviceRef = nullptr;
}

// Waits without a time limit, so only daemon traffic, a signal or the eventfd brings it round. The
// descriptor is asked for anew in each round because a conflict replaces the registration.
void DnssdClientProcessor::Serve() {
  for (;;) {
    if (GetMustShutdownFlag()) return;
    pollfd entries[2] = {{KivSeam<KivDnssdApi>::Get().SockFd(_serviceRef), POLLIN, 0},
                         {_wakeFd, POLLIN, 0}};
    // Without an eventfd only the daemon's socket is polled.
    const int ready = KivSockets().Poll(entries, _wakeFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      KIV_ERROR("select() returned %d errno %d %s", ready, errno, strerror(errno));
      return;
    }
    // Checked again before the registration is touched, because a wake from Shutdown is often the
    // reason poll returned.
    if (GetMustShutdownFlag()) return;
    // Hang-ups and errors also go on to ProcessResult, whose failure ends the loop; skipping them
    // would make poll return at once, over and over.
    if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const int32_t result = KivSeam<KivDnssdApi>::Get().ProcessResult(_serviceRef);
    if (result != 0) {
      KIV_ERROR("_DNSServiceProcessResult_proc returned %d for host <%s>", result,
                Escaped(_key.c_str()).c_str());
      return;
    }
    // Done here and not in RegisterReply, which runs inside ProcessResult while the library is
    // still using the registration.
    if (_conflict) {
      // Another announcer on this host holds the name: try the next one.
      Release();
      // Register begins with _attempt, so the refused name must be stepped over first. After the
      // ninth name this makes 10, and Register fails without trying.
      ++_attempt;
      if (!Register()) return;
    }
  }
}

void DnssdClientProcessor::RegisterReply(int32_t errorCode, const char* name,
                                         const char* regtype, const char* domain) {
  KIV_INFO("mDNS client got a reply for %s.%s%s: ", Escaped(name).c_str(),
           Escaped(regtype).c_str(), Escaped(domain).c_str());
  if (errorCode == 0) {
    KIV_INFO("mDNS client: name now registered and active");
    // Avahi renames a name taken on the network ("name #2") by itself.
    if (name != nullptr && MakeServiceName(_key, _attempt) != name) {
      KIV_INFO("mDNS client: registered as <%s>", Escaped(name).c_str());
    }
  } else if (errorCode == kDnssdNameConflict) {
    KIV_WARNING("mDNS client: name <%s> in use", Escaped(name).c_str());
    // Only noted here; Serve acts on it once ProcessResult has returned.
    _conflict = true;
  } else {
    KIV_ERROR("mDNS client Error %d", errorCode);
  }
}

// The base class goes first because Serve looks at the shutdown flag as soon as it is woken. Serve
// never reads the eventfd, so it stays signalled and a wake sent before the poll is not lost.
void DnssdClientProcessor::Shutdown() {
  KIV_INFO("DnssdClientProcessor::Shutdown() starts");
  Processor::Shutdown();
  if (_wakeFd >= 0) {
    const uint64_t one = 1;
    if (write(_wakeFd, &one, sizeof one) < 0) {
      KIV_ERROR("DnssdClientProcessor: wake failed (%s)", strerror(errno));
    }
  }
  KIV_INFO("DnssdClientProcessor::Shutdown() returns");
}
