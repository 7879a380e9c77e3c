// Lists and playlists over a hand-made history: at revision 1 the music files 5 and 9 and
// the photo 11, the music lists "Zoo" (items 5, 9) and "alpha" (item 9) and the photo
// album "Trip" (item 11); revision 7 changes nothing of them; revision 8 deletes "Zoo"
// and the file 9. Dave has no lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XPageRequest.h"

namespace {
using clientcachetest::kCarol;

using clientcachetest::ApplyDelta;
using clientcachetest::List;
using clientcachetest::MusicFile;
using clientcachetest::PhotoFile;

constexpr int32_t kDave = 6161;  // the music files 5 and 9, no lists

// Writes the items as "(itemId,remoteId)" pairs in vector order with nothing between them, so one
// string comparison covers the order, the number of items and both ids. An empty vector gives "".
std::string Refs(const std::vector<ListItemRef>& items) {
  std::string text;
  for (const ListItemRef& item : items)
    text += "(" + std::to_string(item.itemId) + "," + std::to_string(item.remoteId) + ")";
  return text;
}

// A null pointer becomes "null" and an empty vector becomes "", so the tests can tell a refused
// query from a list that holds nothing. A space follows each id, so 5 and 9 read "5 9 ".
std::string Ids(const std::unique_ptr<std::vector<uint32_t>>& ids) {
  if (!ids) return "null";
  std::string text;
  for (uint32_t id : *ids) text += std::to_string(id) + " ";
  return text;
}

// Keeps the order of the files and puts a space after each id, which is why the expected strings
// end in one, as in "5 9 ".
std::string FileIds(const std::vector<XFile>& files) {
  std::string text;
  for (const XFile& file : files) text += std::to_string(file.id) + " ";
  return text;
}

class ClientCacheListsTest : public clientcachetest::ClientCacheTest {
 protected:
  // The peer rows go in before the deltas that fill their catalogues. Each delta names the
  // revision it starts from and the one it reaches, and carol's run 0 to 1, 1 to 7 and 7 to 8, so
  // each starts where the one before ended.
  void SetUp() override {
    _cache = NewCache();
    InsertPeer("carol", "away", kCarol);
    InsertPeer("dave", "far", kDave);
    const Peer carol("carol", "away");
    ApplyDelta(
        *_cache, carol, kCarol, 0, 1,
        {.files = {MusicFile(5, {"m"}, "five", "A", "B"), MusicFile(9, {"m"}, "nine", "A", "B"), PhotoFile(11, {"p"})},
         .lists = {List(1, "Zoo", XPLAYLIST_MUSIC), List(2, "alpha", XPLAYLIST_MUSIC),
                   List(3, "Trip", XPLAYLIST_PHOTO_ALBUM)},
         .items = {XPlaylistItem(101, 1, 5), XPlaylistItem(102, 1, 9), XPlaylistItem(103, 2, 9),
                   XPlaylistItem(104, 3, 11)}});
    // An empty delta still takes carol from 1 to 7, which gives the tests a revision with
    // unchanged content and a start for the range 7 to 8.
    ApplyDelta(*_cache, carol, kCarol, 1, 7, {});
    // Item 103 of "alpha" is not among the deleted items although its file 9 goes. From revision 8
    // "alpha" is therefore a live list whose one item has no current file, the case several tests
    // below ask about.
    ApplyDelta(*_cache, carol, kCarol, 7, 8, {.deletedFiles = {9}, .deletedLists = {1}, .deletedItems = {101, 102}});
    ApplyDelta(*_cache, Peer("dave", "far"), kDave, 0, 1,
               {.files = {MusicFile(5, {}, "five", "A", "B"), MusicFile(9, {}, "nine", "A", "B")}});
    // The ids are read once the deltas are in. "Zoo" was deleted at 8, but its row is still in
    // LISTS, so its id can be looked up here and used for queries at revision 7.
    _zoo = ListId("Zoo");
    _alpha = ListId("alpha");
    _trip = ListId("Trip");
    _profile.fileFormatsSupported = {FILETYPE_MP3};
    _profile.bitRateThreshold = 320;
    _photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  }

