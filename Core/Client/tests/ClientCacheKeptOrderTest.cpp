// Deep pages of a browse order come from the order's kept row ids: the same rows in the
// same order as the sqlite3 shell pages the same listing, before and after the catalogue
// changes under the kept ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/ClientCacheQueries.h"
#include "Core/Client/XFileCursor.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XFile.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {
using clientcachetest::kBob;

// The ascending order on the columns of "A, B" (the shell's text of the same order); none
// for null. A name of no column gives a key of no field, which the catalogue refuses.
CatalogueOrder OrderOf(const char* text) {
  CatalogueOrder order;
  if (text == nullptr) return order;
  std::string rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    const std::string name = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 2);
    CatalogueSortKey key{static_cast<CatalogueField>(255), SortDirection::kAscending};
    for (int field = 0; CatalogueColumn(static_cast<CatalogueField>(field)) != nullptr; ++field) {
      if (name == CatalogueColumn(static_cast<CatalogueField>(field))) key.field = static_cast<CatalogueField>(field);
    }
    order.keys.push_back(key);
  }
  return order;
}


class ClientCacheKeptOrderTest : public clientcachetest::ClientCacheTest {
 protected:
  void SetUp() override {
    _music.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    _music.bitRateThreshold = 100000;
    _photo.fileFormatsSupported = {FILETYPE_JPEG};
    if (!_catalogue) MakeCatalogue();
  }
  static void TearDownTestSuite() { _catalogue.reset(); }

  // The generated catalogue costs seconds to apply: the first case applies it once and
  // keeps the store's file as it stands two deltas before the end and after them all; each
  // case starts from its own copy, so cases that change the catalogue start alike.
  struct Catalogue {
    kivtest::TempDir dir;
    std::vector<XFileSetDelta> lastDeltas;  // the two the "before" file lacks
  };
  static constexpr const char* kBefore = "before.db";
  static constexpr const char* kAfter = "after.db";

