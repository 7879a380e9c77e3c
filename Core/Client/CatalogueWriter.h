// The one writer of the catalogue store: buddies' catalogue deltas, the PEERS rows the
// connection server's list, the presence and the local servers write, a peer's deletion,
// and the groupings' summary that deltas keep in step. Every write runs under its lock, on
// a connection of the store's pool taken for that write (one kept open would keep a failed
// write's lock). Its lock comes first in the store's order (ClientCache.h); it takes the
// content cache's locks only without its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivThread/Signal1.h"
#include "Xml/Peer.h"

class BuddyList;
class ClientProcessorManagerInterface;
class ContentCacheLink;
class DatabaseHandle;
class PeerWithState;
class SqliteDatabase;
class XFile;
class XFileSetDelta;

class CatalogueWriter {
 public:
  // store: the catalogue file's pool; localPeer: this installation, filled before any
  // write; browseIndexes: whether the browse indexes and the groupings' summary exist.
  CatalogueWriter(SqliteDatabase& store, const Peer& localPeer, ClientProcessorManagerInterface* owner,
                  ContentCacheLink& content, std::atomic<bool>& browseIndexes);
  CatalogueWriter(const CatalogueWriter&) = delete;
  CatalogueWriter& operator=(const CatalogueWriter&) = delete;

  // Writes are refused (logged) until the store is open.
  void Open() { _open = true; }
  bool IsOpen() const { return _open; }
  KivMutex& Mutex() KIV_RETURN_CAPABILITY(_mutex) { return _mutex; }
  // Emitted (with the peer id, 0 for the peer list) once a delta or a peer list has been
  // stored, without the lock.
  Signal1<int32_t>& GetRevisionSignal() { return _revisionSignal; }
  // Called after a peer's row went, without the lock (the readers' kept names).
  void SetPeerDeletedCallback(std::function<void()> callback) { _peerDeleted = std::move(callback); }

  // Catalogue deltas (CatalogueWriterDelta.cpp); as ClientCache's.
  void ReceiveXFileSetDelta(int32_t peerId, const Peer& peer, std::unique_ptr<XFileSetDelta> delta,
                            uint32_t requestedMediaTypes) KIV_EXCLUDES(_mutex);
  // True when the copy may take a delta of this signature (after dropping it when the
  // signature changed); false when the content cache or a statement failed.
  bool verifyOrChangeDatabaseSignature(int32_t peerId, int32_t signature) KIV_EXCLUDES(_mutex);
  // True when written, or when the delta does not start at the stored revision or was
  // asked for another media set than the copy takes now; false on a failure, which leaves
  // nothing of the delta behind.
  bool writeXFileSetDelta(int32_t peerId, const Peer& peer, const XFileSetDelta& delta,
                          uint32_t requestedMediaTypes) KIV_EXCLUDES(_mutex);
  // The media set a catalogue request for this peer asks for, from its stored MediaTypes.
  uint32_t catalogueRequestMediaTypes(const std::string& screenName, int32_t storedMediaTypes) const;

  // Peer rows (CatalogueWriterPeers.cpp, CatalogueWriter.cpp); as ClientCache's.
  void ReceivePeerServersWithState(std::vector<PeerWithState>& peers) KIV_EXCLUDES(_mutex);
  // Whether the list names this installation (bytes compared) with a revision above 1.
  bool isLocalPeerServerListed(const std::vector<PeerWithState>& peers) const;
  // The media a peer's catalogue is asked for: what it advertises of music and photo,
  // limited to what the buddy list allows (the own account: both).
  int32_t requiredMediaTypes(const PeerWithState& entry, const BuddyList& buddies) const;
  // Takes every peer that keep refuses offline at once (its listing and its last alive
  // connection forgotten): those it took, once each. keep is called with this cache's lock
  // held.
  std::vector<Peer> TakePeersOffline(const std::function<bool(const Peer&)>& keep) KIV_EXCLUDES(_mutex);
  // Stamps DateLastAliveConnection of every peer the owner holds a connection to.
  void updatePeersWithAliveConnection() KIV_EXCLUDES(_mutex);
  bool SetUPnPPort(int32_t peerId, int32_t port) KIV_EXCLUDES(_mutex);
  bool UpdateXmppPresence(const Peer& peer, bool present) KIV_EXCLUDES(_mutex);
  bool UpdateXmppPresence(int32_t peerId, bool present) KIV_EXCLUDES(_mutex);
  bool deletePeer(int32_t peerId) KIV_EXCLUDES(_mutex);
  bool deletePeerEntries(DatabaseHandle& handle, int32_t peerId) KIV_REQUIRES(_mutex);

