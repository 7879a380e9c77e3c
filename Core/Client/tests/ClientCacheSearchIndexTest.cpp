// The search indexes narrow which rows a search tests, never what it finds: each search
// of a table of texts is compared with the statement searches ran before the indexes, on
// a connection of its own, over a generated buddy's history (additions, rewrites,
// deletions) beside hand-made names in many scripts; and the indexes hold exactly the
// folded texts of the rows, through every change.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/PhotoSearchResult.h"
#include "Core/Client/SearchResult.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "Shared/KivOpt/KivCanonicalSql.h"
#include "Xml/XFile.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {

using clientcachetest::PhotoFile;
using clientcachetest::TrackFile;

// Names that fold, in many scripts, with wildcards, quotes and malformed UTF-8.
const char* const kTexts[] = {
    "Björk",          "BJÖRK Guðmundsdóttir", "Жаворонок",      "ГЛИНКА",        "Ελένη Καραΐνδρου",
    "100% Band",      "a_b_c",                "O'Brien",        "say \"hello\"", "İstanbul",
    "Straße",         "ǅemal",                "ÆØÅ Æther",      "Caf\xC3",       "\xFF\xFE\x42jörk",
    "x\xE2\x82y abc", "🎵 Music 🎵",          "Ünïcödé Ŝtrïng", "東京事変",      "ᏣᎳᎩ",
};

// Texts searched for: parts of the names above and of generated ones, in other cases and
// accents, with wildcards, and shorter than an index's three characters.
const char* const kTerms[] = {
    "",      "a",       "ab",         "bjö",      "bjo",    "BJORK",   "jörk",   "жав",     "ЖАВОРОНОК", "ελέν",
    "ΕΛΈΝΗ", "100%",    "0% b",       "%",        "%%%",    "_",       "a_b",    "a\\_b",   "_b_",       "o'b",
    "'",     "\"hello", "\"",         "istanbul", "İst",    "stanbul", "straße", "strasse", "ǆem",       "æther",
    "aeth",  "caf",     "caf\xC3",    "\xFF",     "björk",  "\xE2\x82", "y abc", "🎵 mu",   "東京事",    "ᏣᎳᎩ",
    "ꮳꮃꭹ",   "unicode", "ŝtr",        "str%ng",   "s_r",    "the",     "love",   "ong 1",   "rock",      "in t",
    "zzzzq", "beach",   "album 1",    "of",       "b%k",    "%ö%",     "a%b%c",  "ab%",     "xyz_",      "Song",
};

// A search result as text: artists, their buddies, albums with ids, and the named tracks.
std::string IndexedSearchText(const SearchResult& result) {
  std::string text = std::to_string(result.GetTrackCount()) + " tracks\n";
  for (const auto& [canonical, spelt] : result.GetArtists()) {
    text += canonical + " (" + spelt + ")\n";
    for (const Peer& peer : result.GetPeersOfArtist(canonical)) {
      std::string key;
      peer.GetKey(key);
      text += "  " + key + "\n";
      for (const std::string& album : result.GetAlbums(canonical, peer)) {
        text += "    " + album + ":";
        for (uint32_t id : result.GetSongIds(canonical, peer, &album)) text += " " + std::to_string(id);
        text += "\n";
      }
      text += "    tracks:";
      for (uint32_t id : result.GetSongIds(canonical, peer, nullptr)) text += " " + std::to_string(id);
      text += "\n";
    }
  }
  return text;
}

const char* IndexedColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? text : "";
}

class ClientCacheSearchIndexTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void SetUp() override {
    HandMadeCatalogueTest::SetUp();
    _music.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    _music.bitRateThreshold = 100000;
    _photos.fileFormatsSupported = {FILETYPE_JPEG};
    ASSERT_EQ(sqlite3_open(_file.c_str(), &_db), SQLITE_OK);
    sqlite3_busy_timeout(_db, 5000);
    ASSERT_EQ(KivRegisterCanonicalSql(_db), SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(_db); }

  // The generated buddy "bob - home", its whole history applied delta by delta, online.
  void Generated() {
    kivtest::CatalogueSpec spec;
    spec.seed = 105;
    spec.tracks = 3000;
    spec.photos = 800;
    spec.historySteps = 80;
    spec.maxChangePerDelta = 120;
    const int32_t id = ClientCache::makePeerId(Peer("bob", "home"));
    InsertPeer("bob", "home", id);
    const kivtest::CatalogueGenerator generator(spec);
    for (auto& delta : generator.MakeDeltas()) _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
    Seed("update PEERS set XmppPresence = 1, XmppPresenceDate = " + std::to_string(clientcachetest::kNow) +
         ", AdvertisedDatabaseSignature = DatabaseSignature, AdvertisedDatabaseRevision = DatabaseRevision where "
         "Id = " + std::to_string(id) + ";");
    _peers.push_back(id);
  }

