// Catalogue queries built from arbitrary filters, windows, pages, folder paths, order
// texts, list ids, names and collection types over a small catalogue with lists: no
// crash; every query of a supported media type over known columns and orders runs
// without an SQL error (its count is never -1); each grouping's count is its number of
// rows; child folders sit just below the parent; list ids, names and counts agree.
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

const char* const kColumns[] = {"MusicName", "MusicAlbum", "MusicArtist", "MusicGenre", "DisplayName",
                                "MusicYear", "PhotoTitle", "DisplayPath", "Size"};
const char* const kOrders[] = {"MusicAlbum, MusicTrackNumber", "random()", "MusicName", "RemoteId", "DisplayName"};

using clientfuzz::Input;

ClientCache* Cache() {
  static ClientCache* cache = [] {
    ClientCache* created = clientfuzz::CreateCache("queryfuzz",
        "insert into PEERS (Id, Name, Location, DateLastAliveConnection) values (7, 'b', 'h', 0)");
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("b", "h");
    delta->databaseSignature = 1;
    delta->toRevision = delta->currentRevision = 2;
    delta->addedFiles.emplace();
    const char* names[] = {"O'Brien", "100%", "a_b", "Ünï", ""};
    for (uint32_t i = 0; i < 40; ++i) {
      XFile f({"M", names[i % 5]}, std::string(names[i % 5]) + std::to_string(i), 1, 2, 3, i % 9 == 0);
      f.id = i + 1;
      f.fileType = i % 2 ? FILETYPE_MP3 : FILETYPE_JPEG;
      if (i % 2) {
        f.SetMediaType(XMEDIA_TYPE_MUSIC);
        f.GetMusic()->name = names[i % 5];
        f.GetMusic()->album = names[(i + 1) % 5];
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
        delta->addedPlaylistItems->push_back(XPlaylistItem(i * 10 + item + 1, i + 1, i + item * 3 + 1));
      }
    }
    created->ReceiveXFileSetDelta(Peer("b", "h"), std::move(delta));
    return created;
  }();
  return cache;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClientCache* cache = Cache();
  Input in(data, size);
  const uint8_t kind = in.Byte();
  const int32_t mediaType = kind % 4 == 0 ? 1 : kind % 4 == 1 ? 2 : kind % 4 == 2 ? 4 : in.Int();
  const int32_t from = in.Byte() % 2 ? -1 : in.Int();
  const int32_t to = in.Int();
  const XPageRequest page(in.Int(), in.Int());
  bool known = mediaType == 1 || mediaType == 2;
  FieldFilters filters;
  for (int n = in.Byte() % 4; n > 0; --n) {
    const uint8_t pick = in.Byte();
    std::string column = pick < 200 ? kColumns[pick % std::size(kColumns)] : in.Text();
    if (!IsCatalogueColumn(column)) known = false;
    // Photo columns do not exist in a music join and the reverse.
    if ((mediaType == 1 && column.rfind("Photo", 0) == 0) || (mediaType == 2 && column.rfind("Music", 0) == 0)) {
      known = false;
    }
    filters[column] = {static_cast<FieldFilterOp>(in.Byte() % 7), in.Text()};
  }
  std::vector<std::string> path;
  for (int n = in.Byte() % 3; n > 0; --n) path.push_back(in.Text());
  const uint8_t orderPick = in.Byte();
  const std::string orderText = orderPick < 200 ? kOrders[orderPick % std::size(kOrders)] : in.Text();
  if (!IsCatalogueOrder(orderText.c_str())) known = false;
  if (mediaType == 2 && orderText.rfind("Music", 0) == 0) known = false;

  XMusicProfile music;
  music.fileFormatsSupported = {FILETYPE_MP3};
  music.bitRateThreshold = 1000;
  XPhotoProfile photo;
  photo.fileFormatsSupported = {FILETYPE_JPEG};
  const XProfile& profile = mediaType == 2 ? static_cast<const XProfile&>(photo) : music;

  const int32_t count = cache->GetXFilesCount(mediaType, 7, from, to, filters, profile);
  if (known && count < 0) abort();
  std::vector<XFile> files;
  cache->GetXFiles(mediaType, 7, from, to, filters, files, profile, &page, orderText.c_str());
  if (known && files.size() > static_cast<size_t>(count)) abort();
  cache->GetXFileIdsByDisplayPath(mediaType, 7, from, to, filters, in.Byte() % 2, path, profile, &page);
  cache->GetRemovedXFileIdsForFolders(mediaType, 7, from, to, filters, false, path, profile, &page);
  std::vector<XFile> inFolder;
  cache->GetXFilesInFolderPath(7, inFolder, path);
  if (!path.empty()) cache->GetXFileByDisplayName(7, path);

  if (mediaType == 1) {
    const auto rows = [&](auto list) { return list ? static_cast<int32_t>(list->size()) : -2; };
    const int32_t counts[][2] = {
        {rows(cache->GetArtists(7, filters, to, music, nullptr)), cache->GetArtistsCount(7, filters, to, music)},
        {rows(cache->GetAlbums(7, filters, to, music, nullptr)), cache->GetAlbumsCount(7, filters, to, music)},
        {rows(cache->GetComposers(7, filters, to, music, nullptr)), cache->GetComposersCount(7, filters, to, music)},
        {rows(cache->GetGenres(7, {}, to, music, nullptr)), cache->GetGenresCount(7, to, music)},
    };
    for (const auto& pair : counts) {
      if (known && pair[0] != pair[1]) abort();
    }
    cache->GetArtists(7, filters, to, music, &page);
    cache->GetGenres(7, filters, to, music, &page);
  }
  std::vector<XFile> folders;
  const bool flat = in.Byte() % 2;
  cache->GetFoldersContainingMedia(mediaType, 7, from, to, path, folders, profile, flat);
  const std::vector<std::string> parent = SplitCataloguePath(JoinCataloguePath(path).c_str());
  for (const XFile& folder : folders) {
    if (!folder.isFolder) abort();
    if (!flat && (folder.displayPath.size() != parent.size() + 1 ||
                  !std::equal(parent.begin(), parent.end(), folder.displayPath.begin()))) {
      abort();
    }
  }
  cache->GetFoldersCount(mediaType, 7, profile);

  const int32_t collection = in.Byte() % 2 ? XPLAYLIST_MUSIC : in.Int();
  const uint32_t listId = static_cast<uint32_t>(in.Byte() % 2 ? in.Byte() % 8 : in.Int());
  const auto ids = cache->GetListIds(7, to, collection);
  const auto names = cache->GetListNames(7, to, collection);
  if (ids->size() != names->size()) abort();
  for (size_t i = 0; i < ids->size(); ++i) {
    if ((*ids)[i] != (*names)[i].first) abort();
  }
  const bool library = collection == 256 || collection == 512 || collection == 1024;
  if (!library && cache->GetListCount(7, to, collection) != static_cast<int32_t>(ids->size()) + 1) abort();
  cache->GetRemovedListIds(7, from, to, collection);
  cache->GetListById(mediaType, 7, from, to, listId, profile, &page);
  cache->GetXFileIdsInList(mediaType, listId, 7, to, profile, &page);
  std::vector<XFile> listed;
  cache->GetXFilesInPlaylist(mediaType, 7, listed, listId, to, profile, &page);
  cache->getDaapRealContainerById(7, listId, to, music);
  cache->GetFirstXFileIdInLists(mediaType, collection, 7, to, profile);
  const std::string name = in.Text();
  uint32_t found = 0;
  cache->GetListIdByName(7, name, found, collection);
  cache->GetXFilesByListName(mediaType, 7, to, listed, name, profile, &page);
  return 0;
}
