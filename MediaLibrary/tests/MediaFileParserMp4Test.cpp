/*
 * Feeds MPEG-4 audio fixtures to the parser and checks the resulting entry, the log lines of a
 * refusal and the embedded album art. Expected values come from fixed tables and from
 * AtomicParsley run on the same files, which therefore has to be installed. Each test builds its
 * own entry with a chosen file type, because that type steers the parser: the same bytes can be
 * refused as M4A and accepted as M4P. Log captures are opened before the call whose messages they
 * check. The last test runs the built command-line tool and searches its output.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "MediaLibrary/tests/MusicTestSupport.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::MediaFixture;
using kivtest::ShrunkSize;
using kivtest::ToolOutput;

KivFilePath PathOf(const std::string& name) { return KivFilePath(KivUtf8String(MediaFixture(name))); }

// The type is set by the caller and not taken from the name, so a test can pair a file with a type
// that does not fit it.
XFile EntryFor(const std::string& name, XFileType type) {
  XFile file({}, name, 1300000000, 1300000000, 1000, false);
  file.fileType = type;
  return file;
}

// Looks at the last three characters and falls back to M4A for anything but m4b and m4p. Names
// need at least three characters, as substr throws when the start wraps around.
XFileType TypeOf(const std::string& name) {
  std::string extension = name.substr(name.size() - 3);
  return extension == "m4b" ? FILETYPE_M4B : extension == "m4p" ? FILETYPE_M4P : FILETYPE_M4A;
}

TEST(ParseM4x, Table) {
  // Art is announced at the size it has after shrinking. The tiny cover is expected at its plain
  // file size, since it is small enough to stay as it is.
  const std::string cover = std::to_string(ShrunkSize(kivtest::ReadFile(MediaFixture("cover.jpg"))));
  const std::string tiny = std::to_string(kivtest::ReadFile(MediaFixture("tiny-cover.jpg")).size());
  // A case lists only the fields it is about; the others are not compared.
  struct {
    const char* file;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"aac.m4a",
       {{"fileType", "4"}, {"transcodingtype", "10"}, {"channels", "2"}, {"samplerate", "44100"},
        {"stoptime", "3023"}, {"bitrate", "64"}, {"usage", "0"}, {"albumarttype", "0"}}},
      {"aac-faststart.m4a", {{"fileType", "4"}, {"stoptime", "3023"}}},
      {"aac-mono.m4a", {{"channels", "1"}}},
      {"co64.m4a", {{"fileType", "4"}, {"bitrate", "64"}}},
      {"large-size.m4a", {{"fileType", "4"}, {"bitrate", "64"}}},
      {"aac-mp42.m4a", {{"fileType", "4"}, {"transcodingtype", "10"}}},
      {"alac.m4a", {{"fileType", "7"}, {"transcodingtype", "10"}, {"bitrate", "137"}, {"stoptime", "3000"}}},
      {"book.m4b", {{"fileType", "4"}, {"transcodingtype", "10"}}},
      {"book-tags.m4b", {{"fileType", "4"}, {"name", "Chapter"}, {"usage", "5"}, {"albumartsize", cover}}},
      // Several tracks: no track values for an M4P file, served raw.
      {"two-tracks.m4p", {{"fileType", "2"}, {"transcodingtype", "11"}, {"samplerate", "0"}, {"stoptime", "0"}}},
      {"tags.m4a",
       {{"name", "Mp4 Title"}, {"artist", "Mp4 Artist"}, {"albumartist", "Mp4 Band"},
        {"composer", "Mp4 Composer"}, {"album", "Mp4 Album"}, {"comment", "Mp4 comment"},
        {"year", "2009"}, {"genre", "Rock"}, {"tracknumber", "3"}, {"trackcount", "12"},
        {"discnumber", "1"}, {"disccount", "2"}, {"bpm", "120"}, {"compilation", "1"},
        {"usage", "5"}, {"albumarttype", "129"}, {"albumartsize", cover}}},
      {"alac-tags.m4a",
       {{"fileType", "7"}, {"name", "Lossless"}, {"genre", "Blues Rock"}, {"tracknumber", "4"},
        {"trackcount", "0"}, {"usage", "5"}}},
      {"art-tiny.m4a", {{"usage", "5"}, {"albumartsize", tiny}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The type going in comes from the extension, and the parser may replace it. A book enters as
    // M4B and leaves with 4, the value of a plain M4A file, and alac.m4a enters as M4A and leaves
    // with 7.
    XFile file = EntryFor(c.file, TypeOf(c.file));
    // Defaults are off, so that an expected name or number can only come from the file itself.
    ASSERT_TRUE(ParseM4x(&file, PathOf(c.file), false));
    auto fields = kivtest::MusicFields(file);
    for (const auto& [field, value] : c.expected) EXPECT_EQ(value, fields[field]) << field;
  }
}

TEST(ParseM4x, RefusalsAreLoggedAndClearTheEntry) {
  const std::string container = "does not seem to have a valid MPEG-4 container";
  struct {
    const char* file;
    std::string message;
    bool cleared;  // refused after the container was opened
  } cases[] = {
      {"aac-isom.m4a", "MP4 warning. File " + MediaFixture("aac-isom.m4a") + " with invalid 'ftyp' was skipped", true},
      {"sbr-mp42.m4a",
       "MP4 file skipped. Invalid type 64 and/or sub-type 2 or sbr 1 for file " + MediaFixture("sbr-mp42.m4a"),
       true},
      {"garbage.m4a", "Error, file " + MediaFixture("garbage.m4a") + " " + container, false},
      {"empty.m4a", container, false},
      {"mp3-named.m4a", container, false},
      {"stsz-overrun.m4a", container, false},
      {"chunk-past-end.m4a", container, false},
      {"cuts/tags-0.m4a", container, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    kivtest::LogCapture log;
    XFile file = EntryFor(c.file, FILETYPE_M4A);
    EXPECT_FALSE(ParseM4x(&file, PathOf(c.file), true));
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    // When the container cannot be opened, the refused entry still has its music part. When the
    // refusal comes later, over the brand or the codec, the music part is taken out again.
    EXPECT_EQ(c.cleared, !file.music.has_value());
  }
  // An M4P file is not an M4A one: its brand is not checked.
  XFile m4p = EntryFor("aac-isom.m4p", FILETYPE_M4P);
  // The path is the very file refused in the table above; only the type of the entry differs.
  EXPECT_TRUE(ParseM4x(&m4p, PathOf("aac-isom.m4a"), true));
  EXPECT_EQ(FILETYPE_M4P, m4p.fileType);
}

TEST(ParseM4x, InvalidUtf8TextIsEmptiedAndLogged) {
  kivtest::LogCapture log;
  XFile file = EntryFor("bad-utf8.m4a", FILETYPE_M4A);
  ASSERT_TRUE(ParseM4x(&file, PathOf("bad-utf8.m4a"), true));
  EXPECT_EQ("bad-utf8.m4a", file.music->name);  // the defaults fill the emptied name
  EXPECT_EQ("Good Artist", file.music->artist);
  // The bytes that are not valid appear in the log as the written-out text \xFF\xFE, so the
  // message itself stays readable.
  EXPECT_TRUE(log.Contains("Tag warning. Text of file " + MediaFixture("bad-utf8.m4a") +
                           " is not valid UTF-8 and is left out: <Bad\\xFF\\xFEx>"))
      << log.Text();
}

TEST(ParseM4x, AssertsItsTypeAndMusicPart) {
  kivtest::LogCapture log;
  // One entry breaks both preconditions: its type is not an MPEG-4 one and it already has a music
  // part. Each assertion is only logged, and the parse still succeeds.
  XFile file = EntryFor("aac.mp3", FILETYPE_MP3);
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  EXPECT_TRUE(ParseM4x(&file, PathOf("aac.m4a"), true));
  EXPECT_TRUE(log.Contains("Assertion failure <xfile.fileType == FILETYPE_M4V || xfile.fileType == "
                           "FILETYPE_M4A || xfile.fileType == FILETYPE_M4B || xfile.fileType == FILETYPE_M4P>"));
  EXPECT_TRUE(log.Contains("Assertion failure <(xfile.GetMediaType() != XMEDIA_TYPE_MUSIC)>"));
}

// Every atom AtomicParsley lists is what the parser stored.
TEST(ParseM4x, TagsEqualAtomicParsley) {
  for (const char* name : {"tags.m4a", "alac-tags.m4a"}) {
    SCOPED_TRACE(name);
    XFile file = EntryFor(name, FILETYPE_M4A);
    ASSERT_TRUE(ParseM4x(&file, PathOf(name), false));
    // The expected texts follow AtomicParsley's way of printing. A track number with a count reads
    // "3 of 12"; with a count of 0 it is the bare number, as for track 4 of alac-tags.m4a.
    const XMusic& m = *file.music;
    std::map<std::string, std::string> ours = {
        {"\xC2\xA9nam", m.name},     {"\xC2\xA9" "ART", m.artist},   {"aART", m.albumartist},
        {"\xC2\xA9wrt", m.composer}, {"\xC2\xA9" "alb", m.album},    {"\xC2\xA9" "cmt", m.comment},
        {"\xC2\xA9" "day", "2009-05-01"}, {"gnre", m.genre},        {"\xC2\xA9gen", m.genre},
        {"tmpo", std::to_string(m.bpm)}, {"cpil", m.compilation ? "true" : "false"},
        {"trkn", std::to_string(m.tracknumber) + (m.trackcount ? " of " + std::to_string(m.trackcount) : "")},
        {"disk", std::to_string(m.discnumber) + " of " + std::to_string(m.disccount)},
    };
    std::istringstream listing(ToolOutput("AtomicParsley '" + MediaFixture(name) + "' -t"));
    std::string line;
    int compared = 0;
    // The listing may begin with a byte order mark, which would otherwise hide the first atom from
    // a match on the whole line.
    std::regex atom("(?:\xEF\xBB\xBF)?Atom \"(.+)\" contains: (.*)");
    while (std::getline(listing, line)) {
      std::smatch match;
      // Atoms without an expected text are passed over. The count is asked first because indexing
      // the map with an unknown name would add an empty entry.
      if (!std::regex_match(line, match, atom) || !ours.count(match[1])) continue;
      EXPECT_EQ(match[2].str(), ours[match[1]]) << match[1];
      ++compared;
    }
    // Without a minimum the test would pass on an empty listing, or if the tool changed its
    // wording.
    EXPECT_GE(compared, 3);
    if (std::string(name) == "tags.m4a") {
      // The map has 13 names, but the genre stands under two of them and this file uses one, which
      // leaves 12.
      EXPECT_EQ(12, compared);
      // The entry keeps only the year, so the full date in the map is a fixed text and the parsed
      // value is checked here.
      EXPECT_EQ(2009, m.year);
    }
  }
}

TEST(ParseM4x, EmbeddedArtEqualsAtomicParsleyExtraction) {
  kivtest::TempDir dir;
  for (const char* name : {"tags.m4a", "alac-tags.m4a", "book-tags.m4b"}) {
    SCOPED_TRACE(name);
    std::string copy = dir.Path() + "/" + name;
    // The tool works on a copy in a temporary directory because it writes the extracted pictures
    // beside the file it reads.
    ASSERT_TRUE(kivtest::WriteFile(copy, kivtest::ReadFile(MediaFixture(name))));
    ToolOutput("cd '" + dir.Path() + "' && AtomicParsley '" + copy + "' -E");
    // Drops the four characters of the extension, since the picture's name is built from the rest:
    // tags.m4a gives tags_artwork_1.jpg.
    std::string stem = copy.substr(0, copy.size() - 4);
    std::string first = kivtest::ReadFile(stem + "_artwork_1.jpg");
    ASSERT_FALSE(first.empty());
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t length = 9;
    ASSERT_TRUE(ReadEmbeddedAlbumArt(PathOf(name), XFILE_USAGE_M4A_ALBUM_ART, &buffer, &length));
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole images.
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.get()), length) == first);
  }
  // Start values that no failed read would produce by itself: afterwards the length must be 0,
  // while the caller's buffer must still hold its 42.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[1]{42});
  uint32_t length = 9;
  for (const char* name : {"aac.m4a", "garbage.m4a", "cuts/tags-0.m4a"}) {
    EXPECT_FALSE(ReadEmbeddedAlbumArt(PathOf(name), XFILE_USAGE_M4A_ALBUM_ART, &buffer, &length)) << name;
    EXPECT_EQ(0u, length);
    EXPECT_EQ(42, buffer[0]);
  }
  // This file does have art, but the usage code names the ID3 reader, which must not find it.
  EXPECT_FALSE(ReadEmbeddedAlbumArt(PathOf("tags.m4a"), XFILE_USAGE_ID3_ALBUM_ART, &buffer, &length));
}

TEST(ParseM4x, EveryTruncationIsRefused) {
  std::string listing = ToolOutput("ls '" + MediaFixture("cuts") + "'");
  std::istringstream names(listing);
  std::string name;
  int count = 0;
  while (std::getline(names, name)) {
    XFile file = EntryFor(name, FILETYPE_M4A);
    EXPECT_FALSE(ParseM4x(&file, PathOf("cuts/" + name), true)) << name;
    ++count;
  }
  // Guards against a missing or empty directory, where the loop would check nothing and still
  // pass.
  EXPECT_GT(count, 60);
}

TEST(KivMediaTool, PrintsMp4Files) {
  const char* build = std::getenv("LUMIVAST_BINARY_DIR");
  // Without the environment variable the tool is looked for under "build", relative to the
  // directory the tests run in.
  std::string tool = std::string(build ? build : "build") + "/MediaLibrary/kiv-media-tool";
  std::string output = ToolOutput(tool + " info '" + MediaFixture("alac-tags.m4a") + "'");
  EXPECT_NE(std::string::npos, output.find("<fileType>FILETYPE-ALAC</fileType>"));
  EXPECT_NE(std::string::npos, output.find("<name>Lossless</name>"));
  output = ToolOutput(tool + " info '" + MediaFixture("two-tracks.m4p") + "'");
  EXPECT_NE(std::string::npos, output.find("<fileType>FILETYPE-M4P</fileType>"));
  output = ToolOutput(tool + " info '" + MediaFixture("book.m4b") + "'");
  EXPECT_NE(std::string::npos, output.find("<fileType>FILETYPE-M4A</fileType>"));
  // Here the tool prints the container's structure instead of the entry. The raw track atom shows
  // 03 and 0c, the same track 3 of 12 that the table above expects from the parser.
  output = ToolOutput(tool + " mp4 '" + MediaFixture("tags.m4a") + "'");
  for (const char* text : {"brand: M4A ", "tracks: 1", "es configuration: 12 10 56 e5 00",
                           "object type indication 0x40, audio object type 2", "samples 131",
                           "tag trkn[0]: 8 bytes: 00 00 00 03 00 0c 00 00", "tag covr[1]"}) {
    EXPECT_NE(std::string::npos, output.find(text)) << text;
  }
}

}  // namespace
