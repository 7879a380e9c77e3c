// The server's catalogue of its shared files, "ServerDatabase.db": one row per scanned
// file and folder, grouped into numbered revisions so that a buddy can ask for what
// changed since the revision its copy stands at. A scan runs as one full update whose
// changes collect in the pending revision (the current one + 1), closed into a REVISIONS
// row every maxChangePerDelta changes and at the end; rows and deletion records of the
// pending revision stay invisible to buddies until it is closed.
//
// A buddy learns the catalogue through deltas: what changed in the revisions (F, T], cut
// so that one answer carries about maxChangePerDelta changes.
//
// Every public operation holds the database mutex for its duration. The writes of a full
// update go through one connection kept for the update; added files commit in groups (a
// few hundred, or half a second's worth), a closed revision with its last files, and the
// rest at the end of the update, also when it is dropped. Readers take a pooled
// connection per call and see a group once it is committed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/SqliteDatabase.h"
#include "Xml/Peer.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"

class Processor;
struct XmlMessageBuffer;
namespace KivCrypto {
class Key;
}

enum RootType : int32_t {
  ROOT_TYPE_UNKNOWN = 0,  // never stored
  ROOT_TYPE_MUSIC = 1,
  ROOT_TYPE_PHOTO = 2,
  ROOT_TYPE_VIDEO = 3,
};

// A shared root directory of one type. Ordered by type, then by the directory's bytes
// (unsigned; a prefix first); equal only when both are byte for byte equal.
struct RootEntry {
  int32_t type = ROOT_TYPE_UNKNOWN;
  std::string directory;

  bool operator<(const RootEntry& other) const {
    return type != other.type ? type < other.type : directory < other.directory;
  }
  bool operator==(const RootEntry& other) const = default;
};
using RootSet = std::set<RootEntry>;

class FileDatabase : public SqliteDatabase {
 public:
  static constexpr int32_t SCHEMA_VERSION = 27;
  static constexpr const char* DATABASE_NAME = "ServerDatabase.db";

  // owner: the processor whose shutdown flag long operations poll (may be null).
  // maxChangePerDelta below 2 is logged and accepted.
  FileDatabase(Processor* owner, const Peer& ownIdentity, const KivFilePath& databaseFolder,
               uint32_t maxChangePerDelta);
  ~FileDatabase() override;

  // Opens the file (keeping, resetting or creating it, then maintaining it), switches it
  // to write-ahead logging and reads the current revision. A second call logs an error
  // and answers true.
  virtual bool Initialize();
  bool InitializeTables(DatabaseHandle& handle) override;
  // Maintenance: once the deletion records (and deleted lists) reach the configured
  // threshold, purges deletion history, recounts the revisions and changes the signature
  // so that buddies fetch the whole catalogue again.
  bool PostInitializationProcessing(DatabaseHandle& handle, bool isNewDatabase) override;

  bool IsInitialized();
  int32_t GetSignature();
  uint32_t GetRevision();
  // Byte-for-byte comparison with the own screen name.
  bool IsOwnAccount(const std::string& screenName) const;
  const KivFilePath& GetDatabasePath() const { return _databasePath; }
  uint32_t GetMaxChangePerDelta() const { return _maxChangePerDelta; }

  // A full update. Begin opens it for the asked kinds (their live files become the
  // unseen ids); databaseWasEmpty tells the scanner that no lookup can find anything.
  // It also brings in what an abandoned update left in the pending revision: missing
  // deletion records are written and the leftovers counted, so that this update's end
  // closes them.
  bool BeginFullUpdate(bool music, bool photos, bool videos, bool* databaseWasEmpty);
  // True when the caller must parse the file and AddFile it: new, or modified (the old
  // row then gets its deletion record and goes). False when the row stands: unchanged,
  // or unchanged and back after a deletion (undeleted under a fresh id), or a failure.
  // A folder is compared with size and time 0; an empty file is never inserted.
  bool IsFileToBeScannedAndInserted(int32_t rootId, bool newRoot, const std::string& fileHandle,
                                    uint32_t modificationTime, uint32_t size, bool isFolder,
                                    int64_t* fileId = nullptr);
  // Inserts the file into the pending revision, its tag texts cut to kMaxIndexedTextBytes;
  // the new id, 0 on failure.
  int64_t AddFile(int32_t rootId, const std::string& fileHandle, std::unique_ptr<XFile> file);
  // Flags the unseen files as deleted and closes the pending revision. A shutdown of the
  // owner stops the flagging: what was flagged is still recorded and closed, the rest
  // stays live, and the answer is false.
  bool EndFullUpdate();
  // Drops the update without closing; its pending changes are closed by a later update.
  void AbortFullUpdate();
  // Whether the pending revision received a change in this update (the scanner's pace).
  bool HasPendingChanges();