  // The browse indexes and the groupings' summary: made (the summary filled) when missing,
  // at the store's open; dropped for comparisons.
  bool makeBrowseIndexes(DatabaseHandle& handle) KIV_REQUIRES(_mutex);
  bool DropBrowseIndexes() KIV_EXCLUDES(_mutex);

  // A reader met a player's profile some tracks fail (its types as a bit mask, its bit-
  // rate threshold) and would read its groups kept (MusicGroupTables.h): noted from any
  // thread, kept from the next KeepWantedGroups on.
  void WantGroupsFiltered(uint64_t mask, uint32_t threshold) KIV_EXCLUDES(_wantedMutex);
  // Every buddy's groups of the filters wanted since the last call, in one write of their
  // own; false (logged) when it failed, the wishes then gone until a reader wants again.
  bool KeepWantedGroups() KIV_EXCLUDES(_mutex, _wantedMutex);

 private:
  bool makeGroupingSummary(DatabaseHandle& handle) KIV_REQUIRES(_mutex);
  bool makeTypeBounds(DatabaseHandle& handle) KIV_REQUIRES(_mutex);
  // summaryMade: the summary was just made (its groups are made again too).
  bool makeGroupTables(DatabaseHandle& handle, bool summaryMade) KIV_REQUIRES(_mutex);
  // One statement on a peer's row under the lock; false, logged with the caller's messages
  // (failed is followed by the peer id), when the store is not open or the statement failed.
  bool updatePeerById(const char* sql, const char* notOpen, const char* failed, int32_t peerId) KIV_EXCLUDES(_mutex);
  bool executeForPeer(DatabaseHandle& handle, const char* sql, const Peer& peer) KIV_REQUIRES(_mutex);
  bool executeSteps(DatabaseHandle& handle, const char* const* statements, size_t count, int32_t peerId,
                    const char* const* errors) KIV_REQUIRES(_mutex);
  bool writeDeltaContents(DatabaseHandle& handle, int32_t peerId, const XFileSetDelta& delta) KIV_REQUIRES(_mutex);
  bool insertXFiles(DatabaseHandle& handle, int32_t peerId, uint32_t revision, const std::vector<XFile>& files)
      KIV_REQUIRES(_mutex);
  // more: the buddy says more deltas follow.
  bool summarizeDelta(DatabaseHandle& handle, int32_t peerId, uint32_t revision, bool more) KIV_REQUIRES(_mutex);
  // The buddy's music groups of the keys its summary changes noted, summed up again.
  bool sumGroupChanges(DatabaseHandle& handle, int32_t peerId) KIV_REQUIRES(_mutex);
  void receivePeerList(const std::vector<PeerWithState>& peers, const BuddyList& buddies, bool demoEnabled)
      KIV_REQUIRES(_mutex);
  void receivePeer(DatabaseHandle& handle, const PeerWithState& entry, int32_t requiredMedia, int32_t now)
      KIV_REQUIRES(_mutex);
  void resetPeerMedia(DatabaseHandle& handle, int32_t peerId, int32_t requiredMedia) KIV_REQUIRES(_mutex);

  SqliteDatabase& _store;
  const Peer& _localPeer;
  ClientProcessorManagerInterface* _clientProcessorManager;
  ContentCacheLink& _content;
  std::atomic<bool>& _browseIndexes;
  std::atomic<bool> _open{false};
  Signal1<int32_t> _revisionSignal;
  std::function<void()> _peerDeleted;
  KivMutex _mutex;
  bool _filterLimitLogged KIV_GUARDED_BY(_mutex) = false;
  // Taken last: no other lock is taken while it is held.
  KivMutex _wantedMutex;
  std::vector<std::pair<uint64_t, uint32_t>> _wantedFilters KIV_GUARDED_BY(_wantedMutex);
};
