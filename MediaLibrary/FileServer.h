// The processor that keeps the file database of the shared folders current: one thread
// that runs a scan step of the database, then waits for the next one (a second by
// default) or for the shutdown request. It owns the photo cache too: the scanner queues
// every new or changed photo into it, and its thread (started by ours, a sub-processor
// from then on) makes the small versions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "MediaLibrary/FileScanner.h"
#include "MediaLibrary/LocalFileDatabase.h"
#include "Shared/KivThread/Processor.h"

class PhotoCacheDatabase;

class FileServer : public Processor, private FileScannerPhotoSink {
 public:
  // An empty database folder is logged; the file server then has no database, and
  // Initialize (so Start) fails.
  FileServer(const Peer& ownIdentity, const KivFilePath& databaseFolder, uint32_t scanInterval,
             uint32_t maxChangePerDelta);
  ~FileServer() override;

  bool Initialize() override;
  bool Process(int32_t threadIndex) override;

  // Seconds between two scan steps: from the preference, where its default (30) means
  // the constructor's scan interval / 20, at least 1.
  uint32_t GetWaitSeconds();

  LocalFileDatabase* GetFileDatabase() { return _database.get(); }
  // The cache that scales photos for players; null only without a database folder.
  PhotoCacheDatabase* GetPhotoCache() { return _photoCache.get(); }

 private:
  // The scanner's photos, into the cache.
  void ForgetPhoto(const std::string& absolutePath) override;
  void QueuePhoto(const std::string& absolutePath, int32_t fileType, uint32_t width, uint32_t height) override;

  const uint32_t _scanInterval;
  std::unique_ptr<LocalFileDatabase> _database;
  std::unique_ptr<PhotoCacheDatabase> _photoCache;
  std::atomic<bool> _photoCacheStarted{false};
};