  void MakeCatalogue() {
    _cache = NewCache();
    InsertPeer("bob", "home", kBob);
    kivtest::CatalogueSpec spec;
    spec.seed = 61;
    spec.tracks = 9000;
    spec.artists = 900;
    spec.albums = 1200;
    spec.photos = 7500;
    spec.historySteps = 40;
    spec.maxChangePerDelta = 600;
    const kivtest::CatalogueGenerator generator(spec);
    auto deltas = generator.MakeDeltas();
    ASSERT_GT(deltas.size(), 2u);
    auto catalogue = std::make_unique<Catalogue>();
    for (size_t i = deltas.size() - 2; i < deltas.size(); ++i) catalogue->lastDeltas.push_back(*deltas[i]);
    for (size_t i = 0; i < deltas.size() - 2; ++i)
      _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(deltas[i]));
    ASSERT_EQ(_cache->GetRevisionByPeerId(kBob), static_cast<int32_t>(catalogue->lastDeltas[0].fromRevision));
    _cache.reset();
    ASSERT_NO_FATAL_FAILURE(CopyStore(_file, catalogue->dir.File(kBefore)));
    _cache = NewCache();
    for (size_t i = deltas.size() - 2; i < deltas.size(); ++i)
      _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(deltas[i]));
    ASSERT_EQ(_cache->GetRevisionByPeerId(kBob), static_cast<int32_t>(generator.GetRevision()));
    _cache.reset();
    ASSERT_NO_FATAL_FAILURE(CopyStore(_file, catalogue->dir.File(kAfter)));
    _catalogue = std::move(catalogue);
  }
  // A closed store leaves no write-ahead log beside its file; a copy missing one would
  // silently lose rows, so it is refused.
  static void CopyStore(const std::string& from, const std::string& to) {
    std::error_code error;
    ASSERT_FALSE(std::filesystem::exists(from + "-wal")) << from;
    ASSERT_TRUE(std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error))
        << from << ": " << error.message();
  }
  // The store of the catalogue before its last two deltas, or after them all.
  void Start(bool withTheLastDeltas) {
    ASSERT_TRUE(_catalogue);
    ASSERT_NO_FATAL_FAILURE(CopyStore(_catalogue->dir.File(withTheLastDeltas ? kAfter : kBefore), _file));
    _cache = NewCache();
    _revision = _cache->GetRevisionByPeerId(kBob);
    ASSERT_EQ(static_cast<uint32_t>(_revision), withTheLastDeltas ? _catalogue->lastDeltas[1].toRevision
                                                                   : _catalogue->lastDeltas[0].fromRevision);
  }
  // Renames, additions and deletions under what the open store keeps.
  void ApplyTheLastDeltas() {
    for (const XFileSetDelta& delta : _catalogue->lastDeltas)
      _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::make_unique<XFileSetDelta>(delta));
    _revision = _cache->GetRevisionByPeerId(kBob);
    ASSERT_EQ(static_cast<uint32_t>(_revision), _catalogue->lastDeltas[1].toRevision);
  }

  // An unordered page of all folders is also asked the way the photo folders ask it.
  std::string PageIds(int32_t mediaType, const char* order, int32_t offset, bool byDisplayPath = false) {
    std::vector<XFile> files;
    const XPageRequest page(50, offset);
    const XProfile& profile =
        mediaType == 1 ? static_cast<XProfile&>(_music) : static_cast<XProfile&>(_photo);
    if (byDisplayPath) {
      _cache->GetXFilesByDisplayPath(static_cast<CatalogueMedia>(mediaType), kBob, -1, _revision, {}, true, {}, files,
                                     profile, &page);
    } else {
      _cache->GetXFiles(static_cast<CatalogueMedia>(mediaType), kBob, -1, _revision, {}, files, profile, &page,
                        OrderOf(order));
    }
    std::string text;
    for (const XFile& file : files) text += std::to_string(file.id) + " " + file.displayName + "\n";
    return text;
  }

  static std::string Table(int32_t mediaType) { return mediaType == 1 ? "XFILESMUSIC" : "XFILESPHOTO"; }
  // The profiles' filters.
  static std::string Filter(int32_t mediaType) {
    return mediaType == 1 ? "MusicName is not null and ((FileType in (4, 5, 8) and MusicBitRate <= 100000) or "
                            "TranscodingType = 10)"
                          : "FileType in (129)";
  }

  // The same page as the shell gives it, equal keys in row id order as the index keeps them;
  // without an order, in the order the shell's walk meets the rows.
  std::string ShellPageSql(int32_t mediaType, const char* order, int32_t offset) {
    const std::string table = Table(mediaType);
    return "select RemoteId || ' ' || DisplayName from XFILES join " + table + " on XFILES.Id = " + table +
           ".Id where PeerId = " + std::to_string(kBob) + " and " + Filter(mediaType) +
           " and RevisionAdded <= " + std::to_string(_revision) + " and RevisionDeleted is null" +
           (order != nullptr ? std::string(" order by ") + order + ", XFILES.Id" : std::string()) + " limit 50 offset " +
           std::to_string(offset) + ";";
  }
  // The whole listing as the shell orders it.
  std::string ShellListSql(int32_t mediaType, const char* order) {
    std::string sql = ShellPageSql(mediaType, order, 0);
    return sql.substr(0, sql.find(" limit ")) + ";";
  }
  // The cursor's rows, batch by batch; batches counts the reads.
  static std::string CursorIds(XFileCursor& cursor, int* batches = nullptr) {
    std::string text;
    std::vector<XFile> files;
    while (cursor.Next(files)) {
      if (batches != nullptr) ++*batches;
      for (const XFile& file : files) text += std::to_string(file.id) + " " + file.displayName + "\n";
    }
    return text;
  }
  std::unique_ptr<XFileCursor> Open(int32_t mediaType, const char* order, size_t batch) {
    return _cache->OpenXFiles(static_cast<CatalogueMedia>(mediaType), kBob, -1, _revision, {},
                              mediaType == 1 ? static_cast<XProfile&>(_music) : static_cast<XProfile&>(_photo),
                              OrderOf(order), batch);
  }
  std::string ShellPageIds(int32_t mediaType, const char* order, int32_t offset) {
    return Sql(ShellPageSql(mediaType, order, offset));
  }

  // Every browse order's first deep page, last (part) page and a page past the end; the
  // shell runs once for all of them (it starts slowly).
  void ExpectPagesAsTheShellGivesThem() {
    const struct {
      int32_t mediaType;
      const char* order;
      bool byDisplayPath;
    } orders[] = {{1, "MusicAlbum, MusicTrackNumber", false},
                  {1, "MusicName", false},
                  {1, "MusicArtist", false},
                  {1, "MusicGenre", false},
                  {1, "MusicComposer", false},
                  {2, "PhotoDateTaken", false},
                  {1, nullptr, false},
                  {2, nullptr, false},
                  {2, nullptr, true}};
    std::string counts;
    for (int32_t type : {1, 2}) {
      counts += "select count(*) from XFILES join " + Table(type) + " on XFILES.Id = " + Table(type) +
                ".Id where PeerId = " + std::to_string(kBob) + " and RevisionDeleted is null and " + Filter(type) +
                ";";
    }
    const std::string countText = Sql(counts);
    const int32_t live[] = {std::stoi(countText), std::stoi(countText.substr(countText.find('\n') + 1))};
    ASSERT_GT(live[0], 5100);
    ASSERT_GT(live[1], 5100);
    std::string shellSql;
    std::string ours;
    std::vector<std::pair<std::string, bool>> pages;  // name, whether past the end
    for (const auto& order : orders) {
      const int32_t count = live[order.mediaType - 1];
      std::vector<int32_t> offsets = {5000, count - 20, count + 1000};
      if (order.order == nullptr) offsets.insert(offsets.begin(), 0);  // kept from its first page on
      for (int32_t offset : offsets) {
        shellSql += ShellPageSql(order.mediaType, order.order, offset) + "select '--';";
        ours += PageIds(order.mediaType, order.order, offset, order.byDisplayPath) + "--\n";
        pages.emplace_back(std::string(order.order != nullptr ? order.order : "no order") +
                               (order.byDisplayPath ? " by display path" : "") + " of type " +
                               std::to_string(order.mediaType) + " at " + std::to_string(offset),
                           offset > count);
      }
    }
    const std::string shell = Sql(shellSql);
    // Page by page, for a readable failure.
    size_t atShell = 0;
    size_t atOurs = 0;
    for (const auto& [name, pastTheEnd] : pages) {
      const size_t endShell = shell.find("--\n", atShell);
      const size_t endOurs = ours.find("--\n", atOurs);
      ASSERT_NE(endShell, std::string::npos) << shell;
      EXPECT_EQ(ours.substr(atOurs, endOurs - atOurs), shell.substr(atShell, endShell - atShell)) << name;
      EXPECT_EQ(endShell == atShell, pastTheEnd) << name;
      atShell = endShell + 3;
      atOurs = endOurs + 3;
    }
  }

  static inline std::unique_ptr<Catalogue> _catalogue;
  std::unique_ptr<ClientCache> _cache;
  XMusicProfile _music;
  XPhotoProfile _photo;
  int32_t _revision = 0;
};

