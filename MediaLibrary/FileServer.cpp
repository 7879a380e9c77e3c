/*
 * Alternates scan steps of the file database with pauses on one thread, and forwards the photos a
 * scan finds to the photo cache. The constructor builds both parts and registers this object as
 * the database's photo sink. Initialize must then succeed for the database and the cache before
 * the base class is initialised. Process starts the cache before the first Update, so photos from
 * a scan never reach a cache that has not been started.
 */
#include "MediaLibrary/FileServer.h"

#include "Config/ConfigManager.h"
#include "MediaLibrary/PhotoCacheDatabase.h"
#include "MediaLibrary/PhotoScalingRequest.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

constexpr int32_t DEFAULT_SCAN_PREFERENCE = 30;
constexpr uint32_t SCAN_INTERVAL_DIVISOR = 20;

}  // namespace

FileServer::FileServer(const Peer& ownIdentity, const KivFilePath& databaseFolder, uint32_t scanInterval,
                       uint32_t maxChangePerDelta)
    : Processor("FileServer", 1), _scanInterval(scanInterval) {
  if (databaseFolder.GetOctetCount() <= 0) {
    // Initialize refuses; the start-up reports it.
    KIV_ERROR("FAILURE: DatabaseFolder needs to be specified");
    return;
  }
  _database = std::make_unique<LocalFileDatabase>(this, ownIdentity, databaseFolder, scanInterval,
                                                  static_cast<int32_t>(scanInterval), maxChangePerDelta);
  _photoCache = std::make_unique<PhotoCacheDatabase>(this, databaseFolder);
  // Set once the cache exists, because ForgetPhoto and QueuePhoto use _photoCache without a null
  // check.
  _database->SetPhotoSink(this);
}

FileServer::~FileServer() {
  // The cache goes first; its thread must end before it does, also when our owner never
  // asked for the shutdown (a second request is harmless).
  if (_photoCacheStarted.load()) {
    _photoCache->Shutdown();
    _photoCache->WaitShutdownCompletion();
  }
  // The database outlives the cache by one step here, so its pointer back to this object is
  // cleared before the cache is freed.
  if (_database) _database->SetPhotoSink(nullptr);
  _photoCache.reset();
  _database.reset();
}

bool FileServer::Initialize() {
  if (IsInitialized()) return true;
  KIV_INFO("FileServer::Initialize() starts");
  if (!_database) {
    KIV_ERROR("FileServer::Initialize(): no database folder");
    return false;
  }
  if (!_database->Initialize()) return false;
  KIV_INFO("FileServer::Initialize() done");
  if (!_photoCache->Initialize()) {
    KIV_ERROR("FileServer::Initialize() fail to initialize AlbumArtDatabase");
    return false;
  }
  return Processor::Initialize();
}

uint32_t FileServer::GetWaitSeconds() {
  const int32_t preference = ThePeerConfig ? ThePeerConfig->GetMinimumMediaScanInterval() : DEFAULT_SCAN_PREFERENCE;
  // With the preference at 30, a scan interval of 100 gives 5 seconds, and 19 gives 1 instead of a
  // division result of 0. A preference of 45 is used as it stands; zero or less gives 0, which
  // makes Process run its steps without a pause.
  if (preference == DEFAULT_SCAN_PREFERENCE)
    return _scanInterval < SCAN_INTERVAL_DIVISOR ? 1 : _scanInterval / SCAN_INTERVAL_DIVISOR;
  return preference > 0 ? static_cast<uint32_t>(preference) : 0;
}

bool FileServer::Process(int32_t threadIndex) {
  if (threadIndex != 0) KIV_ERROR("FileServer::Process() runs on thread %d; it has only thread 0", threadIndex);
  KIV_INFO("FileServer::Process() starts");
  if (!_photoCache->Start()) {
    KIV_ERROR("FileServer::Process() failing because PhotoCacheDatabase().Startup() failed");
    return false;
  }
  // Set only after a successful start: the destructor reads it to decide whether there is a thread
  // to stop and wait for.
  _photoCacheStarted = true;
  // Added while we shut down, it is stopped and waited for at once.
  AddSubProcessor(_photoCache.get());
  while (!GetMustShutdownFlag()) {
    _database->Update();
    const uint32_t wait = GetWaitSeconds();
    if (wait > 0) TimedWaitShutdownRequest(static_cast<int32_t>(wait));
  }
  KIV_INFO("FileServer::Process() returns");
  return true;
}

void FileServer::ForgetPhoto(const std::string& absolutePath) {
  _photoCache->ForgetPhoto(KivFilePath(KivUtf8String(absolutePath)));
}

void FileServer::QueuePhoto(const std::string& absolutePath, int32_t fileType, uint32_t width, uint32_t height) {
  _photoCache->QueueScalingRequest(
      PhotoScalingRequest(KivFilePath(KivUtf8String(absolutePath)), KivFilePath(), fileType, width, height));
}
