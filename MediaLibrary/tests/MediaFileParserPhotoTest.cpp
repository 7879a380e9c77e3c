/*
 * Tests that a photo's header and metadata turn into the catalogue entry the rest of the program
 * expects. Most cases go through Parse, which builds a bare entry, runs ParsePhoto on a fixture
 * file and hands back the filled photo. Results are checked against literal values, against
 * exiftool's reading of the same file, or against a second entry serialised to XML, which compares
 * the serialised fields together. Expected log lines are read through a LogCapture, which has to
 * exist before the call that logs. The tests at the end run the command line tool and the fixture
 * script as separate processes and check exit status and output.
 */
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "MediaLibrary/tests/PhotoTestSupport.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::MediaFixture;

// Also the date taken that tests expect when defaults fill in for a photo without a date of its
// own.
constexpr uint32_t kDateCreated = 1300000000;

// The constructor takes no type, so it is set afterwards. ParsePhoto goes by this field, which
// lets a test pair a file name with a type that doesn't match it.
XFile EntryFor(const std::string& name, XFileType type) {
  XFile file({}, name, kDateCreated, kDateCreated, 1000, false);
  file.fileType = type;
  return file;
}

// Parses a fixture; the test fails when the parser refuses it.
XPhoto Parse(const std::string& name, XFileType type, bool fillDefaults = false) {
  XFile file = EntryFor(name, type);
  EXPECT_TRUE(ParsePhoto(&file, KivFilePath(KivUtf8String(MediaFixture(name))), fillDefaults))
      << name;
  // EXPECT_TRUE does not end the test, so this line is reached even after a refusal. The empty
  // photo keeps callers from dereferencing an empty optional.
  return file.photo ? *file.photo : XPhoto();
}

// Seconds since 1970 of a UTC time, counted in days (Howard Hinnant's civil calendar
// algorithm), independent of the C library the parser uses.
time_t Utc(int year, int month, int day, int hours, int minutes, int seconds) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the counted year. January 2010 becomes month 10 of 2009, counted from March as 0.
  year -= month <= 2;
  long era = year / 400, yearOfEra = year - era * 400;
  // Days since 1 March. For 14 July the shifted month is 4, so (153 * 4 + 2) / 5 = 122, plus 13
  // gives 135.
  long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1 January 1970. 14 July 2009
  // has era 5 and day of era 3422: 730485 + 3422 - 719468 = 14439 days.
  return (era * 146097 + dayOfEra - 719468) * 86400 + hours * 3600 + minutes * 60 + seconds;
}

// Bits per pixel as exiftool's fields of each format tell them.
uint32_t ExifToolDepth(std::map<std::string, std::string>& exif) {
  // The order of the checks matters: files with ColorComponents also carry BitsPerSample, but
  // there it is a single number to multiply, not a list to add up. The map is not const because
  // operator[] inserts missing keys.
  if (exif.count("ColorComponents")) {
    return std::stoul(exif["BitsPerSample"]) * std::stoul(exif["ColorComponents"]);
  }
  if (exif.count("ColorType")) {  // PNG: grey, -, RGB, palette, grey+alpha, -, RGBA
    const uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    // Colour type 6 at 8 bits gives 8 * 4 = 32. The remainder keeps the index inside the seven
    // entries whatever number exiftool prints.
    return std::stoul(exif["BitDepth"]) * channels[std::stoul(exif["ColorType"]) % 7];
  }
  if (exif.count("BitsPerSample")) {  // TIFF: one number a sample
    uint32_t sum = 0;
    std::istringstream samples(exif["BitsPerSample"]);
    // Extraction fails at the end of the text and ends the loop, so "8 8 8" adds up to 24.
    for (uint32_t bits; samples >> bits;) sum += bits;
    return sum;
  }
  // When both fields are absent, stoul gets an empty string and throws, which GoogleTest reports
  // as a failure of the test.
  return std::stoul(exif.count("BitsPerPixel") ? exif["BitsPerPixel"] : exif["BitDepth"]);
}

