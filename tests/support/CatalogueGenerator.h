// A synthetic buddy catalogue, the same for the same seed: tracks and photos in nested
// folders with realistic tags, playlists with items, then a history of additions,
// deletions, modifications (deletion plus a new id) and playlist changes. Changes are
// stamped as a server stamps them (a revision closes every maxChangePerDelta changes) and
// cut into the deltas a buddy asking from revision 0 receives, one per request. The live
// rows at the end are given as the CSV the sqlite3 shell prints for ManifestQuery.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Xml/XFileSetDelta.h"

namespace kivtest {

struct CatalogueSpec {
  uint32_t seed = 1;
  uint32_t tracks = 0;
  uint32_t photos = 0;
  uint32_t playlists = 0;     // each with up to 20 items
  uint32_t historySteps = 0;  // changes after the first catalogue
  uint32_t maxChangePerDelta = 256;
  // 0: the fixed artists and albums. Otherwise that many of each, numbered variants of
  // the fixed ones: an artist keeps its two spellings, an album is sometimes written in
  // capitals (another album, grouped by exact text). With both set, album n is by artist
  // n modulo the artists.
  uint32_t artists = 0;
  uint32_t albums = 0;
  // 0: the eight fixed genres. Otherwise that many, numbered variants of the fixed ones
  // ("Rock", ..., "Soundtrack", "Rock 1", ...), each track's drawn evenly.
  uint32_t genres = 0;
  // True: every track an MP3 at 128 kbit/s, which the default player profile takes as it
  // is, so that a local player lists every song (drawn types and rates need transcoding,
  // which a generated buddy does not offer). The draws, and so every other tag, stay.
  bool allRawMp3 = false;
  // Folder levels added below each photo event folder ("Roll 1" to "Roll 4").
  uint32_t photoFolderDepth = 0;
  int32_t signature = 1;
  std::string serverName = "bob";
  std::string serverLocation = "home";
};

class CatalogueGenerator {
 public:
  explicit CatalogueGenerator(const CatalogueSpec& spec);

  uint32_t GetRevision() const { return _revision; }
  // The answer to a request from revision from (0 .. the current revision).
  std::unique_ptr<XFileSetDelta> MakeDelta(uint32_t from) const { return MakeDelta(from, _revision); }
  // The answer given back when revision asOf (from .. the current revision) was the newest:
  // what was deleted only later is still there to be added.
  std::unique_ptr<XFileSetDelta> MakeDelta(uint32_t from, uint32_t asOf) const;
  // All answers from revision 0 up to the current revision.
  std::vector<std::unique_ptr<XFileSetDelta>> MakeDeltas() const;
  // What a buddy that stays online receives: its catch-up as given at revision `at`, then
  // each later revision as given once it was the newest, so that its deletions name files
  // the buddy holds.
  std::vector<std::unique_ptr<XFileSetDelta>> MakeFollowedDeltas(uint32_t at) const;

  // The live rows, one line each, as `sqlite3 -csv` prints ManifestQuery.
  std::string ManifestCsv() const;
  // Over the copy of the peer with that id in "ClientDatabase.db": files by remote id,
  // then list items, then lists.
  static std::string ManifestQuery(int32_t peerId);

  // "delta-00001.xml.gz" ... (one gzip XML message each) and "manifest.csv" into an
  // existing folder; false when a file cannot be written.
  bool WriteFiles(const std::string& folder) const;

 private:
  struct FileRow {
    XFile file;
    uint32_t added = 0;
    uint32_t deleted = 0;  // 0: live
  };
  struct ListRow {
    XPlaylist list;
    uint32_t added = 0;
    uint32_t deleted = 0;
  };
  struct ItemRow {
    uint32_t playlistId = 0;
    uint32_t fileId = 0;
    uint32_t added = 0;
    uint32_t deleted = 0;
  };

  // Changes go into the open revision, which closes at maxChangePerDelta changes.
  uint32_t OpenRevision() const { return _revision + 1; }
  void Changed();
  void CloseRevision();
  uint32_t Folder(const std::vector<std::string>& path);
  uint32_t AddFile(XFile file);
  void DeleteFile(uint32_t id);
  void AddTrack(uint32_t index);
  void AddPhoto(uint32_t index);
  void AddPlaylist();
  void AddItem(uint32_t playlistId, uint32_t fileId);
  void HistoryStep();
  uint32_t Random(uint32_t bound);
  // A live non-folder file, 0 when there is none.
  uint32_t PickLiveFile();
  uint32_t DeltaEndRevision(uint32_t from, uint32_t asOf) const;

  CatalogueSpec _spec;
  uint64_t _state;
  std::vector<std::string> _titles;
  std::map<uint32_t, FileRow> _files;
  std::map<uint32_t, ListRow> _lists;
  std::map<uint32_t, ItemRow> _items;
  std::map<std::string, uint32_t> _folders;
  std::vector<uint32_t> _revisionChanges;  // changes of revision i + 1
  uint32_t _revision = 0;
  uint32_t _pending = 0;
  uint32_t _nextId = 1;
  uint32_t _nextListId = 1;
  uint32_t _nextItemId = 1;
};

}  // namespace kivtest
