// The configuration of a running peer: the configuration manager plus the network scan,
// which finds the local interface that reaches the connection server, classifies the NAT
// and stores what it found as preferences, and the TLS client context of every connection
// to the connection server.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

#include "Config/ConfigManager.h"
#include "Shared/KivConnection/TlsClientContext.h"
#include "Shared/KivOpt/SocketUtils.h"

class Processor;

// An abort predicate bound to one processor: true once it must shut down.
class AbortOnShutdownCallback : public AbortCallback {
 public:
  explicit AbortOnShutdownCallback(Processor* processor) : _processor(processor) {}
  bool MustAbort() override;

 private:
  Processor* _processor;
};

class PeerConfigManager : public ConfigManager {
 public:
  PeerConfigManager() = default;
  // Drops this configuration's reference to the TLS context: connections still open hold
  // their own (OpenSSL counts them), and a process that initialises again leaks nothing.
  ~PeerConfigManager() override;

  // True when NAT testing ran during this call. Retries until the scan succeeded, until it
  // decided to skip the NAT test, or, with a processor, until that processor must shut
  // down: every wait and probe then ends within about a second.
  bool ScanNetwork(Processor* processor);
  // The start-up scan: clears the stored addresses so that the NAT test runs.
  bool InitialScanNetwork(Processor* processor = nullptr);
  // Creates the TLS client context when TLS is configured; false only on an error.
  bool InitSslContext();
  SSL_CTX* GetSslContext() const { return _sslContext.get(); }

  // Before each run: unset music and photo sharing become "not shared", video is never
  // shared, and the other sharing keys are made present in the store.
  void NormalizeSharingPreferences();

  // Forgets the first-scan state of the process (tests run many scans in one process).
  static void ResetFirstScanPendingForTest();

 private:
  // Waits the back-off: on the processor's shutdown wait, or a plain sleep without one.
  static void WaitBeforeRetry(Processor* processor, int32_t seconds);
  // Stores the key's default where it is absent; never replaces a stored value (a read
  // that failed must not turn into a default written over the user's setting).
  void EnsurePreferenceStored(PreferenceKey key);

  // Lives as long as the configuration, read without a lock by every connection thread.
  TlsClientContextPtr _sslContext;
};

// ThePeerConfig as a peer configuration, or null when there is none or it is another kind.
PeerConfigManager* ThePeerConfigManager();
