/*
 * Builds a whole catalogue history in the constructor, then answers for it from const methods.
 * Each change stamps a row of the file, list or item map with the open revision and only then
 * counts itself, which may close that revision. Deleted rows stay in their map with the revision
 * of their deletion, so a delta between two revisions can be cut later by comparing stamps. The
 * manifest takes the rows that have no deletion stamp. All draws come from one random state, so
 * the order of the calls shapes the result.
 */
#include "tests/support/CatalogueGenerator.h"

#include <cstdio>
#include <iterator>

#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivTitles.h"

namespace kivtest {

namespace {

// Artists as two taggers spell them.
const char* const kArtists[][2] = {
    {"The Beatles", "Beatles, The"},  {"Beyonc\xC3\xA9", "Beyonce"},       {"AC/DC", "ACDC"},
    {"Sigur R\xC3\xB3s", "Sigur Ros"}, {"Guns N' Roses", "Guns N Roses"}, {"M\xC3\xB6tley Cr\xC3\xBC" "e", "Motley Crue"},
    {"Bj\xC3\xB6rk", "Bjork"},         {"Prince", "PRINCE"},               {"Simon & Garfunkel", "Simon and Garfunkel"},
    {"10,000 Maniacs", "10000 Maniacs"}, {"\"Weird Al\" Yankovic", "Weird Al Yankovic"}, {"50% Off", "Fifty Percent"},
};
// "Demo|Tapes" holds the separator that JoinPath puts between names, so its joined path reads like
// a folder "Tapes" inside a folder "Demo". The keys of the folder map stay distinct because tracks
// get no folder level below the album.
const char* const kAlbums[] = {"Greatest Hits", "Live at the BBC", "Vol. 2", "Abbey Road", "Homogenic",
                               "Back in Black", "Unplugged", "The Best Of", "Caf\xC3\xA9 Sessions", "Demo|Tapes"};
const char* const kGenres[] = {"Rock", "Pop", "Jazz", "Classical", "Hip-Hop", "Electronic", "Folk", "Soundtrack"};
const char* const kEvents[] = {"Holidays", "Birthday", "Wedding", "Ski Trip", "Garden", "No\xC3\xABl", "Beach"};
const char* const kCameras[] = {"Canon EOS 5D", "NIKON D750", "iPhone 12", "DMC-FZ200"};
const XFileType kMusicTypes[] = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};

// Zero can stand for "not deleted" because the first revision that OpenRevision gives is 1.
template <typename Row>
bool Live(const Row& row) {
  return row.deleted == 0;
}

// A text as the sqlite3 shell writes it in CSV mode: quoted when empty or holding a
// blank, a control byte, a quote, a comma or a byte outside ASCII.
void AppendCsvText(std::string& out, const std::string& text) {
  // An empty text comes out as two quotes. Prince stays bare, Abbey Road is quoted for its blank,
  // and "Weird Al" Yankovic becomes """Weird Al"" Yankovic" with its own quotes doubled.
  bool quote = text.empty();
  for (unsigned char c : text) {
    if (c <= 0x20 || c == '"' || c == '\'' || c == ',' || c >= 0x7F) quote = true;
  }
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// {"Music", "Prince", "Unplugged"} gives Music|Prince|Unplugged. The keys of the folder map and
// the path column of the manifest both use this form.
std::string JoinPath(const std::vector<std::string>& names) {
  std::string path;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) path += '|';
    path += names[i];
  }
  return path;
}

}  // namespace

CatalogueGenerator::CatalogueGenerator(const CatalogueSpec& spec)
    : _spec(spec), _state(0x9E3779B97F4A7C15ull ^ spec.seed) {
  if (_spec.maxChangePerDelta == 0) _spec.maxChangePerDelta = 1;
  // The extra one keeps the number asked for above zero even for an empty catalogue, since the
  // size of the list is used as a divisor and as a bound for draws.
  _titles = MakeTitles(static_cast<int>(spec.tracks + spec.photos + spec.historySteps + 1), spec.seed);
  for (uint32_t i = 0; i < spec.tracks; ++i) AddTrack(i);
  for (uint32_t i = 0; i < spec.photos; ++i) AddPhoto(i);
  for (uint32_t i = 0; i < spec.playlists; ++i) AddPlaylist();
  // Closes a partly filled revision, so that the first catalogue and the history never share one.
  // Files come before playlists because the items are picked from the files that exist by then.
  CloseRevision();
  for (uint32_t i = 0; i < spec.historySteps; ++i) HistoryStep();
  // Without this last close, the remaining changes would carry a revision above _revision: the
  // manifest would show them, but no delta would.
  CloseRevision();
}

