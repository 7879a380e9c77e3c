// Catalogue entries: documents, built and read defaults, media parts and their copies.
#include "Xml/XFile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Shared/KivOpt/KivFileType.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/XmlCatalogueTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmlcataloguetest::kProlog;
using xmlcataloguetest::kCodingError;

// Checks single catalogue entries: the text they are written as, the constructor for scanned
// files, the usage and file-type codes, and the rules for the music, photo and video parts. An
// entry should hold at most one part, and much here tests what happens when it holds none or two.
// Two sets of defaults run through the tests: the values a constructed object has, spelled out in
// the constants below, and the reset values that soap_default() and the reader give, such as 0
// channels instead of 2.
const char kDefaultFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<XFile xsi:type=\"XFile\"><xml-message-name>XFile</xml-message-name><id>0</id>"
    "<displayName></displayName><isFolder>false</isFolder><size>0</size><dateCreated>0</dateCreated>"
    "<dateModified>0</dateModified><fileType>FILETYPE-INVALID</fileType>"
    "<usage>XFILE-USAGE-NONE</usage></XFile>";

// These are the constructed values. Channels and kind are 2 here but 0 in a part created by the
// reader, so this text cannot serve as the expectation for a part that was read.
const char kDefaultMusic[] =
    "<music xsi:type=\"XMusic\"><xml-message-name>XMusic</xml-message-name>"
    "<transcodingtype>XFILE-NO-TRANSCODING</transcodingtype><channels>2</channels><kind>2</kind>"
    "<name></name><album></album><artist></artist><albumartist></albumartist><composer></composer>"
    "<comment></comment><genre></genre><year>0</year><time>0</time><starttime>0</starttime>"
    "<stoptime>0</stoptime><trackcount>0</trackcount><tracknumber>0</tracknumber>"
    "<disccount>0</disccount><discnumber>0</discnumber><compilation>0</compilation>"
    "<bitrate>0</bitrate><samplerate>0</samplerate><bpm>0</bpm><albumartsize>0</albumartsize>"
    "<albumarttype>FILETYPE-UNKNOWN</albumarttype></music>";

// Latitude and longitude are constructed as -1, which HasGpsPosition() takes as no position; a
// part created by the reader has 0 in both.
const char kDefaultPhoto[] =
    "<photo xsi:type=\"XPhoto\"><xml-message-name>XPhoto</xml-message-name><colors>0</colors>"
    "<depth>0</depth><width>0</width><height>0</height><horizontalDPI>0</horizontalDPI>"
    "<verticalDPI>0</verticalDPI><orientation>0</orientation><title></title><subject></subject>"
    "<tags></tags><comments></comments><author></author><dateTaken>0</dateTaken>"
    "<cameraMaker></cameraMaker><cameraModel></cameraModel><location></location>"
    "<latitude>-1</latitude><longitude>-1</longitude></photo>";

// The chapter count is written even at 0, whereas the offsets have no element because their list
// is not held.
const char kDefaultVideo[] =
    "<video xsi:type=\"XVideo\"><xml-message-name>XVideo</xml-message-name>"
    "<transcodingtype>XFILE-NO-TRANSCODING</transcodingtype><title></title><dateTaken>0</dateTaken>"
    "<width>0</width><height>0</height><aspect-ratio>0</aspect-ratio><duration>0</duration>"
    "<bit-rate>0</bit-rate><audio-channels>0</audio-channels>"
    "<audio-sample-rate>0</audio-sample-rate><num-chapters>0</num-chapters></video>";

// Puts a part behind the entry's last field: "</XFile>" has 8 characters, so the size less 8 is
// where the closing tag starts.
std::string Wrapped(const std::string& part) {
  return std::string(kDefaultFile).insert(std::string(kDefaultFile).size() - 8, part);
}

