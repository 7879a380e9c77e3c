// The file database's schema and what an insert stores, read back by the sqlite3 shell.
#include <gtest/gtest.h>

#include "MediaLibrary/XFileColumns.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"

namespace {

using kivtest::DatabaseFixture;
using kivtest::LogCapture;
using kivtest::ScanEntry;
using kivtest::Shell;
using kivtest::ShellInt;

// Gives each column as name, lower-case type and, where declared, "not null", in table order.
// ROOTS, for instance, begins "Id integer not null, Directory text not null". Keys, references and
// autoincrement do not show here. The table name is pasted into the SQL, so pass fixed names only.
std::string Columns(const std::string& file, const std::string& table) {
  // The inner quotes make notnull a column name; bare, SQLite reads it as the NOTNULL operator.
  return Shell(file, "select group_concat(name || ' ' || lower(type) || (case when \"notnull\" then ' not null' else '' end)"
                     ", ', ') from pragma_table_info('" + table + "');");
}

// Pins the layout of a freshly created file: object order, index definitions, column lists, the
// one CONFIGS row and the starting revision. Statements elsewhere in these tests insert without
// column names or use "select *", so moving a column changes their meaning too.
TEST(FileDatabaseSchemaTest, NewFileHoldsTheTablesIndexesAndSharingRow) {
  DatabaseFixture fixture;
  // The sharing types are set before Open because the CONFIGS row is written when the file is
  // created. They come back below as the 3 and the 5 of "1|3|1|5|4"; the other two types are not
  // set here.
  fixture.Config().SetFilesSharing(3);
  fixture.Config().SetPhotoFilesSharing(5);
  ASSERT_TRUE(fixture.Open());
  const std::string file = fixture.File();

  // Created in this order, by one statement each; the index of the deltas' reads comes
  // when the file is opened.
  EXPECT_EQ(
      "table SCHEMA\ntable CONFIGS\ntable REVISIONS\ntable XFILES\nindex XFILES_ROOTID_FILEHANDLE_INDEX\n"
      "table XFILEDELETIONS\nindex XFILEDELETIONS_REVISIONDELETED_INDEX\n"
      "index XFILEDELETIONS_XFILEID_REVISIONDELETED_INDEX\ntable ROOTS\ntable LISTS\ntable LISTITEMS\n"
      "index XFILES_REVISIONADDED_INDEX",
      Shell(file, "select type || ' ' || name from sqlite_master where name not like 'sqlite_%' order by rowid;"));
  // The shell's .schema prints the CREATE statements as they were written. The texts searched for
  // below must therefore match to the space, and they cover what the column lists cannot show:
  // uniqueness, indexed columns, autoincrement and references.
  const std::string schema = Shell(file, ".schema");
  for (const char* text :
       {"CREATE UNIQUE INDEX XFILES_ROOTID_FILEHANDLE_INDEX on XFILES ( RootId, FileHandle )",
        "CREATE INDEX XFILEDELETIONS_REVISIONDELETED_INDEX on XFILEDELETIONS ( RevisionDeleted )",
        "CREATE UNIQUE INDEX XFILEDELETIONS_XFILEID_REVISIONDELETED_INDEX on XFILEDELETIONS ( XFileId, RevisionDeleted )",
        "Id integer primary key autoincrement not null, RootId", "ListId integer not null references LISTS",
        "XFileId integer not null references XFILES"})
    EXPECT_NE(std::string::npos, schema.find(text)) << text;

  const struct {
    const char* table;
    const char* columns;
  } tables[] = {
      {"CONFIGS",
       "Id integer not null, MusicFileSharingType integer, PlaylistSharingType integer, PhotoFileSharingType integer, "
       "VideoFileSharingType integer"},
      {"REVISIONS",
       "Revision integer not null, Additions integer not null, Deletions integer not null, PlaylistAdditions integer "
       "not null, PlaylistDeletions integer not null, PlaylistItemAdditions integer not null, PlaylistItemDeletions "
       "integer not null, Date integer"},
      {"XFILES",
       "Id integer not null, RootId integer not null, FileHandle text not null, RevisionAdded integer not null, "
       "RevisionDeleted integer, FieldUpdateRevision integer, DisplayName text not null, DisplayPath text not null, "
       "IsFolder integer not null, Size integer not null, FileType integer not null, Usage integer not null, "
       "DateCreated integer not null, DateModified integer not null, TranscodingType integer, MusicChannels integer, "
       "MusicName text, MusicAlbum text, MusicArtist text, MusicAlbumArtist text, MusicComposer text, MusicComment "
       "text, MusicGenre text, MusicYear integer, MusicDuration integer, MusicTrackCount integer, MusicTrackNumber "
       "integer, MusicDiscCount integer, MusicDiscNumber integer, MusicCompilation integer, MusicBitRate integer, "
       "MusicSampleRate integer, MusicBpm integer, MusicAlbumArtSize integer, MusicAlbumArtType integer, "
       "MusicAlbumArt text, PhotoColors integer, PhotoDepth integer, PhotoWidth integer, PhotoHeight integer, "
       "PhotoHorizontalDPI integer, PhotoVerticalDPI integer, PhotoTitle text, PhotoSubject text, PhotoTags text, "
       "PhotoComments text, PhotoAuthor text, PhotoDateTaken integer, PhotoCameraMaker text, PhotoCameraModel text, "
       "PhotoLocation text, PhotoLatitude integer, PhotoLongitude integer, VideoTitle text, VideoDateTaken integer, "
       "VideoWidth integer, VideoHeight integer, VideoAspectRatio real, VideoDuration integer, VideoAudioChannels "
       "integer, VideoAudioSampleRate integer, VideoBitRate integer, Chapters integer, ChapterOffsets text"},
      {"XFILEDELETIONS",
       "XFileId integer not null, RevisionAdded integer not null, RevisionDeleted integer not null, MediaType integer "
       "not null"},
      {"ROOTS", "Id integer not null, Directory text not null, RootType integer not null, Deleted integer"},
      {"LISTS",
       "Id integer not null, Name text not null, MediaType integer not null, CollectionType integer not null, "
       "RevisionAdded integer not null, RevisionDeleted integer"},
      {"LISTITEMS",
       "Id integer not null, ListId integer not null, XFileId integer not null, RevisionAdded integer not null, "
       "RevisionDeleted integer"},
  };
  for (const auto& table : tables) EXPECT_EQ(table.columns, Columns(file, table.table)) << table.table;

  EXPECT_EQ("1|3|1|5|4", Shell(file, "select * from CONFIGS;"));
  // A new file is at revision 1 while REVISIONS is still empty, so the first revision that an
  // update closes is 2. The tests that add files below count from there.
  EXPECT_EQ(1u, fixture.Db().GetRevision());
  EXPECT_EQ("0", Shell(file, "select count(*) from REVISIONS;"));
  // WAL mode is recorded in the database file itself, which is why the shell, a separate process
  // with its own connection, sees it.
  EXPECT_EQ("wal", Shell(file, "pragma journal_mode;"));
  EXPECT_EQ("27", Shell(file, "select SchemaVersion from SCHEMA;"));
}

// The insert statements are built from the column table: each part's columns must be
// XFILES columns in the table's order, so that a row reads back as it was written.
TEST(FileDatabaseSchemaTest, ColumnTableFollowsTheTableOrder) {
  DatabaseFixture fixture;
  ASSERT_TRUE(fixture.Open());
  // The added comma lets the last column be found as ",name," like the others. Matching with both
  // commas keeps a short name from being found inside a longer one.
  const std::string all = Shell(fixture.File(), "select group_concat(name, ',') from pragma_table_info('XFILES');") + ",";
  for (int kind : {0, 1, 2, 4}) {
    // Kind 0 is searched from the start of the list. The media kinds start at DateModified, so a
    // common column listed again in a media part would not be found and the test would fail.
    size_t position = kind == 0 ? 0 : all.find(",DateModified,");
    for (const XFileColumn& column : XFileColumnsOf(kind)) {
      const size_t found = all.find("," + std::string(column.name) + ",", position);
      ASSERT_NE(std::string::npos, found) << column.name;
      // Stepping one character past the match keeps the comma that ends this name, which also
      // begins the next. In "Id,RootId,FileHandle," RootId matches at 2, the search resumes at 3
      // and FileHandle matches at 9. Gaps are allowed, since RevisionDeleted is not inserted, but
      // a repeated or misplaced column is not found.
      position = found + 1;
    }
  }
  // Eleven columns need eleven placeholders. Id is absent because autoincrement gives it, and
  // RevisionDeleted because a new row is live.
  EXPECT_EQ(
      "insert into XFILES(RootId, FileHandle, RevisionAdded, DisplayName, DisplayPath, IsFolder, Size, FileType, "
      "Usage, DateCreated, DateModified) values(?,?,?,?,?,?,?,?,?,?,?)",
      XFileInsertStatement(0));
  // Kind -1, a file without a media part, stores the common columns only, exactly as a folder
  // does.
  EXPECT_EQ(XFileInsertStatement(0), XFileInsertStatement(-1));
  EXPECT_NE(std::string::npos,
            XFileInsertStatement(1).find(
                "DateModified,TranscodingType,MusicChannels,MusicName,MusicAlbum,MusicArtist,MusicAlbumArtist,"
                "MusicComposer,MusicComment,MusicGenre,MusicYear,MusicDuration,MusicTrackCount,MusicTrackNumber,"
                "MusicDiscCount,MusicDiscNumber,MusicCompilation,MusicBitRate,MusicSampleRate,MusicBpm,"
                "MusicAlbumArtSize,MusicAlbumArtType,MusicAlbumArt)"));
}

// Repeated initialization is harmless to the caller: it is logged, and the result is still true.
TEST(FileDatabaseLifecycleTest, SecondInitializeLogsAndSucceeds) {
  DatabaseFixture fixture;
  ASSERT_TRUE(fixture.Open());
  LogCapture log;
  // The qualified name calls FileDatabase's own version even if the fixture's type overrides it;
  // the plain call below goes through the fixture's type.
  EXPECT_TRUE(fixture.Db().FileDatabase::Initialize());
  EXPECT_TRUE(log.Contains("SERVER DATABASE: Initialize() invoked more than once"));
  EXPECT_TRUE(fixture.Db().Initialize());
}

// With a limit of 1 every added file fills its revision, so three files close revisions 2, 3 and 4
// with one addition each, and the end of the pass adds no empty fifth row.
TEST(FileDatabaseLifecycleTest, SmallDeltaLimitIsLoggedAndAccepted) {
  DatabaseFixture fixture;
  // The capture must exist before Open, since the assertion is logged while the database is being
  // opened.
  LogCapture log;
  ASSERT_TRUE(fixture.Open(1));
  EXPECT_TRUE(log.Contains("Assertion failure <maxChangePerDelta > 1>"));
  const int32_t root = fixture.AddRoot(ROOT_TYPE_MUSIC, "/music");
  // ScanPass has no using declaration in this file; the compiler finds it through the kivtest
  // types among its arguments.
  ScanPass(fixture.Db(), root, kivtest::MusicFiles(3));
  EXPECT_EQ("2|1\n3|1\n4|1", Shell(fixture.File(), "select Revision, Additions from REVISIONS;"));
}

// Before Initialize nothing touches the file, and every operation refuses.
TEST(FileDatabaseLifecycleTest, NothingWorksBeforeInitialize) {
  // Declared before the database object, so the directory is destroyed after it.
  kivtest::TempDir dir;
  LogCapture log;
  // Built directly rather than through the fixture, whose Open would also initialize it.
  FileDatabase db(nullptr, Peer("me", "here"), KivFilePath(KivUtf8String(dir.Path())), 256);
  // Starts as true so that the check below proves the refused call wrote false: a caller must not
  // take a refusal for an empty database.
  bool empty = true;
  EXPECT_FALSE(db.BeginFullUpdate(true, true, false, &empty));
  EXPECT_FALSE(empty);
  EXPECT_FALSE(db.IsFileToBeScannedAndInserted(1, false, "a.mp3", 1, 1, false));
  EXPECT_EQ(0, db.AddFile(1, "a.mp3", kivtest::MakeXFile({"a.mp3"})));
  EXPECT_FALSE(db.EndFullUpdate());
  EXPECT_FALSE(db.RootDeletionUpdate({ROOT_TYPE_MUSIC, "/music"}));
  bool undeleted = false;
  EXPECT_FALSE(db.AddRootDirectory({ROOT_TYPE_MUSIC, "/music"}, &undeleted));
  EXPECT_EQ(0, db.CountMediaFiles(1));
  EXPECT_FALSE(db.IsInitialized());
  // Updates and counts are refused with different messages, so both are looked for.
  EXPECT_TRUE(log.Contains("FileDatabase: update before the database is initialised"));
  EXPECT_TRUE(log.Contains("FileDatabase: count before the database is initialised"));
  EXPECT_FALSE(kivtest::ReadFile(dir.File("ServerDatabase.db")).size() > 0);
}

TEST(FileDatabaseLifecycleTest, OwnAccountIsComparedByteForByte) {
  // The comparison needs only the account given to the constructor, so there is no Initialize and
  // the path stays empty.
  FileDatabase db(nullptr, Peer("Alice", "den"), KivFilePath(), 256);
  EXPECT_TRUE(db.IsOwnAccount("Alice"));
  // A difference in case, a trailing space, a shortened name and an empty one must each fail.
  for (const char* other : {"alice", "Alice ", "Alic", ""}) EXPECT_FALSE(db.IsOwnAccount(other)) << other;
  // The explicit length of 7 keeps the nul and the x. A comparison that stopped at the nul would
  // see "Alice" and wrongly accept it.
  EXPECT_FALSE(db.IsOwnAccount(std::string("Alice\0x", 7)));
}

// Outside text (names, tags, paths) goes in as bound parameters: whatever it holds, it is
// stored byte for byte and found again by the lookup.
TEST(FileDatabaseInsertTest, HostileTextsAreStoredAsGiven) {
  DatabaseFixture fixture;
  ASSERT_TRUE(fixture.Open());
  const int32_t root = fixture.AddRoot(ROOT_TYPE_MUSIC, "/music'); drop table XFILES; --");
  // The texts cover a quote, SQL that closes the statement, an embedded nul, bytes that are not
  // UTF-8, printf conversions, and the newline and pipe that the shell uses as separators. The nul
  // text gives its length, 14, because a plain literal would end at "nul".
  const std::string texts[] = {
      "it's.mp3",
      "x'); delete from REVISIONS; --.mp3",
      std::string("nul\0inside.mp3", 14),
      "\xff\xfe not utf-8.mp3",
      "%s%n%q.mp3",
      "new\nline|pipe.mp3",
  };
  std::vector<ScanEntry> entries;
  for (const std::string& text : texts) entries.push_back({text, 100, 200, XMEDIA_TYPE_MUSIC});
  auto first = ScanPass(fixture.Db(), root, entries);
  ASSERT_TRUE(first.ended);
  EXPECT_EQ(6, first.parsed);
  for (const std::string& text : texts) {
    // Comparing in hex keeps the texts out of the SQL and clear of the shell's separators; "it's"
    // becomes 69742773. The digits are upper case to match SQLite's hex().
    std::string hex;
    // The bytes must be unsigned: where char is signed, 0xFF would be negative and index before
    // the digits.
    for (unsigned char c : text) {
      static const char digits[] = "0123456789ABCDEF";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    EXPECT_EQ("1", Shell(fixture.File(), "select count(*) from XFILES where hex(FileHandle) = '" + hex +
                                             "' and hex(MusicName) = '" + hex + "';"));
  }
  // The same entries again must all be recognised by their stored handles: nothing is parsed and
  // the ids stay the same.
  auto second = ScanPass(fixture.Db(), root, entries);
  EXPECT_EQ(0, second.parsed);
  EXPECT_EQ(first.ids, second.ids);
  EXPECT_EQ("/music'); drop table XFILES; --", Shell(fixture.File(), "select Directory from ROOTS;"));
}

// Fills one file of each media kind with distinct values, so that a value bound to the wrong
// column shows up in the row read back. No root is added; AddFile takes root id 1 as given.
TEST(FileDatabaseInsertTest, EachPartFillsItsColumns) {
  DatabaseFixture fixture;
  ASSERT_TRUE(fixture.Open());
  ASSERT_TRUE(fixture.Db().BeginFullUpdate(true, true, true, nullptr));

  // The size is above the signed 32-bit range and reads back as 3000000000 - 4294967296 =
  // -1294967296. The empty first path part is dropped, leaving "Jazz|Live" as DisplayPath; that
  // pipe belongs to the value and is not a column separator.
  auto music = std::make_unique<XFile>(std::vector<std::string>{"", "Jazz", "Live"}, "t.mp3", 11, 12, 3000000000u, false);
  music->fileType = FILETYPE_MP3;
  music->usage = XFILE_USAGE_ID3_ALBUM_ART;
  // The comma operator guarantees that the media type is set before the music part is fetched.
  XMusic* m = (music->SetMediaType(1), music->GetMusic());
  m->transcodingtype = XFILE_NO_TRANSCODING;
  m->channels = 1;
  m->name = "N";
  m->album = "Al";
  m->artist = "Ar";
  m->albumartist = "AA";
  m->composer = "C";
  m->comment = "Co";
  m->genre = "G";
  m->year = 1999;
  // Three different times show which one is stored: MusicDuration reads back as 180000, the stop
  // time, not 77 and not the difference from the start time.
  m->time = 77;
  m->starttime = 5;
  m->stoptime = 180000;
  m->trackcount = 12;
  m->tracknumber = 3;
  m->disccount = 2;
  m->discnumber = 1;
  m->compilation = 1;
  m->bitrate = 320;
  m->samplerate = 44100;
  m->bpm = 120;
  m->albumartsize = 2048;
  m->albumarttype = FILETYPE_JPEG;
  // Six bytes with a nul in the middle, so the length is given. They return whole as FFD800617274,
  // while albumartsize is stored as set, 2048, and not measured from them.
  m->SetAlbumArt(std::string("\xff\xd8\0art", 6));
  // The file is handed over here, so its fields must all be set beforehand and m is not used
  // afterwards.
  EXPECT_GT(fixture.Db().AddFile(1, "Jazz/Live/t.mp3", std::move(music)), 0);

  auto photo = std::make_unique<XFile>(std::vector<std::string>{"Pics"}, "p.jpg", 21, 22, 500, false);
  XPhoto* p = (photo->SetMediaType(2), photo->GetPhoto());
  p->colors = 3;
  p->depth = 24;
  p->width = 640;
  p->height = 480;
  p->horizontalDPI = 72;
  p->verticalDPI = 96;
  p->dateTaken = 1234;
  p->cameraMaker = "Mk";
  p->latitude = -33000000;
  p->longitude = 151000000;
  EXPECT_GT(fixture.Db().AddFile(1, "Pics/p.jpg", std::move(photo)), 0);

  // Both rounds carry three offsets, but the chapter count decides what is stored: "10,20,30" for
  // 3 and an empty text for 0. The handles differ, v3.mp4 and v0.mp4, because a root cannot hold
  // the same handle twice.
  for (uint32_t chapters : {3u, 0u}) {
    auto video = std::make_unique<XFile>(std::vector<std::string>{}, "v.mp4", 31, 32, 900, false);
    XVideo* v = (video->SetMediaType(4), video->GetVideo());
    v->title = "V";
    v->aspectRatio = 1.5;
    v->numChapters = chapters;
    v->chapterOffsets = std::vector<uint32_t>{10, 20, 30};
    EXPECT_GT(fixture.Db().AddFile(1, "v" + std::to_string(chapters) + ".mp4", std::move(video)), 0);
  }
  EXPECT_GT(fixture.Db().AddFile(1, "Pics", kivtest::MakeXFile({"Pics", 0, 0, 0})), 0);
  // The update has to end before the shell reads, because rows in a group that is still open are
  // not visible to another process.
  ASSERT_TRUE(fixture.Db().EndFullUpdate());

  const std::string file = fixture.File();
  EXPECT_EQ("1|Jazz/Live/t.mp3|2||t.mp3|Jazz|Live|0|-1294967296|5|2|11|12|0|1|N|Al|Ar|AA|C|Co|G|1999|180000|12|3|2|1|1|320|"
            "44100|120|2048|129|FFD800617274",
            Shell(file, "select RootId, FileHandle, RevisionAdded, RevisionDeleted, DisplayName, DisplayPath, IsFolder, "
                        "Size, FileType, Usage, DateCreated, DateModified, TranscodingType, MusicChannels, MusicName, "
                        "MusicAlbum, MusicArtist, MusicAlbumArtist, MusicComposer, MusicComment, MusicGenre, MusicYear, "
                        "MusicDuration, MusicTrackCount, MusicTrackNumber, MusicDiscCount, MusicDiscNumber, "
                        "MusicCompilation, MusicBitRate, MusicSampleRate, MusicBpm, MusicAlbumArtSize, "
                        "MusicAlbumArtType, hex(MusicAlbumArt) from XFILES where Id = 1;"));
  // The shell prints null and empty text alike, so unset parts are tested with "is null". The
  // album art has type text although its bytes are binary.
  EXPECT_EQ("text|1", Shell(file, "select typeof(MusicAlbumArt), PhotoColors is null and VideoTitle is null from XFILES "
                                  "where Id = 1;"));
  // Texts never set on the photo, such as its title, print as empty cells, and the negative
  // latitude keeps its sign.
  EXPECT_EQ("Pics|3|24|640|480|72|96||||||1234|Mk|||-33000000|151000000|1",
            Shell(file, "select DisplayPath, PhotoColors, PhotoDepth, PhotoWidth, PhotoHeight, PhotoHorizontalDPI, "
                        "PhotoVerticalDPI, PhotoTitle, PhotoSubject, PhotoTags, PhotoComments, PhotoAuthor, "
                        "PhotoDateTaken, PhotoCameraMaker, PhotoCameraModel, PhotoLocation, PhotoLatitude, "
                        "PhotoLongitude, MusicName is null and TranscodingType is null from XFILES where Id = 2;"));
  EXPECT_EQ("v3.mp4|V|1.5|3|10,20,30\nv0.mp4|V|1.5|0|",
            Shell(file, "select FileHandle, VideoTitle, VideoAspectRatio, Chapters, ChapterOffsets from XFILES where "
                        "VideoTitle is not null order by Id;"));
  // The media kind is which part's columns are set: an empty title still makes a photo.
  EXPECT_EQ("1|2|4|4|0",
            Shell(file, "select group_concat(case when MusicName is not null then 1 else (case when PhotoTitle is not "
                        "null then 2 else (case when VideoTitle is not null then 4 else 0 end) end) end, '|') from "
                        "XFILES;"));
  EXPECT_EQ("Pics||1|0|1|0|0", Shell(file, "select DisplayName, DisplayPath, IsFolder, Size, FileType, DateCreated, "
                                           "DateModified from XFILES where Id = 5;"));
}

// A second insert of the same (root, handle) breaks the unique index: 0, logged.
TEST(FileDatabaseInsertTest, DuplicateHandleIsRefused) {
  DatabaseFixture fixture;
  ASSERT_TRUE(fixture.Open());
  ASSERT_TRUE(fixture.Db().BeginFullUpdate(true, false, false, nullptr));
  EXPECT_GT(fixture.Db().AddFile(1, "a.mp3", kivtest::MakeXFile({"a.mp3"})), 0);
  LogCapture log;
  EXPECT_EQ(0, fixture.Db().AddFile(1, "a.mp3", kivtest::MakeXFile({"a.mp3"})));
  EXPECT_TRUE(log.Contains("insertXFile(): SQL error"));
  // A refused insert does not end the update: the next file is still accepted, and the revision
  // counts 2 additions, not 3.
  EXPECT_GT(fixture.Db().AddFile(1, "b.mp3", kivtest::MakeXFile({"b.mp3"})), 0);
  EXPECT_TRUE(fixture.Db().EndFullUpdate());
  EXPECT_EQ("2|2", Shell(fixture.File(), "select Revision, Additions from REVISIONS;"));
}

}  // namespace
