// What the local servers (web app, DAAP, UPnP) see of the buddies' catalogue copies: the
// reads they make, typed, with values out, and the one thing they tell it (the port a
// buddy's UPnP device took). No SQL, connection or thread of the store shows through, so a
// server is built without the store's inside; ClientCache implements it, and a test may
// hand a real one to a server as its view. A read before the store is ready fails
// as the store's own calls do (logged; null, false, -1 or empty).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Client/CatalogueQuery.h"
#include "Core/Client/ClientCacheRows.h"
#include "Shared/KivThread/Signal1.h"
#include "Xml/Peer.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"
#include "Xml/XPhotoProfile.h"

class ClientContentCache;
class Stats;
class XFile;
class XFileCursor;
class XPageRequest;
struct PhotoGeoCluster;

// What a listing's reply says beside its rows, read in the rows' own transaction so that
// the reply agrees with itself whatever is written meanwhile: the whole listing's count at
// its revision, and the ids a window from a revision removed.
struct XFileListingSides {
  int32_t wholeCount = -1;  // -1 when not read
  std::vector<uint32_t> removed;
};

class CatalogueView {
 public:
  // Seconds between the store's passes, which refresh the online list; alive connections
  // are stamped every 3 passes and keep a buddy online for 6.
  static constexpr int32_t PEER_MAINTENANCE_INTERVAL = 5;
  // The pass of stores made from now on (at least 1 s), process-wide: a host shortens it in
  // tests so that a buddy who left is offline in seconds, and the servers poll the online
  // list at the same pace.
  static void SetPeerMaintenanceInterval(int32_t seconds);
  static int32_t GetPeerMaintenanceInterval();

  CatalogueView() = default;
  CatalogueView(const CatalogueView&) = delete;
  CatalogueView& operator=(const CatalogueView&) = delete;

  // Buddies. Revisions and signatures are 0 when the buddy has no row.
  virtual int32_t GetRevisionByPeerId(int32_t peerId) = 0;
  virtual int32_t GetDatabaseSignatureByPeerId(int32_t peerId) = 0;
  // Both in one read; false, with both 0, when the buddy has no row or the read failed.
  virtual bool GetCatalogueStampByPeerId(int32_t peerId, int32_t& signature, int32_t& revision) = 0;
  virtual bool GetPeerServerNameById(int32_t peerId, Peer& peer) = 0;
  virtual bool GetPeerServerKeyById(int32_t peerId, std::string& key) = 0;
  virtual bool GetPeerProperties(int32_t peerId, std::string& uuid, int32_t& upnpPort, int32_t& mediaTypes) = 0;
  // The port the buddy's UPnP device took, kept so that it takes the same one next time.
  virtual bool SetUPnPPort(int32_t peerId, int32_t port) = 0;
  // Online buddies ordered by name and location; this installation only when includeLocal is set.
  virtual void GetOnlinePeerServerIds(std::vector<int32_t>& ids, bool includeLocal) = 0;
  virtual void GetOnlinePeerServerIds(std::vector<int32_t>& ids, std::vector<Peer>& peers, bool includeLocal) = 0;
  virtual bool IsPeerServerOnline(int32_t peerId) = 0;
  // Whether peerId names this installation.
  virtual bool IsThisPeer(int32_t peerId) = 0;
  virtual const Peer& GetLocalPeer() const = 0;
  // Emitted (with the buddy's id, 0 for the buddy list) once a delta or a buddy list has
  // been stored: long polls look again at once.
  virtual Signal1<int32_t>& GetRevisionSignal() = 0;
  // Whether the store is stopping: a long poll answers at once.
  virtual bool IsShuttingDown() = 0;
  // The fetched files' cache (null before the store is ready).
  virtual ClientContentCache* GetClientContentCache() = 0;
  // One row per online buddy; false, with stats unchanged, when stats already holds rows.
  virtual bool ComputeStats(Stats& stats) = 0;

