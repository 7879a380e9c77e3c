// Log back-end set-up in code: the system's line layout on a file appender.
#pragma once

#include <cstddef>
#include <string>

// "%d{yyyy-MM-dd HH:mm:ss,SSS Z} %p TId %t %m [%F:%L]%n"
extern const char* const KIV_LOG_PATTERN;

// Replaces the root logger's appenders with one file appender using KIV_LOG_PATTERN.
// maxFileSize > 0 makes it a rolling appender ("name.log" -> "name.1.log", "name.2.log").
bool KivLogToFile(const std::string& path, int traceLevel, std::size_t maxFileSize = 0,
                  int maxBackups = 2);

// Adds a file appender named name to the root logger, beside its other appenders; an
// earlier appender of that name is replaced. As KivLogToFile for the size and backups;
// backupPattern names the backups with "%i" for the index (empty: derived from path).
// Flags the logger repository as configured. Leaves the level alone. False when the file
// cannot be opened for appending.
bool KivLogAddFile(const std::string& name, const std::string& path, std::size_t maxFileSize = 0,
                   int maxBackups = 2, const std::string& backupPattern = std::string());

// Configures the logging library from a properties file (log4j syntax). True when the
// file was read and the root logger has an appender afterwards.
bool KivLogConfigureFromFile(const std::string& path);

// Removes every appender of the root logger.
void KivLogReset();