// Size, depth, resolution and camera texts agree with exiftool's reading of the files.
TEST(MediaFileParserPhoto, AgreesWithExifTool) {
  const std::pair<const char*, XFileType> cases[] = {
      {"exif.jpg", FILETYPE_JPEG},   {"xmp-date.jpg", FILETYPE_JPEG}, {"comment.png", FILETYPE_PNG},
      {"alpha.png", FILETYPE_PNG},   {"plain.bmp", FILETYPE_BMP},     {"gps.tif", FILETYPE_TIFF},
      {"comment.gif", FILETYPE_GIF}, {"large.jpg", FILETYPE_JPEG},
  };
  std::vector<std::string> paths;
  for (const auto& [name, type] : cases) paths.push_back(MediaFixture(name));
  // One exiftool call serves all the files. Its results are matched to the cases by index, so
  // paths must keep the order of cases.
  std::vector<std::map<std::string, std::string>> values = kivtest::ExifToolValuesOfFiles(paths);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [name, type] = cases[i];
    SCOPED_TRACE(name);
    XPhoto photo = Parse(name, type);
    auto& exif = values[i];
    EXPECT_EQ(exif["ImageWidth"], std::to_string(photo.width));
    EXPECT_EQ(exif["ImageHeight"], std::to_string(photo.height));
    EXPECT_EQ(ExifToolDepth(exif), photo.depth);
    // Unit 2 means inches, the one case in which exiftool's number can be compared with DPI
    // directly.
    if (exif.count("XResolution") && exif["ResolutionUnit"] == "2") {
      EXPECT_EQ(exif["XResolution"], std::to_string(photo.horizontalDPI));
      EXPECT_EQ(exif["YResolution"], std::to_string(photo.verticalDPI));
    }
    if (exif.count("PixelsPerUnitX") && exif["PixelUnits"] == "1") {  // PNG, per metre
      // An inch is 0.0254 metres, so 11811 pixels per metre give 299.9994, which rounds to 300
      // DPI.
      EXPECT_EQ(std::lround(std::stod(exif["PixelsPerUnitX"]) * 0.0254), photo.horizontalDPI);
    }
    // XMP's creator is read after Exif's artist.
    EXPECT_EQ(exif.count("Creator") ? exif["Creator"] : exif["Artist"], photo.author);
    // A tag that exiftool does not report reads as an empty string here, so the parser's field has
    // to be empty as well.
    EXPECT_EQ(exif["Make"], photo.cameraMaker);
    EXPECT_EQ(exif["Model"], photo.cameraModel);
  }
}

TEST(MediaFileParserPhoto, ExifTextsPositionAndIptc) {
  XPhoto photo = Parse("exif.jpg", FILETYPE_JPEG);
  EXPECT_EQ(300u, photo.horizontalDPI);
  EXPECT_EQ(6, photo.orientation);
  EXPECT_EQ("Exif comment", photo.comments);  // FreeImage keeps it with the Exif sub-directory
  EXPECT_EQ("Tower at dusk", photo.title);
  EXPECT_EQ("tower;dusk", photo.tags);
  // Positions are whole millionths of a degree: 48 + 51/60 + 29.5/3600 = 48.858194. South and west
  // are negative.
  EXPECT_EQ(48858194, photo.latitude);  // 48:51:29.5 N
  EXPECT_EQ(2294444, photo.longitude);  // 2:17:40 E
  EXPECT_EQ(-48858194, Parse("gps-south.jpg", FILETYPE_JPEG).latitude);
}

