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

// Removes every appender of the root logger.
void KivLogReset();
