/*
 * Finds out how this machine reaches the connection server, stores the result as preferences, and
 * prepares the sharing preferences and TLS context for a run. ScanNetwork repeats a probe, a check
 * for changes and a NAT test, waiting longer after each failure, and stores addresses and NAT
 * results only after leaving its loop. InitialScanNetwork clears the stored addresses first, so
 * the check sees a change. One abort callback carries the processor's shutdown flag into both the
 * probe and the NAT test.
 */
#include "Core/PeerConfigManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivConnection/TlsClientContext.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Shared/KivThread/Processor.h"
#include "Config/PreferenceKeys.h"
#include "Shared/KivOpt/UserPreferences.h"
#include "Shared/NetworkProxy/NatDiagnostics.h"
#include "Shared/NetworkProxy/SocketReachability.h"

namespace {

// Only the first scan after start is forced to run the NAT test.
std::atomic<bool> firstScanPending{true};

constexpr int32_t kScanStatusOk = 1;
constexpr int32_t kScanStatusUnreachable = 2;
constexpr int32_t kScanStatusNatFailed = 3;
constexpr int32_t kMaxRetrySeconds = 60;
constexpr uint16_t kProxyNatCategory = 2;

}  // namespace

bool AbortOnShutdownCallback::MustAbort() {
  // Without a processor the answer is false, so work given such a callback runs to its own end.
  return _processor != nullptr && _processor->GetMustShutdownFlag();
}

PeerConfigManager::~PeerConfigManager() {
  // Before any member goes: a reader on another thread may still hold this configuration.
  ThePeerConfig.Withdraw(this);
}

PeerConfigManager* ThePeerConfigManager() { return dynamic_cast<PeerConfigManager*>(ThePeerConfig.Get()); }

void PeerConfigManager::ResetFirstScanPendingForTest() { firstScanPending = true; }

void PeerConfigManager::WaitBeforeRetry(Processor* processor, int32_t seconds) {
  if (processor != nullptr) {
    // A wait cut short by a shutdown needs no result here: ScanNetwork tests the flag at the top
    // of its loop, before another probe.
    processor->TimedWaitShutdownRequest(seconds);
  } else {
    KivSleepMs(static_cast<uint32_t>(seconds) * 1000u);
  }
}

// The result tells whether a NAT test ran, not whether settings were stored. A failed test
// followed by a shutdown gives true with the old addresses kept; the proxy path stores new
// settings yet gives false unless an earlier pass ran the test.
bool PeerConfigManager::ScanNetwork(Processor* processor) {
  const CommonConfigClass& common = GetXmlDefaults().CommonConfig;
  int32_t wait = 5;
  bool result = false;
  uint16_t category = 0;
  bool hairpin = false;
  uint32_t server = 0;
  uint32_t local = 0;
  std::string mac;
  std::unique_ptr<AbortOnShutdownCallback> abort;
  // Without a processor the callback stays null, and the loop then ends only through a completed
  // or skipped scan.
  if (processor != nullptr) abort = std::make_unique<AbortOnShutdownCallback>(processor);
  for (;;) {
    if (processor != nullptr && processor->GetMustShutdownFlag()) return result;
    // Doubled before its first use and shared by both kinds of failure: the waits are 10, 20, 40,
    // then 60 seconds from there on.
    wait = std::min(wait * 2, kMaxRetrySeconds);
    mac.clear();
    if (!SocketUtilities::FindReachableAddress(common.ConnectionServer.Name.c_str(),
                                               common.ConnectionServer.TcpPort, server, local,
                                               mac, abort.get())) {
      SetNatScanStatus(kScanStatusUnreachable);
      KIV_ERROR("None of the available network interface(s) can reach the Connection Server. "
                "Waiting a bit before trying again...");
      WaitBeforeRetry(processor, wait);
      continue;
    }
    // With a proxy the category is fixed and no NAT test runs. The emptied mac is stored too, so a
    // later scan without the proxy that finds a mac sees a change and runs the test.
    if (GetNetworkProxyEnabled()) {
      category = kProxyNatCategory;
      hairpin = true;
      mac.clear();
      break;
    }
    std::string storedMac;
    GetArpAddress(storedMac);
    // Both values must match: the same local address found with a different mac counts as a
    // changed network.
    if (!firstScanPending && static_cast<uint32_t>(GetLocalAddress()) == local &&
        storedMac == mac) {
      KIV_INFO("ScanNetwork(): no network setting change: skipping NAT testing.");
      return result;
    }
    firstScanPending = false;
    KIV_INFO("ScanNetwork(): network setting changed: starting NAT testing, this can take "
             "several seconds to complete.");
    // The address the probe used (host order there), so that a machine without NAT can be
    // told as such.
    category = DetectNatCategory(ntohl(local), common.StunServer.Name1.c_str(), common.StunServer.Port1,
                                 common.StunServer.Name2.c_str(), common.StunServer.Port2,
                                 hairpin, abort.get());
    // Set before the outcome is examined, because it reports that the test ran, even if it fails.
    result = true;
    if (category == kNatCategoryUntested) {
      // A test cut short by a shutdown must not be recorded as a NAT failure, so the flag is
      // tested before the status is written.
      if (processor != nullptr && processor->GetMustShutdownFlag()) return result;
      SetNatScanStatus(kScanStatusNatFailed);
      KIV_ERROR("NAT tests failed. This indicates fundamental connectivity problems. Waiting a "
                "bit before trying again...");
      WaitBeforeRetry(processor, wait);
      continue;
    }
    break;
  }
  // Reached only through a break, so server, local and mac come from the same successful pass and
  // are stored together.
  SetNatScanStatus(kScanStatusOk);
  SetNatCategory(category);
  SetNatHairpin(hairpin);
  SetServerAddress(static_cast<int32_t>(server));
  SetLocalAddress(static_cast<int32_t>(local));
  SetArpAddress(KivUtf8String(mac));
  KIV_INFO("Network settings updated: NAT category detected: %d", static_cast<int>(category));
  return result;
}