// Texts reach the catalogue as exiftool reads them: UTF-8 kept, Latin-1 converted, ASCII as
// it is, Make and Model without their padding.
TEST(MediaFileParserPhoto, TextsAgreeWithExifToolWhateverTheirEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"utf8-texts.jpg", ""},
      {"latin1-texts.jpg", "-charset exif=Latin -charset iptc=Latin"},
      {"exif.jpg", ""},
  };
  for (const auto& [name, charset] : cases) {
    SCOPED_TRACE(name);
    XPhoto photo = Parse(name, FILETYPE_JPEG);
    // The separator makes exiftool join keywords as the parser does, as in "tower;dusk". The
    // charset options tell it how to decode texts whose bytes are not UTF-8.
    auto exif = kivtest::ExifToolValues(MediaFixture(name), std::string("-sep ';' ") + charset);
    EXPECT_EQ(exif["Artist"], photo.author);
    EXPECT_EQ(exif["Make"], photo.cameraMaker);
    EXPECT_EQ(exif["Model"], photo.cameraModel);
    EXPECT_EQ(exif["Caption-Abstract"], photo.title);
    EXPECT_EQ(exif["Keywords"], photo.tags);
  }
  XPhoto utf8 = Parse("utf8-texts.jpg", FILETYPE_JPEG);
  EXPECT_EQ("Zo\xC3\xAB Caf\xC3\xA9", utf8.author);
  EXPECT_EQ("Canon", utf8.cameraMaker);
  EXPECT_EQ("Zo\xC3\xAB", Parse("latin1-texts.jpg", FILETYPE_JPEG).author);
}

// The encoding is decided for the text as a whole, not for each sequence. In the mixed case the
// first two bytes alone would be a valid UTF-8 letter, but the lone E9 at the end makes everything
// Latin-1, so those two bytes become two characters of two bytes each.
TEST(MediaFileParserPhoto, TagTextEncodings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"Zo\xC3\xAB", "Zo\xC3\xAB"},                  // UTF-8 kept
      {"Zo\xEB", "Zo\xC3\xAB"},                        // Latin-1 converted
      {"caf\xE9 \xC3", "caf\xC3\xA9 \xC3\x83"},        // a cut UTF-8 sequence is Latin-1
      {"\xC3\xA9t\xE9", "\xC3\x83\xC2\xA9t\xC3\xA9"},   // mixed: Latin-1
      {"", ""},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(expected, PhotoTagTextToUtf8(raw.data(), raw.size()));
  }
}

TEST(MediaFileParserPhoto, ExifDateIsLocalTimeAndXmpDateWithZoneWins) {
  // The rule is spelled out in POSIX form, so it needs no time zone database. July falls in summer
  // time, four hours behind UTC, which turns 18:30 into 22:30. The zone must be set before
  // parsing, since the conversion happens there.
  kivtest::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  // 18:30 in New York's summer time.
  EXPECT_EQ(Utc(2009, 7, 14, 22, 30, 0), Parse("exif.jpg", FILETYPE_JPEG).dateTaken);
  // The same Exif date, then XMP's 18:30+02:00.
  XPhoto photo = Parse("xmp-date.jpg", FILETYPE_JPEG);
  // The zone in the text decides here: 18:30 less two hours is 16:30 UTC, whatever the local zone
  // is.
  EXPECT_EQ(Utc(2009, 7, 14, 16, 30, 0), photo.dateTaken);
  EXPECT_EQ("Xavier Xmp", photo.author);
  EXPECT_EQ("Xmp title", photo.title);
  EXPECT_EQ("Xmp description", photo.subject);
}

TEST(MediaFileParserPhoto, GpsWithoutLongitudeReferenceIsWarnedAndLeftUnknown) {
  kivtest::LogCapture log;
  XPhoto photo = Parse("gps-no-lonref.jpg", FILETYPE_JPEG);
  EXPECT_TRUE(log.Contains("has FIMD_EXIF_GPS, but geotags could not be parsed"));
  // -1 stands for an unknown coordinate. One missing reference leaves both unknown, so an entry
  // does not end up with half a position.
  EXPECT_EQ(-1, photo.latitude);
  EXPECT_EQ(-1, photo.longitude);
}

