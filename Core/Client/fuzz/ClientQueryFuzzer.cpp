// Catalogue queries built from arbitrary filters, windows, pages, folder paths, orders
// (fields, directions and media kinds picked from bytes, values outside the lists among them), list ids, names and
// collection types over a small catalogue with lists: no crash; every query of a supported media type over known fields
// and orders runs without an SQL error (its count is never -1); each grouping's count is its number of rows; child
// folders sit just below the parent; list ids, names and counts agree.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "Core/Client/ClientCache.h"
#include "Core/Client/fuzz/ClientFuzzSupport.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPageRequest.h"

namespace {

using clientfuzz::Input;

// A field or direction from a byte: now and then one outside its list.
CatalogueField Field(uint8_t byte) { return static_cast<CatalogueField>(byte % 20); }

// Whether a field is one the media kind's join has (photo columns are not in a music join
// and the reverse).
bool KnownIn(int32_t mediaType, CatalogueField field) {
  // A field outside the list has no column, so the null check must come before a string is built
  // from the pointer.
  const char* column = CatalogueColumn(field);
  if (column == nullptr) return false;
  const std::string text = column;
  // rfind with position 0 can only match at the very start, which makes this a prefix test: a
  // music query cannot use columns starting with Photo or date(, and the line below refuses
  // columns starting with Music for the other media types.
  if (mediaType == 1) return text.rfind("Photo", 0) != 0 && text.rfind("date(", 0) != 0;
  return text.rfind("Music", 0) != 0;
}

// Built on the first call and shared by all later inputs of the run, so whatever KeepWantedGroups
// keeps for one input can still be there for the next.
ClientCache* Cache() {
  static ClientCache* cache = [] {
    ClientCache* created = clientfuzz::CreateCache("queryfuzz",
        "insert into PEERS (Id, Name, Location, DateLastAliveConnection) values (7, 'b', 'h', 0)");
    auto delta = std::make_unique<XFileSetDelta>();
    // Name and location must match the PEERS row inserted above; the queries then reach these
    // files through that row's Id, 7.
    delta->server = Peer("b", "h");
    delta->databaseSignature = 1;
    delta->toRevision = delta->currentRevision = 2;
    delta->addedFiles.emplace();
    // A quote that would end an SQL literal, the two LIKE wildcards, letters beyond ASCII and an
    // empty text.
    const char* names[] = {"O'Brien", "100%", "a_b", "Ünï", ""};
    // Odd i make tracks and even i photos; as the id is i + 1, the 20 tracks have even ids and the
    // 20 photos odd ones.
    for (uint32_t i = 0; i < 40; ++i) {
      XFile f({"M", names[i % 5]}, std::string(names[i % 5]) + std::to_string(i), 1, 2, 3, i % 9 == 0);
      f.id = i + 1;
      f.fileType = i % 2 ? FILETYPE_MP3 : FILETYPE_JPEG;
      if (i % 2) {
        f.SetMediaType(XMEDIA_TYPE_MUSIC);
        f.GetMusic()->name = names[i % 5];
        // The artist O'Brien comes at i = 3, 13, 23 and 33, with album indexes 1, 4, 2 and 1:
        // three albums for one artist.
        f.GetMusic()->album = names[(i / 3) % 5];  // artists of several albums
        f.GetMusic()->artist = names[(i + 2) % 5];
        f.GetMusic()->bitrate = static_cast<uint16_t>(64 * (i % 5));
      } else {
        f.SetMediaType(XMEDIA_TYPE_PHOTO);
        f.GetPhoto()->title = names[i % 5];
      }
      delta->addedFiles->push_back(f);
    }
    delta->addedPlaylists.emplace();
    delta->addedPlaylistItems.emplace();
    for (uint32_t i = 0; i < 4; ++i) {
      XPlaylist list;
      list.id = i + 1;
      list.name = names[i];
      list.collectionType = i % 2 ? XPLAYLIST_MUSIC : XPLAYLIST_PHOTO_ALBUM;
      delta->addedPlaylists->push_back(list);
      for (uint32_t item = 0; item < 5; ++item) {
        // The first list gets 1, 4, 7, 10 and 13, the last one 4, 7, 10, 13 and 16, all within the
        // 40 file ids; odd and even ids alternate, so each list mixes photos and tracks whatever
        // its collection type.
        delta->addedPlaylistItems->push_back(XPlaylistItem(i * 10 + item + 1, i + 1, i + item * 3 + 1));
      }
    }
    created->ReceiveXFileSetDelta(Peer("b", "h"), std::move(delta));
    return created;
  }();
  return cache;
}

}  // namespace