TEST_F(ClientCacheKeptOrderTest, DeepPagesAreTheShellsPagesBeforeAndAfterAChange) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ExpectPagesAsTheShellGivesThem();
  ExpectPagesAsTheShellGivesThem();  // from the kept ids
  ASSERT_NO_FATAL_FAILURE(ApplyTheLastDeltas());
  ExpectPagesAsTheShellGivesThem();
}

TEST_F(ClientCacheKeptOrderTest, ARowDeletedThroughTheShellLeavesTheDeepPage) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const std::string before = PageIds(1, "MusicName", 5500);
  ASSERT_FALSE(before.empty());
  const std::string firstId = before.substr(0, before.find(' '));
  Seed("delete from XFILES where PeerId = " + std::to_string(kBob) + " and RemoteId = " + firstId + ";");
  const std::string after = PageIds(1, "MusicName", 5500);
  EXPECT_EQ(after, ShellPageIds(1, "MusicName", 5500));
  EXPECT_NE(after.substr(0, after.find(' ')), firstId);
}

// Id lists and counts of the listing orders, whole and paged, and of windows of added
// tracks, are the shell's, before and after edits under them (a rename, a deletion, the
// last deltas).
TEST_F(ClientCacheKeptOrderTest, IdsAndCountsAreTheShells) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  auto join = [](const std::vector<uint32_t>* ids) {
    std::string text;
    for (uint32_t id : *ids) text += std::to_string(id) + "\n";
    return text;
  };
  const std::string where = " from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = " +
                            std::to_string(kBob) + " and " + Filter(1) + " and RevisionDeleted is null";
  auto expectShells = [&](const char* when) {
    SCOPED_TRACE(when);
    using F = CatalogueField;
    const struct {
      CatalogueOrder order;
      const char* text;
    } orders[] = {{{}, nullptr},
                  {CatalogueOrder::By({F::kMusicAlbum, F::kMusicTrackNumber}), "MusicAlbum, MusicTrackNumber"},
                  {CatalogueOrder::By({F::kMusicName}), "MusicName"},
                  {CatalogueOrder::By({F::kMusicArtist}), "MusicArtist"},
                  {CatalogueOrder::By({F::kMusicGenre}), "MusicGenre"},
                  {CatalogueOrder::By({F::kMusicComposer}), "MusicComposer"}};
    const std::string current = where + " and RevisionAdded <= " + std::to_string(_revision);
    std::string shellSql, ours;
    for (const auto& order : orders) {
      for (int32_t offset : {0, 4000}) {
        const XPageRequest page(50, offset);
        ours += join(_cache->GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _music, &page, order.order)
                         .get()) +
                "--\n";
        shellSql += "select RemoteId" + current +
                    (order.text ? std::string(" order by ") + order.text + ", XFILES.Id" : std::string()) +
                    " limit 50 offset " + std::to_string(offset) + "; select '--';";
      }
    }
    ours += join(_cache->GetXFileIds(CatalogueMedia::kMusic, kBob, _revision, _music, nullptr).get()) + "--\n";
    shellSql += "select RemoteId" + current + "; select '--';";
    ours += std::to_string(_cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, {}, _music)) + "\n";
    shellSql += "select count(*)" + current + ";";
    // One revision's additions, and several's.
    for (int32_t back : {1, 3}) {
      const int32_t from = _revision - back;
      ours += join(_cache->GetXFileAddedIds(CatalogueMedia::kMusic, kBob, from, _revision, _music).get()) + "--\n";
      ours += std::to_string(_cache->GetXFileAddedIdsCount(CatalogueMedia::kMusic, kBob, from, _revision, _music)) + "\n";
      const std::string added = where + " and RevisionAdded > " + std::to_string(from) +
                                " and RevisionAdded <= " + std::to_string(_revision);
      shellSql += "select RemoteId" + added + "; select '--'; select count(*)" + added + ";";
    }
    const std::string shell = Sql(shellSql);
    EXPECT_NE(shell.find("\n--\n"), std::string::npos);
    EXPECT_TRUE(ours == shell) << "ours:\n" << ours.substr(0, 2000) << "\nshell:\n" << shell.substr(0, 2000);
  };
  expectShells("as applied");
  // A rename moves a track in the name order; a deletion takes one out of every list.
  const std::string ids = Sql("select XFILES.Id" + where + " order by XFILES.Id limit 2;");
  const std::string renamed = ids.substr(0, ids.find('\n'));
  const std::string deleted = ids.substr(ids.find('\n') + 1, ids.size() - ids.find('\n') - 2);
  Seed("update XFILESMUSIC set MusicName = 'zz last', MusicTrackNumber = 99 where Id = " + renamed +
       "; delete from XFILES where Id = " + deleted + ";");
  expectShells("after a rename and a deletion");
  ASSERT_NO_FATAL_FAILURE(ApplyTheLastDeltas());
  expectShells("after the last deltas");
}