  // "ann - work": a track and a photo per text, each text in every field a search reads.
  static std::vector<XFile> HandMade(uint32_t first) {
    std::vector<XFile> files;
    uint32_t id = first;
    for (const char* text : kTexts) {
      files.push_back(TrackFile(id++, text, std::string("Song ") + text, "Album"));
      files.push_back(TrackFile(id++, "Artist", text, text, FILETYPE_FLAC, 2));
      XFile photo = PhotoFile(id, id);
      ++id;
      photo.GetPhoto()->title = text;
      files.push_back(photo);
      photo = PhotoFile(id, id);
      ++id;
      photo.GetPhoto()->location = std::string("near ") + text;
      photo.GetPhoto()->tags = "tag";
      files.push_back(photo);
    }
    return files;
  }

  // The statement a music search ran before the indexes, for fields filtered by ?1.
  std::string MusicStatement(const std::vector<const char*>& columns, bool paged) const {
    std::string sql =
        "select CANONIZE(MusicArtist) as CanonArtist, CANONIZE(MusicName) as CanonMusicName, * from XFILES inner "
        "join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id inner join PEERS on PEERS.Id = XFILES.PeerId ";
    for (const char* column : columns) {
      sql += std::string(" and SEARCHLIKE(") + column + ", '%' || ?1 || '%') collate LUMIVAST ";
    }
    sql += " and MusicArtist != '' and " + PeerSet() +
           " and RevisionDeleted is null and (XFILESMUSIC.MusicName is not null AND ((XFILES.fileType in (" +
           std::to_string(FILETYPE_MP3) + "," + std::to_string(FILETYPE_M4A) + "," + std::to_string(FILETYPE_FLAC) +
           ") and XFILESMUSIC.MusicBitRate <= 100000) or (XFILESMUSIC.transcodingType = " +
           std::to_string(XFILE_TRANSCODING_EXPECTED) +
           ")) ) order by CanonArtist, Name, Location, MusicAlbum, MusicTrackNumber";
    return paged ? sql + " LIMIT 50" : sql;
  }

  std::string PhotoStatement(bool paged) const {
    std::string sql = "select RemoteId, Name, Location from XFILESPHOTO cross join XFILES on XFILES.Id = "
                      "XFILESPHOTO.Id inner join PEERS on PEERS.Id = XFILES.PeerId  and (";
    const char* fields[] = {"PhotoTitle", "PhotoSubject", "PhotoTags", "PhotoComments", "PhotoLocation"};
    for (const char* field : fields) {
      sql += std::string(field == fields[0] ? "" : " or ") + "SEARCHLIKE(" + field + ", '%' || ?1 || '%')";
    }
    sql += ") and " + PeerSet() + " and RevisionDeleted is null and (XFILES.fileType in (" +
           std::to_string(FILETYPE_JPEG) + ") ) order by Name, Location, PhotoDateTaken DESC";
    return paged ? sql + " LIMIT 50" : sql;
  }

  std::string PeerSet() const {
    std::string set;
    for (int32_t id : _peers) set += (set.empty() ? "" : ",") + std::to_string(id);
    return "PEERS.Id in (" + set + ")";
  }