TEST(XFileTest, DefaultEntryAndEachDefaultPart) {
  XFile file;
  EXPECT_EQ(KivXmlToString(file), kDefaultFile);
  struct Case {
    int kind;
    const char* part;
  } cases[] = {{XMEDIA_TYPE_MUSIC, kDefaultMusic}, {XMEDIA_TYPE_PHOTO, kDefaultPhoto},
               {XMEDIA_TYPE_VIDEO, kDefaultVideo}};
  for (const Case& c : cases) {
    XFile entry;
    EXPECT_EQ(entry.SetMediaType(c.kind), 1);
    EXPECT_EQ(entry.GetMediaType(), c.kind);
    EXPECT_EQ(KivXmlToString(entry), Wrapped(c.part));
  }
}

TEST(XFileTest, ScannerConstructor) {
  // A folder drops the size it is given: 4096 goes in and 0 is written, while the plain file
  // further down keeps its 4096.
  XFile folder({"Music", "Jazz"}, "Live & Loud", 100, 200, 4096, true);
  EXPECT_EQ(KivXmlToString(folder),
            std::string(kProlog) +
                "<XFile xsi:type=\"XFile\"><xml-message-name>XFile</xml-message-name><id>0</id>"
                "<displayPath>Music</displayPath><displayPath>Jazz</displayPath>"
                "<displayName>Live &amp; Loud</displayName><isFolder>true</isFolder><size>0</size>"
                "<dateCreated>100</dateCreated><dateModified>200</dateModified>"
                "<fileType>FILETYPE-FOLDER</fileType><usage>XFILE-USAGE-NONE</usage></XFile>");
  // An empty path writes no displayPath at all, and the extension is not used to derive a type:
  // "a.mp3" stays FILETYPE_UNKNOWN without a media part.
  XFile file({}, "a.mp3", 1, 2, 4096, false);
  EXPECT_EQ(file.size, 4096u);
  EXPECT_EQ(file.fileType, FILETYPE_UNKNOWN);
  EXPECT_EQ(file.GetMediaType(), 0);
}

TEST(XFileTest, UsageWrittenAsNumberFromTwoUp) {
  struct Case {
    XFileUsage usage;
    const char* written;
  } cases[] = {
      {XFILE_USAGE_NONE, "XFILE-USAGE-NONE"},
      {XFILE_USAGE_SMALL_ALBUM_ART_FOR_DIRECTORY_CONTENT, "XFILE-USAGE-SMALL-ALBUM-ART-FOR-DIRECTORY-CONTENT"},
      {XFILE_USAGE_ID3_ALBUM_ART, "2"}, {XFILE_USAGE_WMA_ALBUM_ART, "4"},
      {XFILE_USAGE_M4A_ALBUM_ART, "5"}, {XFILE_USAGE_ITUNES_DOWNLOADED_ALBUM_ART, "6"},
      {XFILE_USAGE_FLAC_ALBUM_ART, "7"}, {XFILE_USAGE_DOWNLOADED_ALBUM_ART, "8"},
      {XFILE_USAGE_UPDATED_DB_REVISION, "9"}, {XFILE_USAGE_DOWNLOAD_ALBUM_ART, "4096"},
      {XFileUsage(3), "3"},
  };
  for (const Case& c : cases) {
    XFile file;
    file.usage = c.usage;
    const std::string text = KivXmlToString(file);
    EXPECT_NE(text.find(std::string("<usage>") + c.written + "</usage>"), std::string::npos) << c.written;
    XFile back;
    // The reader has to take both spellings the writer uses, names for 0 and 1 and numbers from 2
    // up, including 3, which has no named constant in the table.
    ASSERT_TRUE(KivXmlFromString(text, back));
    EXPECT_EQ(back.usage, c.usage);
  }
  // For these values the writer gives numbers, but the reader must accept the names too. The two
  // arrays are matched by index, so a new name needs its value at the same place and a higher loop
  // bound.
  const char* names[] = {"XFILE-USAGE-ID3-ALBUM-ART", "XFILE-USAGE-WMA-ALBUM-ART", "XFILE-USAGE-M4A-ALBUM-ART",
                         "XFILE-USAGE-ITUNES-DOWNLOADED-ALBUM-ART", "XFILE-USAGE-FLAC-ALBUM-ART",
                         "XFILE-USAGE-DOWNLOADED-ALBUM-ART", "XFILE-USAGE-UPDATED-DB-REVISION",
                         "XFILE-USAGE-DOWNLOAD-ALBUM-ART"};
  const int values[] = {2, 4, 5, 6, 7, 8, 9, 4096};
  for (int i = 0; i < 8; ++i) {
    XFile read;
    ASSERT_TRUE(KivXmlFromString(std::string("<XFile><n>XFile</n><usage>") + names[i] + "</usage></XFile>", read));
    EXPECT_EQ(read.usage, values[i]) << names[i];
  }
  XFile bad;
  // The start of a known name is not enough; the whole text has to match.
  EXPECT_FALSE(KivXmlFromString("<XFile><n>XFile</n><usage>XFILE-USAGE-ID3</usage></XFile>", bad));
  EXPECT_TRUE(XFileUsageIsEmbeddedArt(XFILE_USAGE_FLAC_ALBUM_ART));
  EXPECT_FALSE(XFileUsageIsEmbeddedArt(XFILE_USAGE_DOWNLOADED_ALBUM_ART));
}

