// The music groupings and the photo folder tree. Over a generated catalogue the artist
// groups are checked against the canonical forms of the Python reading of the rules, the
// other groupings against plain SQL in the sqlite3 shell; small hand-made catalogues show
// the edge cases and the exact-prefix folder test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"
#include "Xml/XPageRequest.h"
#include "tests/support/CatalogueGenerator.h"

namespace {
using clientcachetest::kBob;
using clientcachetest::kCarol;

using clientcachetest::ApplyDelta;
using clientcachetest::MusicFile;
using clientcachetest::PhotoFile;


// The fields of one CSV line as the sqlite3 shell writes them.
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The canonical form of each text by the Python reading of the rules ("!" when it has none).
std::map<std::string, std::string> PythonCanonical(const std::set<std::string>& texts) {
  std::string hex;
  for (const std::string& text : texts) {
    for (unsigned char c : text) {
      static const char kHex[] = "0123456789abcdef";
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    hex += '\n';
  }
  kivtest::TempDir dir;
  const std::string in = dir.File("texts"), out = dir.File("forms");
  EXPECT_TRUE(kivtest::WriteFile(in, hex));
  EXPECT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() + "/Shared/KivOpt/tests/canonical_reference.py " +
                                in + " " + out),
            0);
  const std::vector<std::string> forms = Lines(kivtest::ReadFile(out));
  std::map<std::string, std::string> result;
  size_t i = 0;
  for (const std::string& text : texts) {
    EXPECT_LT(i, forms.size());
    if (i < forms.size()) result[text] = forms[i++].substr(1);
  }
  return result;
}