// One tag's songs in an order no index gives come as a sort of the peer's files in their
// revision walk gives them: equal keys in revision order, also for rows whose revision
// moved past later rows (a file added again keeps its row).
TEST_F(ClientCacheKeptOrderTest, OneTagsSongsSortedAsTheWalkSortsThem) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const std::string where = " from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = " +
                            std::to_string(kBob) + " and " + Filter(1) + " and RevisionDeleted is null";
  // The first row of every group of equal keys moves behind the others.
  Seed("update XFILES set RevisionAdded = " + std::to_string(_revision) +
       " where Id in (select min(XFILES.Id)" + where +
       " group by MusicGenre, MusicArtist, MusicAlbum, MusicTrackNumber having count(*) > 1);");
  auto most = [&](const char* column) {
    const std::string value = Sql(std::string("select ") + column + where + " and " + column +
                                  " != '' group by 1 order by count(*) desc, 1 limit 1;");
    return value.substr(0, value.size() - 1);
  };
  using F = CatalogueField;
  const auto descending = [](F first, F second) {
    CatalogueOrder order;
    order.keys = {{first, SortDirection::kDescending}, {second, SortDirection::kAscending}};
    return order;
  };
  const struct {
    F field;
    const char* column;
    CatalogueOrder sortOrder;
    const char* order;
  } cases[] = {
      {F::kMusicGenre, "MusicGenre", CatalogueOrder::By({F::kMusicArtist, F::kMusicAlbum, F::kMusicTrackNumber}),
       "MusicArtist, MusicAlbum, MusicTrackNumber"},
      {F::kMusicGenre, "MusicGenre", CatalogueOrder::By({F::kMusicTrackNumber}), "MusicTrackNumber"},
      {F::kMusicArtist, "MusicArtist", descending(F::kMusicName, F::kMusicAlbum), "MusicName DESC, MusicAlbum ASC"},
      {F::kMusicAlbum, "MusicAlbum", CatalogueOrder::By({F::kMusicDiscNumber, F::kMusicTrackNumber, F::kMusicName}),
       "MusicDiscNumber, MusicTrackNumber, MusicName"},
      {F::kMusicComposer, "MusicComposer", CatalogueOrder::By({F::kMusicYear}), "MusicYear"},
  };
  std::string shellSql, ours;
  for (const auto& c : cases) {
    const std::string value = most(c.column);
    ASSERT_FALSE(value.empty()) << c.column;
    const FieldFilters filters = {{c.field, {FILTER_EQUALS, value}}};
    std::string quoted;
    for (char ch : value) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    for (int32_t offset : {0, 30}) {
      const XPageRequest page(60, offset);
      const auto ids =
          _cache->GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, filters, _music, &page, c.sortOrder);
      for (uint32_t id : *ids) ours += std::to_string(id) + "\n";
      std::vector<XFile> files;
      _cache->GetXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, filters, files, _music, &page, c.sortOrder);
      for (const XFile& file : files) ours += std::to_string(file.id) + "\n";
      const std::string pageSql = "select RemoteId" + where + " and RevisionAdded <= " +
                                   std::to_string(_revision) + " and " + c.column + " = '" + quoted +
                                   "' collate LUMIVAST order by " + c.order + " limit 60 offset " +
                                   std::to_string(offset) + ";";
      shellSql += pageSql + pageSql;
    }
  }
  const std::string shell = Sql(shellSql);
  EXPECT_GT(std::count(shell.begin(), shell.end(), '\n'), 200);
  EXPECT_TRUE(ours == shell) << "ours:\n" << ours.substr(0, 1500) << "\nshell:\n" << shell.substr(0, 1500);
}