  // Deletes every live row of an active root in one revision of its own, whatever its
  // size, and marks the root deleted.
  bool RootDeletionUpdate(const RootEntry& root);
  // Makes the root active: its old row when there is one (undeleted true: it keeps its
  // id, so its files can come back by undeletion), else a new one.
  bool AddRootDirectory(const RootEntry& root, bool* undeleted);
  // Live music (kind 1) or photo (kind 2) files; 0 for other kinds.
  int32_t CountMediaFiles(int32_t kind);
  // Live items of live lists of that media type.
  int32_t CountListItems(int32_t kind);

  // Catalogue deltas. The revisions and media types come from a peer: every value is
  // answered, none enters SQL as text. A start above the current revision is logged and
  // taken as 0 (a copy of an older file gets the whole catalogue, with the new signature).
  // The delta is read under the mutex, then serialised into the buffer, enciphered when a
  // key is given (gzip when the buffer asks for it). False, the buffer untouched, before
  // initialisation.
  bool GetDelta(XmlMessageBuffer& buffer, uint32_t fromRevision, uint32_t revisionAtFirstDelta, uint32_t mediaTypes,
                const KivCrypto::Key* key);
  // The header-only answer: from the start to the current revision, nothing carried. With
  // toCurrent false it ends where it starts, so that the requester's copy does not move on
  // and it asks again later (a requester not allowed yet).
  bool GetRevisionOnlyDelta(XmlMessageBuffer& buffer, uint32_t fromRevision, uint32_t revisionAtFirstDelta,
                            const KivCrypto::Key* key, bool toCurrent = true);
  // Fills the delta over (fromRevision, T]: T as GetDeltaEndRevision says, made earlier
  // when the files of the revisions up to it take more than kMaxDeltaBytes (the first
  // revision always goes); the tag texts of the files cut as AddFile cuts them. Live files added in the window whose
  // part is asked for (music for types 0 or bit 1, photos for bit 2; nothing else adds files), deletions in the window
  // after revisionAtFirstDelta of files added at or before fromRevision whose kind lies within the types, and the lists
  // and list items likewise without a media filter. False before initialisation.
  bool ReadDeltaFromDatabase(XFileSetDelta& delta, uint32_t fromRevision, uint32_t revisionAtFirstDelta,
                             uint32_t mediaTypes);
  bool ReadRevisionOnlyDelta(XFileSetDelta& delta, uint32_t fromRevision, bool toCurrent = true);
  // The XFILES row (every column) that the handle's query stands on, as an XFile; false
  // without a row.
  static bool ReadXFile(DatabaseHandle& handle, XFile& file);

  // Tests: called with each id the end of a full update flags as deleted, under the
  // database mutex.
  void SetFlagHook(std::function<void(uint32_t fileId)> hook);

 protected:
  // The ROOTS id of the active root, 0 when none (logged).
  int32_t getRootIdByDirectory(DatabaseHandle& handle, const RootEntry& root) KIV_REQUIRES(_databaseMutex);

  bool initialized() const KIV_REQUIRES(_databaseMutex) { return _isInitialized; }
  // The group transaction of an update's connection (opened by beginGroup when none is):
  // committed, true when none is open; a failed commit ends the update (false, logged).
  // A reader of the files calls it first, so that it sees every file added so far.
  bool commitGroup(const char* method) KIV_REQUIRES(_databaseMutex);
  // The end T of a delta from fromRevision: the current revision when at most one is
  // left, else the last revision whose changes, summed from fromRevision + 1, stay within
  // maxChangePerDelta, and at least fromRevision + 1.
  uint32_t GetDeltaEndRevision(DatabaseHandle& handle, uint32_t fromRevision) KIV_REQUIRES(_databaseMutex);