std::string Names(const std::vector<XFile>& folders) {
  std::vector<std::string> entries;
  for (const XFile& folder : folders) {
    EXPECT_TRUE(folder.isFolder);
    EXPECT_EQ(folder.fileType, FILETYPE_FOLDER);
    std::string entry = folder.displayName + " <";
    for (const std::string& name : folder.displayPath) entry += name + "/";
    entries.push_back(entry + ">");
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  return text;
}

class ClientCacheGroupingsTest : public clientcachetest::ClientCacheTest {
 protected:
  void SetUp() override {
    _cache = NewCache();
    _profile.fileFormatsSupported = {FILETYPE_MP3, FILETYPE_M4A, FILETYPE_FLAC};
    _profile.bitRateThreshold = 100000;
    _photoProfile.fileFormatsSupported = {FILETYPE_JPEG};
  }

  void Generate() {
    InsertPeer("bob", "home", kBob);
    kivtest::CatalogueSpec spec;
    spec.seed = 47;
    spec.tracks = 600;
    spec.historySteps = 300;
    spec.maxChangePerDelta = 64;
    spec.artists = 60;
    spec.albums = 40;
    _generator = std::make_unique<kivtest::CatalogueGenerator>(spec);
    for (auto& delta : _generator->MakeDeltas()) _cache->ReceiveXFileSetDelta(Peer("bob", "home"), std::move(delta));
    _revision = static_cast<int32_t>(_generator->GetRevision());
    ASSERT_EQ(_cache->GetRevisionByPeerId(kBob), _revision);
  }

  void Carol(std::vector<XFile> files) {
    InsertPeer("carol", "away", kCarol);
    ApplyDelta(*_cache, Peer("carol", "away"), kCarol, 0, 1, {.files = std::move(files)});
  }

  // "count<TAB>key" lines of bob's current music grouped by the key expression.
  std::string ShellGroups(const std::string& key) {
    return Sql("select count(MusicName) || char(9) || " + key +
               " from XFILES join XFILESMUSIC on XFILES.Id = XFILESMUSIC.Id where PeerId = 4242 and RevisionDeleted "
               "is null and " +
               key + " != '' group by " + key + " order by " + key + ";");
  }

  std::unique_ptr<ClientCache> _cache;
  std::unique_ptr<kivtest::CatalogueGenerator> _generator;
  int32_t _revision = 0;
  XMusicProfile _profile;
  XPhotoProfile _photoProfile;
};

TEST_F(ClientCacheGroupingsTest, ArtistsAreTheCanonicalGroupsOfTheManifest) {
  Generate();
  // Tracks of the manifest: file rows named ".mp3" under "Music|<artist>|<album>".
  struct Group {
    int32_t tracks = 0;
    std::set<std::string> albums;
  };
  std::vector<std::pair<std::string, std::string>> tracks;  // artist, album
  std::set<std::string> texts;
  for (const std::string& line : Lines(_generator->ManifestCsv())) {
    const std::vector<std::string> f = CsvFields(line);
    if (f.size() != 7 || f[0] != "file" || f[3].size() < 4 || f[3].substr(f[3].size() - 4) != ".mp3") continue;
    const size_t second = f[2].find('|', f[2].find('|') + 1);
    ASSERT_NE(second, std::string::npos) << line;
    tracks.emplace_back(f[5], f[2].substr(second + 1));
    texts.insert(f[5]);
    texts.insert(f[2].substr(second + 1));
  }
  ASSERT_GT(tracks.size(), 500u);
  const std::map<std::string, std::string> forms = PythonCanonical(texts);
  std::map<std::string, Group> expected;
  for (const auto& [artist, album] : tracks) {
    if (artist.empty()) continue;
    Group& group = expected[forms.at(artist)];
    ++group.tracks;
    group.albums.insert(album);
  }
  // Two spellings per artist: fewer groups than texts.
  ASSERT_LT(expected.size(), texts.size());

  auto artists =
      _cache->GetMusicGroups(CatalogueField::kMusicArtist, kBob, {}, _revision, _profile, nullptr);
  ASSERT_EQ(artists->size(), expected.size());
  EXPECT_EQ(
      _cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kBob, {}, _revision, _profile),
      static_cast<int32_t>(expected.size()));
  std::string previous;
  for (const MusicGroupRow& row : *artists) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(forms.count(row.name));
    const std::string& form = forms.at(row.name);
    ASSERT_TRUE(expected.count(form));
    EXPECT_EQ(row.trackCount, expected[form].tracks);
    EXPECT_EQ(row.albumCount, static_cast<int32_t>(expected[form].albums.size()));
    EXPECT_FALSE(row.genre.empty());
    EXPECT_TRUE(row.album.empty());
    // Ordered by canonical form, each form once.
    EXPECT_LT(previous, form);
    previous = form;
  }

  // A page pages over artists, not tracks.
  const XPageRequest page(7, 5);
  auto paged =
      _cache->GetMusicGroups(CatalogueField::kMusicArtist, kBob, {}, _revision, _profile, &page);
  ASSERT_EQ(paged->size(), 7u);
  for (size_t i = 0; i < paged->size(); ++i) EXPECT_EQ((*paged)[i].name, (*artists)[i + 5].name);

  // Albums: grouped by their exact text, ordered by canonical form.
  auto albums =
      _cache->GetMusicGroups(CatalogueField::kMusicAlbum, kBob, {}, _revision, _profile, nullptr);
  std::vector<std::string> got;
  previous.clear();
  for (const MusicGroupRow& row : *albums) {
    got.push_back(std::to_string(row.trackCount) + "\t" + row.album);
    EXPECT_EQ(row.albumCount, 1);
    EXPECT_FALSE(row.name.empty());
    EXPECT_LE(previous, forms.at(row.album));
    previous = forms.at(row.album);
  }
  std::sort(got.begin(), got.end(),
            [](const std::string& a, const std::string& b) { return a.substr(a.find('\t')) < b.substr(b.find('\t')); });
  std::string gotText;
  for (const std::string& line : got) gotText += line + "\n";
  EXPECT_EQ(gotText, ShellGroups("MusicAlbum"));
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, kBob, {}, _revision, _profile),
            static_cast<int32_t>(albums->size()));
}