  // The list id the local servers get: the catalogue row id + 1, read by the shell.
  uint32_t ListId(const std::string& name) {
    // A row id of 1 becomes list id 2, which keeps clear of the id 1 that the library types answer
    // for "All". stoul stops at the newline the shell prints and throws when no row has the name.
    return static_cast<uint32_t>(std::stoul(Sql("select Id + 1 from LISTS where Name = '" + name + "';")));
  }
  // Gives the item's own row id in the store, which is what the lists report as itemId; the remote
  // id (101 and up) is just the key to find it. RemoteId alone is enough because carol is the one
  // peer with items here.
  uint32_t ItemRow(uint32_t remoteId) {
    return static_cast<uint32_t>(
        std::stoul(Sql("select Id from LISTITEMS where RemoteId = " + std::to_string(remoteId) + ";")));
  }

  std::unique_ptr<ClientCache> _cache;
  uint32_t _zoo = 0, _alpha = 0, _trip = 0;
  XMusicProfile _profile;
  XPhotoProfile _photoProfile;
};

TEST_F(ClientCacheListsTest, IdsNamesAndCountsFollowTheRevisions) {
  // The expected order is by name, not by id or by the order in which the lists were sent.
  const std::string both = std::to_string(_alpha) + " " + std::to_string(_zoo) + " ";
  // Names compare without case: alpha before Zoo.
  EXPECT_EQ(Ids(_cache->GetListIds(kCarol, 1, XPLAYLIST_MUSIC)), both);
  EXPECT_EQ(Ids(_cache->GetListIds(kCarol, 7, XPLAYLIST_MUSIC)), both);
  EXPECT_EQ(Ids(_cache->GetListIds(kCarol, 8, XPLAYLIST_MUSIC)), std::to_string(_alpha) + " ");
  // Nothing existed at revision 0, and the answer is an empty vector, not a null pointer, which
  // would read "null".
  EXPECT_EQ(Ids(_cache->GetListIds(kCarol, 0, XPLAYLIST_MUSIC)), "");
  EXPECT_EQ(Ids(_cache->GetListIds(kCarol, 8, XPLAYLIST_PHOTO_ALBUM)), std::to_string(_trip) + " ");
  // A removal belongs to a range when it comes after the start and no later than the end. "Zoo"
  // went at 8, so it is in 7 to 8 and in 1 to 8, but not in 8 to 9.
  EXPECT_EQ(Ids(_cache->GetRemovedListIds(kCarol, 7, 8, XPLAYLIST_MUSIC)), std::to_string(_zoo) + " ");
  EXPECT_EQ(Ids(_cache->GetRemovedListIds(kCarol, 1, 8, XPLAYLIST_MUSIC)), std::to_string(_zoo) + " ");
  EXPECT_EQ(Ids(_cache->GetRemovedListIds(kCarol, 8, 9, XPLAYLIST_MUSIC)), "");
  EXPECT_EQ(Ids(_cache->GetRemovedListIds(kCarol, 7, 8, COLLECTION_ALL_MUSIC)), "");
  // The count is one more than the number of ids: two lists at revision 7 give 3, one at revision
  // 8 gives 2, and dave without lists gets 1.
  EXPECT_EQ(_cache->GetListCount(kCarol, 7, XPLAYLIST_MUSIC), 3);
  EXPECT_EQ(_cache->GetListCount(kCarol, 8, XPLAYLIST_MUSIC), 2);
  EXPECT_EQ(_cache->GetListCount(kDave, 8, XPLAYLIST_MUSIC), 1);
  // Ids, names and counts agree at every revision.
  for (int32_t revision : {0, 1, 7, 8}) {
    auto names = _cache->GetListNames(kCarol, revision, XPLAYLIST_MUSIC);
    auto ids = _cache->GetListIds(kCarol, revision, XPLAYLIST_MUSIC);
    // This has to stop the test on a mismatch, because the loop below indexes both vectors by the
    // size of one.
    ASSERT_EQ(names->size(), ids->size());
    for (size_t i = 0; i < ids->size(); ++i) EXPECT_EQ((*names)[i].first, (*ids)[i]);
    EXPECT_EQ(_cache->GetListCount(kCarol, revision, XPLAYLIST_MUSIC), static_cast<int32_t>(ids->size()) + 1);
  }
  auto names = _cache->GetListNames(kCarol, 7, XPLAYLIST_MUSIC);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].second, "alpha");
  EXPECT_EQ((*names)[1].second, "Zoo");

  // Found by name without case, deleted or not; nothing for other names or types.
  uint32_t id = 99;
  // This lookup takes no revision, which is why it still finds "Zoo" after its deletion. Callers
  // that need a live list have to check the id against a revision themselves.
  EXPECT_TRUE(_cache->GetListIdByName(kCarol, "zoo", id, XPLAYLIST_MUSIC));
  EXPECT_EQ(id, _zoo);
  // The id still holds _zoo from the call above, so the 0 expected next shows that a failed lookup
  // clears its output.
  EXPECT_FALSE(_cache->GetListIdByName(kCarol, "Zoo", id, XPLAYLIST_PHOTO_ALBUM));
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(_cache->GetListIdByName(kDave, "Zoo", id, XPLAYLIST_MUSIC));
}

