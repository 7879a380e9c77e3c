/*
 * Sets up the root logger of log4cxx, in code or from a properties file. KivLogToFile clears the
 * root's appenders, adds one through KivLogAddFile and then sets the trace level; KivLogAddFile
 * called directly leaves appenders of other names in place. Exceptions from the library end in
 * these functions, so a caller sees a failed set-up as false.
 */
#include "Shared/KivBase/KivLog.h"

#include <log4cxx/file.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/rolling/fixedwindowrollingpolicy.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/rolling/sizebasedtriggeringpolicy.h>

#include <cstdio>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivTrace.h"

const char* const KIV_LOG_PATTERN = "%d{yyyy-MM-dd HH:mm:ss,SSS Z} %p TId %t %m [%F:%L]%n";

namespace {

// "dir/name.log" -> "dir/name.%i.log"
std::string BackupPattern(const std::string& path) {
  const std::string suffix = ".log";
  // The index goes before the extension so that backups keep it; a path with another ending, such
  // as "peer.txt", becomes "peer.txt.%i".
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return path.substr(0, path.size() - suffix.size()) + ".%i.log";
  }
  return path + ".%i";
}

// The library's destructor of the fixed-window policy frees its private part with the
// size of another type (harmless to malloc, fatal under AddressSanitizer): policies are
// never destroyed. One small object per appender set up.
void KeepForever(const log4cxx::rolling::FixedWindowRollingPolicyPtr& policy) {
  // The vector itself is allocated and never freed, since a plain static one would destroy the
  // policies at exit. The lock covers set-ups running on several threads.
  static auto* kept = new std::vector<log4cxx::rolling::FixedWindowRollingPolicyPtr>();
  static KivMutex keptMutex;
  KivMutexLock lock(keptMutex);
  kept->push_back(policy);
}

}  // namespace

bool KivLogToFile(const std::string& path, int traceLevel, std::size_t maxFileSize, int maxBackups) {
  // The old appenders go first, so a false return leaves the root logger with none and the trace
  // level unchanged.
  KivLogReset();
  if (!KivLogAddFile("KivLogToFile", path, maxFileSize, maxBackups)) return false;
  KivSetTraceLevel(traceLevel);
  return true;
}

bool KivLogAddFile(const std::string& name, const std::string& path, std::size_t maxFileSize,
                   int maxBackups, const std::string& backupPattern) {
  // The library reports a file it cannot open on standard error only.
  FILE* probe = std::fopen(path.c_str(), "a");
  if (probe == nullptr) return false;
  std::fclose(probe);
  try {
    auto root = log4cxx::Logger::getRootLogger();
    // Without this, setting up the same name twice would leave two appenders and write each line
    // twice.
    root->removeAppender(name);
    auto layout = std::make_shared<log4cxx::PatternLayout>(KIV_LOG_PATTERN);
    log4cxx::helpers::Pool pool;
    log4cxx::AppenderPtr added;
    if (maxFileSize > 0) {
      auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
      auto rolling = std::make_shared<log4cxx::rolling::FixedWindowRollingPolicy>();
      KeepForever(rolling);
      // With two backups a full "name.log" becomes "name.1.log", the former 1 becomes 2, and the
      // former 2 is dropped.
      rolling->setMinIndex(1);
      rolling->setMaxIndex(maxBackups);
      rolling->setFileNamePattern(backupPattern.empty() ? BackupPattern(path) : backupPattern);
      rolling->activateOptions(pool);
      auto trigger = std::make_shared<log4cxx::rolling::SizeBasedTriggeringPolicy>();
      trigger->setMaxFileSize(maxFileSize);
      appender->setRollingPolicy(rolling);
      appender->setTriggeringPolicy(trigger);
      appender->setLayout(layout);
      appender->setFile(path);
      appender->setAppend(true);
      // Activation opens the file with the settings made so far, so the policies, layout, path and
      // append mode have to be set before it.
      appender->activateOptions(pool);
      added = appender;
    } else {
      auto appender = std::make_shared<log4cxx::FileAppender>(layout, path, true);
      // Each line is flushed as it is written, so the last lines before a crash are in the file.
      appender->setImmediateFlush(true);
      appender->activateOptions(pool);
      added = appender;
    }
    added->setName(name);
    root->addAppender(added);
    // While its repository counts as unconfigured, log4cxx may run its own automatic
    // configuration, which could add appenders beside this one.
    log4cxx::LogManager::getLoggerRepository()->setConfigured(true);
    return true;
  } catch (...) {
    return false;
  }
}

bool KivLogConfigureFromFile(const std::string& path) {
  try {
    if (log4cxx::PropertyConfigurator::configure(log4cxx::File(path)) !=
        log4cxx::spi::ConfigurationStatus::Configured) {
      return false;
    }
    // A file can be read without fault and still give the root logger no appender; that counts as
    // failure too.
    return !log4cxx::Logger::getRootLogger()->getAllAppenders().empty();
  } catch (...) {
    return false;
  }
}

void KivLogReset() {
  try {
    log4cxx::Logger::getRootLogger()->removeAllAppenders();
  } catch (...) {
  }
}