  KivMutex _databaseMutex;

 private:
  struct UpdateSession;

  uint32_t pendingRevision() const KIV_REQUIRES(_databaseMutex) { return _revision + 1; }
  bool shutdownRequested();
  // Logs what a delta read from fromRevision violates; false before initialisation.
  bool checkDeltaStart(uint32_t fromRevision) KIV_REQUIRES(_databaseMutex);
  void fillDeltaHeader(XFileSetDelta& delta, uint32_t fromRevision) KIV_REQUIRES(_databaseMutex);
  // Reads and serialises one answer: the start corrected, the reader run, the result
  // checked and written into the buffer.
  bool answerDelta(XmlMessageBuffer& buffer, uint32_t fromRevision, const KivCrypto::Key* key,
                   const std::function<bool(XFileSetDelta&, uint32_t)>& read) KIV_EXCLUDES(_databaseMutex);
  bool checkUpdateOpen() KIV_REQUIRES(_databaseMutex);
  // Flags one more change of the pending revision; true when it is full.
  bool countChange(uint32_t* counter) KIV_REQUIRES(_databaseMutex);
  int64_t insertXFile(const XFile& file, int32_t rootId, const std::string& fileHandle, uint32_t revision)
      KIV_REQUIRES(_databaseMutex);
  bool closePendingRevision() KIV_REQUIRES(_databaseMutex);
  bool beginGroup() KIV_REQUIRES(_databaseMutex);
  // Undeletes an unchanged file that came back, under a fresh id.
  bool undeleteFile(int32_t id, int32_t revisionAdded, int32_t rootId, const std::string& fileHandle,
                    int64_t* fileId) KIV_REQUIRES(_databaseMutex);
  // Records the deletion of a modified live row and removes the row.
  bool removeModifiedFile(int32_t id, int32_t revisionAdded, bool live, int32_t mediaType, int32_t rootId,
                          const std::string& fileHandle) KIV_REQUIRES(_databaseMutex);
  // Flags the unseen ids until they run out, a step fails (false) or the owner shuts
  // down, closing a revision whenever one is full.
  bool flagUnseenFiles() KIV_REQUIRES(_databaseMutex);
  // Writes the missing deletion records of the rows deleted in the pending revision.
  bool recordPendingDeletions(const char* method) KIV_REQUIRES(_databaseMutex);
  void endUpdate() KIV_REQUIRES(_databaseMutex);
  // The count a statement gives, on a pooled connection; 0 before initialisation.
  int32_t countRows(const std::string& sql) KIV_EXCLUDES(_databaseMutex);

  Processor* const _owner;
  const Peer _ownIdentity;
  const uint32_t _maxChangePerDelta;
  KivFilePath _databasePath;
  uint32_t _revision KIV_GUARDED_BY(_databaseMutex) = 1;
  bool _isInitialized KIV_GUARDED_BY(_databaseMutex) = false;
  uint32_t _pendingAdditions KIV_GUARDED_BY(_databaseMutex) = 0;
  uint32_t _pendingDeletions KIV_GUARDED_BY(_databaseMutex) = 0;
  // The estimated delta bytes of the pending revision's added files: it closes at
  // kMaxDeltaBytes too, so that one delta can carry it.
  uint64_t _pendingBytes KIV_GUARDED_BY(_databaseMutex) = 0;
  bool _pendingChanges KIV_GUARDED_BY(_databaseMutex) = false;
  bool _databaseWasEmpty KIV_GUARDED_BY(_databaseMutex) = false;
  std::set<uint32_t> _unseenFileIds KIV_GUARDED_BY(_databaseMutex);
  // The update's connection and its kept statements; only while an update is open.
  std::unique_ptr<UpdateSession> _update KIV_GUARDED_BY(_databaseMutex);
  std::function<void(uint32_t)> _flagHook KIV_GUARDED_BY(_databaseMutex);
};
