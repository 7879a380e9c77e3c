// The catalogue store of the client side: one row per known buddy (its identity, the
// state of the catalogue copy held here and what the connection server last said of it),
// the buddies' catalogue copies in "ClientDatabase.db", and the delivery profiles that
// local players are served with. Three parts, one lock order: the writer (CatalogueWriter:
// deltas, peer rows, presence; the last-use stamps try its lock too) holds _writer.Mutex();
// a reader (every catalogue query of the local servers, here) holds one of the few slots
// of _readers and reads on a connection of its own, pinned to the revision it asks for;
// the kept results and the stamp connection sit under _keptMutex, held only for a look-up
// (a read whose connection saw no commit since its last read takes it for none but the
// kept result's look-up); the buddy names are a map published under _namesMutex. Order:
// _writer.Mutex(), then _readers, then _keptMutex (then the pool's own mutex), checked by
// the analysis; _namesMutex and _lastUseMutex (the last-use times, which a read looks at
// before it tries the writer's lock) come after _keptMutex. The content cache is reached
// through its link (ContentCacheLink), set once, without any of them. The writer's calls
// are forwarded to it. The local servers see the store only as its CatalogueView (the
// reads they make); what they do not call stays here, for the client side and tests.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Client/CatalogueCursors.h"
#include "Core/Client/CatalogueMemo.h"
#include "Core/Client/CatalogueReaders.h"
#include "Core/Client/CatalogueView.h"
#include "Core/Client/CatalogueWriter.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/ClientCacheRows.h"
#include "Core/Client/ContentCacheLink.h"
#include "Core/Client/PhotoGeoCluster.h"
#include "Core/Client/TrackSummary.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Shared/KivThread/Processor.h"
#include "Shared/KivThread/Signal1.h"
#include "Xml/ClientProfileLists.h"
#include "Xml/Peer.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"
#include "Xml/XVideoProfile.h"

class BuddyList;
class ClientContentCache;
class ClientProcessorManagerInterface;
class PeerWithState;
class MediaStats;
class PhotoSearchResult;
class SearchResult;
class Stats;
class XFile;
class XFileCursor;
class XFileSetDelta;
class XPageRequest;

// A reader's connection for one read: one read transaction, and whether kept results may
// be used in it (nothing was written between the look at them and its start).
class CatalogueReadHandle : public DatabaseHandle {
 public:
  using DatabaseHandle::DatabaseHandle;
  uint64_t keptGeneration = 0;
  bool keepResults = false;
};

class ClientCache : public Processor, public SqliteDatabase, public CatalogueView {
 public:
  static constexpr int32_t SCHEMA_VERSION = 16644;
  static constexpr const char* DATABASE_NAME = "ClientDatabase.db";
  // DateLastUse is written at most once in this many seconds per peer.
  static constexpr int32_t LAST_USE_WRITE_INTERVAL = 5;
  // Peers remembered for that; the memory is cleared beyond.
  static constexpr size_t MAX_LAST_USE_ENTRIES = 256;
  // Tombstones stay until the first start this long after the last maintenance.
  static constexpr int32_t MAINTENANCE_INTERVAL = 86400;
  // A peer the connection server has not listed for this long is deleted (30 days).
  static constexpr int32_t OLD_PEER_AGE = 2592000;
  // Catalogue reads at once, each on its own connection; more wait for a slot.
  static constexpr size_t kReaderSlots = 8;

  ClientCache(ClientProcessorManagerInterface* owner, const KivFilePath& databaseFolder);
  ~ClientCache() override;

  // Opens (or builds) the database, purges old tombstones and creates the content cache.
  bool Initialize() override;
  // Starts the content cache as a sub-processor, then every 5 s asks the owner for the
  // catalogue updates of at most GetMaxUpdateRequests out-of-date peers; also refreshes
  // the alive-connection dates (15 s) and deletes old peers (900 s), until the shutdown.
  bool Process(int32_t threadIndex) override;
  bool InitializeTables(DatabaseHandle& handle) override;
  bool PostInitializationProcessing(DatabaseHandle& handle, bool isNewDatabase) override;

  // Set by Initialize only (the database alone opened does not count).
  bool IsInitialized() const { return Processor::IsInitialized(); }

  ClientContentCache* GetClientContentCache() override;
  bool IsShuttingDown() override { return GetMustShutdownFlag(); }

  // Identity. The id: lookup3 of the key text "<screen name> - <location>" with
  // 0x811c9dc5, as a signed number; computed only when a peer's row is inserted.
  static int32_t makePeerId(const Peer& peer);
  // A new UUID from the clock, the process-wide counter and the ARP address preference.
  static std::string makePeerUuid();
  // The UUID text of one time, counter and ARP text (null: none).
  static std::string FormatPeerUuid(int64_t seconds, int64_t microseconds, uint16_t counter, const char* arp);

  // Peer rows. Reads hold a reader's slot, writes go to the writer; both refuse work
  // (logged) before Initialize.
  // 0 when the peer has no row; names and locations compare without letter case.
  int32_t GetPeerServerIdByName(const Peer& peer);
  int32_t GetDatabaseSignatureByPeerId(int32_t peerId) override;
  int32_t GetRevisionByPeerId(int32_t peerId) override;
  // Both in one read (a signature change resets the revision to 0 in the same write); false,
  // with both 0, when the peer has no row or the read failed.
  bool GetCatalogueStampByPeerId(int32_t peerId, int32_t& signature, int32_t& revision) override;
  // The highest applied revision that differs from the current one (0: none).
  int32_t GetPreviousRevisionByPeerId(int32_t peerId);
  bool GetPeerServerNameById(int32_t peerId, Peer& peer) override;
  bool GetPeerProperties(int32_t peerId, std::string& uuid, int32_t& upnpPort, int32_t& mediaTypes) override;
  bool SetUPnPPort(int32_t peerId, int32_t port) override { return _writer.SetUPnPPort(peerId, port); }
  // The connection server the peer registered through: address and ports in network byte
  // order.
  bool GetConnectionServerAddress(const Peer& peer, uint32_t& ip, uint32_t& tcpPort, uint32_t& udpPort);
  bool UpdateXmppPresence(const Peer& peer, bool present) { return _writer.UpdateXmppPresence(peer, present); }
  bool UpdateXmppPresence(int32_t peerId, bool present) { return _writer.UpdateXmppPresence(peerId, present); }
  void UpdateDateLastUse(int32_t peerId);
  // Deletes the peer's cached content, then its rows of the five tables in one transaction.
  bool deletePeer(int32_t peerId) { return _writer.deletePeer(peerId); }
  // Deletes at most one peer not listed for 30 days.
  void checkOldPeers();