// A page of one tag's songs read from the set's kept remote ids is the page GetXFiles reads
// (every field, in its order: equal keys in revision order where a sort orders them, by
// row id where an index does), before and after the catalogue changes under the kept ids;
// asked again it runs no listing statement, only the read of its rows.
TEST_F(ClientCacheKeptOrderTest, KeptPagesOfATagsSongsAreGetXFilesPages) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const std::string where = " from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = " +
                            std::to_string(kBob) + " and " + Filter(1) + " and RevisionDeleted is null";
  // Equal keys whose revision order differs from their row order.
  Seed("update XFILES set RevisionAdded = " + std::to_string(_revision) + " where Id in (select min(XFILES.Id)" +
       where + " group by MusicGenre, MusicArtist, MusicAlbum, MusicTrackNumber having count(*) > 1);");
  auto most = [&](const char* column) {
    const std::string value = Sql(std::string("select ") + column + where + " and " + column +
                                  " != '' group by 1 order by count(*) desc, 1 limit 1;");
    return value.substr(0, value.size() - 1);
  };
  auto describe = [](const std::vector<XFile>& files) {
    std::string text;
    for (const XFile& file : files) {
      text += std::to_string(file.id) + "|" + file.displayName + "|" + std::to_string(file.displayPath.size()) + "|" +
              std::to_string(file.size) + "|" + std::to_string(file.fileType) + "|" +
              std::to_string(file.dateModified);
      if (file.music) {
        const XMusic& music = *file.music;
        text += "|" + music.name + "|" + music.artist + "|" + music.album + "|" + music.genre + "|" + music.composer +
                "|" + std::to_string(music.tracknumber) + "|" + std::to_string(music.bitrate) + "|" +
                std::to_string(music.stoptime);
      }
      text += "\n";
    }
    return text;
  };
  using F = CatalogueField;
  const struct {
    F field;
    const char* column;
    CatalogueOrder order;
  } sets[] = {
      // The browse pages' sets in their orders, then others: a sort, an index walk, none.
      {F::kMusicGenre, "MusicGenre", CatalogueOrder::By({F::kMusicArtist, F::kMusicAlbum, F::kMusicTrackNumber})},
      {F::kMusicArtist, "MusicArtist", CatalogueOrder::By({F::kMusicAlbum, F::kMusicTrackNumber})},
      {F::kMusicAlbum, "MusicAlbum", CatalogueOrder::By({F::kMusicTrackNumber})},
      {F::kMusicGenre, "MusicGenre", CatalogueOrder::By({F::kMusicTrackNumber})},
      {F::kMusicComposer, "MusicComposer", CatalogueOrder::By({F::kMusicName})},
      {F::kMusicArtist, "MusicArtist", CatalogueOrder()},
  };
  // Each set's name, asked of the shell once.
  std::map<std::string, std::string> names;
  for (const auto& set : sets) names.emplace(set.column, "");
  for (auto& [column, name] : names) name = most(column.c_str());
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  auto expectGetXFilesPages = [&](const char* when) {
    SCOPED_TRACE(when);
    size_t compared = 0;
    for (const auto& set : sets) {
      const FieldFilters filters = {{set.field, {FILTER_EQUALS, names.at(set.column)}}};
      const int32_t live = _cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, filters, _music);
      ASSERT_GT(live, 8) << set.column;
      // First, middle, last part, past the end, and an offset without a count.
      const XPageRequest pages[] = {{5, 0}, {7, live / 2}, {9, live - 4}, {5, live + 3}, {0, live - 2}};
      _cache->ForgetKeptResults();
      std::vector<uint64_t> statements;  // of each call
      for (const XPageRequest& page : pages) {
        std::vector<XFile> read, kept;
        _cache->GetXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, filters, read, _music, &page, set.order);
        for (int round = 0; round < 2; ++round) {
          const uint64_t before = database.GetStatementCount();
          _cache->GetXFilesKeptPage(kBob, _revision, filters, kept, _music, page, set.order);
          // A page past the end reads no rows either.
          statements.push_back(database.GetStatementCount() - before + (read.empty() ? 1 : 0));
          EXPECT_EQ(describe(kept), describe(read)) << set.column << " page at " << page.GetOffset();
        }
        compared += read.size();
      }
      // The first call reads the listing; every later one (another page too) the same
      // statements but that one.
      ASSERT_FALSE(statements.empty());
      for (size_t call = 1; call < statements.size(); ++call)
        EXPECT_EQ(statements[call] + 1, statements[0]) << set.column << " call " << call;
    }
    EXPECT_GT(compared, 100u);
  };
  expectGetXFilesPages("as applied");
  ASSERT_NO_FATAL_FAILURE(ApplyTheLastDeltas());
  expectGetXFilesPages("after the last deltas");
  // Without filters, or in a random order, the page is GetXFiles's own.
  std::vector<XFile> read, kept;
  const XPageRequest deep(20, 600);
  _cache->GetXFiles(CatalogueMedia::kMusic, kBob, -1, _revision, {}, read, _music, &deep,
                    CatalogueOrder::By({F::kMusicName}));
  _cache->GetXFilesKeptPage(kBob, _revision, {}, kept, _music, deep, CatalogueOrder::By({F::kMusicName}));
  EXPECT_EQ(describe(kept), describe(read));
  EXPECT_EQ(kept.size(), 20u);
}

