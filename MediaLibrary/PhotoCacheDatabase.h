// The server's cache of scaled photos, "ServerPhotoCache.db": versions of the shared
// photos in the sizes players ask for, kept as image bytes (at most 256 KiB each) or as a
// reference to an image file. A lookup answers from the version that fits the player's box
// or scales a larger one (or the photo itself) and keeps large results; the cache's own
// thread prepares the 360- and 120-pixel versions of every photo the scanner queues, and
// evicts the least recently used versions once a store finds the cache full.
//
// Every lookup, store and queue change holds _cacheMutex, decoding and scaling included,
// so at most one photo is scaled at a time. Lock order: _cacheMutex before the processor's
// _shutdownMutex (a store or a queued request wakes the thread under the cache mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "MediaLibrary/PhotoScalingRequest.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/Pacer.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Shared/KivThread/Processor.h"
#include "Xml/XPhotoProfile.h"

class FileServer;
struct PhotoEncoding;

class PhotoCacheDatabase : public Processor, public SqliteDatabase {
 public:
  static constexpr int32_t SCHEMA_VERSION = 3;
  static constexpr const char* DATABASE_NAME = "ServerPhotoCache.db";
  // Larger images are answered but never stored.
  static constexpr uint32_t MAX_BLOB_BYTES = 262144;
  // A lookup keeps its result when its larger side is above this; the thread keeps the
  // versions of this size and of THUMBNAIL_SIDE.
  static constexpr uint32_t PREVIEW_SIDE = 360;
  static constexpr uint32_t THUMBNAIL_SIDE = 120;
  // Requests waiting for the thread; one beyond is dropped (its versions are then made
  // when a player asks).
  static constexpr size_t MAX_SCALING_QUEUE_LENGTH = 4096;
  // The shortest time between two evictions, and the pause between two deletions.
  static constexpr int64_t EVICTION_INTERVAL_SECONDS = 120;
  static constexpr uint32_t EVICTION_STEP_PAUSE_MS = 100;
  // The longest wait of an idle thread; queued work and eviction requests wake it.
  static constexpr uint32_t IDLE_WAIT_MS = 1000;
  // The cache limit when no configuration is loaded ("MaxPhotoServerCacheMBytes").
  static constexpr uint32_t DEFAULT_LIMIT_MBYTES = 256;

  // fileServer: the owner (not owned, may be null). The file goes into databaseFolder.
  PhotoCacheDatabase(FileServer* fileServer, const KivFilePath& databaseFolder);
  ~PhotoCacheDatabase() override;

  // Opens (or builds) the file and reads the total once; a second call logs and answers
  // true.
  bool Initialize() override;
  bool InitializeTables(DatabaseHandle& handle) override;
  // The thread: serves the queue, then evicts when asked, paced to 10 percent.
  bool Process(int32_t threadIndex) override;

  bool IsInitialized() KIV_EXCLUDES(_cacheMutex);
  FileServer* GetFileServer() const { return _fileServer; }

  // KB of stored image bytes (file references not counted); -1 when it cannot be read.
  int64_t GetBlobSizeKB() KIV_EXCLUDES(_cacheMutex);
  // The photo as the profile wants it (a new array the caller owns, its size in *count),
  // or null. maxWidth, maxHeight and fileFormatsSupported come from a peer: any values.
  std::unique_ptr<uint8_t[]> GetScaledImage(const KivFilePath& path, int32_t fileType, const XPhotoProfile& profile,
                                            uint32_t* count) KIV_EXCLUDES(_cacheMutex);

  // Stores one version's bytes (a new row, or the version's row updated). With
  // enforceLimit, a new row that would bring the total to the limit is refused and asks
  // for an eviction.
  bool insertImageAsBlob(uint32_t hash, const KivFilePath& path, int32_t fileType, uint32_t width, uint32_t height,
                         const uint8_t* bytes, uint32_t count, bool enforceLimit) KIV_EXCLUDES(_cacheMutex);
  // Stores one version as a reference to an image file holding it.
  bool insertImageFileRef(uint32_t hash, const KivFilePath& path, const KivFilePath& imagePath, int32_t fileType,
                          uint32_t width, uint32_t height) KIV_EXCLUDES(_cacheMutex);
  // Deletes every version of the photo: the scanner calls it before it queues a photo it
  // parsed again, so that an edited photo is never answered from its old versions.
  bool ForgetPhoto(const KivFilePath& path) KIV_EXCLUDES(_cacheMutex);