// The file-type codes are the keys of the media file-type table.
TEST(XFileTest, FileTypeCodesMatchTheMediaTable) {
  // A row ties together a constant, its name in the documents, its number and, where there is one,
  // the extension in the media table. The numbers run from -1 to 13 for the general and audio
  // types, 101 to 131 without 111 for images, and 201 to 208 for video.
  struct Case {
    XFileType type;
    const char* text;
    int number;
    const char* extension;  // of the media table, "" when it has no row
  } cases[] = {
      {FILETYPE_INVALID, "FILETYPE-INVALID", -1, ""}, {FILETYPE_UNKNOWN, "FILETYPE-UNKNOWN", 0, ""},
      {FILETYPE_FOLDER, "FILETYPE-FOLDER", 1, ""},    {FILETYPE_M4P, "FILETYPE-M4P", 2, "m4p"},
      {FILETYPE_M4B, "FILETYPE-M4B", 3, "m4b"},       {FILETYPE_M4A, "FILETYPE-M4A", 4, "m4a"},
      {FILETYPE_MP3, "FILETYPE-MP3", 5, "mp3"},       {FILETYPE_WMA, "FILETYPE-WMA", 6, "wma"},
      {FILETYPE_ALAC, "FILETYPE-ALAC", 7, "alac"},    {FILETYPE_FLAC, "FILETYPE-FLAC", 8, "flac"},
      {FILETYPE_OGGVORBIS, "FILETYPE-OGGVORBIS", 9, "ogg"}, {FILETYPE_AACPLUS, "FILETYPE-AACPLUS", 10, ""},
      {FILETYPE_AIFF, "FILETYPE-AIFF", 11, ""},       {FILETYPE_WAV, "FILETYPE-WAV", 12, ""},
      {FILETYPE_MP2, "FILETYPE-MP2", 13, ""},         {FILETYPE_JP2, "FILETYPE-JP2", 101, "jp2"},
      {FILETYPE_J2K, "FILETYPE-J2K", 102, "j2k"},     {FILETYPE_SGI, "FILETYPE-SGI", 103, "sgi"},
      {FILETYPE_G3, "FILETYPE-G3", 104, "g3"},        {FILETYPE_HDR, "FILETYPE-HDR", 105, "hdr"},
      {FILETYPE_GIF, "FILETYPE-GIF", 106, "gif"},     {FILETYPE_DDS, "FILETYPE-DDS", 107, "dds"},
      {FILETYPE_XPM, "FILETYPE-XPM", 108, "xpm"},     {FILETYPE_XBM, "FILETYPE-XBM", 109, "xbm"},
      {FILETYPE_CUT, "FILETYPE-CUT", 110, "cut"},     {FILETYPE_WBMP, "FILETYPE-WBMP", 112, "wap"},
      {FILETYPE_TIFF, "FILETYPE-TIFF", 113, "tif"},   {FILETYPE_TARGA, "FILETYPE-TARGA", 114, "tga"},
      {FILETYPE_RAS, "FILETYPE-RAS", 115, "ras"},     {FILETYPE_PPMRAW, "FILETYPE-PPMRAW", 116, "ppm"},
      {FILETYPE_PPM, "FILETYPE-PPM", 117, "ppm"},     {FILETYPE_PNG, "FILETYPE-PNG", 118, "png"},
      {FILETYPE_PGMRAW, "FILETYPE-PGMRAW", 119, "pgm"}, {FILETYPE_PGM, "FILETYPE-PGM", 120, "pgm"},
      {FILETYPE_PCX, "FILETYPE-PCX", 121, "pcx"},     {FILETYPE_PCD, "FILETYPE-PCD", 122, "pcd"},
      {FILETYPE_PBMRAW, "FILETYPE-PBMRAW", 123, "pbm"}, {FILETYPE_PBM, "FILETYPE-PBM", 124, "pbm"},
      {FILETYPE_MNG, "FILETYPE-MNG", 125, "mng"},     {FILETYPE_IFF, "FILETYPE-IFF", 126, "iff"},
      {FILETYPE_KOALA, "FILETYPE-KOALA", 127, "koa"}, {FILETYPE_JNG, "FILETYPE-JNG", 128, "jng"},
      {FILETYPE_JPEG, "FILETYPE-JPEG", 129, "jpg"},   {FILETYPE_ICO, "FILETYPE-ICO", 130, "ico"},
      {FILETYPE_BMP, "FILETYPE-BMP", 131, "bmp"},     {FILETYPE_AVI, "FILETYPE-AVI", 201, ""},
      {FILETYPE_MPEG, "FILETYPE-MPEG", 202, ""},      {FILETYPE_MOV, "FILETYPE-MOV", 203, ""},
      {FILETYPE_M4V, "FILETYPE-M4V", 204, ""},        {FILETYPE_WMV, "FILETYPE-WMV", 205, ""},
      {FILETYPE_SWF, "FILETYPE-SWF", 206, ""},        {FILETYPE_FLV, "FILETYPE-FLV", 207, ""},
      {FILETYPE_MPEGTS, "FILETYPE-MPEGTS", 208, ""},
  };
  // 15 general and audio rows, 30 image rows and 8 video rows make 53; the count catches a row
  // lost in editing.
  EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), 53u);
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.number) << c.text;
    XFile file;
    file.fileType = c.type;
    EXPECT_NE(KivXmlToString(file).find(std::string("<fileType>") + c.text + "</fileType>"), std::string::npos);
    // A row with "" is not looked up, so the test says nothing about the extension of such a type.
    if (*c.extension) {
      EXPECT_STREQ(GetFileExtensionForType(c.number), c.extension) << c.text;
    }
  }
  // The codes tried here sit at the edges of their ranges: 13 is the last audio code, 101 the
  // first image code and 208 the last video code.
  EXPECT_EQ(XFileTypeMediaKind(FILETYPE_MP2), 1);
  EXPECT_EQ(XFileTypeMediaKind(FILETYPE_JP2), 2);
  EXPECT_EQ(XFileTypeMediaKind(FILETYPE_MPEGTS), 4);
  EXPECT_EQ(XFileTypeMediaKind(FILETYPE_FOLDER), 0);
  // 111 is the one number missing from the image rows above, so the kind must come from the range
  // and not from a list of known codes.
  EXPECT_EQ(XFileTypeMediaKind(111), 2);  // inside the image range
}