// A cursor gives the whole listing as the shell orders it, a batch at a time, for an
// indexed order, one a sort gives (equal keys by row id) and photos; empty when the
// order is refused.
TEST_F(ClientCacheKeptOrderTest, CursorGivesTheShellsListingInBatches) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const struct {
    int32_t mediaType;
    const char* order;
  } orders[] = {{1, "MusicName"}, {1, "MusicArtist, MusicAlbum, MusicTrackNumber"}, {2, "PhotoDateTaken"}};
  std::string shellSql, ours;
  for (const auto& order : orders) {
    SCOPED_TRACE(order.order);
    shellSql += ShellListSql(order.mediaType, order.order) + "select '--';";
    const auto cursor = Open(order.mediaType, order.order, 700);
    int batches = 0;
    ours += CursorIds(*cursor, &batches) + "--\n";
    EXPECT_EQ(static_cast<size_t>(batches), (cursor->GetCount() + 699) / 700);
    EXPECT_GT(cursor->GetCount(), 5000u);
    EXPECT_FALSE(cursor->Failed());
  }
  EXPECT_TRUE(ours == Sql(shellSql)) << "the cursors' listings differ from the shell's";
  const auto refused = Open(1, "MusicName; drop table XFILES", 10);
  EXPECT_EQ(refused->GetCount(), 0u);
  EXPECT_EQ(CursorIds(*refused), "");
}