// "Zoo" deleted at 8 and made again at 9 under a new remote id: the name finds the live
// list and its items, whichever row the store holds first.
TEST_F(ClientCacheListsTest, ListMadeAgainIsFoundByName) {
  // File 9 is sent again because revision 8 deleted it; without it the new list would have an item
  // but no current file. The new name is spelled "zoo", so the lookup of "Zoo" below also depends
  // on comparing without case.
  ApplyDelta(*_cache, Peer("carol", "away"), kCarol, 8, 9,
             {.files = {MusicFile(9, {"m"}, "nine", "A", "B")},
              .lists = {List(4, "zoo", XPLAYLIST_MUSIC)},
              .items = {XPlaylistItem(105, 4, 9)}});
  uint32_t id = 0;
  ASSERT_TRUE(_cache->GetListIdByName(kCarol, "Zoo", id, XPLAYLIST_MUSIC));
  // The deleted list still has its row under the same name, so returning _zoo is the mistake this
  // guards against.
  EXPECT_NE(id, _zoo);
  std::vector<XFile> files;
  // Reading at revision 9 proves that the id belongs to the live list, since the old one is gone
  // as of 8.
  EXPECT_TRUE(_cache->GetXFilesInPlaylist(CatalogueMedia::kMusic, kCarol, files, id, 9, _profile, nullptr));
  EXPECT_EQ(FileIds(files), "9 ");
}

// DateLastUse serves as the probe: it is set to 0, and a query that goes to the store for a peer
// stamps it with the current time.
TEST_F(ClientCacheListsTest, LibraryTypesAnswerAllWithoutTheDatabase) {
  Seed("update PEERS set DateLastUse = 0;");
  // The clock counts in milliseconds and the store in seconds, so this is the + 10 expected at the
  // end of the test.
  _clock.Advance(10000);
  for (int32_t type : {COLLECTION_ALL_MUSIC, COLLECTION_ALL_PHOTOS, COLLECTION_ALL_VIDEOS}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Ids(_cache->GetListIds(kCarol, 8, type)), "1 ");
    auto names = _cache->GetListNames(kCarol, 8, type);
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ((*names)[0], ListName(1, "All"));
  }
  EXPECT_EQ(Sql("select DateLastUse from PEERS where Id = 5151;"), "0\n");
  // The counter-check: asking for a real list type does stamp the row, so the 0 above means that
  // the library types left it alone and not that the probe is dead.
  _cache->GetListIds(kCarol, 8, XPLAYLIST_MUSIC);
  EXPECT_EQ(Sql("select DateLastUse from PEERS where Id = 5151;"), std::to_string(clientcachetest::kNow + 10) + "\n");
}