// Gives 0 to bound - 1, or 0 for a bound of 0. The state advances on each call, even for bound 0,
// so a draw that is added, dropped or moved shifts all the draws after it.
uint32_t CatalogueGenerator::Random(uint32_t bound) {
  // splitmix64: the same numbers on every platform and library.
  uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return bound ? static_cast<uint32_t>(z % bound) : 0;
}

// Must be called after the row is stamped, as it may close the revision the row belongs to. With a
// limit of 2, the first two changes get revision 1, the second closes it, and the third gets
// revision 2.
void CatalogueGenerator::Changed() {
  if (++_pending >= _spec.maxChangePerDelta) CloseRevision();
}

void CatalogueGenerator::CloseRevision() {
  // No revision is empty, so a close with nothing pending, such as after a history of no changes,
  // adds none. _revisionChanges[r - 1] is the count of revision r.
  if (_pending == 0) return;
  ++_revision;
  _revisionChanges.push_back(_pending);
  _pending = 0;
}

// Returns the id of the live folder at this path, adding it when needed. The path must not be
// empty, since its last name is split off.
uint32_t CatalogueGenerator::Folder(const std::vector<std::string>& path) {
  const std::string key = JoinPath(path);
  const auto found = _folders.find(key);
  if (found != _folders.end() && Live(_files[found->second])) return found->second;
  std::vector<std::string> parent(path.begin(), path.end() - 1);
  // Parents are added first, by recursion up to the top level, so a parent has a lower id than its
  // children and never a later revision.
  if (!parent.empty()) Folder(parent);
  XFile folder(parent, path.back(), 1500000000, 1500000000, 0, true);
  const uint32_t id = AddFile(std::move(folder));
  _folders[key] = id;
  return id;
}

uint32_t CatalogueGenerator::AddFile(XFile file) {
  const uint32_t id = _nextId++;
  file.id = id;
  _files[id] = FileRow{std::move(file), OpenRevision(), 0};
  Changed();
  return id;
}

// The id must exist, because the map's index operator would otherwise create an empty row.
// OpenRevision is read again for each item: a full revision may close in between, and the items
// then carry a later one than the file.
void CatalogueGenerator::DeleteFile(uint32_t id) {
  _files[id].deleted = OpenRevision();
  Changed();
  // The file's list items go with it.
  for (auto& [itemId, item] : _items) {
    if (Live(item) && item.fileId == id) {
      item.deleted = OpenRevision();
      Changed();
    }
  }
}