  // Delivery profiles by the player's text (ClientCache: the first whose name prefixes it,
  // else the default); valid while the view lives.
  virtual const XMusicProfile* GetXMusicProfile(const char* client) const = 0;
  // sizeName: "largeImage", "mediumImage", "smallImage" (any other, or none: medium).
  virtual const XPhotoProfile* GetXPhotoProfile(const char* client, const char* sizeName) const = 0;
  // The type a song is sent as to the profile's player, and whether that is a transcoding.
  virtual XFileType GetFileTypeForProfile(const XFile& file, int32_t peerId, const XMusicProfile& musicProfile,
                                          bool& mustTranscode, bool& isThisPeer) = 0;
  // The same once the caller knows whether the buddy is this installation.
  static XFileType GetFileTypeForProfile(const XFile& file, const XMusicProfile& musicProfile, bool isThisPeer,
                                         bool& mustTranscode);

  // Files. A fromRevision of -1 means the current window as of toRevision; counts are -1
  // on a failure; files replace what the vector held.
  virtual void GetXFiles(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                         const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                         const XPageRequest* page, const CatalogueOrder& sortOrder) = 0;
  // The page and the listing's whole count from one read, so that they agree.
  virtual void GetXFilesAndCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                 const FieldFilters& filters, std::vector<XFile>& files, const XProfile& profile,
                                 const XPageRequest* page, const CatalogueOrder& sortOrder, int32_t& count) = 0;
  // The listing without a page, batchSize rows at a time (XFileCursor.h); never null, a
  // cursor refused a place Failed(). sides, when given, is read in the cursor's transaction.
  virtual std::unique_ptr<XFileCursor> OpenXFiles(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                  int32_t toRevision, const FieldFilters& filters,
                                                  const XProfile& profile, const CatalogueOrder& sortOrder,
                                                  size_t batchSize, XFileListingSides* sides = nullptr) = 0;
  // A page of the current music as GetXFiles reads it, from the listing's kept ids.
  virtual void GetXFilesKeptPage(int32_t peerId, int32_t revision, const FieldFilters& filters,
                                 std::vector<XFile>& files, const XMusicProfile& profile, const XPageRequest& page,
                                 const CatalogueOrder& sortOrder) = 0;
  virtual int32_t GetXFilesCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                 const FieldFilters& filters, const XProfile& profile) = 0;
  virtual int32_t GetXFilesCountNoFilter(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                         const XProfile& profile) = 0;
  virtual int32_t GetXFileAddedIdsCount(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                        const XProfile& profile) = 0;
  virtual std::unique_ptr<std::vector<uint32_t>> GetRemovedXFileIdsForFolders(
      CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision, const FieldFilters& filters,
      bool allFolders, const std::vector<std::string>& folderPath, const XProfile& profile,
      const XPageRequest* page) = 0;
  virtual void GetXFilesByDisplayPath(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                      const FieldFilters& filters, bool allFolders,
                                      const std::vector<std::string>& folderPath, std::vector<XFile>& files,
                                      const XProfile& profile, const XPageRequest* page) = 0;
  virtual int32_t GetXFilesCountByDisplayPath(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                              int32_t toRevision, const FieldFilters& filters, bool allFolders,
                                              const std::vector<std::string>& folderPath, const XProfile& profile) = 0;
  // Revision 0: the live row; R: the row as of R. Null when there is none.
  virtual std::unique_ptr<XFile> GetMusicXFileById(int32_t peerId, uint32_t remoteId, int32_t revision) = 0;
  virtual std::unique_ptr<XFile> GetPhotoXFileById(int32_t peerId, uint32_t remoteId, int32_t revision) = 0;
  // In the ids' order; an id without a photo is left out.
  virtual void GetPhotoXFilesByIds(int32_t peerId, const std::vector<uint32_t>& remoteIds, int32_t revision,
                                   std::vector<XFile>& files) = 0;
  // Folders below parentPath holding the media: each child once, or (flat) every folder.
  virtual void GetFoldersContainingMedia(CatalogueMedia media, int32_t peerId, int32_t fromRevision, int32_t toRevision,
                                         const std::vector<std::string>& parentPath, std::vector<XFile>& folders,
                                         const XProfile& profile, bool flat) = 0;

  // Music groupings (artists, albums, genres, composers) as of revision; null or -1 for
  // another field.
  virtual std::unique_ptr<std::vector<MusicGroupRow>> GetMusicGroups(CatalogueField field, int32_t peerId,
                                                                     const FieldFilters& filters, int32_t revision,
                                                                     const XMusicProfile& profile,
                                                                     const XPageRequest* page) = 0;
  virtual int32_t GetMusicGroupsCount(CatalogueField field, int32_t peerId, const FieldFilters& filters,
                                      int32_t revision, const XMusicProfile& profile) = 0;
  // The group a song's tag falls in as the grouping lists it; false when none holds it.
  virtual bool GetMusicGroupName(CatalogueField field, int32_t peerId, const std::string& tag, int32_t revision,
                                 const XMusicProfile& profile, std::string& name) = 0;

  // Lists and playlists (a list id is the catalogue row id + 1; ALL_LIST_ID the library).
  virtual std::unique_ptr<std::vector<uint32_t>> GetListIds(int32_t peerId, int32_t revision,
                                                            int32_t collectionType) = 0;
  virtual std::unique_ptr<std::vector<uint32_t>> GetRemovedListIds(int32_t peerId, int32_t fromRevision,
                                                                   int32_t toRevision, int32_t collectionType) = 0;
  // The live lists + 1 for the "All" list; 0 on a failure.
  virtual int32_t GetListCount(int32_t peerId, int32_t revision, int32_t collectionType) = 0;
  virtual std::unique_ptr<std::vector<ListName>> GetListNames(int32_t peerId, int32_t revision,
                                                              int32_t collectionType) = 0;
  // By name (no letter case), deleted or not; listId 0 when none.
  virtual bool GetListIdByName(int32_t peerId, const std::string& name, uint32_t& listId, int32_t collectionType) = 0;
  // The list's items of music the profile offers; 0 when there is no such list.
  virtual int32_t getDaapRealContainerById(int32_t peerId, uint32_t containerId, int32_t revision,
                                           const XMusicProfile& profile) = 0;
  // Null when the list does not exist as of toRevision.
  virtual std::unique_ptr<ListContents> GetListById(CatalogueMedia media, int32_t peerId, int32_t fromRevision,
                                                    int32_t toRevision, uint32_t listId, const XProfile& profile,
                                                    const XPageRequest* page) = 0;
  // Appended to files in item order; false when the list is missing.
  virtual bool GetXFilesInPlaylist(CatalogueMedia media, int32_t peerId, std::vector<XFile>& files, uint32_t listId,
                                   int32_t revision, const XProfile& profile, const XPageRequest* page) = 0;

  // Photos by month ("YYYY-MM", UTC) and on the map (micro-degrees).
  virtual std::unique_ptr<std::vector<std::string>> GetMonthlyPhotoTimeline(int32_t peerId, int32_t revision) = 0;
  virtual std::unique_ptr<std::vector<uint32_t>> GetMonthlyTimelinePhotoIds(const std::string& yearMonth,
                                                                            int32_t peerId, int32_t revision) = 0;
  virtual bool HasGeoLocatedPhotos(int32_t peerId, int32_t revision) = 0;
  virtual std::unique_ptr<std::vector<PhotoGeoCluster>> GetPhotoGeoClusters(int32_t peerId, int32_t revision,
                                                                            int32_t swLatitude, int32_t swLongitude,
                                                                            int32_t neLatitude, int32_t neLongitude,
                                                                            int32_t minDistance) = 0;
  virtual std::unique_ptr<std::vector<uint32_t>> GetPhotoIdsInGeoCluster(int32_t peerId, int32_t revision,
                                                                         int32_t clusterLatitude,
                                                                         int32_t clusterLongitude,
                                                                         int32_t minDistance) = 0;

 protected:
  ~CatalogueView() = default;
};