TEST_F(ClientCacheGroupingsTest, GenresAndComposersAreTheShellsGroupsWithoutCase) {
  Generate();
  auto genres =
      _cache->GetMusicGroups(CatalogueField::kMusicGenre, kBob, {}, _revision, _profile, nullptr);
  std::string text;
  for (const MusicGroupRow& genre : *genres) {
    std::string lower = genre.genre;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    text += std::to_string(genre.trackCount) + "\t" + lower + "\n";
  }
  EXPECT_EQ(text, ShellGroups("lower(MusicGenre)"));
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicGenre, kBob, {}, _revision, _profile),
            static_cast<int32_t>(genres->size()));

  auto composers = _cache->GetMusicGroups(CatalogueField::kMusicComposer, kBob, {}, _revision,
                                          _profile, nullptr);
  text.clear();
  for (const MusicGroupRow& row : *composers) {
    std::string lower = row.name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    text += std::to_string(row.trackCount) + "\t" + lower + "\n";
    EXPECT_GE(row.albumCount, 1);
    EXPECT_LE(row.albumCount, row.trackCount);
  }
  EXPECT_EQ(text, ShellGroups("lower(MusicComposer)"));
  EXPECT_GT(composers->size(), 20u);
  EXPECT_EQ(
      _cache->GetMusicGroupsCount(CatalogueField::kMusicComposer, kBob, {}, _revision, _profile),
      static_cast<int32_t>(composers->size()));

  // Field filters narrow grouping and count alike; an older revision sees fewer tracks.
  const FieldFilters rock = {{CatalogueField::kMusicGenre, {FILTER_EQUALS, "ROCK"}}};
  auto rockAlbums =
      _cache->GetMusicGroups(CatalogueField::kMusicAlbum, kBob, rock, _revision, _profile, nullptr);
  EXPECT_EQ(
      _cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, kBob, rock, _revision, _profile),
      static_cast<int32_t>(rockAlbums->size()));
  int32_t rockTracks = 0;
  for (const MusicGroupRow& row : *rockAlbums) rockTracks += row.trackCount;
  EXPECT_EQ(rockTracks, _cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, _revision, rock, _profile));
  // The genre count under filters is the number of genres the filtered listing gives.
  const int32_t allGenres =
      _cache->GetMusicGroupsCount(CatalogueField::kMusicGenre, kBob, {}, _revision, _profile);
  const FieldFilters genreFilters[] = {
      rock,
      {{CatalogueField::kMusicGenre, {FILTER_CONTAINS, "o"}}},
      {{CatalogueField::kMusicArtist,
        {FILTER_EQUALS, (*_cache->GetMusicGroups(CatalogueField::kMusicArtist, kBob, {}, _revision,
                                                 _profile, nullptr))[0]
                            .name}}},
      {{CatalogueField::kMusicGenre, {FILTER_EQUALS, "no such genre"}}},
      {},
  };
  for (const FieldFilters& filters : genreFilters) {
    const size_t listed = _cache
                              ->GetMusicGroups(CatalogueField::kMusicGenre, kBob, filters,
                                               _revision, _profile, nullptr)
                              ->size();
    EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicGenre, kBob, filters, _revision,
                                          _profile),
              static_cast<int32_t>(listed));
    if (!filters.empty()) {
      EXPECT_LT(static_cast<int32_t>(listed), allGenres);
    }
  }
  auto early = _cache->GetMusicGroups(CatalogueField::kMusicGenre, kBob, {}, 1, _profile, nullptr);
  int32_t earlyTracks = 0;
  for (const MusicGroupRow& genre : *early) earlyTracks += genre.trackCount;
  EXPECT_EQ(earlyTracks, _cache->GetXFilesCount(CatalogueMedia::kMusic, kBob, -1, 1, {}, _profile));
}