// The cursor reads the catalogue as it was when it opened: later deltas, and even a row
// purged by another program before its batch is read, leave its listing as it was.
TEST_F(ClientCacheKeptOrderTest, CursorKeepsItsOrderWhileTheCatalogueChanges) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const std::string before = CursorIds(*Open(1, "MusicName", 1000));
  const auto cursor = Open(1, "MusicName", 1000);
  ASSERT_GT(cursor->GetCount(), 3000u);
  std::vector<XFile> batch;
  ASSERT_TRUE(cursor->Next(batch));
  std::string read;
  for (const XFile& file : batch) read += std::to_string(file.id) + "\n";
  ASSERT_NO_FATAL_FAILURE(ApplyTheLastDeltas());
  // The 2,501st row of the listing as it was opened, in the third batch.
  size_t at = 0;
  for (int line = 0; line < 2500; ++line) at = before.find('\n', at) + 1;
  const std::string gone = before.substr(at, before.find(' ', at) - at);
  Seed("delete from XFILES where PeerId = " + std::to_string(kBob) + " and RemoteId = " + gone + ";");
  while (cursor->Next(batch)) {
    for (const XFile& file : batch) read += std::to_string(file.id) + "\n";
  }
  EXPECT_FALSE(cursor->Failed());
  // Every row, the purged one too, in the opened order.
  std::string expected;
  for (size_t from = 0; from < before.size();) {
    const size_t end = before.find('\n', from);
    expected += before.substr(from, before.find(' ', from) - from) + "\n";
    from = end + 1;
  }
  EXPECT_TRUE(read == expected) << "the cursor left its opened order";
  const std::string now = "\n" + CursorIds(*Open(1, "MusicName", 1000));
  EXPECT_EQ(now.find("\n" + gone + " "), std::string::npos) << "a new cursor lists the purged row";
}

}  // namespace

// Profiles that take every track, some (by type, by bit rate) and none give the shell's
// ids and counts, also after edits a walk could miss without its test: a track above the
// threshold (in a file whose type bounds were lost, made again at open), one without a bit
// rate, one transcoded anyway.
TEST_F(ClientCacheKeptOrderTest, EveryProfileGivesTheShellsIdsAndCounts) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const struct {
    const char* name;
    std::vector<XFileType> types;
    uint32_t threshold;
    const char* list;
  } profiles[] = {
      {"all", {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC}, 100000, "4, 5, 8"},
      {"one type", {FILETYPE_MP3}, 100000, "5"},
      {"bit rate", {FILETYPE_FLAC, FILETYPE_MP3, FILETYPE_M4A}, 224, "4, 5, 8"},
      {"none", {}, 100000, ""},
      {"a type past the mask", {FILETYPE_M4A, FILETYPE_JPEG}, 100000, "4, 129"},
  };
  auto expectShells = [&](const char* when) {
    SCOPED_TRACE(when);
    std::string shellSql, ours;
    for (const auto& p : profiles) {
      XMusicProfile profile;
      profile.fileFormatsSupported = p.types;
      profile.bitRateThreshold = p.threshold;
      const std::string where =
          std::string(" from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = ") +
          std::to_string(kBob) + " and MusicName is not null and ((FileType in (" + p.list +
          ") and MusicBitRate <= " + std::to_string(p.threshold) +
          ") or TranscodingType = 10) and RevisionDeleted is null and RevisionAdded <= " + std::to_string(_revision);
      ours += std::string(p.name) + "\n";
      shellSql += std::string("select '") + p.name + "';";
      for (const char* order : {static_cast<const char*>(nullptr), "MusicName"}) {
        const auto found =
            _cache->GetXFileIds(CatalogueMedia::kMusic, kBob, -1, _revision, {}, profile, nullptr, OrderOf(order));
        for (uint32_t id : *found) ours += std::to_string(id) + "\n";
        shellSql += "select RemoteId" + where +
                    (order ? std::string(" order by ") + order + ", XFILES.Id" : std::string()) + ";";
      }
      ours += std::to_string(_cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, {}, profile)) + "\n";
      ours += std::to_string(_cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, kBob, {},
                                                         _revision, profile)) +
              "\n";
      const auto genres = _cache->GetMusicGroups(CatalogueField::kMusicGenre, kBob, {}, _revision,
                                                 profile, nullptr);
      for (const MusicGroupRow& genre : *genres)
        ours += genre.genre + " " + std::to_string(genre.trackCount) + "\n";
      shellSql += "select count(*)" + where + "; select count(distinct MusicAlbum)" + where +
                  " and MusicAlbum != ''; select min(MusicGenre collate binary) || ' ' || count(*)" + where +
                  " and MusicGenre != '' group by MusicGenre order by MusicGenre;";
    }
    const std::string shell = Sql(shellSql);
    EXPECT_GT(std::count(shell.begin(), shell.end(), '\n'), 1000);
    EXPECT_TRUE(ours == shell) << "ours:\n" << ours.substr(0, 3000) << "\nshell:\n" << shell.substr(0, 3000);
  };
  expectShells("as applied");
  const std::string ids = Sql("select XFILES.Id from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where "
                              "RevisionDeleted is null and MusicName is not null order by XFILES.Id limit 3;");
  std::vector<std::string> rows;
  for (size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos; at = end + 1)
    rows.push_back(ids.substr(at, end - at));
  ASSERT_EQ(rows.size(), 3u);
  // A file whose bounds stopped following the summary (opened by a build that knows them
  // not) has them made again at open: a track above every threshold is then seen.
  _cache.reset();
  Seed("drop trigger MUSICTYPES_ADD; update XFILESMUSIC set MusicBitRate = 500000 where Id = " + rows[0] + ";");
  _cache = NewCache();
  expectShells("from a file whose bounds were lost");
  // A track without a bit rate, and one of a type no profile takes but transcoded anyway.
  Seed("update XFILESMUSIC set MusicBitRate = null where Id = " + rows[1] + "; update XFILES set FileType = " +
       std::to_string(FILETYPE_WAV) + " where Id = " + rows[2] + "; update XFILESMUSIC set TranscodingType = 10 " +
       "where Id = " + rows[2] + ";");
  expectShells("after edits");
}