TEST(MediaFileParserPhoto, TiffGetsExifButNoPositionAndGifOnlyItsComment) {
  XPhoto tiff = Parse("gps.tif", FILETYPE_TIFF);
  EXPECT_EQ("Tiff Artist", tiff.author);
  EXPECT_EQ(-1, tiff.latitude);
  EXPECT_EQ(-1, tiff.longitude);

  XPhoto gif = Parse("comment.gif", FILETYPE_GIF);
  // Built by hand and compared as XML, so a serialised field that the parser fills unexpectedly
  // fails the test too. The resolution is copied from the result and is therefore not checked
  // here.
  XPhoto expected;
  expected.comments = "Gif comment";
  expected.width = 32;
  expected.height = 16;
  expected.depth = 4;
  expected.colors = 16;
  expected.horizontalDPI = gif.horizontalDPI;  // FreeImage's default
  expected.verticalDPI = gif.verticalDPI;
  EXPECT_EQ(kivtest::ExifToolValues(MediaFixture("comment.gif"))["Comment"], gif.comments);
  EXPECT_EQ(KivXmlMessageBytes(XPhoto::XmlInfo(), &expected, "XPhoto", false),
            KivXmlMessageBytes(XPhoto::XmlInfo(), &gif, "XPhoto", false));
}

TEST(MediaFileParserPhoto, PngCommentAndXmp) {
  XPhoto photo = Parse("comment.png", FILETYPE_PNG);
  EXPECT_EQ("Png comment", photo.comments);
  EXPECT_EQ("Png Creator", photo.author);
  EXPECT_EQ("Png Camera", photo.cameraMaker);  // XMP tiff:Make
}

TEST(MediaFileParserPhoto, IptcDates) {
  EXPECT_EQ(Utc(2009, 7, 14, 16, 30, 0), Parse("iptc-date.jpg", FILETYPE_JPEG).dateTaken);
  // Seven characters: no date, so the creation date through the defaults.
  EXPECT_EQ(0u, Parse("iptc-date7.jpg", FILETYPE_JPEG).dateTaken);
  // The same file gives 0 without defaults and the entry's creation date with them, so 0 is how
  // the parser reports a missing date.
  EXPECT_EQ(kDateCreated, Parse("iptc-date7.jpg", FILETYPE_JPEG, true).dateTaken);
}

TEST(MediaFileParserPhoto, XmpKeywords) {
  // Items are joined with "; ". One containing a semicolon is quoted, while quotes in the middle
  // of an item stay as they are. The last item begins with a quote, so that quote is doubled and
  // the whole is wrapped: "quoted becomes """quoted".
  EXPECT_EQ(R"(plain; "semi;colon"; say "cheese"; """quoted")",
            Parse("subject.jpg", FILETYPE_JPEG).tags);
  XPhoto photo = Parse("subject-ms.jpg", FILETYPE_JPEG);
  EXPECT_EQ("people/ann; places", photo.tags);
  EXPECT_EQ(Utc(2010, 1, 2, 3, 4, 5), photo.dateTaken);  // MicrosoftPhoto:DateAcquired
}

TEST(MediaFileParserPhoto, XmpFailureKeepsWhatWasRead) {
  // exif:DateTimeDigitized is no date: the step ends there, after dc:creator and
  // tiff:Make, before exif:UserComment.
  XPhoto stopped;
  {
    kivtest::LogCapture log;
    stopped = Parse("xmp-stop.jpg", FILETYPE_JPEG);
    EXPECT_TRUE(log.Contains("xmp-stop.jpg: XMP reading stopped at DateTimeDigitized"));
  }
  EXPECT_EQ("Early Creator", stopped.author);
  EXPECT_EQ("Xmp Make", stopped.cameraMaker);
  EXPECT_EQ("Exif comment", stopped.comments);  // XMP's exif:UserComment is not reached
  // The XMP date that could not be read does not clear the one Exif had already given.
  EXPECT_EQ(Parse("exif.jpg", FILETYPE_JPEG).dateTaken, stopped.dateTaken);
  // An unreadable packet leaves every Exif and IPTC field.
  kivtest::LogCapture log;
  XPhoto broken = Parse("xmp-broken.jpg", FILETYPE_JPEG);
  XPhoto exif = Parse("exif.jpg", FILETYPE_JPEG);
  // Comparing the XML shows that the broken packet changed none of the serialised fields.
  EXPECT_EQ(KivXmlMessageBytes(XPhoto::XmlInfo(), &exif, "XPhoto", false),
            KivXmlMessageBytes(XPhoto::XmlInfo(), &broken, "XPhoto", false));
  EXPECT_TRUE(log.Contains("xmp-broken.jpg: unreadable XMP packet"));
}

