#include "MediaLibrary/FileServer.h"

#include <cstdlib>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivTrace.h"

namespace {

constexpr int32_t DEFAULT_SCAN_PREFERENCE = 30;
constexpr uint32_t SCAN_INTERVAL_DIVISOR = 20;

}  // namespace

FileServer::FileServer(const Peer& ownIdentity, const KivFilePath& databaseFolder, uint32_t scanInterval,
                       uint32_t maxChangePerDelta, ExitFunction exitFunction)
    : Processor("FileServer", 1), _scanInterval(scanInterval) {
  if (databaseFolder.GetOctetCount() <= 0) {
    KIV_ERROR("FAILURE: DatabaseFolder needs to be specified");
    (exitFunction ? exitFunction : std::exit)(-1);
    return;
  }
  _database = std::make_unique<LocalFileDatabase>(this, ownIdentity, databaseFolder, scanInterval,
                                                  static_cast<int32_t>(scanInterval), maxChangePerDelta);
}

FileServer::~FileServer() = default;

bool FileServer::Initialize() {
  if (IsInitialized()) return true;
  KIV_INFO("FileServer::Initialize() starts");
  if (!_database) {
    KIV_ERROR("FileServer::Initialize(): no database folder");
    return false;
  }
  if (!_database->Initialize()) return false;
  KIV_INFO("FileServer::Initialize() done");
  return Processor::Initialize();
}

uint32_t FileServer::GetWaitSeconds() {
  const int32_t preference = ThePeerConfig ? ThePeerConfig->GetMinimumMediaScanInterval() : DEFAULT_SCAN_PREFERENCE;
  if (preference == DEFAULT_SCAN_PREFERENCE)
    return _scanInterval < SCAN_INTERVAL_DIVISOR ? 1 : _scanInterval / SCAN_INTERVAL_DIVISOR;
  return preference > 0 ? static_cast<uint32_t>(preference) : 0;
}

bool FileServer::Process(int32_t threadIndex) {
  if (threadIndex != 0) KIV_ERROR("Assertion failure <%s>", "0 == threadIndex");
  KIV_INFO("FileServer::Process() starts");
  while (!GetMustShutdownFlag()) {
    _database->Update();
    const uint32_t wait = GetWaitSeconds();
    if (wait > 0) TimedWaitShutdownRequest(static_cast<int32_t>(wait));
  }
  KIV_INFO("FileServer::Process() returns");
  return true;
}