// The order of the reads below is the input's format: adding or moving one gives the bytes after
// it another meaning and changes what saved inputs do. A short input is fine, as reads past its
// end give 0 or an empty text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClientCache* cache = Cache();
  Input in(data, size);
  const uint8_t kind = in.Byte();
  // Remainders 0, 1 and 2 give the types 1, 2 and 4; only remainder 3 takes four more bytes for an
  // arbitrary type.
  const int32_t mediaType = kind % 4 == 0 ? 1 : kind % 4 == 1 ? 2 : kind % 4 == 2 ? 4 : in.Int();
  const int32_t from = in.Byte() % 2 ? -1 : in.Int();
  const int32_t to = in.Int();
  // Now and then a page within the fixture's few rows and groups.
  const auto pageNumber = [&] { return in.Byte() % 2 ? in.Int() : in.Byte() % 8; };
  // Read in its own statement because C++ leaves the order of evaluating call arguments open; with
  // both reads inside the constructor call, one input could stand for two different pages.
  const int32_t pageCount = pageNumber();
  const XPageRequest page(pageCount, pageNumber());
  // Says whether the queries must succeed. It starts true for music and photos, is cleared by a
  // field or direction the join does not have, and then turns off the checks that depend on it
  // while the calls still run.
  bool known = mediaType == 1 || mediaType == 2;
  FieldFilters filters;
  for (int n = in.Byte() % 4; n > 0; --n) {
    const CatalogueField field = Field(in.Byte());
    if (!KnownIn(mediaType, field)) known = false;
    // Operators never clear known, so each value from 0 to 6 has to give a query that runs. A
    // second filter on the same field replaces the first.
    filters[field] = {static_cast<FieldFilterOp>(in.Byte() % 7), in.Text()};
  }
  std::vector<std::string> path;
  for (int n = in.Byte() % 3; n > 0; --n) path.push_back(in.Text());
  CatalogueOrder order;
  order.random = in.Byte() % 5 == 0;
  for (int n = in.Byte() % 4; n > 0; --n) {
    const CatalogueSortKey key = {Field(in.Byte()), static_cast<SortDirection>(in.Byte() % 3)};
    // Under a random order the keys leave known alone: such a query must run whatever keys come
    // with it. Otherwise the direction value 2 counts as outside the list.
    if (!order.random && (!KnownIn(mediaType, key.field) || static_cast<int>(key.direction) > 1)) known = false;
    order.keys.push_back(key);
  }
  const CatalogueMedia media = static_cast<CatalogueMedia>(mediaType);

  XMusicProfile music;
  music.fileFormatsSupported = {FILETYPE_MP3};
  // Every track, or a profile some fail: its groups walked, or kept once the pass ran.
  music.bitRateThreshold = in.Byte() % 2 ? 1000 : 128;
  if (in.Byte() % 3 == 0) cache->KeepWantedGroups();
  XPhotoProfile photo;
  photo.fileFormatsSupported = {FILETYPE_JPEG};
  // The cast gives both branches a common base type, so the reference binds to one of the two
  // locals without a copy. Types other than 2 go with the music profile.
  const XProfile& profile = mediaType == 2 ? static_cast<const XProfile&>(photo) : music;

  const int32_t count = cache->GetXFilesCount(media, 7, from, to, filters, profile);
  if (known && count < 0) abort();
  std::vector<XFile> files;
  cache->GetXFiles(media, 7, from, to, filters, files, profile, &page, order);
  // The count ignores the page, so it is an upper limit here and not the exact size. The check
  // above has already ruled out a negative count, which the cast would turn into a huge one.
  if (known && files.size() > static_cast<size_t>(count)) abort();
  cache->GetXFileIdsByDisplayPath(media, 7, from, to, filters, in.Byte() % 2, path, profile, &page);
  cache->GetRemovedXFileIdsForFolders(media, 7, from, to, filters, false, path, profile, &page);
  std::vector<XFile> inFolder;
  cache->GetXFilesInFolderPath(7, inFolder, path);
  if (!path.empty()) cache->GetXFileByDisplayName(7, path);

  if (mediaType == 1) {
    // A missing list becomes -2, which differs from the -1 of a failed count, so a grouping where
    // both fail does not pass as a match.
    const auto rows = [&](auto list) { return list ? static_cast<int32_t>(list->size()) : -2; };
    const int32_t counts[][2] = {
        {rows(cache->GetMusicGroups(CatalogueField::kMusicArtist, 7, filters, to, music, nullptr)),
         cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, 7, filters, to, music)},
        {rows(cache->GetMusicGroups(CatalogueField::kMusicAlbum, 7, filters, to, music, nullptr)),
         cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, 7, filters, to, music)},
        {rows(
             cache->GetMusicGroups(CatalogueField::kMusicComposer, 7, filters, to, music, nullptr)),
         cache->GetMusicGroupsCount(CatalogueField::kMusicComposer, 7, filters, to, music)},
        {rows(cache->GetMusicGroups(CatalogueField::kMusicGenre, 7, {}, to, music, nullptr)),
         cache->GetMusicGroupsCount(CatalogueField::kMusicGenre, 7, {}, to, music)},
    };
    for (const auto& pair : counts) {
      if (known && pair[0] != pair[1]) abort();
    }
    // A page of a grouping is that slice of the whole grouping, totals included.
    const auto samePage = [&](const std::unique_ptr<std::vector<MusicGroupRow>>& whole,
                              const std::unique_ptr<std::vector<MusicGroupRow>>& paged) {
      if (!whole || !paged) return !known;
      // The expected slice, clipped to the whole list: with 5 groups, offset 3 and count 4 it runs
      // from 3 to 5 and holds two rows. An offset past the end gives an empty slice, a negative
      // one starts at 0, and a count of 0 or less means the rest.
      const size_t skip = static_cast<size_t>(std::max(0, page.GetOffset()));
      const size_t first = std::min(skip, whole->size());
      const size_t last = page.GetCount() > 0 ? std::min(whole->size(), first + static_cast<size_t>(page.GetCount()))
                                              : whole->size();
      if (paged->size() != last - first) return false;
      for (size_t i = 0; i < paged->size(); ++i) {
        const MusicGroupRow &a = (*whole)[first + i], &b = (*paged)[i];
        if (a.album != b.album || a.name != b.name || a.genre != b.genre || a.trackCount != b.trackCount ||
            a.albumCount != b.albumCount)
          return false;
      }
      return true;
    };
    if (!samePage(
            cache->GetMusicGroups(CatalogueField::kMusicArtist, 7, filters, to, music, nullptr),
            cache->GetMusicGroups(CatalogueField::kMusicArtist, 7, filters, to, music, &page)))
      abort();
    if (!samePage(
            cache->GetMusicGroups(CatalogueField::kMusicAlbum, 7, filters, to, music, nullptr),
            cache->GetMusicGroups(CatalogueField::kMusicAlbum, 7, filters, to, music, &page)))
      abort();
    // Genres under filters are only run; the comparison of rows and count above takes genres
    // without filters.
    cache->GetMusicGroups(CatalogueField::kMusicGenre, 7, filters, to, music, &page);
  }
  std::vector<XFile> folders;
  const bool flat = in.Byte() % 2;
  cache->GetFoldersContainingMedia(media, 7, from, to, path, folders, profile, flat);
  // The path goes through its joined form and back, since a part made of arbitrary bytes may come
  // back split, and c_str() ends the text at its first zero byte.
  const std::vector<std::string> parent = SplitCataloguePath(JoinCataloguePath(path).c_str());
  for (const XFile& folder : folders) {
    if (!folder.isFolder) abort();
    // The length is compared first, so std::equal never reads past a shorter path. Below {"M"}, a
    // child such as {"M", "a_b"} passes; a flat listing is exempt from this rule.
    if (!flat && (folder.displayPath.size() != parent.size() + 1 ||
                  !std::equal(parent.begin(), parent.end(), folder.displayPath.begin()))) {
      abort();
    }
  }
  cache->GetFoldersCount(media, 7, profile);

  const int32_t collection = in.Byte() % 2 ? XPLAYLIST_MUSIC : in.Int();
  // Half the inputs take a number from 0 to 7, which covers the stored lists 1 to 4 and some ids
  // just outside them.
  const uint32_t listId = static_cast<uint32_t>(in.Byte() % 2 ? in.Byte() % 8 : in.Int());
  const auto ids = cache->GetListIds(7, to, collection);
  const auto names = cache->GetListNames(7, to, collection);
  if (ids->size() != names->size()) abort();
  for (size_t i = 0; i < ids->size(); ++i) {
    if ((*ids)[i] != (*names)[i].first) abort();
  }
  const bool library = collection == 256 || collection == 512 || collection == 1024;
  // Outside the three library values the count is one more than the ids listed: two ids need a
  // count of 3.
  if (!library && cache->GetListCount(7, to, collection) != static_cast<int32_t>(ids->size()) + 1) abort();
  cache->GetRemovedListIds(7, from, to, collection);
  cache->GetListById(media, 7, from, to, listId, profile, &page);
  cache->GetXFileIdsInList(media, listId, 7, to, profile, &page);
  std::vector<XFile> listed;
  cache->GetXFilesInPlaylist(media, 7, listed, listId, to, profile, &page);
  cache->getDaapRealContainerById(7, listId, to, music);
  cache->GetFirstXFileIdInLists(media, collection, 7, to, profile);
  const std::string name = in.Text();
  uint32_t found = 0;
  cache->GetListIdByName(7, name, found, collection);
  cache->GetXFilesByListName(media, 7, to, listed, name, profile, &page);
  return 0;
}