TEST(MediaFileParserPhoto, BmpGetsSizeAndDefaultsOnly) {
  // With defaults on, the missing title becomes the file name and the missing date taken becomes
  // the entry's creation date.
  XPhoto photo = Parse("plain.bmp", FILETYPE_BMP, true);
  XPhoto expected;
  expected.width = 24;
  expected.height = 12;
  expected.depth = 24;
  expected.horizontalDPI = expected.verticalDPI = 72;
  expected.title = "plain.bmp";
  expected.dateTaken = kDateCreated;
  EXPECT_EQ(KivXmlMessageBytes(XPhoto::XmlInfo(), &expected, "XPhoto", false),
            KivXmlMessageBytes(XPhoto::XmlInfo(), &photo, "XPhoto", false));
}

TEST(MediaFileParserPhoto, TypesWithoutDecoderAreCodingErrors) {
  // The file name stays the same throughout, so the type alone leads to the refusal.
  for (XFileType type : {FILETYPE_J2K, FILETYPE_JP2, FILETYPE_G3, FILETYPE_MP3}) {
    // A new capture for each type: the messages do not name the type, so a line left from an
    // earlier round would otherwise satisfy the checks.
    kivtest::LogCapture log;
    XFile file = EntryFor("picture.j2k", type);
    EXPECT_FALSE(ParsePhoto(&file, KivFilePath(KivUtf8String(MediaFixture("picture.j2k"))), true));
    EXPECT_TRUE(log.Contains("Assertion failure <false>"));
    EXPECT_TRUE(log.Contains("Likely coding error or project building error"));
    EXPECT_FALSE(file.photo.has_value());
  }
}

// Only the header is decoded: what the parser reads is what a full decode gives.
TEST(MediaFileParserPhoto, HeaderOnlyLoadGivesTheFullDecodesEntry) {
  const std::pair<const char*, XFileType> cases[] = {
      {"exif.jpg", FILETYPE_JPEG},       {"xmp-date.jpg", FILETYPE_JPEG},
      {"subject-ms.jpg", FILETYPE_JPEG}, {"iptc-date.jpg", FILETYPE_JPEG},
      {"comment.png", FILETYPE_PNG},     {"alpha.png", FILETYPE_PNG},
      {"gps.tif", FILETYPE_TIFF},        {"plain.bmp", FILETYPE_BMP},
      {"comment.gif", FILETYPE_GIF},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    XFile parsed = EntryFor(name, type);
    ASSERT_TRUE(ParsePhoto(&parsed, KivFilePath(KivUtf8String(MediaFixture(name))), true));
    auto format = static_cast<FREE_IMAGE_FORMAT>(PhotoFormatToFreeImageFormat(type));
    FIBITMAP* full = FreeImage_Load(format, MediaFixture(name).c_str(), 0);
    ASSERT_NE(nullptr, full);
    // Shows that this bitmap really was decoded in full. Without pixels the test would compare one
    // header-only load with another.
    ASSERT_TRUE(FreeImage_HasPixels(full));
    XFile decoded = EntryFor(name, type);
    // Runs the step that fills an entry from a bitmap directly, with the same name, format and
    // defaults as the ParsePhoto call above, so the way of loading is the only difference.
    ReadPhotoBitmap(&decoded, full, format, name, true);
    // The caller owns the bitmap that FreeImage_Load returns. The comparison below needs the entry
    // alone.
    FreeImage_Unload(full);
    EXPECT_EQ(KivXmlMessageBytes(XFile::XmlInfo(), &decoded, "XFile", false),
              KivXmlMessageBytes(XFile::XmlInfo(), &parsed, "XFile", false));
  }
}