TEST_F(ClientCacheListsTest, AllListIsTheLibrary) {
  // A range that starts at 0 reports the whole library as added, so current and added are the same
  // here.
  auto all = _cache->GetListById(CatalogueMedia::kMusic, kDave, 0, 1, ALL_LIST_ID, _profile, nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->id, ALL_LIST_ID);
  EXPECT_EQ(all->name, "All");
  EXPECT_EQ(all->collectionType, COLLECTION_ALL_MUSIC);
  // Files in the "All" list have no item rows, so their item ids are made from the file id plus
  // 100000: file 5 becomes 100005 and photo 11 becomes 100011.
  EXPECT_EQ(Refs(all->current), "(100005,5)(100009,9)");
  EXPECT_EQ(Refs(all->added), "(100005,5)(100009,9)");
  EXPECT_EQ(Refs(all->removed), "");
  // File 9 was deleted at 8, inside the range 7 to 8, so it moves from current to removed and
  // keeps the item id it had, 100009.
  all = _cache->GetListById(CatalogueMedia::kMusic, kCarol, 7, 8, ALL_LIST_ID, _profile, nullptr);
  EXPECT_EQ(Refs(all->current), "(100005,5)");
  EXPECT_EQ(Refs(all->removed), "(100009,9)");
  all = _cache->GetListById(CatalogueMedia::kPhoto, kCarol, 0, 8, ALL_LIST_ID, _photoProfile, nullptr);
  EXPECT_EQ(all->collectionType, COLLECTION_ALL_PHOTOS);
  EXPECT_EQ(Refs(all->current), "(100011,11)");

  // Files of the "All" list, paged.
  std::vector<XFile> files;
  std::string seen;
  for (int32_t offset : {0, 1}) {
    // One file per page, first at offset 0 and then at offset 1. The same vector is passed both
    // times, and its size of 1 on the second pass shows that the call replaces the old content.
    const XPageRequest page(1, offset);
    EXPECT_TRUE(_cache->GetXFilesInPlaylist(CatalogueMedia::kMusic, kDave, files, ALL_LIST_ID, 1, _profile, &page));
    ASSERT_EQ(files.size(), 1u);
    seen += FileIds(files);
  }
  // The order of the paged files is left open, but the two pages together must give both files
  // once, with no repeat and no gap.
  EXPECT_TRUE(seen == "5 9 " || seen == "9 5 ") << seen;
  // Of carol's three files, 9 is deleted at 8 and 11 is a photo, which leaves 5 for music.
  EXPECT_EQ(Ids(_cache->GetXFileIdsInList(CatalogueMedia::kMusic, ALL_LIST_ID, kCarol, 8, _profile, nullptr)), "5 ");
}