// A buddy catching up has its latest tracks summarized at its last delta, not delta by
// delta: meanwhile the groupings and counts join the files and still give the shell's;
// then the summary holds every live named track and answers them. A buddy's revisions
// deleted with its files leave no mark that would take new tracks as summarized.
TEST_F(ClientCacheKeptOrderTest, ABuddyCatchingUpIsSummarizedAtItsLastDelta) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const std::string peer = std::to_string(kBob);
  const std::string live = " from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = " + peer +
                           " and RevisionDeleted is null and MusicName is not null";
  auto mark = [&] {
    const std::string text =
        Sql("select coalesce(max(Revision), -1) from MUSICSUMMARIZED where PeerId = " + peer + ";");
    return std::stoll(text);
  };
  auto expectShells = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::string ours = std::to_string(_cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1,
                                                                   _revision, {}, _music)) +
                             "\n" +
                             std::to_string(_cache->GetMusicGroupsCount(
                                 CatalogueField::kMusicAlbum, kBob, {}, _revision, _music)) +
                             "\n" +
                             std::to_string(_cache->GetMusicGroupsCount(
                                 CatalogueField::kMusicGenre, kBob, {}, _revision, _music)) +
                             "\n";
    EXPECT_EQ(ours, Sql("select count(*)" + live + "; select count(distinct MusicAlbum)" + live +
                        " and MusicAlbum != ''; select count(distinct MusicGenre)" + live + " and MusicGenre != '';"));
  };
  ASSERT_TRUE(_catalogue->lastDeltas[0].hasMoreDelta);
  ASSERT_FALSE(_catalogue->lastDeltas[1].hasMoreDelta);
  EXPECT_LT(mark(), _revision);
  expectShells("while catching up");
  _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::make_unique<XFileSetDelta>(_catalogue->lastDeltas[0]));
  _revision = _cache->GetRevisionByPeerId(kBob);
  EXPECT_LT(mark(), _revision);
  expectShells("one delta on, more to come");
  _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::make_unique<XFileSetDelta>(_catalogue->lastDeltas[1]));
  _revision = _cache->GetRevisionByPeerId(kBob);
  EXPECT_EQ(mark(), _revision);
  EXPECT_EQ(Sql("select count(*) from MUSICGROUPING where PeerId = " + peer + ";"),
            Sql("select count(*)" + live + ";"));
  expectShells("caught up");
  // A player's revision past the buddy's: the same tracks.
  _revision = 2147483647;
  expectShells("at a revision past the buddy's");
  Seed("delete from XFILES where PeerId = " + peer + "; delete from REVISIONS where PeerId = " + peer + ";");
  EXPECT_EQ(mark(), -1);
}