// Files that cannot be what their name says, or that declare more than the pixel cap.
TEST(MediaFileParserPhoto, HostileFilesAreRefusedWithALogLine) {
  const std::pair<const char*, XFileType> cases[] = {
      {"garbage.jpg", FILETYPE_JPEG},
      {"png-named.jpg", FILETYPE_JPEG},
      {"truncated.png", FILETYPE_PNG},
      {"huge.png", FILETYPE_PNG},
      {"huge.gif", FILETYPE_GIF},
      {"huge.bmp", FILETYPE_BMP},
      {"huge.jpg", FILETYPE_JPEG},
      {"missing.jpg", FILETYPE_JPEG},
      // FreeImage's Exif reader and libpng would trust these.
      {"exif-overrun.jpg", FILETYPE_JPEG},
      {"chunk-overrun.png", FILETYPE_PNG},
      {"text-bomb.png", FILETYPE_PNG},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    kivtest::LogCapture log;
    XFile file = EntryFor(name, type);
    EXPECT_FALSE(ParsePhoto(&file, KivFilePath(KivUtf8String(MediaFixture(name))), true));
    EXPECT_TRUE(log.Contains(std::string(name) + " could not be open"));
    // A refused file must leave the entry without a photo, not with a partly filled one.
    EXPECT_FALSE(file.photo.has_value());
  }
  // Parses this file once more to check the reason for the refusal, which the loop does not look
  // at.
  kivtest::LogCapture log;
  XFile file = EntryFor("huge.png", FILETYPE_PNG);
  ParsePhoto(&file, KivFilePath(KivUtf8String(MediaFixture("huge.png"))), true);
  EXPECT_TRUE(log.Contains("declares 50000x50000 pixels"));
}

// A directory that points back at itself is read once; the photo keeps its size.
TEST(MediaFileParserPhoto, ExifDirectoryLoopEnds) {
  XPhoto photo = Parse("exif-loop.jpg", FILETYPE_JPEG);
  EXPECT_EQ(64u, photo.width);
  EXPECT_EQ("Ann Artist", photo.author);
}

// FreeImage cannot read these without their pixels: their own headers give the size first.
TEST(MediaFileParserPhoto, FormatsWithoutHeaderOnlyLoadsAreSizedFromTheirHeaders) {
  const std::pair<const char*, XFileType> cases[] = {
      {"sgi", FILETYPE_SGI}, {"wbmp", FILETYPE_WBMP}, {"xbm", FILETYPE_XBM},
      {"dds", FILETYPE_DDS}, {"mng", FILETYPE_MNG},
  };
  for (const auto& [extension, type] : cases) {
    SCOPED_TRACE(extension);
    XPhoto photo = Parse(std::string("small.") + extension, type);
    EXPECT_EQ(20u, photo.width);
    // Starts after the small file has been parsed, so the line found below comes from the huge
    // one.
    kivtest::LogCapture log;
    std::string huge = std::string("huge.") + extension;
    XFile file = EntryFor(huge, type);
    EXPECT_FALSE(ParsePhoto(&file, KivFilePath(KivUtf8String(MediaFixture(huge))), true));
    EXPECT_TRUE(log.Contains("pixels of")) << log.Text();
  }
}