TEST_F(ClientCacheListsTest, RealListsAndTheirItems) {
  auto zoo = _cache->GetListById(CatalogueMedia::kMusic, kCarol, 0, 7, _zoo, _profile, nullptr);
  ASSERT_NE(zoo, nullptr);
  EXPECT_EQ(zoo->id, _zoo);
  EXPECT_EQ(zoo->name, "Zoo");
  EXPECT_EQ(zoo->collectionType, XPLAYLIST_MUSIC);
  // The first number of a pair is the row id of the item, read from the store; the second is the
  // file's id on the peer, 5 or 9, and not the item's remote id 101 or 102.
  const std::string items = "(" + std::to_string(ItemRow(101)) + ",5)(" + std::to_string(ItemRow(102)) + ",9)";
  EXPECT_EQ(Refs(zoo->current), items);
  EXPECT_EQ(Refs(zoo->added), items);
  EXPECT_EQ(Refs(zoo->removed), "");
  // One item from offset 1, so the page starts at the second item of "Zoo" and leaves out file 5.
  const XPageRequest second(1, 1);
  EXPECT_EQ(Refs(_cache->GetListById(CatalogueMedia::kMusic, kCarol, 0, 7, _zoo, _profile, &second)->current),
            "(" + std::to_string(ItemRow(102)) + ",9)");
  // Deleted at 8: gone as of 8.
  EXPECT_EQ(_cache->GetListById(CatalogueMedia::kMusic, kCarol, 7, 8, _zoo, _profile, nullptr), nullptr);
  // The item of the deleted file 9 is not current at 8; it was removed between 7 and 8.
  auto alpha = _cache->GetListById(CatalogueMedia::kMusic, kCarol, 7, 8, _alpha, _profile, nullptr);
  // "alpha" still exists at 8 although nothing in it is current, so it comes back as an empty
  // list, while the deleted "Zoo" above comes back as null.
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(Refs(alpha->current), "");
  EXPECT_EQ(Refs(alpha->removed), "(" + std::to_string(ItemRow(103)) + ",9)");
  // The removal happened at 8 and the start of a range is not part of it, so a caller already at 8
  // is not told again.
  EXPECT_EQ(Refs(_cache->GetListById(CatalogueMedia::kMusic, kCarol, 8, 9, _alpha, _profile, nullptr)->removed), "");

  // Files read from an item row are the files' own (id 9, not the item's 103).
  std::vector<XFile> files;
  EXPECT_TRUE(_cache->GetXFilesInPlaylist(CatalogueMedia::kMusic, kCarol, files, _alpha, 7, _profile, nullptr));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, 9u);
  // The music part is checked before it is read on the next line, so a file without one fails the
  // test instead of crashing it.
  ASSERT_TRUE(files[0].music);
  EXPECT_EQ(files[0].music->name, "nine");
  // A live list without current files is a success with no files. The vector still holds file 9
  // from the call above, so this also shows that it is emptied.
  EXPECT_TRUE(_cache->GetXFilesInPlaylist(CatalogueMedia::kMusic, kCarol, files, _alpha, 8, _profile, nullptr));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(Ids(_cache->GetXFileIdsInList(CatalogueMedia::kMusic, _zoo, kCarol, 7, _profile, nullptr)), "5 9 ");
  // At 8 "Zoo" is gone, and the answer is null, not an empty vector.
  EXPECT_EQ(Ids(_cache->GetXFileIdsInList(CatalogueMedia::kMusic, _zoo, kCarol, 8, _profile, nullptr)), "null");
  EXPECT_EQ(Ids(_cache->GetXFileIdsInList(CatalogueMedia::kPhoto, _trip, kCarol, 8, _photoProfile, nullptr)), "11 ");
  // A music list asked for photos holds none.
  EXPECT_EQ(Ids(_cache->GetXFileIdsInList(CatalogueMedia::kPhoto, _alpha, kCarol, 7, _photoProfile, nullptr)), "");

  // The result is the number of current items: 2 for "Zoo" at 7, and 0 for "alpha" at 8, whose
  // file is deleted.
  EXPECT_EQ(_cache->getDaapRealContainerById(kCarol, _zoo, 7, _profile), 2);
  EXPECT_EQ(_cache->getDaapRealContainerById(kCarol, _alpha, 8, _profile), 0);
  kivtest::LogCapture log;
  // A missing list gives 0 as well, the same as an empty one; what tells them apart is the log
  // line, which names the row id and so is one less than the list id.
  EXPECT_EQ(_cache->getDaapRealContainerById(kCarol, _zoo, 8, _profile), 0);
  EXPECT_TRUE(log.Contains("failed to find list with db id =" + std::to_string(_zoo - 1)));

  auto first = _cache->GetFirstXFileIdInLists(CatalogueMedia::kMusic, XPLAYLIST_MUSIC, kCarol, 7, _profile);
  ASSERT_NE(first, nullptr);
  // The order of the result is not part of the test. After sorting, the pair with the smaller list
  // id comes first, and the index below picks the one of "alpha" on that basis.
  std::sort(first->begin(), first->end());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[_alpha < _zoo ? 0 : 1], ListFirstFile(_alpha, 9));
  // At 8 "Zoo" drops out, while "alpha" stays in the result with 0 in place of a first file
  // because it has no current one.
  first = _cache->GetFirstXFileIdInLists(CatalogueMedia::kMusic, XPLAYLIST_MUSIC, kCarol, 8, _profile);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0], ListFirstFile(_alpha, 0));

  EXPECT_TRUE(_cache->GetXFilesByListName(CatalogueMedia::kMusic, kCarol, 7, files, "ZOO", _profile, nullptr));
  EXPECT_EQ(FileIds(files), "5 9 ");
  // The last argument narrows the list to one file name: of the files 5 and 9 in "Zoo", "nine.mp3"
  // leaves 9.
  EXPECT_TRUE(
      _cache->GetXFilesByListName(CatalogueMedia::kMusic, kCarol, 7, files, "Zoo", _profile, std::string("nine.mp3")));
  EXPECT_EQ(FileIds(files), "9 ");
  // Unlike GetListIdByName, this form takes a revision, so the name of a deleted list no longer
  // works at 8.
  EXPECT_FALSE(_cache->GetXFilesByListName(CatalogueMedia::kMusic, kCarol, 8, files, "Zoo", _profile, nullptr));
}