TEST(XFileTest, SetMediaTypeAndAccessors) {
  XFile file;
  // 3 names no media kind: the call returns 0 and creates nothing.
  EXPECT_EQ(file.SetMediaType(3), 0);
  EXPECT_EQ(file.GetMediaType(), 0);
  EXPECT_EQ(file.SetMediaType(XMEDIA_TYPE_VIDEO), 1);
  // A part that is already there is not replaced. The call is refused with 0 and the video part
  // stays.
  EXPECT_EQ(file.SetMediaType(XMEDIA_TYPE_MUSIC), 0);
  EXPECT_TRUE(file.video && !file.music);

  kivtest::LogCapture log(0);
  // The const reference selects the reading accessors, which return null for a missing part; on a
  // changeable entry the same call would create it.
  const XFile& reading = file;
  EXPECT_EQ(reading.GetMusic(), nullptr);
  EXPECT_TRUE(log.Contains("The music part is missing: nothing to read"));
  EXPECT_TRUE(log.Contains("SERIOUS ERROR. SetMediaType() must be called first"));
  EXPECT_EQ(reading.GetPhoto(), nullptr);
  // Two failed reads leave a single coding error in the log; the creating access below raises the
  // count to 2.
  EXPECT_EQ(log.Count(kCodingError), 1);
  EXPECT_NE(reading.GetVideo(), nullptr);

  XFile music;
  music.SetMediaType(XMEDIA_TYPE_MUSIC);
  XPhoto* photo = music.GetPhoto();  // changing form: created beside the music part
  ASSERT_NE(photo, nullptr);
  EXPECT_TRUE(log.Contains("The photo part is missing: created at its defaults"));
  EXPECT_EQ(log.Count(kCodingError), 2);
  // With two parts the kind is undefined and comes back as -1, along with a logged assertion that
  // does not stop the program.
  EXPECT_EQ(music.GetMediaType(), -1);
  EXPECT_TRUE(log.Contains("Assertion failure <false>"));
  // Removes both parts, after which the entry counts as one without media.
  music.ClearMedia();
  EXPECT_EQ(music.GetMediaType(), 0);
}