void CatalogueGenerator::AddTrack(uint32_t index) {
  std::string artist[2];
  std::string album;
  // With both counts set, an album belongs to one artist, as in a real library.
  const bool byAlbum = _spec.artists != 0 && _spec.albums != 0;
  // With 15 artists and 30 albums, a draw of 17 gives album "The Best Of 1" (17 = 10 + 7) by
  // artist 17 % 15 = 2, "AC/DC".
  const uint32_t albumIndex = byAlbum ? Random(_spec.albums) : 0;
  if (_spec.artists == 0) {
    const auto& pair = kArtists[Random(std::size(kArtists))];
    artist[0] = pair[0];
    artist[1] = pair[1];
  } else {
    const uint32_t n = byAlbum ? albumIndex % _spec.artists : Random(_spec.artists);
    // The first twelve artists keep their plain names. Artist 14 is 14 % 12 = 2 with number 14 /
    // 12 = 1, so its two spellings are "AC/DC 1" and "ACDC 1".
    const std::string number = n < std::size(kArtists) ? "" : " " + std::to_string(n / std::size(kArtists));
    artist[0] = kArtists[n % std::size(kArtists)][0] + number;
    artist[1] = kArtists[n % std::size(kArtists)][1] + number;
  }
  if (_spec.albums == 0) {
    album = kAlbums[Random(std::size(kAlbums))];
  } else {
    const uint32_t n = byAlbum ? albumIndex : Random(_spec.albums);
    const std::string number = n < std::size(kAlbums) ? "" : " " + std::to_string(n / std::size(kAlbums));
    album = kAlbums[n % std::size(kAlbums)] + number;
    if (Random(8) == 0) {
      // Changes only ASCII letters, so the two bytes of an accented letter stay intact in the
      // UTF-8 text. The capitals also go into the path, which puts these tracks in a folder of
      // their own.
      for (char& c : album) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  const std::string shownArtist = artist[Random(2)];
  // The folder takes the first spelling whatever the tag shows, so both spellings of an artist
  // share one folder.
  const std::vector<std::string> path = {"Music", artist[0], album};
  Folder(path);
  const std::string& title = _titles[index % _titles.size()];
  const uint32_t track = Random(20) + 1;
  XFile file(path, std::to_string(track) + " " + title + ".mp3", 1400000000 + Random(1u << 28),
             1400000000 + Random(1u << 28), 2000000 + Random(8000000), false);
  file.fileType = kMusicTypes[Random(std::size(kMusicTypes))];
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  XMusic* music = file.GetMusic();
  music->name = title;
  music->artist = shownArtist;
  music->albumartist = Random(4) == 0 ? artist[1] : artist[0];
  music->album = album;
  if (_spec.genres == 0) {
    music->genre = kGenres[Random(std::size(kGenres))];
  } else {
    const uint32_t n = Random(_spec.genres);
    music->genre = kGenres[n % std::size(kGenres)];
    // With more than eight genres, a draw of 10 gives "Jazz 1": 10 % 8 = 2 and 10 / 8 = 1.
    if (n >= std::size(kGenres)) music->genre += " " + std::to_string(n / std::size(kGenres));
  }
  music->composer = Random(3) == 0 ? std::string(artist[0]) : std::string();
  music->year = static_cast<uint16_t>(1960 + Random(65));
  music->tracknumber = static_cast<uint16_t>(track);
  // Starts from the track number, so the count is never below it.
  music->trackcount = static_cast<uint16_t>(track + Random(5));
  music->discnumber = 1;
  music->disccount = static_cast<uint16_t>(1 + Random(2));
  music->stoptime = 60000 + Random(540000);
  music->bitrate = static_cast<uint16_t>(128 + 32 * Random(7));
  music->samplerate = Random(4) == 0 ? 48000 : 44100;
  // Overwrites the drawn values at the end. Skipping their draws instead would shift every later
  // one.
  if (_spec.allRawMp3) {
    file.fileType = FILETYPE_MP3;
    music->bitrate = 128;
  }
  AddFile(std::move(file));
}

void CatalogueGenerator::AddPhoto(uint32_t index) {
  const uint32_t year = 2005 + Random(20);
  std::vector<std::string> path = {"Photos", std::to_string(year), kEvents[Random(std::size(kEvents))]};
  for (uint32_t level = 0; level < _spec.photoFolderDepth; ++level) {
    path.push_back("Roll " + std::to_string(Random(4) + 1));
  }
  Folder(path);
  char name[32];
  // Numbers repeat after 10000 photos, so file names are not unique; the id is what tells files
  // apart.
  snprintf(name, sizeof name, "IMG_%04u.jpg", index % 10000);
  XFile file(path, name, 1400000000 + Random(1u << 28), 1400000000 + Random(1u << 28), 500000 + Random(5000000),
             false);
  file.fileType = FILETYPE_JPEG;
  file.SetMediaType(XMEDIA_TYPE_PHOTO);
  XPhoto* photo = file.GetPhoto();
  photo->title = Random(3) == 0 ? _titles[(index * 7) % _titles.size()] : std::string();
  photo->width = Random(2) ? 4000 : 3000;
  photo->height = photo->width == 4000 ? 3000 : 4000;
  photo->colors = 1u << 24;
  photo->depth = 24;
  photo->horizontalDPI = photo->verticalDPI = 72;
  // Counts years by their mean length of 31556952 seconds. The highest result, for 2024, is 54 *
  // 31556952 + 31556951 = 1735632359, which fits 32 bits.
  photo->dateTaken = static_cast<uint32_t>((year - 1970) * 31556952u + Random(31556952u));
  photo->cameraMaker = kCameras[Random(std::size(kCameras))];
  photo->cameraModel = photo->cameraMaker;
  // One photo in five has no position.
  if (Random(5) != 0) {
    photo->latitude = static_cast<int32_t>(Random(180000000)) - 90000000;
    photo->longitude = static_cast<int32_t>(Random(360000000)) - 180000000;
  }
  AddFile(std::move(file));
}

// Tries random ids and gives up after 64 misses, so in a catalogue of mostly folders or deleted
// files it can return 0 although a live file exists. Callers take 0 as "do nothing".
uint32_t CatalogueGenerator::PickLiveFile() {
  if (_files.empty()) return 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Draws from 1 to _nextId. The top value lies past the last id, and that draw counts as a
    // miss.
    auto it = _files.lower_bound(Random(_nextId) + 1);
    if (it == _files.end()) continue;
    if (Live(it->second) && !it->second.file.isFolder) return it->first;
  }
  return 0;
}

void CatalogueGenerator::AddPlaylist() {
  XPlaylist list;
  list.id = _nextListId++;
  list.name = "Playlist " + std::to_string(list.id) + (Random(2) ? " 'best' of 100%" : "");
  list.collectionType = Random(4) == 0 ? XPLAYLIST_PHOTO_ALBUM : XPLAYLIST_MUSIC;
  // Taken before the list is moved into its row. The row comes before the items, so no item has an
  // earlier revision than its list.
  const uint32_t id = list.id;
  _lists[id] = ListRow{std::move(list), OpenRevision(), 0};
  Changed();
  const uint32_t items = Random(20) + 1;
  for (uint32_t i = 0; i < items; ++i) {
    // The same file may be picked twice, and a failed pick leaves the list one item shorter.
    const uint32_t file = PickLiveFile();
    if (file) AddItem(id, file);
  }
}

void CatalogueGenerator::AddItem(uint32_t playlistId, uint32_t fileId) {
  _items[_nextItemId++] = ItemRow{playlistId, fileId, OpenRevision(), 0};
  Changed();
}

// Out of ten draws, four add a track, one adds a photo, two delete a file, two modify one and one
// changes the playlists. A step that finds no file or item to work on changes nothing.
void CatalogueGenerator::HistoryStep() {
  const uint32_t kind = Random(10);
  if (kind < 4) {
    AddTrack(Random(static_cast<uint32_t>(_titles.size())));
  } else if (kind < 5) {
    AddPhoto(Random(10000));
  } else if (kind < 7) {
    if (const uint32_t id = PickLiveFile()) DeleteFile(id);
  } else if (kind < 9) {
    // A modified file: deleted, and back under a new id with its changed tags.
    if (const uint32_t id = PickLiveFile()) {
      // Taken before the deletion and added again under a new id. The playlist items of the old id
      // are deleted with it and are not made again for the new one.
      XFile changed = _files[id].file;
      DeleteFile(id);
      if (changed.music) changed.music->name += " (Remastered)";
      if (changed.photo) changed.photo->title += " edited";
      changed.dateModified += 86400;
      AddFile(std::move(changed));
    }
  } else {
    const uint32_t what = Random(4);
    // The draw can lie one past the last list, so the end is tested before the row is read. That
    // miss, like a deleted list, turns the step into a new playlist.
    auto list = _lists.lower_bound(Random(_nextListId) + 1);
    const bool haveList = list != _lists.end() && Live(list->second);
    if (what == 0 || !haveList) {
      AddPlaylist();
    } else if (what == 1) {
      list->second.deleted = OpenRevision();
      Changed();
      for (auto& [itemId, item] : _items) {
        if (Live(item) && item.playlistId == list->first) {
          item.deleted = OpenRevision();
          Changed();
        }
      }
    } else if (what == 2) {
      if (const uint32_t file = PickLiveFile()) AddItem(list->first, file);
    } else {
      // Removes the live item with the lowest id, or nothing when the list is empty.
      for (auto& [itemId, item] : _items) {
        if (Live(item) && item.playlistId == list->first) {
          item.deleted = OpenRevision();
          Changed();
          break;
        }
      }
    }
  }
}

// Takes whole revisions while their changes add up to at most maxChangePerDelta. With a limit of
// 256, revisions of 100 and 30 changes go out together, while 100 and 256 need two deltas. Needs
// from <= asOf, as the subtraction is unsigned.
uint32_t CatalogueGenerator::DeltaEndRevision(uint32_t from, uint32_t asOf) const {
  if (asOf - from <= 1) return asOf;
  uint32_t sum = 0;
  uint32_t to = from;
  for (uint32_t revision = from + 1; revision <= asOf; ++revision) {
    sum += _revisionChanges[revision - 1];
    // The first revision is taken whatever its size, so each delta moves forward and the loop over
    // hasMoreDelta ends.
    if (sum > _spec.maxChangePerDelta) return revision == from + 1 ? revision : to;
    to = revision;
  }
  return to;
}

std::unique_ptr<XFileSetDelta> CatalogueGenerator::MakeDelta(uint32_t from, uint32_t asOf) const {
  if (asOf > _revision) asOf = _revision;
  // A start beyond the newest revision is answered as a request from 0, and fromRevision says so.
  if (from > asOf) from = 0;
  auto delta = std::make_unique<XFileSetDelta>();
  delta->server = Peer(_spec.serverName.c_str(), _spec.serverLocation.c_str());
  delta->databaseSignature = _spec.signature;
  delta->fromRevision = from;
  delta->currentRevision = asOf;
  const uint32_t to = DeltaEndRevision(from, asOf);
  delta->toRevision = to;
  delta->hasMoreDelta = to < asOf;
  // Happens only when from equals asOf: the answer then has its header fields but no lists.
  if (to == from) return delta;
  // Added while live at the time of reading; deleted when added at or before the start.
  // Each list exists only once it has an entry.
  auto cut = [from, to, asOf](const auto& rows, auto& addedList, auto& deletedList, auto entry) {
    for (const auto& [id, row] : rows) {
      // A file added in revision 1 and deleted in 3 is left out of the delta 0 to 1 when asOf is
      // 4, yet the delta that covers 3 names it as deleted. With asOf 2 it is still added. If one
      // delta covers both revisions, it appears in neither list.
      if (row.added > from && row.added <= to && (row.deleted == 0 || row.deleted > asOf)) {
        if (!addedList) addedList.emplace();
        addedList->push_back(entry(id, row));
      } else if (row.deleted > from && row.deleted <= to && row.added <= from) {
        if (!deletedList) deletedList.emplace();
        deletedList->push_back(id);
      }
    }
  };
  cut(_files, delta->addedFiles, delta->deletedFileIds, [](uint32_t, const FileRow& row) { return row.file; });
  cut(_lists, delta->addedPlaylists, delta->deletedPlaylistIds,
      [](uint32_t, const ListRow& row) { return row.list; });
  cut(_items, delta->addedPlaylistItems, delta->deletedPlaylistItemIds,
      [](uint32_t id, const ItemRow& row) { return XPlaylistItem(id, row.playlistId, row.fileId); });
  return delta;
}

std::vector<std::unique_ptr<XFileSetDelta>> CatalogueGenerator::MakeDeltas() const {
  return MakeFollowedDeltas(_revision);
}

std::vector<std::unique_ptr<XFileSetDelta>> CatalogueGenerator::MakeFollowedDeltas(uint32_t at) const {
  if (at > _revision) at = _revision;
  std::vector<std::unique_ptr<XFileSetDelta>> deltas;
  uint32_t from = 0;
  // Runs at least once, so an empty catalogue still gives one delta.
  do {
    deltas.push_back(MakeDelta(from, at));
    from = deltas.back()->toRevision;
  } while (deltas.back()->hasMoreDelta);
  // Each step spans one revision and is cut as of that revision, so a file deleted later is still
  // sent as added first.
  for (uint32_t revision = at + 1; revision <= _revision; ++revision) {
    deltas.push_back(MakeDelta(revision - 1, revision));
  }
  return deltas;
}

// Must stay in step with ManifestCsv in columns, fallback values and order. Sorting by the first
// two columns puts file before item before list, each by id.
std::string CatalogueGenerator::ManifestQuery(int32_t peerId) {
  const std::string peer = std::to_string(peerId);
  return "select 'file', x.RemoteId, x.DisplayPath, x.DisplayName, coalesce(m.MusicName, p.PhotoTitle, ''), "
         "coalesce(m.MusicArtist, p.PhotoCameraModel, ''), coalesce(m.MusicDuration, p.PhotoLatitude, 0) from "
         "XFILES x left join XFILESMUSIC m on m.Id = x.Id left join XFILESPHOTO p on p.Id = x.Id where x.PeerId = " +
         peer +
         " and x.RevisionDeleted is null union all select 'item', RemoteId, ListRemoteId, XFileRemoteId, '', '', 0 "
         "from LISTITEMS where PeerId = " +
         peer +
         " and RevisionDeleted is null union all select 'list', ListRemoteId, Name, CollectionType, '', '', 0 from "
         "LISTS where PeerId = " +
         peer + " and RevisionDeleted is null order by 1, 2;";
}

// The maps run in ascending id, and the three loops follow the alphabetical order of the kinds,
// which gives the order of the query without a sort.
std::string CatalogueGenerator::ManifestCsv() const {
  std::string out;
  auto line = [&out](const char* kind, uint32_t id, const std::string& a, const std::string& b,
                     const std::string& c, const std::string& d, int64_t number) {
    out += kind;
    out += ',' + std::to_string(id) + ',';
    AppendCsvText(out, a);
    out += ',';
    AppendCsvText(out, b);
    out += ',';
    AppendCsvText(out, c);
    out += ',';
    AppendCsvText(out, d);
    out += ',' + std::to_string(number) + "\n";
  };
  // Integers in the text columns print bare, as the shell prints integer values.
  auto numberLine = [&out](const char* kind, uint32_t id, const std::string& a, int64_t b) {
    out += kind;
    out += ',' + std::to_string(id) + ',';
    AppendCsvText(out, a);
    out += ',' + std::to_string(b) + ",\"\",\"\",0\n";
  };
  for (const auto& [id, row] : _files) {
    if (!Live(row)) continue;
    const XFile& file = row.file;
    if (file.music) {
      line("file", id, JoinPath(file.displayPath), file.displayName, file.music->name, file.music->artist,
           file.music->stoptime);
    } else if (file.photo) {
      line("file", id, JoinPath(file.displayPath), file.displayName, file.photo->title, file.photo->cameraModel,
           file.photo->latitude);
    } else {
      // Folders come here; the query likewise falls back to empty texts and 0 for a row without
      // music or photo.
      line("file", id, JoinPath(file.displayPath), file.displayName, "", "", 0);
    }
  }
  for (const auto& [id, row] : _items) {
    if (!Live(row)) continue;
    out += "item," + std::to_string(id) + ',' + std::to_string(row.playlistId) + ',' + std::to_string(row.fileId) +
           ",\"\",\"\",0\n";
  }
  for (const auto& [id, row] : _lists) {
    if (Live(row)) numberLine("list", id, row.list.name, row.list.collectionType);
  }
  return out;
}

bool CatalogueGenerator::WriteFiles(const std::string& folder) const {
  auto write = [](const std::string& path, const void* bytes, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = fwrite(bytes, 1, size, file) == size;
    // The file is closed first, even after a short write. The result of the close counts too,
    // since buffered bytes may fail only then.
    return fclose(file) == 0 && ok;
  };
  const auto deltas = MakeDeltas();
  for (size_t i = 0; i < deltas.size(); ++i) {
    std::vector<unsigned char> bytes;
    SerializeXmlMessage(*deltas[i], true, bytes);
    char name[48];
    // Padding to five digits makes the order of the names the order in which to apply the deltas,
    // up to 99999 of them. Files left in the folder from a longer run are not removed.
    snprintf(name, sizeof name, "/delta-%05zu.xml.gz", i + 1);
    if (!write(folder + name, bytes.data(), bytes.size())) return false;
  }
  const std::string manifest = ManifestCsv();
  return write(folder + "/manifest.csv", manifest.data(), manifest.size());
}

}  // namespace kivtest