  // The connection server's peer list: one PEERS row created or updated per entry whose
  // advertised media the local side wants. Holds the mutex for the whole list.
  void ReceivePeerServersWithState(std::vector<PeerWithState>& peers) {
    _writer.ReceivePeerServersWithState(peers);
  }

  // Online peers: listed recently and not reported absent, or connected within 30 s; and
  // holding a usable copy (revision above 1, the advertised signature).
  // Appends the condition, with its times formatted, to a WHERE clause (now 0: the clock).
  void appendSqlPeerServerOnline(std::string& sql, int32_t now = 0) const;
  // Ordered by name and location; the local peer only when includeLocal is set.
  void GetOnlinePeerServerIds(std::vector<int32_t>& ids, bool includeLocal) override;
  // The same with the peers, in the table's order.
  void GetOnlinePeerServerIds(std::vector<int32_t>& ids, std::vector<Peer>& peers, bool includeLocal) override;
  bool IsPeerServerOnline(int32_t peerId) override;
  bool IsPeerServerOnline(const Peer& peer);
  struct OnlinePeerInfo {
    int32_t peerId = 0;
    Peer peer{"", ""};
    // Signature and revision are the advertised ones, and no more deltas are announced.
    bool upToDate = false;
    uint32_t databaseRevision = 0;
  };
  void GetInfoForOnlinePeers(std::vector<OnlinePeerInfo>& infos, bool includeLocal,
                             int32_t now = 0);

  // These expect the caller to hold a reader's slot and work on its handle.
  bool getPeerServerNameByIdWithoutLocking(DatabaseHandle& handle, int32_t peerId, Peer& peer,
                                           uint32_t* peerLoad = nullptr, MediaStats* stats = nullptr);
  // The peer's last use, written at most once in LAST_USE_WRITE_INTERVAL on the stamp
  // connection (the writer's).
  void updateDateLastUse(int32_t peerId) KIV_REQUIRES(_writer.Mutex())
      KIV_EXCLUDES(_keptMutex, _lastUseMutex);
  // Whether the row's screen name is this installation's (bytes compared).
  bool isLocalPeerName(DatabaseHandle& handle, int32_t peerId);
  // The peer's catalogue rows (not its PEERS row), inside the caller's transaction.
  bool deletePeerEntries(DatabaseHandle& handle, int32_t peerId) KIV_REQUIRES(_writer.Mutex()) {
    return _writer.deletePeerEntries(handle, peerId);
  }

  // Emitted (with the peer id, 0 for the peer list) once a delta or a peer list has been
  // stored, without the writer's lock: long polls waiting for a revision or for the set of
  // online libraries look again at once instead of at their next round.
  Signal1<int32_t>& GetRevisionSignal() override { return _writer.GetRevisionSignal(); }

  // Catalogue deltas. The peer is the sender the connection names, never the delta's
  // own server field. Applies the delta completely or not at all; takes it over.
  // requestedMediaTypes: the media set the delta was asked for (0: not known); a delta
  // asked for another set than the copy takes now is dropped (CatalogueWriter::writeXFileSetDelta).
  void ReceiveXFileSetDelta(const Peer& peer, std::unique_ptr<XFileSetDelta> delta,
                            uint32_t requestedMediaTypes = 0);