TEST(XFileTest, CopiesCarryOnlyASinglePart) {
  XFile one;
  one.id = 4;
  one.GetMusic()->name = "Song";
  // The art holds a NUL as its third byte, so the length 6 is passed explicitly; measured as a C
  // string it would end after 2 bytes.
  one.music->SetAlbumArt("\xFF\xD8\0art", 6);
  XFile copy(one);
  ASSERT_TRUE(copy.music);
  EXPECT_EQ(copy.music->name, "Song");
  EXPECT_EQ(copy.music->GetAlbumArt(), std::string("\xFF\xD8\0art", 6));
  // Looks for the end of the art data right before a tag. Element names such as albumarttype do
  // not match it.
  EXPECT_EQ(KivXmlToString(copy).find("art<"), std::string::npos);  // never written
  one.music->name = "Changed";
  EXPECT_EQ(copy.music->name, "Song");

  XFile two = one;
  // The call is made for its effect: it adds a photo part beside the copied music part.
  two.GetPhoto();
  XFile fromTwo(two);
  // Neither of the two parts is carried over, but plain fields such as the id are.
  EXPECT_EQ(fromTwo.GetMediaType(), 0);
  EXPECT_EQ(fromTwo.id, 4u);
  XFile assigned = one;
  // The target had a music part of its own, which must go as well and not survive the assignment.
  assigned = two;
  EXPECT_EQ(assigned.GetMediaType(), 0);
  assigned = one;
  EXPECT_EQ(assigned.GetMediaType(), XMEDIA_TYPE_MUSIC);
  const XFile& same = assigned;
  // Self-assignment, through a reference so that compilers do not warn about it. An assignment
  // that cleared its target first would lose the music part it is about to copy.
  assigned = same;
  EXPECT_EQ(assigned.music->name, "Changed");
  XFile moved(std::move(two));
  // Moving follows the same rule as copying: an entry with two parts arrives with none.
  EXPECT_EQ(moved.GetMediaType(), 0);
}

