// The demo buddy's place in the catalogue store: made at every start, registered and
// given its built-in catalogue only while the demo preference is on.
#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Core/Client/TestBuddy.h"
#include "Shared/KivBase/KivTrace.h"

void ClientCache::initializeTestBuddy() {
  KivUtf8String account;
  if (ThePeerConfig != nullptr) ThePeerConfig->GetAccountName(account);
  const std::shared_ptr<TestBuddy> buddy = TestBuddy::Create(account.ToStdString().c_str(), TestBuddy::LOCATION);
  // Parsed here, before any thread reads it.
  const XFileSetDelta* delta = buddy->GetXFileSetDelta();
  if (ThePeerConfig == nullptr || !ThePeerConfig->GetLumivastDemoEnabled()) return;

  std::vector<PeerWithState> list;  // the buddy is added to every list
  ReceivePeerServersWithState(list);
  // Its row's id from now on: the row found without letter case keeps one identity.
  const int32_t rowId = GetPeerServerIdByName(buddy->peer);
  if (rowId == 0) {
    KIV_WARNING("ClientCache::Initialize(): the demo buddy has no row (no account name?)");
    return;
  }
  buddy->SetId(rowId);
  if (!_writer.verifyOrChangeDatabaseSignature(rowId, buddy->peerState.databaseSignature)) {
    KIV_ERROR("ClientCache::Initialize(): the demo buddy's signature check failed");
    return;
  }
  if (delta != nullptr && !_writer.writeXFileSetDelta(rowId, delta->server, *delta, 0)) {
    KIV_ERROR("ClientCache::Initialize(): the demo buddy's catalogue was not written");
  }
}