  // Catalogue queries (ClientCacheQueries*.cpp). A media kind outside CatalogueMedia fails
  // the query (logged); a fromRevision of -1 means the current window as of toRevision. Id lists are new and
  // the caller's; files replace what the vector held.
  void GetXFiles(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                 const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                 const XPageRequest* page, const CatalogueOrder& sortOrder) override;
  // GetXFiles and the listing's whole count (GetXFilesCount) from one read transaction, so
  // that they agree whatever is written meanwhile; count -1 on a failure.
  void GetXFilesAndCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                         const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                         const XPageRequest* page, const CatalogueOrder& sortOrder, int32_t& count) override;
  // The same listing as GetXFiles without a page, read batchSize rows at a time
  // (XFileCursor.h); equal keys in row id order. Never null: a listing whose order could
  // not be read (logged) has no rows; one refused a place among the store's open cursors
  // (CatalogueCursors.h) has none and Failed().
  // sides, when given, is read in the cursor's own transaction (wholeCount -1 on a failure).
  std::unique_ptr<XFileCursor> OpenXFiles(CatalogueMedia media, int32_t peerId,
                                          int32_t fromRevision, int32_t toRevision,
                                          const FieldFilters& filters, const XProfile& profile,
                                          const CatalogueOrder& sortOrder, size_t batchSize,
                                          XFileListingSides* sides = nullptr) override
      KIV_EXCLUDES(_readers, _keptMutex);
  // A page of the current music with filters (one genre's, artist's, album's songs) as
  // GetXFiles reads it, the same files in the same order, from the listing's remote ids:
  // read once and kept like any result, so that the page asked again, or the next one,
  // sorts nothing, only reads its rows by id. A listing without an order of its own (no
  // filters, a random order, no order but the tag walk's) is read by GetXFiles.
  void GetXFilesKeptPage(int32_t peerId, int32_t revision, const FieldFilters& filters, std::vector<XFile>& files,
                         const XMusicProfile& profile, const XPageRequest& page,
                         const CatalogueOrder& sortOrder) override KIV_EXCLUDES(_readers, _keptMutex);
  // The store's open cursors (places, deadlines).
  CatalogueCursors& GetCatalogueCursors() { return *_cursors; }
  // Ends the cursors past their deadline and closes the connections idle through an
  // interval; the store's thread runs it every pass.
  void ReleaseIdleReaders();
  void GetXFilesNoFilter(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                         std::vector<XFile>& files, const XProfile& profile, const XPageRequest* page);
  // -1 on a failure.
  int32_t GetXFilesCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                         const FieldFilters& filters, const XProfile& profile) override;
  int32_t GetXFilesCountNoFilter(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                 const XProfile& profile) override;
  std::unique_ptr<std::vector<uint32_t>> GetXFileIds(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                     int32_t toRevision, const FieldFilters& filters,
                                                     const XProfile& profile, const XPageRequest* page,
                                                     const CatalogueOrder& sortOrder);
  std::unique_ptr<std::vector<uint32_t>> GetXFileIds(CatalogueMedia media, int32_t peerId, int32_t revision,
                                                     const XProfile& profile, const XPageRequest* page);
  std::unique_ptr<std::vector<uint32_t>> GetXFileAddedIds(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                          int32_t toRevision, const XProfile& profile);
  int32_t GetXFileAddedIdsCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                const XProfile& profile) override;
  // Null for a media type without a profile filter.
  std::unique_ptr<std::vector<uint32_t>> GetXFileRemovedIds(CatalogueMedia media, int32_t peerId,
                                                            int32_t fromRevision, int32_t toRevision,
                                                            const XProfile& profile);
  std::unique_ptr<std::vector<uint32_t>> GetRemovedXFileIdsForFolders(
      CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
      bool allFolders, const std::vector<std::string>& folderPath, const XProfile& profile,
      const XPageRequest* page) override;
  void GetXFilesByDisplayPath(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                              const FieldFilters& filters, bool allFolders,
                              const std::vector<std::string>& folderPath, std::vector<XFile>& files,
                              const XProfile& profile, const XPageRequest* page) override;
  // The rows GetXFilesByDisplayPath gives without a page; -1 on a failure.
  int32_t GetXFilesCountByDisplayPath(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                      const FieldFilters& filters, bool allFolders,
                                      const std::vector<std::string>& folderPath, const XProfile& profile) override;
  std::unique_ptr<std::vector<uint32_t>> GetXFileIdsByDisplayPath(
      CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
      bool allFolders, const std::vector<std::string>& folderPath, const XProfile& profile,
      const XPageRequest* page);
  // Revision 0: the live row; R: the row as of R.
  std::unique_ptr<XFile> GetMusicXFileById(int32_t peerId, uint32_t remoteId, int32_t revision) override;
  std::unique_ptr<XFile> GetPhotoXFileById(int32_t peerId, uint32_t remoteId, int32_t revision) override;
  // The photos of those ids as GetPhotoXFileById finds them, in the ids' order, with one
  // statement per 500 ids; an id without a photo is left out.
  void GetPhotoXFilesByIds(int32_t peerId, const std::vector<uint32_t>& remoteIds, int32_t revision,
                           std::vector<XFile>& files) override;
  std::unique_ptr<XFile> GetXFileByDisplayName(int32_t peerId, const std::vector<std::string>& displayPath,
                                               const std::string& displayName, const std::string& musicName,
                                               const std::string& musicArtist);
  std::unique_ptr<XFile> GetXFileByDisplayName(int32_t peerId, const std::vector<std::string>& displayPath,
                                               const std::string& displayName);
  std::unique_ptr<XFile> GetXFileByDisplayName(int32_t peerId, const std::vector<std::string>& displayPathAndName,
                                               const std::string& musicName, const std::string& musicArtist);
  std::unique_ptr<XFile> GetXFileByDisplayName(int32_t peerId,
                                               const std::vector<std::string>& displayPathAndName);
  std::unique_ptr<XFile> GetPhotoXFileByDisplayName(int32_t peerId, const std::vector<std::string>& displayPath,
                                                    const std::string& displayName);
  bool GetXFilesInFolder(int32_t peerId, std::vector<XFile>& files, const std::vector<std::string>& parentPath,
                         const std::string& folderName);
  bool GetXFilesInFolderPath(int32_t peerId, std::vector<XFile>& files,
                             const std::vector<std::string>& folderPath);
  // Album, artist and genre: null for none.
  std::unique_ptr<std::vector<uint32_t>> GetSongIds(int32_t peerId, int32_t revision, const XMusicProfile& profile,
                                                    const char* album, const char* artist, const char* genre);
  XFileType GetFileTypeForProfile(const XFile& file, int32_t peerId, const XMusicProfile& musicProfile,
                                  bool& mustTranscode, bool& isThisPeer) override;
  // The same choice once the caller knows whether the buddy is this installation.
  using CatalogueView::GetFileTypeForProfile;
  // Whether peerId names this installation (false, with the assertion logged, for no peer).
  bool IsThisPeer(int32_t peerId) override;
  bool GetPeerServerKeyById(int32_t peerId, std::string& key) override;

  // Music groupings of the current catalogue as of revision, through the music profile
  // (ClientCacheGroupings.cpp), by the grouped field: kMusicArtist by canonical name,
  // kMusicAlbum by exact text, kMusicGenre and kMusicComposer by their column's collation;
  // empty names left out. A group is named by its smallest spelling in byte order, and so
  // are an album's artist and a row's genre. Rows (MusicGroupRow): an album row names the
  // album and its artist, an artist's or composer's its name, genre and albums, a genre's
  // its genre. Null for another field (logged).
  std::unique_ptr<std::vector<MusicGroupRow>> GetMusicGroups(CatalogueField field, int32_t peerId,
                                                             const FieldFilters& filters,
                                                             int32_t revision,
                                                             const XMusicProfile& profile,
                                                             const XPageRequest* page) override;
  // The rows of the grouping without a page; -1 on a failure or for another field.
  int32_t GetMusicGroupsCount(CatalogueField field, int32_t peerId, const FieldFilters& filters,
                              int32_t revision, const XMusicProfile& profile) override;
  // The name of the group a song's tag (the text of field kMusicArtist, kMusicAlbum,
  // kMusicGenre or kMusicComposer) falls in, as the grouping without filters lists it
  // for the profile: the container a song belongs to. False when no listed group holds
  // the tag (an empty tag, a song the profile leaves out) or on a failure.
  bool GetMusicGroupName(CatalogueField field, int32_t peerId, const std::string& tag, int32_t revision,
                         const XMusicProfile& profile, std::string& name) override;
  // One grouping's statements and row reader (ClientCacheGroupings.cpp).
  struct Grouping;
  // A file query's name, select text and whether it records the peer's use.
  struct FileQuery {
    const char* operation;
    const char* select;
    bool stamp;
  };
  // Folders: the distinct folder paths that directly hold a live file of the media type.
  int32_t GetFoldersCount(CatalogueMedia media, int32_t peerId, const XProfile& profile);
  // Photo folders below parentPath (names) as folder entries, in place of what folders held:
  // child mode gives each folder just below the parent that holds photos at any depth
  // once; flat mode every folder below it that holds photos itself.
  void GetFoldersContainingMedia(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                 const std::vector<std::string>& parentPath, std::vector<XFile>& folders,
                                 const XProfile& profile, bool flat) override;
  // The child folders of folderPath into folders, and the ids of the files in it.
  std::unique_ptr<std::vector<uint32_t>> GetFolderContents(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                           int32_t toRevision, const FieldFilters& filters,
                                                           bool allFolders,
                                                           const std::vector<std::string>& folderPath,
                                                           std::vector<XFile>& folders, const XProfile& profile);

  // Lists and playlists (ClientCacheLists.cpp). A list id is the catalogue row id + 1;
  // ALL_LIST_ID is the library of one media kind, answered alone for the collection types
  // 256, 512 and 1024. A list or item as of revision r: added at or before r and not
  // deleted by r.
  std::unique_ptr<std::vector<uint32_t>> GetListIds(int32_t peerId, int32_t revision, int32_t collectionType) override;
  std::unique_ptr<std::vector<uint32_t>> GetRemovedListIds(int32_t peerId, int32_t fromRevision,
                                                           int32_t toRevision, int32_t collectionType) override;
  // The live lists + 1 for the "All" list; 0 on a failure.
  int32_t GetListCount(int32_t peerId, int32_t revision, int32_t collectionType) override;
  std::unique_ptr<std::vector<ListName>> GetListNames(int32_t peerId, int32_t revision,
                                                      int32_t collectionType) override;
  // Finds a stored list by name (no letter case), deleted or not; listId 0 when none.
  bool GetListIdByName(int32_t peerId, const std::string& name, uint32_t& listId, int32_t collectionType) override;
  // The list's items of music the profile offers; 0 when there is no such list.
  int32_t getDaapRealContainerById(int32_t peerId, uint32_t containerId, int32_t revision,
                                   const XMusicProfile& profile) override;
  // Null when the list does not exist as of toRevision or the media type has no filter.
  std::unique_ptr<ListContents> GetListById(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                            int32_t toRevision, uint32_t listId, const XProfile& profile,
                                            const XPageRequest* page) override;
  std::unique_ptr<ListContents> getRealListById(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                int32_t toRevision, uint32_t containerId, const XProfile& profile,
                                                const XPageRequest* page);
  // Files of a list in item order, appended to files; false when the list or the media
  // filter is missing.
  bool GetXFilesInPlaylist(CatalogueMedia media, int32_t peerId, std::vector<XFile>& files,
                           uint32_t listId, int32_t revision, const XProfile& profile,
                           const XPageRequest* page) override;
  std::unique_ptr<std::vector<uint32_t>> GetXFileIdsInList(CatalogueMedia media, uint32_t listId,
                                                           int32_t peerId, int32_t revision,
                                                           const XProfile& profile,
                                                           const XPageRequest* page);
  // Per list of the collection type: (list id, one of its files' remote ids, 0 for none).
  std::unique_ptr<std::vector<ListFirstFile>> GetFirstXFileIdInLists(CatalogueMedia media, int32_t collectionType,
                                                                     int32_t peerId, int32_t revision,
                                                                     const XProfile& profile);
  bool GetXFilesByListName(CatalogueMedia media, int32_t peerId, int32_t revision, std::vector<XFile>& files,
                           const std::string& listName, const XProfile& profile, const XPageRequest* page);
  // The list's files of that display name, unpaged.
  bool GetXFilesByListName(CatalogueMedia media, int32_t peerId, int32_t revision, std::vector<XFile>& files,
                           const std::string& listName, const XProfile& profile, const std::string& displayName);
  // Timelines and the photo map of one buddy's current catalogue (ClientCacheTimelines.cpp),
  // with no delivery profile. Timeline media types: 2 photo, 4 video (else null). Months
  // are "YYYY-MM" in UTC; a yearMonth of another form matches nothing.
  std::unique_ptr<std::vector<std::string>> GetMonthlyTimeline(int32_t mediaType, int32_t peerId, int32_t revision);
  std::unique_ptr<std::vector<std::string>> GetMonthlyPhotoTimeline(int32_t peerId, int32_t revision) override;
  // Oldest first.
  std::unique_ptr<std::vector<uint32_t>> GetMonthlyTimelineIds(int32_t mediaType, const std::string& yearMonth,
                                                               int32_t peerId, int32_t revision);
  std::unique_ptr<std::vector<uint32_t>> GetMonthlyTimelinePhotoIds(const std::string& yearMonth, int32_t peerId,
                                                                    int32_t revision) override;
  std::unique_ptr<XFile> GetXFileByTimeline(int32_t mediaType, int32_t peerId, int32_t revision,
                                            const std::string& yearMonth, const std::string& displayName);
  std::unique_ptr<XFile> GetPhotoXFileByTimeline(int32_t peerId, int32_t revision, const std::string& yearMonth,
                                                 const std::string& displayName);
  bool HasGeoLocatedPhotos(int32_t peerId, int32_t revision) override;
  // Positioned photos inside the box on a grid of step minDistance (micro-degrees; 0: one
  // entry per photo); null for coordinates out of range or a negative step.
  std::unique_ptr<std::vector<PhotoGeoCluster>> GetPhotoGeoClusters(int32_t peerId, int32_t revision,
                                                                    int32_t swLatitude, int32_t swLongitude,
                                                                    int32_t neLatitude, int32_t neLongitude,
                                                                    int32_t minDistance) override;
  // Exactly the photos GetPhotoGeoClusters counts in that grid point; null unless the step
  // is above 0 and the point in range.
  std::unique_ptr<std::vector<uint32_t>> GetPhotoIdsInGeoCluster(int32_t peerId, int32_t revision,
                                                                 int32_t clusterLatitude, int32_t clusterLongitude,
                                                                 int32_t minDistance) override;

  // Statistics (ClientCacheStats.cpp): one row per online peer server, the local one
  // included; the mutex is taken per buddy. False, with stats unchanged, when stats
  // already holds rows or before Initialize.
  bool ComputeStats(Stats& stats) override;
  // Name, artist and place of the buddy's tracks with those ids, deleted ones included.
  std::unique_ptr<std::map<uint32_t, TrackSummary>> GetTrackSummaries(int32_t peerId,
                                                                     const std::vector<uint32_t>& remoteIds);

  // Searches over the given buddies (null: every online one) (ClientCacheSearch.cpp).
  // Never null; empty (with a warning) for an empty buddy list or a page of no rows.
  std::unique_ptr<PhotoSearchResult> SearchPhotos(const char* text, const XPhotoProfile& photoProfile,
                                                  const std::vector<int32_t>* peerIds, const XPageRequest* page);
  std::unique_ptr<SearchResult> SearchMusic(const FieldFilters& filters, const XMusicProfile& musicProfile,
                                            const std::vector<int32_t>* peerIds, const XPageRequest* page);

  // Drops the browse indexes until the next open; the queries then sort as they did
  // without them (comparisons of both ways). False when a drop fails.
  bool DropBrowseIndexes() { return _writer.DropBrowseIndexes(); }
  // Forgets the kept query results (comparisons with results read afresh).
  void ForgetKeptResults();
  // Keeps the music groups of the player profiles readers met since the last pass (the
  // store's thread runs it every pass): false when that write failed.
  bool KeepWantedGroups() { return _writer.KeepWantedGroups(); }

  // Delivery profiles: the first entry of the list whose name is a case-insensitive
  // prefix of the client text, else the default. No lock; valid while the cache lives.
  const XMusicProfile* GetXMusicProfile(const char* client) const override;
  // sizeName: "largeImage", "mediumImage", "smallImage" (any other, or none: medium).
  const XPhotoProfile* GetXPhotoProfile(const char* client, const char* sizeName) const override;

  KivMutex& GetDatabaseMutex() KIV_RETURN_CAPABILITY(_writer.Mutex()) { return _writer.Mutex(); }
  CatalogueWriter& GetWriter() { return _writer; }
  CatalogueReaders& GetReaders() KIV_RETURN_CAPABILITY(_readers) { return _readers; }
  const Peer& GetLocalPeer() const override { return _localPeer; }
  int32_t GetPeerOnlineThreshold() const { return _peerOnlineThreshold; }

 private:
  friend class XFileCursor;

  // Whether the peer's last use is older than LAST_USE_WRITE_INTERVAL as of now.
  bool lastUseDue(int32_t peerId, int32_t now) KIV_EXCLUDES(_lastUseMutex);

  bool getRealXFilesInList(CatalogueMedia media, int32_t peerId, int32_t revision,
                           std::vector<XFile>& files, uint32_t containerId, const XProfile& profile,
                           const XPageRequest* page);

  std::unique_ptr<std::vector<uint32_t>> getRealXFileIdsInList(CatalogueMedia media, int32_t peerId,
                                                               int32_t revision,
                                                               uint32_t containerId,
                                                               const XProfile& profile,
                                                               const XPageRequest* page);

  // Query builders; they append to sql and bind every outside value.
  void appendSqlFrom(int32_t mediaType, CatalogueSql& sql);
  // The same, walking a browse index of the media table where the order or filters have one.
  void appendSqlFromIndexed(int32_t mediaType, const CatalogueOrder& sortOrder,
                            const FieldFilters& filters, CatalogueSql& sql) KIV_REQUIRES(_readers);
  void appendSqlWhere(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, CatalogueSql& sql,
                      const XProfile& profile) KIV_REQUIRES(_readers);
  void appendSqlWhereCurrent(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t revision,
                             CatalogueSql& sql, const XProfile& profile) KIV_REQUIRES(_readers);
  void appendSqlWhereAddedBetween(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                                  int32_t fromRevision, int32_t toRevision, CatalogueSql& sql,
                                  const XProfile& profile) KIV_REQUIRES(_readers);
  void appendSqlWhereRevisions(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t fromRevision,
                               int32_t toRevision, const FieldFilters& filters, bool allFolders,
                               const std::vector<std::string>& folderPath, const XProfile& profile,
                               const XPageRequest* page, CatalogueSql& sql) KIV_REQUIRES(_readers);
  void appendSqlFolderFiltersAndLimit(const FieldFilters& filters, bool allFolders,
                                      const std::vector<std::string>& folderPath,
                                      const XPageRequest* page, CatalogueSql& sql);
  // The profile filter of a media type; empty for a type without one.
  std::string getSqlIsSupported(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, const XProfile& profile)
      KIV_REQUIRES(_readers);
  static std::string getSqlIsSupportedMusic(const XProfile& profile, bool isLocalAccountPeer);
  // Its test of type, bit rate and transcoding, on the tables named.
  static std::string getSqlMusicProfileFilter(const XProfile& profile, bool isLocalAccountPeer, const char* fileTable,
                                              const char* musicTable);
  struct SummaryPlan;
  // The same test on the music summary's rows of a buddy, as cheap as the buddy's tracks
  // allow, into plan's filter: empty when every type they have passes it, else the types
  // as one bit mask (plan's mask and threshold), or as a list where no mask holds them.
  void getSqlSummaryProfileFilter(DatabaseHandle& handle, const XProfile& profile, int32_t peerId,
                                  SummaryPlan& plan) KIV_REQUIRES(_readers);
  static std::string getSqlIsSupportedPhoto(const XProfile& profile);
  static std::string getSqlIsSupportedVideo(const XProfile& profile);
  // select + from + window (current when fromRevision is -1) + folder + filters + order + limit.
  void buildFileQuery(DatabaseHandle& handle, const char* select, int32_t mediaType, int32_t peerId,
                      int32_t fromRevision, int32_t toRevision, const FieldFilters& filters, bool allFolders,
                      const std::vector<std::string>& folderPath, const XProfile& profile,
                      const XPageRequest* page, const CatalogueOrder& sortOrder, CatalogueSql& sql,
                      bool tiesInWalkOrder = true) KIV_REQUIRES(_readers);
  // The same over the music summary's index of the order, when a select of row ids, remote
  // ids or a count needs nothing else: false (sql untouched) when it cannot.
  // Whether the music summary holds every track of the buddy added up to the revision.
  static bool summaryCovers(DatabaseHandle& handle, int32_t peerId, int32_t revision);
  // Whether the buddy's music groups (MusicGroupTables.h) hold its groups at revision.
  static bool groupsCurrent(DatabaseHandle& handle, int32_t peerId, int32_t revision);
  // The id of the kept filter of mask and threshold, 0 for none.
  static int64_t keptGroupFilter(DatabaseHandle& handle, uint64_t mask, uint32_t threshold);
  // What a statement over the summary asks before it is built: whether the summary covers
  // the revision, and then the profile's test on its rows; kept with the results.
  struct SummaryPlan {
    bool covers = false;
    std::string filter;
    // The filter as the types' bit mask and the bit-rate threshold (MusicGroupTables.h).
    bool masked = false;
    uint64_t mask = 0;
    uint32_t threshold = 0;
    // The buddy's kept music groups are up to date at the revision and hold the profile's:
    // those over every track (no filter) or those of the kept filter groupFilter.
    bool groups = false;
    int64_t groupFilter = 0;
    // A filter no groups are kept of: a grouping wants them.
    bool unkept = false;
  };
  std::shared_ptr<const SummaryPlan> summaryPlan(DatabaseHandle& handle, int32_t peerId, int32_t revision,
                                                 const XProfile& profile) KIV_REQUIRES(_readers);
  bool buildSummaryQuery(DatabaseHandle& handle, const char* select, int32_t mediaType,
                         int32_t peerId, int32_t fromRevision, int32_t toRevision,
                         const FieldFilters& filters, bool allFolders, const XProfile& profile,
                         const XPageRequest* page, const CatalogueOrder& sortOrder,
                         CatalogueSql& sql) KIV_REQUIRES(_readers);

  int32_t queryPeerInt(const char* sql, int32_t peerId, const char* notInitialized);
  // The count of online rows the statement (prefix, then the condition) finds is 1.
  bool isPeerServerOnline(const char* prefix, const Peer* peer);
  // One scheduler pass: queues the requests; the caller holds no lock.
  void requestUpdates();
  // The online peers' ids and peers; ordered by name when asked.
  bool queryOnlinePeers(std::vector<int32_t>& ids, std::vector<Peer>* peers, bool includeLocal, bool ordered,
                        const char* notInitialized);
  void loadProfiles();
  // The frame of a query: the peer's use recorded first when stamp is set, then a reader's
  // slot held for the whole of work on a pooled connection of its own. work runs in the
  // slot (it says so with _readers.AssertHeld()).
  void withQueryHandle(int32_t peerId, bool stamp, const std::function<void(DatabaseHandle&)>& work)
      KIV_EXCLUDES(_readers, _keptMutex);
  // Starts handle's read transaction; false (logged) when it could not, and the read goes
  // on without kept results.
  bool beginRead(CatalogueReadHandle& handle) KIV_REQUIRES(_readers) KIV_EXCLUDES(_keptMutex);
  // After a read on handle begun once before was loaded from _generation: whether that read
  // saw the file of generation before (generation: the one after a look). Looks for commits
  // made since (observedMemo) only when the connection's data version moved since its last
  // read found of this generation.
  bool sameGeneration(DatabaseHandle& handle, uint64_t before, uint64_t& generation) KIV_REQUIRES(_readers)
      KIV_EXCLUDES(_keptMutex);
  // The stamp of a read: skipped while the writer works (the next read stamps), so that a
  // reader never waits for a write.
  void stampLastUse(int32_t peerId)
      KIV_EXCLUDES(_writer.Mutex(), _readers, _keptMutex, _lastUseMutex);
  // What read makes of sql's rows (false: the query failed, nothing kept), or what it
  // made of the same statement before while the catalogue has not changed since. bytes
  // estimates the result's size.
  template <typename T>
  std::shared_ptr<const T> memoized(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql,
                                    const std::function<bool(T&)>& read, size_t (*bytes)(const T&))
      KIV_REQUIRES(_readers);
  // The memo, after it has looked for commits made since through other connections; its
  // generation published in _generation.
  CatalogueMemo& observedMemo(DatabaseHandle& handle) KIV_REQUIRES(_keptMutex);
  // Forgets the kept results (a new generation, published).
  void clearMemo() KIV_REQUIRES(_keptMutex);
  // The connection the last-use stamps are written on and the memo looks through: a stamp
  // moves no "pragma data_version" read on the connection that wrote it, so the listings
  // that stamp a buddy's last use keep what they read (null when none can be had).
  DatabaseHandle* stampHandle() KIV_REQUIRES(_keptMutex);
  // Memoized ReadCatalogueCount and ReadCatalogueIds.
  int32_t memoizedCount(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql)
      KIV_REQUIRES(_readers);
  void memoizedIds(DatabaseHandle& handle, const char* operation, const CatalogueSql& sql, const char* column,
                   std::vector<uint32_t>& ids) KIV_REQUIRES(_readers);
  // Readers of a file query's rows: a count, or the RemoteId column appended to ids.
  using RowReader = std::function<void(DatabaseHandle&, const CatalogueSql&)>;
  RowReader countInto(const char* operation, int32_t& count);
  RowReader idsInto(const char* operation, std::vector<uint32_t>& ids);
  // A file, count or id query over buildFileQuery: select + window + folder + filters +
  // order + limit, its rows read by read.
  void runFileQuery(const FileQuery& query, int32_t mediaType, int32_t peerId, int32_t fromRevision,
                    int32_t toRevision, const FieldFilters& filters, bool allFolders,
                    const std::vector<std::string>& folderPath, const XProfile& profile,
                    const XPageRequest* page, const CatalogueOrder& sortOrder,
                    const std::function<void(DatabaseHandle&, const CatalogueSql&)>& read)
      KIV_EXCLUDES(_writer.Mutex());
  // The row ids of a listing (no page) in its order, equal keys by row id (without an
  // order, as the walk meets them): kept like any result but a random order; null when not
  // read (logged) or of a type without a table.
  std::shared_ptr<const std::vector<int64_t>> listingRowIds(DatabaseHandle& handle, int32_t mediaType,
                                                            int32_t peerId, int32_t fromRevision,
                                                            int32_t toRevision, const FieldFilters& filters,
                                                            const XProfile& profile, const CatalogueOrder& sortOrder)
      KIV_REQUIRES(_readers);
  // The rows of the row ids in their order, appended to files (a reader's connection or a
  // cursor's); only the columns named (checked names), when any.
  static bool readRowsById(DatabaseHandle& handle, int32_t mediaType, const int64_t* rowIds,
                           size_t count, std::vector<XFile>& files,
                           const std::vector<std::string>& columns = {});
  // The media's rows of the buddy's remote ids in the ids' order (an id given twice read
  // twice, one without a row left out), appended to files. revision: none for no test of
  // the rows' revisions, 0 the live rows, R the rows as of R. The ids are bound, so pages of
  // one length share a statement. False (logged) when a statement failed.
  static bool readFilesByRemoteId(DatabaseHandle& handle, const char* operation, CatalogueMedia media,
                                  int32_t peerId, std::optional<int32_t> revision, const uint32_t* ids, size_t count,
                                  std::vector<XFile>& files);
  // The one file of that id read so (revision 0: the live row; R: the row as of R), or null.
  static std::unique_ptr<XFile> fileById(DatabaseHandle& handle, CatalogueMedia media, int32_t peerId,
                                         uint32_t remoteId, int32_t revision);
  // OpenXFiles's sides of the listing whose rows are rowIds, on its handle.
  void readListingSides(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                        int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
                        const XProfile& profile, const std::vector<int64_t>& rowIds,
                        XFileListingSides& sides) KIV_REQUIRES(_readers);
  // GetRemovedXFileIdsForFolders's reading on a read handle; false after a log.
  bool readRemovedIds(DatabaseHandle& handle, int32_t mediaType, int32_t peerId,
                      int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
                      bool allFolders, const std::vector<std::string>& folderPath,
                      const XProfile& profile, const XPageRequest* page, std::vector<uint32_t>& ids)
      KIV_REQUIRES(_readers);
  // GetXFiles's reading on a read handle.
  void readXFiles(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                  const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                  const XPageRequest* page, const CatalogueOrder& sortOrder) KIV_REQUIRES(_readers);
  // A deep page of an ordered listing, or any page of an unordered one (no filters),
  // taken from the listing's row ids, read once and kept; false (nothing read) when the
  // listing is not one a browse index orders fully.
  bool readPageInKeptOrder(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t fromRevision,
                           int32_t toRevision, const FieldFilters& filters, const XProfile& profile,
                           const XPageRequest* page, const CatalogueOrder& sortOrder, std::vector<XFile>& files)
      KIV_REQUIRES(_readers);
  // How a grouping's statement reads: rows of groups (a grouped statement, or the buddy's
  // kept groups), or the summary's rows to be summed up in C++ (its statement has no page).
  enum class GroupingRead : uint8_t { kGrouped, kWalk, kKept };
  // A music grouping or its count (ClientCacheGroupings.cpp).
  GroupingRead buildGrouping(DatabaseHandle& handle, const Grouping& grouping, bool count, int32_t peerId,
                     const FieldFilters& filters, int32_t revision, const XMusicProfile& profile,
                     const XPageRequest* page, CatalogueSql& sql) KIV_REQUIRES(_readers);
  int32_t groupingCount(const Grouping& grouping, int32_t peerId, const FieldFilters& filters, int32_t revision,
                        const XMusicProfile& profile);
  // The grouping's rows with a grouped text: the kept result itself, then a copy.
  std::shared_ptr<const std::vector<MusicGroupRow>> keptMusicGroups(const Grouping& grouping, int32_t peerId,
                                                                    const FieldFilters& filters, int32_t revision,
                                                                    const XMusicProfile& profile,
                                                                    const XPageRequest* page);
  std::unique_ptr<std::vector<MusicGroupRow>> musicGroups(const Grouping& grouping, int32_t peerId,
                                                          const FieldFilters& filters, int32_t revision,
                                                          const XMusicProfile& profile, const XPageRequest* page);
  // The join and profile filter of a list query's media type; false (logged) for a type
  // without them.
  bool listMediaFilter(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, const XProfile& profile,
                       std::string& join, std::string& filter) KIV_REQUIRES(_readers);
  // The list of that name as of revision, then its files as getRealXFilesInList reads them,
  // limited to one display name when given.
  bool filesByListName(DatabaseHandle& handle, int32_t mediaType, int32_t peerId, int32_t revision,
                       std::vector<XFile>& files, const std::string& listName, const XProfile& profile,
                       const XPageRequest* page, const std::string* displayName) KIV_REQUIRES(_readers);
  // The current items of a real list (columns of the items joined with their files), read
  // by read; false when the list or the media filter is missing.
  bool realListItems(const char* operation, int32_t mediaType, int32_t peerId, int32_t revision,
                     uint32_t containerId, const XProfile& profile, const XPageRequest* page,
                     const char* columns,
                     const std::function<void(DatabaseHandle&, const CatalogueSql&)>& read)
      KIV_EXCLUDES(_writer.Mutex());
  // The ListRemoteId of a real list as of revision and its media filter; false (logged
  // with operation) when the list is missing or the media type has none.
  bool findRealList(DatabaseHandle& handle, const char* operation, int32_t mediaType, int32_t peerId,
                    int32_t revision, uint32_t containerId, const XProfile& profile, int64_t& listRemoteId,
                    std::string& join, std::string& filter) KIV_REQUIRES(_readers);
  // After a peer row went (the names' cache).
  void forgetPeerNames() KIV_EXCLUDES(_namesMutex);
  // Creates TheTestBuddy; with the demo on, registers it and writes its catalogue.
  void initializeTestBuddy();

  ClientProcessorManagerInterface* _clientProcessorManager;
  ContentCacheLink _content;
  KivFilePath _databaseFolder;
  KivFilePath _databasePath;
  Peer _localPeer;
  MusicClients _musicClients;
  PhotoClients _photoClients;
  XMusicProfile _defaultMusicProfile;
  XPhotoProfile _defaultPhotoProfiles[XPHOTO_MAX_IMAGE_SIZE];
  XVideoProfile _defaultVideoProfile;
  std::map<int32_t, int32_t> _lastUseWriteTimes KIV_GUARDED_BY(_lastUseMutex);
  // Whether the browse indexes exist, so that queries may walk them by name.
  std::atomic<bool> _browseIndexes{false};
  // Counts, groupings and id lists read since the catalogue last changed.
  CatalogueMemo _memo KIV_GUARDED_BY(_keptMutex){64, 32u << 20};
  std::unique_ptr<DatabaseHandle> _stampHandle KIV_GUARDED_BY(_keptMutex);
  Database* _stampPool KIV_GUARDED_BY(_keptMutex) = nullptr;
  // The memo's generation, read without the mutex (moved only under it).
  std::atomic<uint64_t> _generation{0};
  // Buddies' names by peer id (a row's name and location never change; a deleted row's
  // entry goes with it): every request of a local server names its buddy. A map is never
  // changed once published, so a look-up holds the mutex only to copy the pointer; the
  // names stand while the generation they were read in does.
  using PeerNames = std::map<int32_t, Peer>;
  std::shared_ptr<const PeerNames> _peerNames KIV_GUARDED_BY(_namesMutex){std::make_shared<PeerNames>()};
  uint64_t _peerNamesGeneration KIV_GUARDED_BY(_namesMutex) = 0;
  int32_t _peerMaintenanceInterval = PEER_MAINTENANCE_INTERVAL;
  int32_t _peerOnlineThreshold = 0;
  int32_t _aliveMaintenanceInterval = 0;
  int32_t _retryIntervalBetweenDatabaseRequests = 0;
  // The lock order: the writer, a reader's slot, the kept state.
  CatalogueReaders _readers KIV_ACQUIRED_AFTER(_writer.Mutex()){kReaderSlots};
  KivMutex _keptMutex KIV_ACQUIRED_AFTER(_readers);
  KivMutex _namesMutex KIV_ACQUIRED_AFTER(_keptMutex);
  // Every read looks at the last-use times first, most find the stamp recent: a lock of
  // their own, held for a look-up only, not the kept state's.
  KivMutex _lastUseMutex KIV_ACQUIRED_AFTER(_keptMutex);
  CatalogueWriter _writer;
  // Shared with the cursors, which a reply may hold while the store stops.
  const std::shared_ptr<CatalogueCursors> _cursors = std::make_shared<CatalogueCursors>();
};