bool PeerConfigManager::InitialScanNetwork(Processor* processor) {
  if (!SocketUtilities::Initialize()) return false;
  // Zero does not match a local address found by the probe, so the NAT test runs even if an
  // earlier run in this process already cleared firstScanPending.
  SetServerAddress(0);
  SetLocalAddress(0);
  KIV_DEBUG("PeerConfigManager: Scanning network for connection server %s",
            GetXmlDefaults().CommonConfig.ConnectionServer.Name.c_str());
  return ScanNetwork(processor);
}

void PeerConfigManager::EnsurePreferenceStored(PreferenceKey key) {
  if (!HasPreferences(key)) return;
  const PreferenceKeyInfo& info = GetPreferenceKeyInfo(key);
  const KivUtf8String& name = GetPreferenceKeyText(key);
  int32_t stored = 0;
  if (_prefs->GetInt(name, stored)) return;
  int32_t value = info.defaultValue;
  // Keys with this rule are stored as the opposite of their meaning, so the default is flipped
  // first: 0 is written as 1, and a nonzero default as 0.
  if (info.rule == PreferenceRule::STORED_INVERTED) value = value != 0 ? 0 : 1;
  _prefs->InsertIntIfAbsent(name, value);
}

void PeerConfigManager::NormalizeSharingPreferences() {
  constexpr int32_t kNeverSet = -1;
  constexpr int32_t kNotShared = 4;
  for (PreferenceKey key : {PREF_FILES_SHARING, PREF_PHOTO_FILES_SHARING}) {
    // Set before EnsurePreferenceStored, which then finds a value and does not insert the key's
    // own default.
    if (GetIntPreference(key) == kNeverSet) SetIntPreference(key, kNotShared);
    EnsurePreferenceStored(key);
  }
  SetVideoFilesSharing(kNotShared);
  for (PreferenceKey key : {PREF_MINIMUM_MEDIA_SCAN_INTERVAL, PREF_UPNP_LOCAL_ONLY,
                            PREF_UPNP_ENABLED, PREF_EMULATE_WINDOWS_MEDIA_CONNECT,
                            PREF_DAAP_ENABLED, PREF_BONJOUR_LINUX_LOCAL_TYPE}) {
    EnsurePreferenceStored(key);
  }
  // With local-only on, a stored broadcast choice is kept and only a missing one gets its default;
  // with it off, broadcast is forced to false even over a stored choice.
  if (GetUPnPLocalOnly()) {
    EnsurePreferenceStored(PREF_BONJOUR_BROADCAST);
  } else {
    SetBonjourBroadcast(false);
  }
}

// Call this before connection threads exist, since they read _sslContext without a lock. If any of
// the three paths is empty, TLS counts as not configured: the result is true and the context is
// left unset.
bool PeerConfigManager::InitSslContext() {
  const KivFilePath& ca = GetTrustedCAsFilePath();
  if (ca.IsEmpty() || GetCertificateFilePath().IsEmpty() || GetPrivateKeyFilePath().IsEmpty()) {
    return true;
  }
  // Only the CA file is loaded here; the certificate and key paths merely help decide whether TLS
  // is configured.
  _sslContext = CreateTlsClientContext(ca.GetString());
  if (_sslContext == nullptr) {
    KIV_ERROR("PeerConfigManager::InitSslContext() - Error loading trusted CA file %s",
              ca.GetString());
    return false;
  }
  return true;
}
