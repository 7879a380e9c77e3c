// The files of the configuration: the log set-up and its level, config.xml (written out
// with "-w"), the TLS file paths and the XML list files with the client-profile loaders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include "Config/ConfigLog.h"
#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/ClientProfileLists.h"

namespace {

// The root logger's appender of the process log, replaced if the set-up runs again.
const char kLogAppenderName[] = "LumivastLogFile";
constexpr std::size_t kLogFileMaxBytes = 5242880;  // 5 MiB
constexpr int kLogBackups = 2;

// Stored names of the levels 0..3, and the prefixes that read them back, first match wins.
const char* const kTraceLevelNames[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
struct TraceLevelPrefix {
  const char* prefix;
  int32_t level;
};
constexpr TraceLevelPrefix kTraceLevelPrefixes[] = {
    {"ERR", KIV_TRACE_ERROR}, {"WAR", KIV_TRACE_WARNING}, {"INF", KIV_TRACE_INFO}, {"DEB", KIV_TRACE_DEBUG}};

// The level a stored "Trace Level" names by its first three characters; -1 for none.
int32_t TraceLevelFromText(const KivUtf8String& text) {
  for (const TraceLevelPrefix& entry : kTraceLevelPrefixes) {
    if (text.GetOctetCount() >= 3 && strncasecmp(text.GetString(), entry.prefix, 3) == 0) {
      return entry.level;
    }
  }
  return -1;
}

bool Exists(const KivFilePath& path) {
  struct stat info;
  return stat(path.GetString(), &info) == 0;
}

template <class List>
bool LoadClientList(const KivFilePath& path, List& list, const char* listName) {
  const int result = list.ReadFromFile(path);
  if (result != 1) KIV_ERROR("Error loading %s with error %d", listName, result);
  return result == 1;
}

}  // namespace

KivFilePath ConfigManager::FileIn(const KivFilePath& folder, const std::string& name) {
  KivFilePath path(folder);
  path.Append(KivFilePath(KivUtf8String(name)));
  return path;
}

bool ConfigManager::InitTraceFiles() {
  _traceFolder = _userFolder;
  const std::string name = _executableName.ToStdString();
  _logFilePath = FileIn(_traceFolder, name + ".log");
  _rollingLogFilePattern = FileIn(_traceFolder, name + ".%i.log");
  struct stat info;
  // Without a folder the process runs without a log.
  if (_traceFolder.Stat(&info) != 0 && _traceFolder.CreateDirectory(true) != 0) return false;
  return InitLogging();
}

bool ConfigManager::InitLogging() {
  KivUtf8String stored;
  if (GetTextPreference(PREF_TRACE_LEVEL, stored)) {
    _traceLevel = TraceLevelFromText(stored);
    if (_traceLevel < 0) SetTraceLevel(KIV_TRACE_ERROR);  // corrected in the store
  }
  const KivFilePath properties = FileIn(_userFolder, "config.log");
  const bool propertiesGiven = Exists(properties);
  const bool configured = propertiesGiven && KivLogConfigureFromFile(properties.ToStdString());
  if (!configured) {
    KivLogAddFile(kLogAppenderName, _logFilePath.ToStdString(), kLogFileMaxBytes, kLogBackups,
                  _rollingLogFilePattern.ToStdString());
  }
  // The stored level holds, also over a level that "config.log" sets.
  KivSetTraceLevel(_traceLevel);
  if (propertiesGiven && !configured) {
    KIV_ERROR("Log configuration %s gives no usable appender: logging to %s",
              ConfigEscapeForLog(properties).c_str(), ConfigEscapeForLog(_logFilePath).c_str());
  }
  return true;
}

void ConfigManager::SetTraceLevel(int32_t level) {
  if (level < KIV_TRACE_DEBUG || level > KIV_TRACE_ERROR) return;
  _traceLevel = level;
  SetTextPreference(PREF_TRACE_LEVEL, KivUtf8String(kTraceLevelNames[level]));
  KivSetTraceLevel(level);
}

bool ConfigManager::LoadConfigXml() {
  // A missing file is the usual case: only its own line (none with "-w").
  const int result = Exists(_configXmlPath) ? _xmlDefaults.ReadFromFile(_configXmlPath) : 0;
  const std::string path = ConfigEscapeForLog(_configXmlPath);
  if (result == 0 && !_writeConfigXml) KIV_WARNING("Config file %s not found", path.c_str());
  if (result != 0 && result != 1) KIV_ERROR("Error loading config file %s", path.c_str());
  if (!_writeConfigXml) return true;

  // The document holds the SQL server's password: a new file is readable by its owner only.
  const int created = open(_configXmlPath.GetString(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created >= 0) close(created);
  if (_xmlDefaults.WriteToFile(_configXmlPath)) {
    KIV_WARNING("Config <%s> file succesfuly (re-)created. Review before re-starting!!", path.c_str());
    std::exit(0);
  }
  KIV_ERROR("Error writing config file %s", path.c_str());
  std::exit(-1);
}

bool ConfigManager::InitTlsFiles() {
  const TlsConfig& tls = _xmlDefaults.ClientConfig.Tls;
  if (_resourceFolder.IsEmpty() || tls.TrustedCAsFile.empty() || tls.CertificateFile.empty() ||
      tls.PrivateKeyFile.empty()) {
    KIV_ERROR("TLS files not set up, empty:%s%s%s%s", _resourceFolder.IsEmpty() ? " <resource folder>" : "",
              tls.TrustedCAsFile.empty() ? " <TrustedCAsFile>" : "",
              tls.CertificateFile.empty() ? " <CertificateFile>" : "",
              tls.PrivateKeyFile.empty() ? " <PrivateKeyFile>" : "");
  }
  KIV_DEBUG("app config root path: %s", ConfigEscapeForLog(_resourceFolder).c_str());
  const struct {
    const std::string* name;
    KivFilePath* path;
    const char* label;
  } files[] = {
      {&tls.TrustedCAsFile, &_trustedCAsFilePath, "Trusted CA File"},
      {&tls.CertificateFile, &_certificateFilePath, "Client Cert File"},
      {&tls.PrivateKeyFile, &_privateKeyFilePath, "Private Key File"},
  };
  for (const auto& file : files) {
    // A name that is no UTF-8 text is logged (escaped) and joins as empty: the folder.
    *file.path = FileIn(_resourceFolder, *file.name);
    KIV_INFO("%s: %s", file.label, ConfigEscapeForLog(*file.path).c_str());
  }
  return true;
}

bool ConfigManager::InitXmlListFiles() {
  _databaseFolder = _userFolder;
  _buddiesXmlPath = FileIn(_databaseFolder, "buddies.xml");
  _availableMediaXmlPath = FileIn(_databaseFolder, "AvailableMedia.xml");
  _musicClientsXmlPath = FileIn(_resourceFolder, "MusicClients.xml");
  _photoClientsXmlPath = FileIn(_resourceFolder, "PhotoClients.xml");
  _videoClientsXmlPath = FileIn(_resourceFolder, "VideoClients.xml");
  return Exists(_databaseFolder) || _databaseFolder.CreateDirectory(true) == 0;
}

bool ConfigManager::LoadMusicClients(MusicClients& clients) const {
  return LoadClientList(_musicClientsXmlPath, clients, "musicclients");
}

bool ConfigManager::LoadPhotoClients(PhotoClients& clients) const {
  return LoadClientList(_photoClientsXmlPath, clients, "photoclients");
}

bool ConfigManager::LoadVideoClients(VideoClients& clients) const {
  return LoadClientList(_videoClientsXmlPath, clients, "videoclients");
}