TEST(MediaFileParserPhoto, DateAndCoordinateReaders) {
  // The Exif and IPTC date readers return 0 for anything they can't read in full: no text at all,
  // a date without a time, seven digits, a time without a zone, or a letter O among the digits.
  EXPECT_EQ(0, ParseExifDate(nullptr));
  EXPECT_EQ(0, ParseExifDate("2009:07:14"));
  {
    // Exif dates carry no zone and are read as local time. With local time set to UTC the expected
    // value needs no offset.
    kivtest::ScopedTimeZone zone("UTC0");
    EXPECT_EQ(Utc(2009, 7, 14, 18, 30, 0), ParseExifDate("2009:07:14 18:30:00"));
  }
  // The offset is subtracted to reach UTC: 18:30 at +02:00 is 16:30, and 18:30 at -01:30 is 20:00.
  EXPECT_EQ(Utc(2009, 7, 14, 16, 30, 0), ParseIptcDate("20090714", "183000+0200"));
  EXPECT_EQ(Utc(2009, 7, 14, 20, 0, 0), ParseIptcDate("20090714", "183000-0130"));
  EXPECT_EQ(0, ParseIptcDate("2009071", "183000+0200"));
  EXPECT_EQ(0, ParseIptcDate("20090714", "183000"));
  EXPECT_EQ(0, ParseIptcDate("2009O714", "183000+0200"));

  // Sign -1 with 5 hours 30 minutes lies west of UTC, so the offset is added: 18:30 + 5:30 is
  // midnight, which also moves the date on to 15 July.
  XmpDateTime date = {2009, 7, 14, 18, 30, 0, -1, 5, 30, 0};
  EXPECT_EQ(Utc(2009, 7, 15, 0, 0, 0), XmpDateToTime(date));
  // Sign 0 means UTC, and the 5:30 still in the struct has to be ignored.
  date.tzSign = 0;
  EXPECT_EQ(Utc(2009, 7, 14, 18, 30, 0), XmpDateToTime(date));

  EXPECT_EQ(48858194, ParseExifGpsCoordinate("48:51:29.5", 'N'));
  EXPECT_EQ(-48858194, ParseExifGpsCoordinate("48:51:29.5", 'S'));
  EXPECT_EQ(-2294444, ParseExifGpsCoordinate("2:17:40", 'W'));
  // Without a known hemisphere letter the sign can't be told, so the result is the unknown value
  // -1 and not a positive guess.
  EXPECT_EQ(-1, ParseExifGpsCoordinate("48:51:29.5", 'X'));
  EXPECT_EQ(-1, ParseExifGpsCoordinate("48:51:29.5", '\0'));
  EXPECT_EQ(-1, ParseExifGpsCoordinate("48 51 29.5", 'N'));
  EXPECT_EQ(-1, ParseExifGpsCoordinate("99999999:0:0", 'N'));  // does not fit
  // XMP writes degrees and decimal minutes: 48 + 51.491667/60 gives the same 48.858194 as the Exif
  // form above.
  EXPECT_EQ(48858194, ParseXmpGpsCoordinate("48,51.491667N"));
  EXPECT_EQ(-2294444, ParseXmpGpsCoordinate("2,17.666667W"));
  EXPECT_EQ(-1, ParseXmpGpsCoordinate("48,51.49"));
  EXPECT_EQ(-1, ParseXmpGpsCoordinate("48,51.49Q"));
}

// An item is quoted if it holds a semicolon, a comma, a tab or two spaces in a row, or begins with
// a quote. Once it is quoted, its inner quotes are doubled, so a;"b" becomes "a;""b""". A quote
// further in is no reason for quoting by itself.
TEST(MediaFileParserPhoto, XmpItemQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"one two", "one two"},
      {"one  two", "\"one  two\""},
      {"a;b", "\"a;b\""},
      {"a,b", "\"a,b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"x\"", "say \"x\""},
      {"\"x", "\"\"\"x\""},
      {"a;\"b\"", "\"a;\"\"b\"\"\""},
      {"", ""},
  };
  for (const auto& [item, quoted] : cases) EXPECT_EQ(quoted, QuoteXmpArrayItem(item)) << item;
}

TEST(MediaFileParserPhoto, LibraryMessagesAreLoggedEscaped) {
  kivtest::LogCapture log;
  // The line break must come out as \x0A, so that one library message stays one log line and its
  // second half can't pass for an entry of its own.
  ImageLibraryMessageCallback(FIF_PNG, "bad chunk\nforged line");
  ImageLibraryMessageCallback(FIF_UNKNOWN, "oops");
  EXPECT_TRUE(log.Contains("Processing error for PNG image format: bad chunk\\x0Aforged line"));
  EXPECT_TRUE(log.Contains("Processing error for unknown image format: oops"));
}

}  // namespace