  // Steps sql with term bound to ?1, calling row for each row.
  template <typename Row>
  void Run(const std::string& sql, const std::string& term, Row row) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(_db);
    sqlite3_bind_text(statement, 1, term.data(), static_cast<int>(term.size()), SQLITE_TRANSIENT);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(_db);
    sqlite3_finalize(statement);
  }

  std::string OldMusic(const std::vector<const char*>& columns, const std::string& term, bool paged) {
    SearchResult result;
    Run(MusicStatement(columns, paged), term, [&](sqlite3_stmt* statement) {
      int artist = -1, album = -1, remoteId = -1, name = -1, location = -1;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const std::string column = sqlite3_column_name(statement, i);
        if (column == "MusicArtist") artist = i;
        if (column == "MusicAlbum") album = i;
        if (column == "RemoteId") remoteId = i;
        if (column == "Name") name = i;
        if (column == "Location") location = i;
      }
      auto file = std::make_unique<XFile>(std::vector<std::string>{}, "", 0, 0, 0, false);
      file->id = static_cast<uint32_t>(sqlite3_column_int64(statement, remoteId));
      file->SetMediaType(XMEDIA_TYPE_MUSIC);
      file->GetMusic()->artist = IndexedColumnText(statement, artist);
      file->GetMusic()->album = IndexedColumnText(statement, album);
      result.AddSong(Peer(IndexedColumnText(statement, name), IndexedColumnText(statement, location)),
                     IndexedColumnText(statement, 0), IndexedColumnText(statement, 1), std::move(file));
    });
    return IndexedSearchText(result);
  }

  std::string OldPhotos(const std::string& term, bool paged) {
    PhotoSearchResult result;
    Run(PhotoStatement(paged), term, [&](sqlite3_stmt* statement) {
      result.AddPhoto(Peer(IndexedColumnText(statement, 1), IndexedColumnText(statement, 2)),
                      static_cast<uint32_t>(sqlite3_column_int64(statement, 0)));
    });
    return clientcachetest::PhotoSearchText(result);
  }

  // Every term, searched both ways: by name, by artist, by both, and in photos, whole and
  // a page of 50.
  void ExpectSameResults() {
    const XPageRequest page(50, 0);
    using F = CatalogueField;
    for (const char* term : kTerms) {
      SCOPED_TRACE(std::string("term <") + term + ">");
      for (bool paged : {false, true}) {
        const XPageRequest* asked = paged ? &page : nullptr;
        const struct {
          std::vector<const char*> columns;
          FieldFilters filters;
        } searches[] = {
            {{"MusicName"}, {{F::kMusicName, {FILTER_CONTAINS, term}}}},
            {{"MusicArtist"}, {{F::kMusicArtist, {FILTER_CONTAINS, term}}}},
            {{"MusicName", "MusicArtist"},
             {{F::kMusicName, {FILTER_CONTAINS, term}}, {F::kMusicArtist, {FILTER_CONTAINS, term}}}},
        };
        for (const auto& search : searches) {
          auto found = _cache->SearchMusic(search.filters, _music, &_peers, asked);
          ASSERT_TRUE(found);
          EXPECT_EQ(IndexedSearchText(*found), OldMusic(search.columns, term, paged))
              << search.columns.size() << " fields";
        }
        auto photos = _cache->SearchPhotos(term, _photos, &_peers, asked);
        ASSERT_TRUE(photos);
        EXPECT_EQ(clientcachetest::PhotoSearchText(*photos), OldPhotos(term, paged));
      }
    }
  }

  // Each index holds one row per media row, with its texts folded.
  void ExpectIndexesFollowTheRows() {
    EXPECT_EQ(Sql("select count(*) from XFILESMUSIC m left join MUSICSEARCH s on s.rowid = m.Id where s.rowid is "
                  "null or s.MusicName is not FOLDSEARCH(m.MusicName) or s.MusicArtist is not "
                  "FOLDSEARCH(m.MusicArtist); select (select count(*) from MUSICSEARCH) - (select count(*) from "
                  "XFILESMUSIC);"),
              "0\n0\n");
    EXPECT_EQ(Sql("select count(*) from XFILESPHOTO p left join PHOTOSEARCH s on s.rowid = p.Id where s.rowid is "
                  "null or s.PhotoTitle is not FOLDSEARCH(p.PhotoTitle) or s.PhotoSubject is not "
                  "FOLDSEARCH(p.PhotoSubject) or s.PhotoTags is not FOLDSEARCH(p.PhotoTags) or s.PhotoComments is "
                  "not FOLDSEARCH(p.PhotoComments) or s.PhotoLocation is not FOLDSEARCH(p.PhotoLocation); select "
                  "(select count(*) from PHOTOSEARCH) - (select count(*) from XFILESPHOTO);"),
              "0\n0\n");
  }

  sqlite3* _db = nullptr;
  XMusicProfile _music;
  XPhotoProfile _photos;
  std::vector<int32_t> _peers;
};

TEST_F(ClientCacheSearchIndexTest, FindsWhatTheStatementWithoutIndexFound) {
  Generated();
  _peers.push_back(Apply("ann", "work", HandMade(1)));
  ExpectIndexesFollowTheRows();
  ExpectSameResults();
}

// Deletions leave tombstones the searches skip; a new signature deletes the buddy's rows,
// and its new files take the old ids; the store opened again finds its indexes whole.
TEST_F(ClientCacheSearchIndexTest, IndexesFollowDeletionsRewritesAndReopening) {
  _peers.push_back(Apply("ann", "work", HandMade(1)));
  Delete("ann", "work", {1, 2, 3, 4, 9, 10, 11, 12});
  ExpectIndexesFollowTheRows();
  ExpectSameResults();
  std::vector<XFile> others = HandMade(3);  // the same ids, other files
  ReplaceAtSameRevision("ann", "work", std::move(others));
  ExpectIndexesFollowTheRows();
  ExpectSameResults();
  // A store of an earlier build, without the indexes: made and filled at the next open.
  _cache.reset();
  Seed("drop table MUSICSEARCH; drop table PHOTOSEARCH;");
  _cache = NewCache();
  ExpectIndexesFollowTheRows();
  ExpectSameResults();
}

}  // namespace