TEST_F(ClientCacheGroupingsTest, SpellingsCaseAndEmptyNames) {
  Carol({
      MusicFile(1, {}, "Help", "The Beatles", "Abbey Road", ""),
      MusicFile(2, {}, "Come Together", "Beatles, The", "abbey road", ""),
      MusicFile(3, {}, "Something", "beatles", "Abbey Road", ""),
      MusicFile(4, {}, "Untitled", "", "", ""),
      // Not offered to the player (bit rate): counted nowhere.
      MusicFile(5, {}, "Loud", "Prince", "Purple Rain", "", 900),
  });
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.bitRateThreshold = 320;
  auto artists =
      _cache->GetMusicGroups(CatalogueField::kMusicArtist, kCarol, {}, 1, profile, nullptr);
  ASSERT_EQ(artists->size(), 1u);
  EXPECT_EQ((*artists)[0].trackCount, 3);
  EXPECT_EQ((*artists)[0].albumCount, 2);
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kCarol, {}, 1, profile), 1);
  auto albums =
      _cache->GetMusicGroups(CatalogueField::kMusicAlbum, kCarol, {}, 1, profile, nullptr);
  ASSERT_EQ(albums->size(), 2u);
  EXPECT_EQ((*albums)[0].trackCount + (*albums)[1].trackCount, 3);
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, kCarol, {}, 1, profile), 2);
  EXPECT_TRUE(_cache->GetMusicGroups(CatalogueField::kMusicGenre, kCarol, {}, 1, profile, nullptr)
                  ->empty());
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicGenre, kCarol, {}, 1, profile), 0);
  EXPECT_TRUE(
      _cache->GetMusicGroups(CatalogueField::kMusicComposer, kCarol, {}, 1, profile, nullptr)
          ->empty());
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicComposer, kCarol, {}, 1, profile), 0);
  // Genres differing in case are one genre, in the grouping and in its count.
  Seed("update XFILESMUSIC set MusicGenre = case Id % 2 when 0 then 'Rock' else 'rOCK' end;");
  auto genres =
      _cache->GetMusicGroups(CatalogueField::kMusicGenre, kCarol, {}, 1, profile, nullptr);
  ASSERT_EQ(genres->size(), 1u);
  EXPECT_EQ((*genres)[0].trackCount, 4);
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicGenre, kCarol, {}, 1, profile), 1);
  // A filter that matches nothing, and a column outside the catalogue.
  const FieldFilters none = {{CatalogueField::kMusicArtist, {FILTER_EQUALS, "x' or '1'='1"}}};
  EXPECT_TRUE(
      _cache->GetMusicGroups(CatalogueField::kMusicArtist, kCarol, none, 1, profile, nullptr)
          ->empty());
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kCarol, none, 1, profile), 0);
  const FieldFilters bad = {{static_cast<CatalogueField>(200), {FILTER_EQUALS, ""}}};
  EXPECT_TRUE(_cache->GetMusicGroups(CatalogueField::kMusicAlbum, kCarol, bad, 1, profile, nullptr)
                  ->empty());
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicAlbum, kCarol, bad, 1, profile), -1);
  // Only the four tags are groupings: another field is refused, not read as one of them.
  for (const CatalogueField field :
       {CatalogueField::kMusicName, CatalogueField::kRemoteId, static_cast<CatalogueField>(200)}) {
    SCOPED_TRACE(static_cast<int>(field));
    EXPECT_EQ(_cache->GetMusicGroups(field, kCarol, {}, 1, profile, nullptr), nullptr);
    EXPECT_EQ(_cache->GetMusicGroupsCount(field, kCarol, {}, 1, profile), -1);
    std::string name;
    EXPECT_FALSE(_cache->GetMusicGroupName(field, kCarol, "Rock", 1, profile, name));
  }
}