  // Appends a request for the thread; false when the queue is full (the request is
  // dropped, logged once until the queue has drained).
  bool QueueScalingRequest(const PhotoScalingRequest& request) KIV_EXCLUDES(_cacheMutex);
  size_t GetScalingQueueLength() KIV_EXCLUDES(_cacheMutex);
  bool IsEvictionRequested() KIV_EXCLUDES(_cacheMutex);

  // The FileHash of a photo: lookup3 of the path's bytes with 2166136261 (stored as its
  // signed 32-bit value).
  static uint32_t FileHash(const KivFilePath& path);
  // The total at which a store is refused (M × 1024 KB) and the total an eviction goes
  // below (M × 1024 − (M × 1024) ÷ 10 KB), from "MaxPhotoServerCacheMBytes".
  static uint64_t LimitKB();
  static uint64_t EvictionTargetKB();

 protected:
  // Sets DateChanged of the row to now.
  bool touchEntry(DatabaseHandle& handle, int64_t id) KIV_REQUIRES(_cacheMutex);

 private:
  bool storeBlob(uint32_t hash, const KivFilePath& path, int32_t fileType, uint32_t width, uint32_t height,
                 const uint8_t* bytes, uint32_t count, bool enforceLimit) KIV_REQUIRES(_cacheMutex);
  bool storeFileRef(uint32_t hash, const KivFilePath& path, const KivFilePath& imagePath, int32_t fileType,
                    uint32_t width, uint32_t height) KIV_REQUIRES(_cacheMutex);
  // The id of the version's row (0 when none, -1 on failure).
  int64_t findVersion(DatabaseHandle& handle, uint32_t hash, const KivFilePath& path, int32_t fileType,
                      uint32_t width, uint32_t height) KIV_REQUIRES(_cacheMutex);
  int64_t blobSizeKB() KIV_REQUIRES(_cacheMutex);
  // Reads the total again from the stored rows (-1 when that fails).
  int64_t recomputeBlobSizeKB(DatabaseHandle& handle) KIV_REQUIRES(_cacheMutex);

  // The lookup's steps: a stored version that fits the box, a larger one scaled down.
  // plan: the type and size a listing announced; without a size (the photo's file gone),
  // the type in the profile's box.
  bool readExactVersion(DatabaseHandle& handle, uint32_t hash, const KivFilePath& path, const XPhotoProfile& profile,
                        const XPhotoDelivery& plan, PhotoEncoding* out) KIV_REQUIRES(_cacheMutex);
  bool scaleLargerVersion(DatabaseHandle& handle, uint32_t hash, const KivFilePath& path,
                          const XPhotoProfile& profile, const XPhotoDelivery& plan, PhotoEncoding* out)
      KIV_REQUIRES(_cacheMutex);

  void processScalingRequest(const PhotoScalingRequest& request) KIV_REQUIRES(_cacheMutex);
  // Serves the request at the front of the queue; false when there is none.
  bool serveNextRequest() KIV_EXCLUDES(_cacheMutex);
  // The time until an eviction is due: 0 when due now, IDLE_WAIT_MS when none is asked.
  uint32_t msUntilEviction() KIV_REQUIRES(_cacheMutex);
  void evict() KIV_EXCLUDES(_cacheMutex);

  // Waits for queued work, an eviction request or the shutdown, at most timeoutMs.
  void waitForWork(uint32_t timeoutMs) KIV_EXCLUDES(_shutdownMutex);
  void wakeThread() KIV_EXCLUDES(_shutdownMutex);
  // A pause of the pacer or between deletions: ends early only at shutdown.
  void pause(uint32_t ms) KIV_EXCLUDES(_shutdownMutex);
  void wait(uint32_t timeoutMs, bool endOnWork) KIV_EXCLUDES(_shutdownMutex);

  FileServer* const _fileServer;
  KivFilePath _databasePath;
  KivMutex _cacheMutex KIV_ACQUIRED_BEFORE(_shutdownMutex);
  bool _isInitialized KIV_GUARDED_BY(_cacheMutex) = false;
  int64_t _blobSizeKB KIV_GUARDED_BY(_cacheMutex) = -1;
  bool _evictionRequested KIV_GUARDED_BY(_cacheMutex) = false;
  int64_t _lastEvictionTime KIV_GUARDED_BY(_cacheMutex);  // seconds since the epoch
  std::deque<PhotoScalingRequest> _scalingQueue KIV_GUARDED_BY(_cacheMutex);
  bool _dropLogged KIV_GUARDED_BY(_cacheMutex) = false;  // since the queue last drained
  size_t _droppedRequests KIV_GUARDED_BY(_cacheMutex) = 0;
  bool _workSignalled KIV_GUARDED_BY(_shutdownMutex) = false;
  Pacer _pacer;  // the thread's only
};