namespace {

std::string MediaTool() {
  const char* build = std::getenv("LUMIVAST_BINARY_DIR");
  // Without the environment variable the path is relative, so the tests then have to run from the
  // folder that holds "build".
  return std::string(build ? build : "build") + "/MediaLibrary/kiv-media-tool";
}

// The tool prints the entry as the XML writer writes it.
TEST(KivMediaTool, InfoPrintsTheCatalogueEntry) {
  std::string name = "exif.jpg", path = MediaFixture(name), printed;
  ASSERT_EQ(0, kivtest::RunCommand(MediaTool() + " info " + path, &printed));
  struct stat status = {};
  ASSERT_EQ(0, stat(path.c_str(), &status));
  // The tool takes dates and size from the file itself, so the expected entry uses the same stat
  // values and not EntryFor's fixed ones. Defaults are on for the same reason.
  XFile file({}, name, static_cast<uint32_t>(status.st_ctime),
             static_cast<uint32_t>(status.st_mtime), static_cast<uint32_t>(status.st_size), false);
  file.fileType = FILETYPE_JPEG;
  ASSERT_TRUE(ParsePhoto(&file, KivFilePath(KivUtf8String(path)), true));
  std::string expected = KivXmlMessageBytes(XFile::XmlInfo(), &file, "XFile", false);
  expected.back() = '\n';  // the closing NUL
  EXPECT_EQ(expected, printed);
  EXPECT_NE(std::string::npos, printed.find("<latitude>48858194</latitude>"));

  // The tool's exit status is part of its contract: nonzero for a refused or missing file, and
  // exactly 2 when it is called without arguments.
  EXPECT_NE(
      0, kivtest::RunCommand(MediaTool() + " info " + MediaFixture("huge.png") + " 2>/dev/null"));
  EXPECT_NE(0, kivtest::RunCommand(MediaTool() + " info /nonexistent.jpg 2>/dev/null"));
  EXPECT_EQ(2, kivtest::RunCommand(MediaTool() + " 2>/dev/null"));
}

// The stamp decides: the shared kit, stamped with the hash of the kit's scripts, is skipped;
// a folder without that stamp is built. Building it whole is the MediaFixtures entry's work
// on every fresh tree (half a minute): here the build stops at its first step, the tool
// check, on a PATH holding only what the stamp check needs (so a kit that failed to skip
// is never touched).
TEST(MediaFixtureKit, StampDecidesBetweenBuildAndSkip) {
  const std::string media = kivtest::SourceDir() + "/tests/media";
  std::string hash;
  // The hash covers both scripts joined in this order. Swapping them would give another hash, and
  // cut drops the file name column that sha256sum adds.
  ASSERT_EQ(0, kivtest::RunCommand("cat " + media + "/make-fixtures.sh " + media +
                                       "/craft.py | sha256sum | cut -d' ' -f1",
                                   &hash));
  EXPECT_EQ(hash, kivtest::ReadBytes(MediaFixture(".stamp")));

  kivtest::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.File("bin").c_str(), 0755));
  for (const char* tool : {"bash", "cat", "sha256sum", "cut", "dirname"}) {
    // symlink succeeds even if its target does not exist, so a tool missing from /usr/bin shows up
    // later, when the script runs.
    ASSERT_EQ(0, symlink((std::string("/usr/bin/") + tool).c_str(), dir.File(std::string("bin/") + tool).c_str()));
  }
  ASSERT_EQ(0, mkdir(dir.File("stale").c_str(), 0755));
  // The temporary stream closes at the end of the statement, so the stamp is on disk before the
  // script reads it.
  std::ofstream(dir.File("stale/.stamp")) << "0123\n";
  const struct {
    std::string folder;
    int status;
    const char* says;
  } cases[] = {
      {kivtest::MediaFixtureDir(), 0, "media fixtures up to date"},
      {dir.File("fresh"), 1, "missing tool: convert"},
      {dir.File("stale"), 1, "missing tool: convert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string output;
    // The PATH setting applies to this one command. Standard error is merged into the output
    // because the messages are searched for there.
    EXPECT_EQ(c.status, kivtest::RunCommand("PATH=" + dir.File("bin") + " " + media + "/make-fixtures.sh " +
                                                c.folder + " 2>&1",
                                            &output));
    EXPECT_NE(std::string::npos, output.find(c.says)) << output;
  }
}

}  // namespace
