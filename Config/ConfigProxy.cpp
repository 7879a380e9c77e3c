// The proxy record and its preference keys, and the HTTP port with its port file.
#include <cerrno>
#include <cstdio>
#include <string>

#include "Config/ConfigLog.h"
#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

// The keys of one endpoint.
struct EndpointKeys {
  PreferenceKey hostname;
  PreferenceKey address;
  PreferenceKey port;
};

constexpr EndpointKeys kSocksKeys{PREF_NETWORK_SOCKS_PROXY_HOSTNAME, PREF_NETWORK_SOCKS_PROXY_ADDRESS,
                                  PREF_NETWORK_SOCKS_PROXY_PORT};
constexpr EndpointKeys kHttpKeys{PREF_NETWORK_HTTP_PROXY_HOSTNAME, PREF_NETWORK_HTTP_PROXY_ADDRESS,
                                 PREF_NETWORK_HTTP_PROXY_PORT};
constexpr EndpointKeys kHttpsKeys{PREF_NETWORK_HTTPS_PROXY_HOSTNAME, PREF_NETWORK_HTTPS_PROXY_ADDRESS,
                                  PREF_NETWORK_HTTPS_PROXY_PORT};

// Adds to missing the keys that leave the endpoint incomplete.
void AddMissingKeys(const ProxyEndpoint& endpoint, const EndpointKeys& keys, std::string& missing) {
  auto add = [&missing](const std::string& text) { missing += (missing.empty() ? "" : ", ") + text; };
  if (endpoint.hostname.IsEmpty() && endpoint.address == 0) {
    add(std::string(GetPreferenceKeyInfo(keys.hostname).name) + " or " +
        GetPreferenceKeyInfo(keys.address).name);
  }
  if (endpoint.port == 0) add(GetPreferenceKeyInfo(keys.port).name);
}

constexpr int32_t kFirstHttpPort = 8087;

// The whole port file, rewritten; failures are logged only.
void WritePortFile(const KivFilePath& path, int32_t port) {
  FILE* file = path.OpenFile(1, 2);  // "w", the port file
  if (file == nullptr) {
    const int error = errno;
    KIV_ERROR("Major ERROR: could not open file %s with error: %d", ConfigEscapeForLog(path).c_str(), error);
    return;
  }
  char text[40];
  const size_t length = static_cast<size_t>(std::snprintf(text, sizeof text, "HTTP Port=%d\n\n", port));
  // The bytes reach the file only at the flush or the close: their failure is a failed write.
  bool written = std::fwrite(text, 1, length, file) == length && std::fflush(file) == 0;
  int error = written ? 0 : errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    KIV_ERROR("Major ERROR: could not write to file %s with error: %d", ConfigEscapeForLog(path).c_str(), error);
  }
}

}  // namespace

bool ConfigManager::LoadProxySettings() {
  const int32_t type = GetIntPreference(PREF_NETWORK_PROXY_TYPE);
  auto load = [this](const EndpointKeys& keys) {
    ProxyEndpoint endpoint;
    GetTextPreference(keys.hostname, endpoint.hostname);
    endpoint.address = static_cast<uint32_t>(GetIntPreference(keys.address));
    endpoint.port = GetIntPreference(keys.port);
    return endpoint;
  };
  ProxyConfig loaded;
  std::string missing;
  bool result = true;  // kinds other than 3 and 4 load as none
  if (type == ProxyConfig::SOCKS5) {
    const ProxyEndpoint socks = load(kSocksKeys);
    AddMissingKeys(socks, kSocksKeys, missing);
    loaded = ProxyConfig(type, socks);
    result = loaded.IsValid();
  } else if (type == ProxyConfig::HTTP) {
    const ProxyEndpoint http = load(kHttpKeys), https = load(kHttpsKeys);
    AddMissingKeys(http, kHttpKeys, missing);
    AddMissingKeys(https, kHttpsKeys, missing);
    loaded = ProxyConfig(type, http, https);
    result = loaded.IsValid();
  }
  if (!loaded.IsValid()) loaded.Clear();
  {
    KivMutexLock lock(_proxyConfigMutex);
    _proxyConfig = loaded;
  }
  // Every connection would fail with an unrelated error: say why once, here.
  if (GetNetworkProxyEnabled() && !loaded.IsValid()) {
    if (missing.empty()) missing = "a Network Proxy Type of 3 or 4 (found " + std::to_string(type) + ")";
    KIV_ERROR("Network Proxy Enabled is set but the proxy settings lack %s: no proxy is used",
              missing.c_str());
  }
  return result;
}

bool ConfigManager::SaveProxySettings() {
  const ProxyConfig config = GetProxyConfig();
  auto save = [this](const EndpointKeys& keys, const ProxyEndpoint& endpoint) {
    return SetTextPreference(keys.hostname, endpoint.hostname) &&
           SetIntPreference(keys.address, static_cast<int32_t>(endpoint.address)) &&
           SetIntPreference(keys.port, endpoint.port);
  };
  const int32_t type = config.GetNetworkProxyType();
  bool saved = false;
  if (type == ProxyConfig::SOCKS5) {
    saved = SetIntPreference(PREF_NETWORK_PROXY_TYPE, type) && save(kSocksKeys, config.GetSocksProxy());
  } else if (type == ProxyConfig::HTTP) {
    saved = SetIntPreference(PREF_NETWORK_PROXY_TYPE, type) && save(kHttpKeys, config.GetHttpProxy()) &&
            save(kHttpsKeys, config.GetHttpsProxy());
  }
  // A half-written record must not load as a proxy at the next start.
  if (!saved) SetIntPreference(PREF_NETWORK_PROXY_TYPE, ProxyConfig::NONE);
  return saved;
}

bool ConfigManager::SetProxyConfig(const ProxyConfig& config) {
  if (!config.IsValid()) return false;
  {
    KivMutexLock lock(_proxyConfigMutex);
    _proxyConfig = config;
  }
  return SaveProxySettings();
}

ProxyConfig ConfigManager::GetProxyConfig() const {
  KivMutexLock lock(_proxyConfigMutex);
  return _proxyConfig;
}

bool ConfigManager::SetHttpPort(int32_t port) {
  WritePortFile(FileIn(_userFolder, "LumivastMedia.ini"), port);
  return SetIntPreference(PREF_HTTP_PORT, port);
}

int32_t ConfigManager::GetHttpPort() {
  // A port an earlier run stored is not used: the server first tries the usual one.
  if (_httpPortFirstCall.exchange(false)) {
    SetHttpPort(kFirstHttpPort);
    return kFirstHttpPort;
  }
  return GetIntPreference(PREF_HTTP_PORT);
}

bool ConfigManager::HasHttpPort() { return GetIntPreference(PREF_HTTP_PORT) != 0; }