TEST(XFileTest, PartsReadWithTheirResetValues) {
  // Parts created by the reader start from the reset values: channels 0, kind 0,
  // latitude and longitude 0; the entry itself is the root and keeps FILETYPE-INVALID.
  const std::string text =
      "<XFile><xml-message-name>XFile</xml-message-name><id>8</id>"
      "<music><xml-message-name>XMusic</xml-message-name><name>Song</name></music></XFile>";
  std::unique_ptr<XFile> read;
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &read));
  ASSERT_TRUE(read->music);
  EXPECT_FALSE(read->photo);
  EXPECT_EQ(read->music->channels, 0);
  EXPECT_EQ(read->music->kind, 0);
  EXPECT_EQ(read->music->name, "Song");
  // An entry that is the document's root keeps the constructed FILETYPE_INVALID, unlike the
  // entries in a delta's list, which read as FILETYPE_UNKNOWN.
  EXPECT_EQ(read->fileType, FILETYPE_INVALID);

  XFile photo;
  ASSERT_TRUE(KivXmlFromString("<XFile><n/><photo><n/><title>T</title></photo></XFile>", photo));
  EXPECT_EQ(photo.photo->latitude, 0);
  EXPECT_EQ(photo.photo->longitude, 0);
  // A position of 0, 0 counts as present; the constructed -1, -1 does not.
  EXPECT_TRUE(photo.photo->HasGpsPosition());
  EXPECT_FALSE(XPhoto().HasGpsPosition());

  XMusic art;
  art.SetAlbumArt("abc", 3);
  // The reset drops the art and sets channels to 0, not back to the constructed 2.
  art.soap_default();
  EXPECT_EQ(art.GetAlbumArt(), "");
  EXPECT_EQ(art.channels, 0);
}

TEST(XFileTest, VideoChapterList) {
  XFile file;
  XVideo* video = file.GetVideo();
  // This value needs all 17 digits to be read back as the same double, so a writer that rounds to
  // fewer would fail the text check below.
  video->aspectRatio = 1.7777777777777777;
  video->numChapters = 2;
  video->chapterOffsets = std::vector<uint32_t>{};
  // A held but empty list writes no element, even though the count above says 2.
  EXPECT_EQ(KivXmlToString(file).find("chapter-offsets"), std::string::npos);
  video->chapterOffsets->push_back(0);
  video->chapterOffsets->push_back(90000);
  const std::string text = KivXmlToString(file);
  EXPECT_NE(text.find("<aspect-ratio>1.7777777777777777</aspect-ratio>"), std::string::npos);
  EXPECT_NE(text.find("<num-chapters>2</num-chapters><chapter-offsets>0</chapter-offsets>"
                      "<chapter-offsets>90000</chapter-offsets></video>"),
            std::string::npos);
  XFile copy(file);
  copy.video->chapterOffsets->push_back(1);
  // The third offset went into the copy's list, so the original must still have two.
  EXPECT_EQ(file.video->chapterOffsets->size(), 2u);
  XFile read;
  ASSERT_TRUE(KivXmlFromString(text, read));
  EXPECT_EQ(read.video->chapterOffsets, (std::vector<uint32_t>{0, 90000}));
  XFile none;
  ASSERT_TRUE(KivXmlFromString("<XFile><n/><video><n/></video></XFile>", none));
  EXPECT_FALSE(none.video->chapterOffsets);
}

TEST(XFileTest, ReadFailures) {
  // Each document breaks one rule: letters after a number, 70000 beyond 16 bits, 256 beyond 8
  // bits, an unknown type name, a latitude one above the largest signed 32-bit value, a boolean in
  // capitals, and a root element of another name. An error inside a part fails the whole entry.
  const char* bad[] = {
      "<XFile><n/><size>12abc</size></XFile>",
      "<XFile><n/><music><n/><channels>70000</channels></music></XFile>",
      "<XFile><n/><music><n/><kind>256</kind></music></XFile>",
      "<XFile><n/><fileType>FILETYPE-MP4</fileType></XFile>",
      "<XFile><n/><photo><n/><latitude>2147483648</latitude></photo></XFile>",
      "<XFile><n/><isFolder>TRUE</isFolder></XFile>",
      "<XFiles><n/></XFiles>",
  };
  for (const char* text : bad) {
    std::unique_ptr<XFile> read;
    EXPECT_FALSE(ParseXmlMessage(text, strlen(text), &read)) << text;
    EXPECT_FALSE(read);
  }
}

}  // namespace
