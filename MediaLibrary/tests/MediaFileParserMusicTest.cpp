/*
 * Runs the MP3 and FLAC parsers over small fixtures and checks the music entries against fixed
 * tables and against what ffprobe, mediainfo, metaflac, eyeD3 and id3v2 say about the same files,
 * so those tools must be installed. Files that should parse go through one helper, which builds
 * the entry, picks the parser by type and reports a refusal as a test failure. Tests of refusals
 * call the parsers themselves and read the captured log. Album art is checked in two steps, first
 * the size announced by the parse and then the bytes read back through the usage code. Genre
 * lookup and the command-line tool come last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "MediaLibrary/Id3Genres.h"
#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "MediaLibrary/tests/MusicTestSupport.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::JsonValue;
using kivtest::MediaFixture;
using kivtest::ShrunkSize;
using kivtest::ToolOutput;

// The display name can differ from the file on disk, which lets the tests of defaults try several
// names on one fixture.
XFile EntryFor(const std::string& displayName, XFileType type) {
  XFile file({}, displayName, 1300000000, 1300000000, 1000, false);
  file.fileType = type;
  return file;
}

KivFilePath PathOf(const std::string& name) { return KivFilePath(KivUtf8String(MediaFixture(name))); }

// Anything that does not end in .flac counts as MP3. The length test comes first because size() -
// 5 would wrap around for shorter names.
XFileType TypeOf(const std::string& name) {
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".flac") == 0 ? FILETYPE_FLAC
                                                                           : FILETYPE_MP3;
}

// Chooses by the entry's type and not by the name, so the caller has to set the type first.
bool ParseFixture(const std::string& name, XFile* file, bool fillDefaults) {
  return file->fileType == FILETYPE_FLAC ? ParseFLAC(file, PathOf(name), fillDefaults)
                                         : ParseMp3(file, PathOf(name), fillDefaults);
}

// Parses a fixture that must be accepted; the display name is the fixture's own unless given.
XFile Parse(const std::string& name, bool fillDefaults = false, std::string displayName = "") {
  // The type follows the fixture's name even when another display name is given; a display name
  // without an extension, such as "07a", is still parsed as MP3.
  XFile file = EntryFor(displayName.empty() ? name : displayName, TypeOf(name));
  EXPECT_TRUE(ParseFixture(name, &file, fillDefaults)) << name;
  // After a refusal the music part may be missing. The expectation above has already failed the
  // test by then, and an empty part lets callers read the fields without dereferencing an empty
  // optional.
  if (!file.music) file.SetMediaType(XMEDIA_TYPE_MUSIC);
  return file;
}

struct TagCase {
  const char* file;
  std::map<std::string, std::string> expected;
};

TEST(MediaFileParserMusic, TagsTable) {
  // Defaults are off, so an empty expected text means that the file gave nothing: plain.flac keeps
  // an empty name instead of its file name. Neighbouring cases mark where a rule ends. In
  // tpe2-only.mp3 the band also becomes the artist, while in empty-tpe1.mp3 the artist stays empty
  // beside the band. Genre "(200)Nu Metal" loses its number, but "(200)X" is kept whole.
  const TagCase cases[] = {
      {"track-3.mp3", {{"tracknumber", "3"}, {"trackcount", "0"}, {"discnumber", "2"}, {"disccount", "0"}}},
      {"track-3of12.mp3", {{"tracknumber", "3"}, {"trackcount", "12"}, {"discnumber", "2"}, {"disccount", "3"}}},
      {"genre-17.mp3", {{"genre", "Rock"}}},
      {"genre-17rock.mp3", {{"genre", "Rock"}}},
      {"genre-200nu.mp3", {{"genre", "Nu Metal"}}},
      {"genre-200x.mp3", {{"genre", "(200)X"}}},
      {"genre-999.mp3", {{"genre", "(999)"}}},
      {"genre-text.mp3", {{"genre", "Blues Rock"}}},
      {"plain.mp3", {{"genre", ""}, {"compilation", "0"}, {"usage", "0"}, {"transcodingtype", "10"}}},
      {"tpe2-only.mp3", {{"artist", "Band Only"}, {"albumartist", "Band Only"}}},
      {"empty-tpe1.mp3", {{"artist", ""}, {"albumartist", "Band"}}},
      {"comm.mp3", {{"comment", "Taken comment"}}},
      {"comm-empty.mp3", {{"comment", ""}}},
      {"latin1.mp3", {{"name", "Café Crème"}, {"artist", "Zoë"}, {"album", "Ålbum"}}},
      {"utf16.mp3", {{"name", "Tïtle ☃"}, {"artist", "Ärtist 𝄞"}, {"album", "Ålbum"}}},
      {"utf16be.mp3", {{"name", "Tïtle ☃"}, {"artist", "Ärtist 𝄞"}}},
      {"v24.mp3",
       {{"name", "Tïtle ☃"}, {"artist", "Ärtist 𝄞"}, {"album", "Ålbum"}, {"year", "2009"},
        {"tracknumber", "3"}, {"trackcount", "12"}, {"genre", "Rock"}, {"comment", "Taken comment"},
        {"compilation", "1"}, {"usage", "2"}}},
      {"v24-utf16be.mp3", {{"name", "Tïtle ☃"}, {"artist", "Ärtist 𝄞"}, {"comment", "Be comment"}}},
      {"mono.mp3", {{"channels", "1"}}},
      {"cbr.mp3", {{"channels", "2"}, {"samplerate", "44100"}}},
      {"tcmp.mp3", {{"compilation", "1"}, {"name", "Compiled"}}},
      {"numbers.mp3", {{"year", "1999"}, {"bpm", "120"}, {"name", "Numbers"}}},
      {"lame-tags.mp3",
       {{"name", "Lame Title"}, {"artist", "Lame Artist"}, {"album", "Lame Album"}, {"year", "2009"},
        {"tracknumber", "3"}, {"trackcount", "12"}, {"genre", "Rock"}, {"comment", ""},
        {"usage", "2"}, {"albumarttype", "0"}}},
      {"stereo.flac",
       {{"name", "Flac Title"}, {"artist", "Flac Artist"}, {"album", "Flac Album"},
        {"comment", "Flac comment"}, {"year", "2009"}, {"tracknumber", "5"}, {"genre", "Flac Genre"},
        {"channels", "2"}, {"samplerate", "44100"}, {"usage", "7"}, {"albumarttype", "129"},
        {"transcodingtype", "10"}}},
      {"plain.flac", {{"name", ""}, {"usage", "0"}, {"albumarttype", "0"}}},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto fields = kivtest::MusicFields(Parse(c.file));
    for (const auto& [field, value] : c.expected) EXPECT_EQ(value, fields[field]) << field;
  }
}

// The tag forms of the tools users have (tests/media/make-fixtures.sh), each holding the
// same texts beyond ASCII: every one reads as the text written.
TEST(MediaFileParserMusic, TagFormsOfCommonToolsReadAsWritten) {
  const std::map<std::string, std::string> texts = {
      {"name", "Ørsted Über"}, {"artist", "Bjørk Ærø"}, {"album", "Tëst Ålbum"}};
  // The three texts contain letters that take different bytes in Latin-1, UTF-8 and UTF-16, so
  // reading a tag with the wrong encoding cannot give the expected result.
  for (const char* file : {"form-lame.mp3",            // ID3v2.3 UTF-16 (FF FE) + ID3v1
                           "form-lame-v2only.mp3",     // ID3v2.3 UTF-16
                           "form-lame-latin1.mp3",     // ID3v2.3 Latin-1 + ID3v1
                           "form-lame-v1only.mp3",     // ID3v1, all eight bits
                           "form-ffmpeg-v24.mp3",      // ID3v2.4 UTF-8
                           "form-ffmpeg-v24-v1.mp3",   // ID3v2.4 UTF-8 + ID3v1
                           "form-mutagen-utf16be.mp3"  // ID3v2.4 UTF-16BE
       }) {
    SCOPED_TRACE(file);
    auto fields = kivtest::MusicFields(Parse(file));
    for (const auto& [field, value] : texts) EXPECT_EQ(value, fields[field]) << field;
  }
  // The ID3v2 title wins; the ID3v1 fields fill what the ID3v2 tag leaves out.
  auto fills = kivtest::MusicFields(Parse("form-v1-fills.mp3"));
  // The "(v2)" in the title shows which tag it was read from; the other values show that the older
  // tag is consulted field by field and not only when the newer one is absent.
  const std::map<std::string, std::string> filled = {
      {"name", "Ørsted Über (v2)"}, {"artist", "Bjørk Ærø"}, {"album", "Tëst Ålbum"},
      {"year", "1999"}, {"tracknumber", "4"}, {"genre", "Jazz"}};
  for (const auto& [field, value] : filled) EXPECT_EQ(value, fills[field]) << field;
}

// The first of two leading tags counts; a damaged frame is left out (named in the log) and
// the song is shared with the frames around it.
TEST(MediaFileParserMusic, FirstTagAndUndamagedFramesAreRead) {
  auto first = kivtest::MusicFields(Parse("two-tags.mp3"));
  EXPECT_EQ("Fïrst", first["name"]);
  EXPECT_EQ("First Artist", first["artist"]);
  EXPECT_EQ("", first["album"]);
  kivtest::LogCapture log;
  auto kept = kivtest::MusicFields(Parse("damaged-frame.mp3"));
  EXPECT_EQ("Kept Tïtle", kept["name"]);
  EXPECT_EQ("Kept Album", kept["album"]);
  // The artist is the one text lost to the damaged frame. The title and album are still read, so
  // the parser steps over the frame instead of giving up on the tag.
  EXPECT_EQ("", kept["artist"]);
  EXPECT_TRUE(log.Contains("MP3 warning. File " + MediaFixture("damaged-frame.mp3") +
                           ": ID3v2 compressed frame does not inflate to its declared size"))
      << log.Text();
  // Both agree with what ffprobe reads.
  for (const char* name : {"two-tags.mp3", "damaged-frame.mp3"}) {
    std::string probe = ToolOutput("ffprobe -v error -show_format -of json '" + MediaFixture(name) + "'");
    // The search starts at the tags object, so that a key of the same name earlier in the output
    // cannot be taken. If the object were missing, substr would throw and fail the test.
    EXPECT_EQ(JsonValue(probe.substr(probe.find("\"tags\"")), "title"), Parse(name).music->name) << name;
  }
}

TEST(MediaFileParserMusic, DefaultsTakeTrackFromNameOnlyWithAlbum) {
  // A track number is taken from the display name only if it starts with exactly two digits and
  // the tag has an album but no track. "03 - Intro.mp3" gives 3 with an album and 0 without; 107
  // and 7 have the wrong number of digits, and "07a" has a letter right behind them. A track in
  // the tag wins: 3 stays 3 although the name says 09.
  struct {
    const char* file;
    const char* displayName;
    int track;
  } cases[] = {
      {"album.mp3", "03 - Intro.mp3", 3},   {"plain.mp3", "03 - Intro.mp3", 0},
      {"album.mp3", "107 Song.mp3", 0},     {"album.mp3", "07a", 0},
      {"album.mp3", "7 Song.mp3", 0},       {"track-3.mp3", "09 - Other.mp3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.displayName);
    XFile file = Parse(c.file, true, c.displayName);
    EXPECT_EQ(c.track, file.music->tracknumber);
  }
  XFile named = Parse("plain.mp3", true, "03 - Intro.mp3");
  // The default name is the whole display name, with the number and the extension left in.
  EXPECT_EQ("03 - Intro.mp3", named.music->name);
  // The play time is set to the stop time and the start to 0, so the defaults describe the song
  // from beginning to end.
  EXPECT_EQ(named.music->stoptime, named.music->time);
  EXPECT_EQ(0u, named.music->starttime);
}

TEST(MediaFileParserMusic, FillMusicDefaultsSetsZerosToStereoAt44100) {
  XFile file = EntryFor("song.mp3", FILETYPE_MP3);
  file.SetMediaType(XMEDIA_TYPE_MUSIC);
  // Only the channels are cleared by hand; the sample rate is left as a new music part has it. The
  // start time of 5 is there to show that it is overwritten and not merely filled when zero.
  file.music->channels = 0;
  file.music->stoptime = 4000;
  file.music->starttime = 5;
  FillMusicDefaults(&file);
  EXPECT_EQ(2, file.music->channels);
  EXPECT_EQ(44100u, file.music->samplerate);
  EXPECT_EQ(4000u, file.music->time);
  EXPECT_EQ(0u, file.music->starttime);
  EXPECT_EQ("song.mp3", file.music->name);
}

TEST(MediaFileParserMusic, StreamValuesAgreeWithFfprobeAndMediainfo) {
  for (const char* name : {"cbr.mp3", "mono.mp3", "vbr-xing.mp3", "plain.mp3", "lame-tags.mp3",
                           "stereo.flac", "plain.flac"}) {
    SCOPED_TRACE(name);
    // The music part is copied because Parse returns a temporary: a reference into it would dangle
    // after this statement.
    XMusic music = *Parse(name).music;
    std::string probe = ToolOutput("ffprobe -v error -show_streams -show_format -of json '" +
                                   MediaFixture(name) + "'");
    std::string info = ToolOutput("mediainfo --Output=JSON '" + MediaFixture(name) + "'");
    std::smatch track;
    ASSERT_TRUE(std::regex_search(info, track, std::regex("\"@type\"\\s*:\\s*\"Audio\"")));
    // mediainfo lists a general track before the audio track, and both have a duration. Cutting
    // the text at the audio track makes the lookups below read the stream's values.
    std::string audio = info.substr(static_cast<std::size_t>(track.position(0)));
    EXPECT_EQ(JsonValue(probe, "channels"), std::to_string(music.channels));
    EXPECT_EQ(JsonValue(audio, "Channels"), std::to_string(music.channels));
    EXPECT_EQ(JsonValue(probe, "sample_rate"), std::to_string(music.samplerate));
    EXPECT_EQ(JsonValue(audio, "SamplingRate"), std::to_string(music.samplerate));
    // Both tools give seconds with fractions and the entry holds milliseconds. A difference of up
    // to one second is allowed because the parser may report whole seconds.
    EXPECT_NEAR(std::stod(JsonValue(probe, "duration")) * 1000, music.stoptime, 1000);
    EXPECT_NEAR(std::stod(JsonValue(audio, "Duration")) * 1000, music.stoptime, 1000);
    // The stream's bit rate for MP3; FLAC's is the whole file's over its play time.
    double expected = std::stod(JsonValue(audio, "BitRate")) / 1000;
    if (TypeOf(name) == FILETYPE_FLAC) {
      // ffprobe prints a bit rate for the whole file in its format object, so the search has to
      // begin there to get that one.
      expected = std::stod(JsonValue(probe.substr(probe.find("\"format\"")), "bit_rate")) / 1000;
    }
    // Five percent either way: for 128 kbit/s, anything from 121.6 to 134.4 passes.
    EXPECT_NEAR(expected, music.bitrate, expected * 0.05);
  }
}

// The duration of a VBR or ABR file comes from its Xing or VBRI frame count, never from
// the file's size: album art in the tag is no audio.
TEST(MediaFileParserMusic, Mp3DurationsAgreeWithFfprobe) {
  // The list mixes constant, average and variable bit rates, files with and without art, and low
  // sample rates. A duration worked out from the file size would be too long wherever a picture
  // adds bytes that are not sound.
  for (const char* name : {"cbr.mp3", "plain.mp3", "cbr-art.mp3", "vbr-xing.mp3", "vbr-art.mp3",
                           "abr-art.mp3", "vbr-22k-mono.mp3", "vbr-32k-mono.mp3", "vbr-8k.mp3", "vbri.mp3"}) {
    SCOPED_TRACE(name);
    XMusic music = *Parse(name).music;
    std::string probe = ToolOutput("ffprobe -v error -show_entries format=duration:stream=bit_rate -of json '" +
                                   MediaFixture(name) + "'");
    double probeMs = std::stod(JsonValue(probe, "duration")) * 1000;
    // Whole seconds, as id3lib's durations of files without a frame count.
    EXPECT_LE(music.stoptime, probeMs + 1);
    // Together with the check above, this allows rounding down but not up. If ffprobe reads 3,500
    // ms, then 3,000 passes, while 2,500 is too short and 4,000 too long.
    EXPECT_GT(music.stoptime + 1000, probeMs);
    double kbps = std::stod(JsonValue(probe, "bit_rate")) / 1000;
    // The bit rate is a whole number, so the margin never drops below 1. At 8 kbit/s five percent
    // would be only 0.4, less than rounding alone can cost; from 20 kbit/s upwards the percentage
    // takes over.
    EXPECT_NEAR(kbps, music.bitrate, std::max(1.0, kbps * 0.05));  // whole kbit/s
  }
}

TEST(MediaFileParserMusic, TagTextsAgreeWithFfprobeAndMetaflac) {
  for (const char* name : {"lame-tags.mp3", "latin1.mp3", "utf16.mp3", "utf16be.mp3", "v24.mp3",
                           "v24-utf16be.mp3", "stereo.flac"}) {
    SCOPED_TRACE(name);
    XMusic music = *Parse(name).music;
    std::string probe = ToolOutput("ffprobe -v error -show_format -of json '" + MediaFixture(name) + "'");
    std::string tags = probe.substr(probe.find("\"tags\""));
    // The pattern accepts both spellings because the names of the keys are in lower case for some
    // formats and in capitals for others.
    EXPECT_EQ(JsonValue(tags, "(?:title|TITLE)"), music.name);
    EXPECT_EQ(JsonValue(tags, "(?:artist|ARTIST)"), music.artist);
  }
  XMusic flac = *Parse("stereo.flac").music;
  std::string list = ToolOutput("metaflac --list --block-type=VORBIS_COMMENT '" +
                                MediaFixture("stereo.flac") + "'");
  // The texts come from the parsed entry, but the track is written out as "05": the entry holds
  // the number 5 and has lost the leading zero that the file has.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"TITLE", flac.name}, {"ARTIST", flac.artist}, {"ALBUM", flac.album},
           {"COMMENT", flac.comment}, {"GENRE", flac.genre}, {"tracknumber", "05"}}) {
    // The colon in front and the line break behind tie the match to a complete comment, so a value
    // that is only the beginning of the stored text does not pass.
    EXPECT_NE(std::string::npos, list.find(": " + key + "=" + value + "\n")) << key;
  }
}

TEST(MediaFileParserMusic, AlbumArtIsAnnouncedAtItsShrunkSize) {
  std::string big = kivtest::ReadFile(MediaFixture("big-cover.jpg"));
  std::string tiny = kivtest::ReadFile(MediaFixture("tiny-cover.jpg"));
  // Makes sure the fixture is large enough, over 153,600 bytes, for the shrinking to be put to the
  // test at all.
  ASSERT_GT(big.size(), 150u * 1024);
  uint32_t bigShrunk = ShrunkSize(big);
  // The two covers take different ways: the big one must come out at less than a quarter of its
  // size, the tiny one byte for byte as long as before.
  EXPECT_LT(bigShrunk, big.size() / 4);
  EXPECT_EQ(tiny.size(), ShrunkSize(tiny));
  for (const char* name : {"art-big.mp3", "art-big.flac"}) {
    EXPECT_EQ(bigShrunk, Parse(name).music->albumartsize) << name;
  }
  for (const char* name : {"art-tiny.mp3", "art-tiny.flac"}) {
    EXPECT_EQ(tiny.size(), Parse(name).music->albumartsize) << name;
  }
}

// Returns the picture's bytes, or an empty string when none is found. The length starts at 7 so
// that a failed read has to set it to 0 for the check to pass.
std::string ReadArt(const std::string& name, int source) {
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t length = 7;
  if (!ReadEmbeddedAlbumArt(PathOf(name), source, &buffer, &length)) {
    EXPECT_EQ(0u, length);
    return "";
  }
  // Built with an explicit length, because image data contains zero bytes at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(buffer.get()), length);
}

TEST(MediaFileParserMusic, EmbeddedArtEqualsWhatEyeD3AndMetaflacExtract) {
  kivtest::TempDir dir;
  ToolOutput("eyeD3 -Q --write-images '" + dir.Path() + "' '" + MediaFixture("art-big.mp3") +
             "' >/dev/null");
  std::string eyed3 = kivtest::ReadFile(dir.Path() + "/FRONT_COVER.jpg");
  // If the tool were missing or wrote nothing, both sides of the next comparison could be empty
  // and equal; this check rules that out.
  ASSERT_FALSE(eyed3.empty());
  EXPECT_TRUE(ReadArt("art-big.mp3", XFILE_USAGE_ID3_ALBUM_ART) == eyed3);
  ToolOutput("metaflac --export-picture-to='" + dir.Path() + "/flac.jpg' '" +
             MediaFixture("art-big.flac") + "'");
  std::string metaflac = kivtest::ReadFile(dir.Path() + "/flac.jpg");
  ASSERT_FALSE(metaflac.empty());
  EXPECT_TRUE(ReadArt("art-big.flac", XFILE_USAGE_FLAC_ALBUM_ART) == metaflac);
  // The source code decides the reader; a wrong one finds nothing.
  EXPECT_EQ("", ReadArt("art-big.flac", XFILE_USAGE_ID3_ALBUM_ART));
  EXPECT_EQ("", ReadArt("art-big.mp3", XFILE_USAGE_FLAC_ALBUM_ART));
  EXPECT_EQ("", ReadArt("art-big.mp3", XFILE_USAGE_M4A_ALBUM_ART));
  // Here the usage code fits the format, but the file has no picture, and the result is the same
  // as for a wrong code.
  EXPECT_EQ("", ReadArt("plain.mp3", XFILE_USAGE_ID3_ALBUM_ART));
}

// mutagen writes a FLAC picture declaring 0x0 unless told its size: the picture is found
// by its type and data, announced and read back whole.
TEST(MediaFileParserMusic, FlacPictureDeclaring0x0IsFound) {
  std::string cover = kivtest::ReadFile(MediaFixture("cover.jpg"));
  // First confirms that the fixture really declares a width of 0, since a fixture made again with
  // other settings would no longer test this.
  ASSERT_NE(std::string::npos, ToolOutput("metaflac --list --block-type=PICTURE '" +
                                          MediaFixture("art-0x0.flac") + "'").find("width: 0"));
  XFile file = Parse("art-0x0.flac");
  EXPECT_EQ(XFILE_USAGE_FLAC_ALBUM_ART, file.usage);
  EXPECT_EQ(ShrunkSize(cover), file.music->albumartsize);
  EXPECT_TRUE(ReadArt("art-0x0.flac", XFILE_USAGE_FLAC_ALBUM_ART) == cover);
  // The counterpart: a FLAC file with no picture announces a size of 0.
  XFile none = Parse("plain.flac");
  EXPECT_EQ(0u, none.music->albumartsize);
}

TEST(MediaFileParserMusic, PicturesChosenFrontThenOtherThenBack) {
  // Each fixture is tied to the image it should give, so the order of preference is checked by
  // content and not by the picture's declared type.
  struct {
    const char* file;
    const char* image;  // "" for none of the three types
  } cases[] = {
      {"apic-front.mp3", "cover.jpg"},
      {"apic-other.mp3", "other.jpg"},
      {"apic-back.mp3", "back.png"},
      {"apic-leaflet.mp3", ""},
      {"v24.mp3", "cover.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    XFile file = Parse(c.file);
    // The usage is set for all five files, even for apic-leaflet.mp3, whose picture is none of the
    // accepted types. That entry announces a size of 0, and reading its art finds nothing.
    EXPECT_EQ(XFILE_USAGE_ID3_ALBUM_ART, file.usage);
    std::string image = *c.image ? kivtest::ReadFile(MediaFixture(c.image)) : "";
    EXPECT_EQ(*c.image ? ShrunkSize(image) : 0u, file.music->albumartsize);
    EXPECT_TRUE(ReadArt(c.file, XFILE_USAGE_ID3_ALBUM_ART) == image);
  }
}

TEST(MediaFileParserMusic, VbrWithoutXingIsRefused) {
  kivtest::LogCapture log;
  XFile file = EntryFor("vbr-noxing.mp3", FILETYPE_MP3);
  EXPECT_FALSE(ParseMp3(&file, PathOf("vbr-noxing.mp3"), true));
  EXPECT_TRUE(log.Contains("File skipped. The MP3 file " + MediaFixture("vbr-noxing.mp3") +
                           " is suspected to be VBR with no XING header."));
  // The variable bit rate alone is no reason for refusal: with the header present such a file is
  // accepted.
  EXPECT_EQ(10u, Parse("vbr-xing.mp3").music->transcodingtype);
  EXPECT_EQ(128u, Parse("cbr.mp3").music->bitrate);
}

// Text that is not UTF-8 is left out with a warning that names the file, never an
// assertion.
TEST(MediaFileParserMusic, FlacVorbisCommentsAreValidatedAsUtf8) {
  kivtest::LogCapture log;
  XFile file = Parse("bad-utf8.flac");
  // The name stays empty because Parse leaves the defaults off; with them on, the display name
  // would take its place.
  EXPECT_EQ("", file.music->name);
  EXPECT_EQ("Good Artist", file.music->artist);
  EXPECT_TRUE(log.Contains("Tag warning. Text of file " + MediaFixture("bad-utf8.flac") +
                           " is not valid UTF-8 and is left out: <Bad\\xFF\\xFEx>"))
      << log.Text();
  EXPECT_FALSE(log.Contains("Assertion failure"));
}

TEST(MediaFileParserMusic, WmaIsRefusedUntouched) {
  kivtest::LogCapture log;
  XFile file = EntryFor("tone.wma", FILETYPE_WMA);
  EXPECT_FALSE(ParseSfa(&file, PathOf("tone.wma")));
  // The entry had no music part before the call and must not have been given one by the refusal.
  EXPECT_FALSE(file.music.has_value());
  EXPECT_TRUE(log.Contains("WMA Error. WMA file unsupported on this platform: " +
                           MediaFixture("tone.wma")));
}

// A tag whose frames are damaged leaves those frames out: the audio decides.
TEST(MediaFileParserMusic, DamagedFramesAreLeftOutWithTheirName) {
  // The first four files have damage in the tag and a message to look for. The last has no
  // message, so its title alone shows that the first tag was used.
  struct {
    const char* file;
    const char* message;
    const char* title;
  } cases[] = {
      {"frame-overrun.mp3", "ID3v2 frame size runs past the tag", ""},
      {"inflate-bomb.mp3", "ID3v2 frame declares an inflated size out of bounds", ""},
      {"extended-overrun.mp3", "ID3v2 extended header size runs past the tag", ""},
      {"bad-frame-id.mp3", "malformed ID3v2 frame id", ""},
      {"second-tag-bad.mp3", nullptr, "First"},  // the second tag's frames are never read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    kivtest::LogCapture log;
    XFile file = Parse(c.file);
    EXPECT_EQ(c.title, file.music->name);
    // A play time above zero shows that the parser went on to the sound after leaving the frames
    // out.
    EXPECT_GT(file.music->stoptime, 0u);
    if (c.message) {
      EXPECT_TRUE(log.Contains("MP3 warning. File " + MediaFixture(c.file) + ": " + c.message)) << log.Text();
    }
  }
}

TEST(MediaFileParserMusic, HostileFilesAreRefusedWithTheirName) {
  // The type is taken from the name and not the content, which sends flac-named.mp3 to the MP3
  // parser and mp3-named.flac to the FLAC parser. Empty files, files of zeros and cut files must
  // be refused with the same kind of message as a wrong format.
  struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"tag-cut.mp3", "ID3v2 tag size runs past the end of the file"},
      {"tag-past-file.mp3", "ID3v2 tag size runs past the end of the file"},
      {"zeros.mp3", "MP3 error. Not tag found"},
      {"garbage.mp3", "MP3 error. Not tag found"},
      {"flac-named.mp3", "MP3 error. Not tag found"},
      {"empty.mp3", "MP3 error. Not tag found"},
      {"zeros.flac", "does not seem to have a valid headers"},
      {"garbage.flac", "does not seem to have a valid headers"},
      {"mp3-named.flac", "does not seem to have a valid headers"},
      {"truncated.flac", "does not seem to have a valid headers"},
      {"empty.flac", "does not seem to have a valid headers"},
      {"mono.flac", "Unsupported FLAC file"},
      {"bits24.flac", "Unsupported FLAC file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    kivtest::LogCapture log;
    XFile file = EntryFor(c.file, TypeOf(c.file));
    EXPECT_FALSE(ParseFixture(c.file, &file, true));
    std::vector<std::string> lines = log.Lines();
    bool named = false;
    for (const std::string& line : lines) {
      // Message and path have to stand on the same line. Two separate searches of the log would
      // also accept a message about one file next to the name of another.
      named |= line.find(c.message) != std::string::npos &&
               line.find(MediaFixture(c.file)) != std::string::npos;
    }
    EXPECT_TRUE(named) << log.Text();
    // The art reader opens the file by itself, without the parser's verdict, so it has to turn
    // down the same files on its own.
    EXPECT_EQ("", ReadArt(c.file, TypeOf(c.file) == FILETYPE_FLAC ? XFILE_USAGE_FLAC_ALBUM_ART
                                                                   : XFILE_USAGE_ID3_ALBUM_ART));
  }
  kivtest::LogCapture log;
  XFile file = EntryFor("mono.flac", FILETYPE_FLAC);
  // The refusal itself was checked in the loop, so the result is ignored and only the values in
  // the message count. The 132,300 samples at 44,100 per second are 3 seconds; the one channel is
  // what sets this file apart from the accepted stereo ones.
  ParseFLAC(&file, PathOf("mono.flac"), true);
  EXPECT_TRUE(log.Contains("Unsupported FLAC file " + MediaFixture("mono.flac") +
                           " with type=0, channels=1, bps=16, total samples 132300, sample rate 44100"));
}

TEST(MediaFileParserMusic, SecondParseOfAMusicEntryIsLogged) {
  XFile file = Parse("cbr.mp3");
  kivtest::LogCapture log;
  // The entry still has its music part from the first parse. That breaks a precondition, which is
  // logged, but the file is parsed again and accepted.
  EXPECT_TRUE(ParseMp3(&file, PathOf("cbr.mp3"), true));
  EXPECT_TRUE(log.Contains("Assertion failure <(xfile.GetMediaType() != XMEDIA_TYPE_MUSIC)>"));
  XFile flac = Parse("stereo.flac");
  EXPECT_TRUE(ParseFLAC(&flac, PathOf("stereo.flac"), true));
  // The FLAC parser reports the same situation with a message of its own that names the file, not
  // with an assertion.
  EXPECT_TRUE(log.Contains("ParseFLAC: the entry of " + MediaFixture("stereo.flac") + " already holds a music part"));
  // A wrong type is also only logged. The parser is called directly here because choosing it by
  // type would not reach it with an M4A entry.
  XFile wrongType = EntryFor("cbr.mp3", FILETYPE_M4A);
  EXPECT_TRUE(ParseMp3(&wrongType, PathOf("cbr.mp3"), true));
  EXPECT_TRUE(log.Contains("Assertion failure <xfile.fileType == FILETYPE_MP3>"));
}

TEST(Id3Genres, TableEqualsId3v2List) {
  std::string list = ToolOutput("id3v2 -L");
  // Picks out each number with its name. The name is matched as briefly as possible so that the
  // blanks padding the line are not taken into it.
  std::regex line(R"(\s*(\d+): (.*?)\s*(\n|$))");
  int count = 0;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), line); it != std::sregex_iterator();
       ++it, ++count) {
    int number = std::stoi((*it)[1]);
    // Has to stop the test: comparing a string with a null pointer on the next line would be
    // undefined behaviour.
    ASSERT_NE(nullptr, GetId3v1GenreName(number)) << number;
    EXPECT_EQ((*it)[2].str(), GetId3v1GenreName(number));
  }
  // Shows that no entry is missing from the tool's list and, at the same time, that the listing
  // was not empty.
  EXPECT_EQ(kId3v1GenreCount, count);
  // Numbers just below and just above the table give a null pointer, so callers have to test the
  // result before using it as text.
  EXPECT_EQ(nullptr, GetId3v1GenreName(-1));
  EXPECT_EQ(nullptr, GetId3v1GenreName(kId3v1GenreCount));
}

TEST(Id3Genres, Rule) {
  // Numbers 0 to 147 are looked up, so "(147)" becomes Synthpop while "(148)" stays as written.
  // Above the table, text after the bracket is used if it has more than one character: "(254)Ok"
  // gives "Ok" but "(200)X" is unchanged. At 255 this ends, and "(255)Ok" is kept whole. Anything
  // not formed as a number in brackets comes back as it was, and so does "(99999999999)", which
  // does not fit a 32-bit integer.
  const std::pair<const char*, const char*> cases[] = {
      {"(17)", "Rock"},          {"(17)Rock", "Rock"},     {"(0)", "Blues"},
      {"(147)", "Synthpop"},     {"(148)", "(148)"},       {"(200)Nu Metal", "Nu Metal"},
      {"(200)X", "(200)X"},      {"(254)Ok", "Ok"},        {"(255)Ok", "(255)Ok"},
      {"(999)", "(999)"},        {"Blues Rock", "Blues Rock"}, {"(17", "(17"},
      {"(RX)", "(RX)"},          {"()", "()"},             {"", ""},
      {"(99999999999)", "(99999999999)"},
  };
  for (const auto& [text, genre] : cases) EXPECT_EQ(genre, ResolveId3Genre(text)) << text;
}

TEST(KivMediaTool, InfoPrintsMusicEntries) {
  const char* build = std::getenv("LUMIVAST_BINARY_DIR");
  std::string tool = std::string(build ? build : "build") + "/MediaLibrary/kiv-media-tool";
  std::string output;
  // The exit status is checked as well as the text. Error output is dropped so that log lines
  // cannot be mistaken for part of the entry.
  ASSERT_EQ(0, kivtest::RunCommand(tool + " info '" + MediaFixture("lame-tags.mp3") + "' 2>/dev/null", &output));
  EXPECT_NE(std::string::npos, output.find("<fileType>FILETYPE-MP3</fileType>"));
  EXPECT_NE(std::string::npos, output.find("<name>Lame Title</name>"));
  ASSERT_EQ(0, kivtest::RunCommand(tool + " info '" + MediaFixture("stereo.flac") + "' 2>/dev/null", &output));
  EXPECT_NE(std::string::npos, output.find("<tracknumber>5</tracknumber>"));
  // A file the parser refuses must give a status other than 0, so that scripts notice the refusal
  // without reading the output.
  EXPECT_NE(0, kivtest::RunCommand(tool + " info '" + MediaFixture("vbr-noxing.mp3") + "' 2>/dev/null"));
}

}  // namespace