TEST_F(ClientCacheListsTest, HostileIdsTypesAndNames) {
  kivtest::LogCapture log;
  std::vector<XFile> files;
  // List ids that name no real list.
  for (uint32_t id : {0u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(id);
    // List ids are row ids plus one, so the edges matter: in unsigned arithmetic 0 minus 1 wraps
    // to 0xFFFFFFFF, and 0x80000000 minus 1 is the largest signed 32-bit number.
    EXPECT_EQ(_cache->GetListById(CatalogueMedia::kMusic, kCarol, 0, 8, id, _profile, nullptr), nullptr);
    EXPECT_EQ(Ids(_cache->GetXFileIdsInList(CatalogueMedia::kMusic, id, kCarol, 8, _profile, nullptr)), "null");
    EXPECT_FALSE(_cache->GetXFilesInPlaylist(CatalogueMedia::kMusic, kCarol, files, id, 8, _profile, nullptr));
    EXPECT_EQ(_cache->getDaapRealContainerById(kCarol, id, 8, _profile), 0);
  }
  // The "All" id handed to a real-list form is refused with the assertion.
  log.Clear();
  EXPECT_EQ(_cache->getRealListById(CatalogueMedia::kMusic, kCarol, 0, 8, ALL_LIST_ID, _profile, nullptr), nullptr);
  EXPECT_TRUE(log.Contains("containerId != static_cast<unsigned int>(ALL_LIST_ID)"));
  // Media types without a filter: no result, the filter failure logged.
  for (int32_t number : {0, 3, 5, 7, -1, INT_MAX}) {
    SCOPED_TRACE(number);
    const auto type = static_cast<CatalogueMedia>(number);
    // Cleared for each number, since otherwise the messages of an earlier pass would satisfy the
    // checks below.
    log.Clear();
    EXPECT_EQ(_cache->GetListById(type, kCarol, 0, 7, _zoo, _profile, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("Failed to create media type query"));
    EXPECT_TRUE(log.Contains("Assertion failure <false>"));
    EXPECT_EQ(Ids(_cache->GetXFileIdsInList(type, _zoo, kCarol, 7, _profile, nullptr)), "null");
    EXPECT_FALSE(_cache->GetXFilesInPlaylist(type, kCarol, files, _zoo, 7, _profile, nullptr));
    EXPECT_EQ(_cache->GetFirstXFileIdInLists(type, XPLAYLIST_MUSIC, kCarol, 7, _profile), nullptr);
    // The "All" list differs from a real list here: a media type without a filter still gets an
    // object, with type 257 and no items, where the real list above gives null.
    auto all = _cache->GetListById(type, kCarol, 0, 7, ALL_LIST_ID, _profile, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->collectionType, 257);
    EXPECT_TRUE(all->current.empty());
  }
  // Collection types of any value: no lists.
  for (int32_t type : {0, -1, 257 + 1, INT_MAX, INT_MIN}) {
    EXPECT_EQ(Ids(_cache->GetListIds(kCarol, 8, type)), "");
    // The count keeps its extra one for unknown types too, so no lists means 1 and not 0.
    EXPECT_EQ(_cache->GetListCount(kCarol, 8, type), 1);
  }
  // Names from players are bound whole.
  uint32_t id = 7;
  // As patterns "%" and "_oo" would match "Zoo", and the names with quotes would change a query
  // they were pasted into. Bound as values, they are just names that no list has.
  for (const std::string& name : {std::string("' or '1'='1"), std::string("%"), std::string("_oo"), std::string("Zoo|"),
                                  std::string(""), std::string(70000, 'z'), std::string("Zoo' --")}) {
    // The trace shows 16 characters at most, so the name of 70000 letters does not flood the
    // output.
    SCOPED_TRACE(name.substr(0, 16));
    EXPECT_FALSE(_cache->GetListIdByName(kCarol, name, id, XPLAYLIST_MUSIC));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(_cache->GetXFilesByListName(CatalogueMedia::kMusic, kCarol, 7, files, name, _profile, nullptr));
    // The same strings now go in as the file name. The list "Zoo" exists at 7, so the call
    // succeeds whether or not a file matches.
    EXPECT_TRUE(_cache->GetXFilesByListName(CatalogueMedia::kMusic, kCarol, 7, files, "Zoo", _profile, name));
  }
  // The vector holds the result of the last pass, where the list was found but no file is called
  // "Zoo' --".
  EXPECT_TRUE(files.empty());
  // The three rows made in SetUp, with the deleted "Zoo" among them, are still there.
  EXPECT_EQ(Sql("select count(*) from LISTS;"), "3\n");
}

}  // namespace