// Spellings of one group met in either order: each group is named by its smallest
// spelling, the name a song's own tag resolves to, and lists every spelling's songs.
TEST_F(ClientCacheGroupingsTest, GroupNamesAreTheSmallestSpellingWhateverTheOrder) {
  std::vector<XFile> files = {
      // "The Beatles" met first, "Quiet Hours, The" met first: either rule of "first met"
      // or "last met" names one of the two artists by its larger spelling.
      MusicFile(1, {}, "Help", "The Beatles", "Abbey Road", "rock"),
      MusicFile(2, {}, "Come Together", "Beatles, The", "Abbey Road", "Rock"),
      MusicFile(3, {}, "Dawn", "Quiet Hours, The", "Night", "Pop"),
      MusicFile(4, {}, "Dusk", "The Quiet Hours", "night", "pop"),
      // Left out by the profile (bit rate): its spelling names nothing.
      MusicFile(5, {}, "Loud", "Aardvarks, The", "Zoo", "Punk", 900),
      MusicFile(6, {}, "Quiet", "The Aardvarks", "Zoo", "Punk"),
  };
  files[0].GetMusic()->composer = "lennon";
  files[1].GetMusic()->composer = "Lennon";
  Carol(std::move(files));
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.bitRateThreshold = 320;

  const auto names = [&](const std::vector<MusicGroupRow>& rows, std::string MusicGroupRow::*field) {
    std::string text;
    for (const MusicGroupRow& row : rows) text += row.*field + "=" + std::to_string(row.trackCount) + ";";
    return text;
  };
  const auto artists =
      _cache->GetMusicGroups(CatalogueField::kMusicArtist, kCarol, {}, 1, profile, nullptr);
  EXPECT_EQ(names(*artists, &MusicGroupRow::name), "The Aardvarks=1;Beatles, The=2;Quiet Hours, The=2;");
  std::string genres;
  const auto genreRows =
      _cache->GetMusicGroups(CatalogueField::kMusicGenre, kCarol, {}, 1, profile, nullptr);
  for (const MusicGroupRow& genre : *genreRows) {
    genres += genre.genre + "=" + std::to_string(genre.trackCount) + ";";
  }
  EXPECT_EQ(genres, "Pop=2;Punk=1;Rock=2;");
  EXPECT_EQ(names(*_cache->GetMusicGroups(CatalogueField::kMusicComposer, kCarol, {}, 1, profile,
                                          nullptr),
                  &MusicGroupRow::name),
            "Lennon=2;");
  // Albums stay grouped by their exact text; an album's artist is its smallest spelling too.
  const auto albums =
      _cache->GetMusicGroups(CatalogueField::kMusicAlbum, kCarol, {}, 1, profile, nullptr);
  EXPECT_EQ(names(*albums, &MusicGroupRow::album), "Abbey Road=2;Night=1;night=1;Zoo=1;");
  EXPECT_EQ((*albums)[0].name, "Beatles, The");
  // An artist row's genre is the smallest of its songs' genres.
  EXPECT_EQ((*artists)[1].genre, "Rock");

  const struct {
    CatalogueField field;
    const char* tag;
    const char* group;  // null: no group
  } cases[] = {
      {CatalogueField::kMusicArtist, "The Beatles", "Beatles, The"},
      {CatalogueField::kMusicArtist, "Beatles, The", "Beatles, The"},
      {CatalogueField::kMusicArtist, "BEATLES", "Beatles, The"},
      {CatalogueField::kMusicArtist, "The Quiet Hours", "Quiet Hours, The"},
      {CatalogueField::kMusicArtist, "Aardvarks, The", "The Aardvarks"},  // its only song is left out
      {CatalogueField::kMusicArtist, "The Monkees", nullptr},
      {CatalogueField::kMusicArtist, "", nullptr},
      {CatalogueField::kMusicGenre, "rock", "Rock"},
      {CatalogueField::kMusicGenre, "POP", "Pop"},
      {CatalogueField::kMusicGenre, "Jazz", nullptr},
      {CatalogueField::kMusicComposer, "lennon", "Lennon"},
      {CatalogueField::kMusicAlbum, "night", "night"},
      {CatalogueField::kMusicAlbum, "Night", "Night"},
      {CatalogueField::kMusicAlbum, "NIGHT", nullptr},
      {CatalogueField::kMusicName, "Help", nullptr},
      {static_cast<CatalogueField>(200), "x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.field)) + " " + c.tag);
    std::string name = "unchanged";
    EXPECT_EQ(_cache->GetMusicGroupName(c.field, kCarol, c.tag, 1, profile, name), c.group != nullptr);
    EXPECT_EQ(name, c.group ? c.group : "unchanged");
  }
  // The group's songs are every spelling's.
  const FieldFilters beatles = {{CatalogueField::kMusicArtist, {FILTER_EQUALS, "Beatles, The"}}};
  EXPECT_EQ(_cache->GetXFilesCount(CatalogueMedia::kMusic, kCarol, -1, 1, beatles, profile), 2);

  // A later spelling that sorts after the name leaves it as it was; one that sorts before
  // names the group from then on, in the listing and in the resolution alike.
  ApplyDelta(*_cache, Peer("carol", "away"), kCarol, 1, 2,
             {.files = {MusicFile(7, {}, "Yesterday", "the beatles", "Help!", "rock"),
                        MusicFile(8, {}, "Evening", "Quiet Hours, THE", "Night", "Pop")}});
  EXPECT_EQ(
      names(*_cache->GetMusicGroups(CatalogueField::kMusicArtist, kCarol, {}, 2, profile, nullptr),
            &MusicGroupRow::name),
      "The Aardvarks=1;Beatles, The=3;Quiet Hours, THE=3;");
  std::string name;
  ASSERT_TRUE(_cache->GetMusicGroupName(CatalogueField::kMusicArtist, kCarol, "The Quiet Hours", 2, profile, name));
  EXPECT_EQ(name, "Quiet Hours, THE");

  // A deleted spelling names the group no more; an id added again under another artist
  // leaves its old group. Listings and counts agree with the rows as they are now.
  ApplyDelta(*_cache, Peer("carol", "away"), kCarol, 2, 3,
             {.files = {MusicFile(3, {}, "Dawn", "Prince", "Purple Rain", "Pop")}, .deletedFiles = {2, 8}});
  EXPECT_EQ(
      names(*_cache->GetMusicGroups(CatalogueField::kMusicArtist, kCarol, {}, 3, profile, nullptr),
            &MusicGroupRow::name),
      "The Aardvarks=1;The Beatles=2;Prince=1;The Quiet Hours=1;");
  EXPECT_EQ(_cache->GetMusicGroupsCount(CatalogueField::kMusicArtist, kCarol, {}, 3, profile), 4);
  ASSERT_TRUE(_cache->GetMusicGroupName(CatalogueField::kMusicArtist, kCarol, "Beatles, The", 3, profile, name));
  EXPECT_EQ(name, "The Beatles");
}

// Photos in "2009|Rome|Day 1", "2009|Rome", "2009|Paris", "2009" and in folders whose
// names a LIKE pattern confuses with them.
class ClientCacheFoldersTest : public ClientCacheGroupingsTest {
 protected:
  void SetUp() override {
    ClientCacheGroupingsTest::SetUp();
    Carol({
        PhotoFile(1, {"2009", "Rome", "Day 1"}),
        PhotoFile(2, {"2009", "Rome", "Day 1"}),
        PhotoFile(3, {"2009", "Rome"}),
        PhotoFile(4, {"2009", "Paris"}),
        PhotoFile(5, {"2009"}),
        PhotoFile(6, {"2009_", "Venice"}),
        PhotoFile(7, {"2009x", "Milan"}),
        PhotoFile(8, {"Trips", "Rome", "a"}),
        PhotoFile(9, {"Trips", "rome", "b"}),
        PhotoFile(10, {"100%", "z"}),
        PhotoFile(11, {"1000", "y"}),
        PhotoFile(12, {"Scans", "old"}, FILETYPE_PNG),
        PhotoFile(13, {}),
        MusicFile(14, {"Music", "2009"}, "song", "a", "b"),
    });
  }

  std::string Folders(const std::vector<std::string>& parent, bool flat, int32_t mediaType = 2) {
    std::vector<XFile> folders;
    _cache->GetFoldersContainingMedia(static_cast<CatalogueMedia>(mediaType), kCarol, -1, 1, parent, folders,
                                      _photoProfile, flat);
    const std::string names = Names(folders);
    return names;
  }
};

TEST_F(ClientCacheFoldersTest, ChildAndFlatModes) {
  EXPECT_EQ(Folders({"2009"}, false), "Paris <2009/Paris/>\nRome <2009/Rome/>\n");
  EXPECT_EQ(Folders({"2009"}, true), "Day 1 <2009/Rome/>\nParis <2009/>\nRome <2009/>\n");
  EXPECT_EQ(Folders({"2009", "Rome"}, false), "Day 1 <2009/Rome/Day 1/>\n");
  EXPECT_EQ(Folders({"2009", "Rome", "Day 1"}, false), "");
  // The top level: every first name under which photos lie, once; the PNG the profile does
  // not list is offered as JPEG.
  EXPECT_EQ(Folders({}, false),
            "100% <100%/>\n1000 <1000/>\n2009 <2009/>\n2009_ <2009_/>\n2009x <2009x/>\nScans <Scans/>\n"
            "Trips <Trips/>\n");
  EXPECT_EQ(Lines(Folders({}, true)).size(), 11u);
}

// Folders come in the order the buddy's revisions first hold them, not in the order of
// their names: a later revision's folders after the earlier ones', one revision's in the
// order of its files.
TEST_F(ClientCacheFoldersTest, FoldersInTheOrderOfTheirFirstFile) {
  ApplyDelta(*_cache, Peer("carol", "away"), kCarol, 1, 2,
             {.files = {PhotoFile(21, {"Zulu"}), PhotoFile(22, {"Beta"}), PhotoFile(23, {"2009"})}});
  auto inOrder = [&](const std::vector<std::string>& parent, bool flat, int32_t from) {
    std::vector<XFile> folders;
    _cache->GetFoldersContainingMedia(CatalogueMedia::kPhoto, kCarol, from, 2, parent, folders, _photoProfile, flat);
    std::string text;
    for (const XFile& folder : folders) {
      text += folder.displayName + " <";
      for (const std::string& name : folder.displayPath) text += name + "/";
      text += ">\n";
    }
    return text;
  };
  EXPECT_EQ(inOrder({}, true, -1),
            "Day 1 <2009/Rome/>\nRome <2009/>\nParis <2009/>\n2009 <>\nVenice <2009_/>\nMilan <2009x/>\n"
            "a <Trips/Rome/>\nb <Trips/rome/>\nz <100%/>\ny <1000/>\nold <Scans/>\nZulu <>\nBeta <>\n");
  EXPECT_EQ(inOrder({}, false, -1), "2009 <2009/>\n2009_ <2009_/>\n2009x <2009x/>\nTrips <Trips/>\n100% <100%/>\n"
                                    "1000 <1000/>\nScans <Scans/>\nZulu <Zulu/>\nBeta <Beta/>\n");
  EXPECT_EQ(inOrder({"2009"}, false, -1), "Rome <2009/Rome/>\nParis <2009/Paris/>\n");
  // What revision 2 added.
  EXPECT_EQ(inOrder({}, true, 1), "Zulu <>\nBeta <>\n2009 <>\n");
}

TEST_F(ClientCacheFoldersTest, ParentIsAnExactPrefix) {
  const struct {
    std::vector<std::string> parent;
    std::string expected;
    std::string likeAlsoLists;  // what a LIKE pattern on the parent would wrongly add
  } cases[] = {
      {{"2009_"}, "Venice <2009_/Venice/>\n", "2009x|Milan"},
      {{"Trips", "Rome"}, "a <Trips/Rome/a/>\n", "Trips|rome|b"},
      {{"100%"}, "z <100%/z/>\n", "1000|y"},
      {{"trips"}, "", "Trips|Rome|a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Folders(c.parent, false), c.expected);
    // The pattern match the exact prefix replaces.
    std::string pattern;
    for (const std::string& name : c.parent) pattern += (pattern.empty() ? "" : "|") + name;
    EXPECT_NE(
        Sql("select DisplayPath from XFILES where PeerId = 5151 and DisplayPath like '" + pattern + "|%' order by 1;")
            .find(c.likeAlsoLists),
        std::string::npos);
  }
  // Hostile parents list nothing and change nothing.
  const std::vector<std::vector<std::string>> hostile = {
      {"' or 1=1 --"}, {"%"}, {"_"}, {"|"}, {""}, {"2009", ""}, {std::string(70000, 'x')}, {"2009|Rome"}};
  for (const auto& parent : hostile) {
    SCOPED_TRACE(parent.front().substr(0, 16));
    const std::string got = Folders(parent, false);
    // "2009|Rome" names the same stored folder as ("2009", "Rome").
    EXPECT_EQ(got, parent.front() == "2009|Rome" ? "Day 1 <2009/Rome/Day 1/>\n" : "");
  }
  EXPECT_EQ(Sql("select count(*) from XFILES where PeerId = 5151;"), "14\n");
}

// The count of one folder's photos: the rows of the unpaged file query, never a page's,
// and the folder matched exactly as bound names.
TEST_F(ClientCacheFoldersTest, PhotoCountOfOneFolder) {
  const struct {
    std::vector<std::string> path;
    bool allFolders;
    int32_t expected;
  } cases[] = {
      {{"2009", "Rome", "Day 1"}, false, 2},
      {{"2009", "Rome"}, false, 1},
      {{"2009"}, false, 1},
      {{}, false, 1},                // the photo without a folder
      {{"Scans", "old"}, false, 1},  // a PNG the profile does not list: offered as JPEG
      {{"2009_"}, false, 0},
      {{"100%", "z"}, false, 1},
      {{"100%"}, false, 0},  // only below it
      {{"10%", "z"}, false, 0},
      {{"2009|Rome"}, false, 1},  // the store's own separator names the same folder
      {{"' or 1=1 --"}, false, 0},
      {{"2009", ""}, false, 0},
      {{std::string(70000, 'x')}, false, 0},
      {{"2009"}, true, 13},  // every offered photo
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.empty() ? "(top)" : c.path.front().substr(0, 16));
    EXPECT_EQ(_cache->GetXFilesCountByDisplayPath(CatalogueMedia::kPhoto, kCarol, -1, 1, {}, c.allFolders, c.path,
                                                  _photoProfile),
              c.expected);
    std::vector<XFile> files;
    _cache->GetXFilesByDisplayPath(CatalogueMedia::kPhoto, kCarol, -1, 1, {}, c.allFolders, c.path, files,
                                   _photoProfile, nullptr);
    EXPECT_EQ(static_cast<int32_t>(files.size()), c.expected);
  }
  // A page of the files does not change the count.
  const XPageRequest page(1, 1);
  std::vector<XFile> files;
  _cache->GetXFilesByDisplayPath(CatalogueMedia::kPhoto, kCarol, -1, 1, {}, false, {"2009", "Rome", "Day 1"}, files,
                                 _photoProfile, &page);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(_cache->GetXFilesCountByDisplayPath(CatalogueMedia::kPhoto, kCarol, -1, 1, {}, false,
                                                {"2009", "Rome", "Day 1"}, _photoProfile),
            2);
  // Failures are -1, told apart from an empty folder.
  EXPECT_EQ(_cache->GetXFilesCountByDisplayPath(static_cast<CatalogueMedia>(7), kCarol, -1, 1, {}, false, {"2009"},
                                                _photoProfile),
            -1);
  const FieldFilters bad = {{static_cast<CatalogueField>(200), {FILTER_EQUALS, ""}}};
  EXPECT_EQ(
      _cache->GetXFilesCountByDisplayPath(CatalogueMedia::kPhoto, kCarol, -1, 1, bad, false, {"2009"}, _photoProfile),
      -1);
  EXPECT_EQ(Sql("select count(*) from XFILES where PeerId = 5151;"), "14\n");
}

TEST_F(ClientCacheFoldersTest, CountsContentsAndMediaTypes) {
  // Distinct paths that hold an offered photo themselves.
  EXPECT_EQ(_cache->GetFoldersCount(CatalogueMedia::kPhoto, kCarol, _photoProfile), 11);
  EXPECT_EQ(_cache->GetFoldersCount(static_cast<CatalogueMedia>(7), kCarol, _photoProfile), -1);
  std::vector<XFile> folders;
  auto ids =
      _cache->GetFolderContents(CatalogueMedia::kPhoto, kCarol, -1, 1, {}, false, {"2009"}, folders, _photoProfile);
  EXPECT_EQ(Names(folders), "Paris <2009/Paris/>\nRome <2009/Rome/>\n");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(*ids, std::vector<uint32_t>{5});
  ids = _cache->GetFolderContents(CatalogueMedia::kPhoto, kCarol, -1, 1, {}, false, {}, folders, _photoProfile);
  EXPECT_EQ(*ids, std::vector<uint32_t>{13});
  EXPECT_EQ(folders.size(), 7u);

  // Only photos have folders here.
  kivtest::LogCapture log;
  EXPECT_EQ(Folders({}, false, 1), "");
  EXPECT_TRUE(log.Contains("MUSIC media type not supported"));
  for (int32_t type : {0, 3, 4, 7, -1}) {
    log.Clear();
    EXPECT_EQ(Folders({}, false, type), "");
    EXPECT_TRUE(log.Contains("invalid mediaType < " + std::to_string(type) + " > for this build"));
    EXPECT_TRUE(log.Contains("Assertion failure"));
  }
  // A later revision that deletes Paris's only photo drops the folder.
  ApplyDelta(*_cache, Peer("carol", "away"), kCarol, 1, 2, {.deletedFiles = {4}});
  std::vector<XFile> later;
  _cache->GetFoldersContainingMedia(CatalogueMedia::kPhoto, kCarol, -1, 2, {"2009"}, later, _photoProfile, false);
  EXPECT_EQ(Names(later), "Rome <2009/Rome/>\n");
  // The added window: only what revision 2 added (nothing).
  _cache->GetFoldersContainingMedia(CatalogueMedia::kPhoto, kCarol, 1, 2, {}, later, _photoProfile, true);
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(_cache->GetFoldersCount(CatalogueMedia::kPhoto, kCarol, _photoProfile), 10);
}

}  // namespace
