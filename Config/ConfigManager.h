// The process-wide configuration: settings read at start-up, whose getters any thread
// calls without a lock.
#pragma once

class ConfigManager {
 public:
  // Also makes the media file-type table (which sits below the configuration) ask
  // ThePeerConfig whether video is supported.
  ConfigManager();
  virtual ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Video files are not served: nothing sets this after construction.
  bool IsVideoSupported() const { return _videoSupported; }

 protected:
  bool _videoSupported;
};

// Created at start-up before any component that reads it, deleted at exit.
extern ConfigManager* ThePeerConfig;
