/*
 * Checks photo reading, format mapping, scaling, encoding and album art against answers from
 * elsewhere: stdio for reads, ImageMagick's identify for encoded images, fixed tables for types
 * and sizes. A typical test takes a fixture by name, builds a profile from a box and a list of
 * accepted formats, converts into a PhotoEncoding and compares its type and size with what
 * identify finds in the bytes. The two table tests that deliver many images gather the encodings
 * first and identify them in one run, so expectations and results are paired by index. Refusals
 * are checked by the return value and, in places, by the log text and a count of zero.
 */
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MediaLibrary/PhotoDecoder.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "MediaLibrary/tests/PhotoTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::MediaFixture;

// Default arguments do not carry over through a function reference, so calls by this name must
// pass the formats too.
constexpr auto& Profile = kivtest::PhotoProfile;

std::string Identify(const PhotoEncoding& encoding) {
  return kivtest::IdentifyBytes(encoding.bytes.get(), encoding.count);
}

KivFilePath Fixture(const std::string& name) {
  return KivFilePath(KivUtf8String(MediaFixture(name)));
}

// A file reads through the decoder's I/O as through stdio: reads of any size across the
// read windows, seeks from each origin, positions past the end, partial items.
TEST(PhotoInput, FileReadsAsThroughStdio) {
  kivtest::TempDir dir;
  std::string bytes(300000, '\0');
  // The i / 256 term makes neighbouring blocks differ: byte 0 is 0 and byte 256 is 1. With i * 7
  // alone the pattern would repeat after 256 bytes, and a read that far off would compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  const std::string path = dir.File("input.bin");
  ASSERT_TRUE(kivtest::WriteFile(path, bytes));
  PhotoInput file(nullptr, 0);
  ASSERT_TRUE(file.OpenFile(KivFilePath(KivUtf8String(path))));
  std::unique_ptr<FILE, int (*)(FILE*)> stdio(std::fopen(path.c_str(), "rb"), std::fclose);
  ASSERT_TRUE(stdio);
  EXPECT_EQ(bytes.size(), file.Size());
  struct Step {
    long offset;
    int origin;
    unsigned size;
    unsigned count;
  };
  // The order matters, since a SEEK_CUR step starts where the step before it ended: after 20 bytes
  // from 65530 the position is 65550, so -5 leads to 65545. With 100 bytes left, 10 items of 16
  // give 6 whole ones and 4 bytes over. The last step asks for items of size zero and must count
  // none.
  const Step steps[] = {
      {0, SEEK_SET, 1, 10},       {0, SEEK_CUR, 4, 3},         {65530, SEEK_SET, 1, 20},  // across a window
      {-5, SEEK_CUR, 1, 70000},   {-100, SEEK_END, 1, 200},    {-100, SEEK_END, 16, 10},  // a partial item
      {10, SEEK_END, 1, 5},       {131000, SEEK_SET, 1000, 3}, {3, SEEK_SET, 1, 250000},
      {299999, SEEK_SET, 1, 1},   {0, SEEK_SET, 0, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.offset) + " " + std::to_string(step.origin) + " " + std::to_string(step.size) +
                 "x" + std::to_string(step.count));
    ASSERT_EQ(0, file.Io()->seek_proc(file.Handle(), step.offset, step.origin));
    ASSERT_EQ(0, std::fseek(stdio.get(), step.offset, step.origin));
    // The position is compared after the seek and again after the read, so that a wrong seek can
    // be told from a wrong advance. Past the end it still counts on: 10 from the end is 300010.
    EXPECT_EQ(std::ftell(stdio.get()), file.Io()->tell_proc(file.Handle()));
    // The extra byte keeps the buffers from being empty in the step that reads items of size zero.
    std::vector<char> a(static_cast<std::size_t>(step.size) * step.count + 1, 'a');
    std::vector<char> b(a.size(), 'a');
    const unsigned fromFile = file.Io()->read_proc(a.data(), step.size, step.count, file.Handle());
    const auto fromStdio = static_cast<unsigned>(std::fread(b.data(), step.size, step.count, stdio.get()));
    EXPECT_EQ(fromStdio, fromFile);
    // The comparison covers whole items, because C leaves the content of a partly read item
    // indeterminate.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), static_cast<std::size_t>(fromFile) * step.size));
    EXPECT_EQ(std::ftell(stdio.get()), file.Io()->tell_proc(file.Handle()));
    std::clearerr(stdio.get());
  }
  // A position before the start of the file must be refused, as fseek does.
  EXPECT_NE(0, file.Io()->seek_proc(file.Handle(), -1, SEEK_SET));
  // A file cut after it was opened reads as far as it goes.
  ASSERT_EQ(0, truncate(path.c_str(), 1000));
  PhotoInput cut(nullptr, 0);
  ASSERT_TRUE(cut.OpenFile(KivFilePath(KivUtf8String(path))));
  // The order is what makes the case: the file is opened at 1000 bytes and then rewritten with
  // 500, so the size seen on opening is larger than what can be read.
  ASSERT_TRUE(kivtest::WriteFile(path, bytes.substr(0, 500)));
  std::vector<char> out(2000);
  EXPECT_EQ(500u, cut.ReadAt(0, out.data(), out.size()));
  // Offset 600 lies within the size at opening but behind the present end, so nothing is read.
  EXPECT_EQ(0u, cut.ReadAt(600, out.data(), 10));
}

TEST(PhotoUtilities, FormatTable) {
  // Each row is checked in both directions, so two types sharing one format would show up here.
  const std::pair<int, int> rows[] = {
      {FILETYPE_SGI, FIF_SGI},   {FILETYPE_G3, FIF_FAXG3},      {FILETYPE_GIF, FIF_GIF},
      {FILETYPE_TIFF, FIF_TIFF}, {FILETYPE_PPMRAW, FIF_PPMRAW}, {FILETYPE_PNG, FIF_PNG},
      {FILETYPE_PBM, FIF_PBM},   {FILETYPE_JNG, FIF_JNG},       {FILETYPE_JPEG, FIF_JPEG},
      {FILETYPE_ICO, FIF_ICO},   {FILETYPE_BMP, FIF_BMP},
  };
  for (const auto& [type, format] : rows) {
    EXPECT_EQ(format, PhotoFormatToFreeImageFormat(type)) << type;
    EXPECT_EQ(type, FreeImageFormatToPhotoFormat(format)) << type;
  }
  // Every image type from 103 has a row, and each row comes back.
  for (int type = FILETYPE_SGI; type <= FILETYPE_BMP; ++type) {
    // Type 111 has no FreeImage format, as the next loop checks. Another type without one would
    // fail here: it would map to -1, and -1 maps back to -1 instead of the type.
    if (type == 111) continue;
    EXPECT_EQ(type, FreeImageFormatToPhotoFormat(PhotoFormatToFreeImageFormat(type))) << type;
  }
  for (int type :
       std::vector<int>{FILETYPE_JP2, FILETYPE_J2K, 111, FILETYPE_UNKNOWN, FILETYPE_MP3, -1, 132}) {
    EXPECT_EQ(-1, PhotoFormatToFreeImageFormat(type)) << type;
  }
  // These are formats FreeImage has a number for but that no photo type stands for, and -1, which
  // is FreeImage's own FIF_UNKNOWN.
  for (int format : std::vector<int>{FIF_PSD, FIF_J2K, FIF_JP2, FIF_EXR, FIF_WEBP, -1}) {
    EXPECT_EQ(-1, FreeImageFormatToPhotoFormat(format)) << format;
  }
}

// One conversion and its expected result. The identified text serves twice: against the size and
// type the library reports, and against what identify reads from the bytes.
struct ScaleCase {
  const char* name;
  XFileType type;
  uint32_t maxWidth, maxHeight;
  std::vector<XFileType> accepted;
  const char* identified;  // width, height and format of the output
  XFileType outputType;
};

TEST(PhotoUtilities, LoadPhotoForProfileScalesAndEncodes) {
  // One ratio, the larger of the two sides', scales both sides, and fractions are dropped.
  // 4000x3000 into 800x800 divides by 5 and gives 800x600; 640x480 into 320x200 divides by 2.4,
  // and 266.67 becomes 266. A photo that fits keeps its size, and so does one whose box has a zero
  // side. The output keeps the photo's own type if the profile accepts it; otherwise it is JPEG,
  // even where the profile lists just GIF.
  const ScaleCase cases[] = {
      {"large.jpg", FILETYPE_JPEG, 1024, 768, {FILETYPE_JPEG}, "1024 768 JPEG", FILETYPE_JPEG},
      {"large.jpg", FILETYPE_JPEG, 800, 800, {FILETYPE_JPEG}, "800 600 JPEG", FILETYPE_JPEG},
      {"large.jpg", FILETYPE_JPEG, 1024, 1024, {FILETYPE_JPEG}, "1024 768 JPEG", FILETYPE_JPEG},
      {"large.jpg", FILETYPE_JPEG, 0, 768, {FILETYPE_JPEG}, "4000 3000 JPEG", FILETYPE_JPEG},
      {"medium.jpg", FILETYPE_JPEG, 1024, 768, {FILETYPE_JPEG}, "640 480 JPEG", FILETYPE_JPEG},
      {"medium.png",
       FILETYPE_PNG,
       1024,
       768,
       {FILETYPE_PNG, FILETYPE_JPEG},
       "640 480 PNG",
       FILETYPE_PNG},
      {"medium.png", FILETYPE_PNG, 1024, 768, {FILETYPE_JPEG}, "640 480 JPEG", FILETYPE_JPEG},
      {"medium.png", FILETYPE_PNG, 320, 200, {FILETYPE_JPEG}, "266 200 JPEG", FILETYPE_JPEG},
      {"alpha.png", FILETYPE_PNG, 1024, 768, {FILETYPE_GIF}, "64 48 JPEG", FILETYPE_JPEG},
      {"comment.gif", FILETYPE_GIF, 16, 16, {FILETYPE_GIF}, "16 8 GIF", FILETYPE_GIF},
  };
  const auto name = [](const ScaleCase& c) {
    return std::string(c.name) + " into " + std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight);
  };
  std::vector<std::string> encodings;
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(name(c));
    PhotoEncoding out;
    // A failure ends the test here, so the encodings cannot fall out of step with the cases, which
    // are paired by index below.
    ASSERT_TRUE(LoadPhotoForProfile(Fixture(c.name), c.type,
                                    Profile(c.maxWidth, c.maxHeight, c.accepted), &out));
    encodings.emplace_back(reinterpret_cast<const char*>(out.bytes.get()), out.count);
    EXPECT_EQ(c.outputType, out.fileType);
    EXPECT_EQ(c.identified, std::to_string(out.width) + " " + std::to_string(out.height) + " " +
                                (c.outputType == FILETYPE_JPEG  ? "JPEG"
                                 : c.outputType == FILETYPE_PNG ? "PNG"
                                                                : "GIF"));
  }
  // ImageMagick reads every output the same (one identify for all).
  const std::vector<std::string> identified = kivtest::IdentifyEach(encodings);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].identified, identified[i]) << name(cases[i]);
}

// The size a listing announces before the photo is made is the size the scaler makes.
TEST(PhotoUtilities, FitToBoxIsTheScalersSize) {
  // The sizes sit where two ways of rounding would part: one pixel over the box (1025x769,
  // 601x601), strips whose short side falls below one pixel (3000x7 into 120x120 divides by 25 and
  // leaves 0.28), and an exact result, 333x999 into 160x120, which divides by 8.325 and gives 40
  // across. The last case already fits.
  const uint32_t cases[][4] = {
      {1025, 769, 1024, 1024}, {800, 600, 600, 600},  {1023, 1025, 1024, 1024}, {3000, 7, 120, 120},
      {601, 601, 600, 600},    {799, 601, 640, 480},  {1000, 333, 640, 480},    {7, 3000, 1280, 720},
      {1921, 1081, 1920, 1080}, {333, 999, 160, 120}, {1024, 768, 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c[0]) + "x" + std::to_string(c[1]) + " into " + std::to_string(c[2]) + "x" +
                 std::to_string(c[3]));
    // The pixels do not matter here, just the dimensions, so a blank bitmap will do.
    FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(c[0]), static_cast<int>(c[1]), 24);
    ASSERT_NE(nullptr, bitmap);
    PhotoEncoding out;
    ASSERT_TRUE(ScaleAndEncodePhoto(bitmap, FIF_JPEG, FILETYPE_JPEG, Profile(c[2], c[3], {FILETYPE_JPEG}), &out));
    uint32_t width = 0, height = 0;
    XPhotoProfile::FitToBox(c[0], c[1], c[2], c[3], &width, &height);
    EXPECT_EQ(std::to_string(out.width) + "x" + std::to_string(out.height),
              std::to_string(width) + "x" + std::to_string(height));
  }
}

TEST(PhotoUtilities, DeepImageForAGifProfileIsQuantised) {
  FIBITMAP* alpha = FreeImage_Load(FIF_PNG, MediaFixture("alpha.png").c_str(), 0);
  ASSERT_NE(nullptr, alpha);
  // The source has to be deeper than a GIF's 8 bits, or the test would show nothing about
  // quantising.
  ASSERT_EQ(32u, FreeImage_GetBPP(alpha));
  PhotoEncoding out;
  // The GIF format is asked for directly. Through LoadPhotoForProfile the same picture with a GIF
  // profile comes out as JPEG, so that way would not reach the quantising.
  ASSERT_TRUE(
      ScaleAndEncodePhoto(alpha, FIF_GIF, FILETYPE_GIF, Profile(1024, 768, {FILETYPE_GIF}), &out));
  EXPECT_EQ(FILETYPE_GIF, out.fileType);
  EXPECT_EQ("64 48 GIF", Identify(out));
  // Identify is asked for size and type alone, so the bit depth is read back through FreeImage.
  // The memory stream wraps the buffer of out without copying it, so out must outlive the stream.
  FIMEMORY* memory = FreeImage_OpenMemory(out.bytes.get(), out.count);
  FIBITMAP* gif = FreeImage_LoadFromMemory(FIF_GIF, memory, 0);
  ASSERT_NE(nullptr, gif);
  EXPECT_EQ(8u, FreeImage_GetBPP(gif));
  FreeImage_Unload(gif);
  FreeImage_CloseMemory(memory);
}

// 4000 x 2 into 100 x 50: the ratio 40 leaves 0.05 rows, kept as one.
TEST(PhotoUtilities, ALongStripKeepsOnePixelAcross) {
  FIBITMAP* strip = FreeImage_Allocate(4000, 2, 24);
  ASSERT_NE(nullptr, strip);
  PhotoEncoding out;
  ASSERT_TRUE(
      ScaleAndEncodePhoto(strip, FIF_PNG, FILETYPE_PNG, Profile(100, 50, {FILETYPE_PNG}), &out));
  EXPECT_EQ("100 1 PNG", Identify(out));
}

TEST(PhotoUtilities, ConvertPhotoBufferDetectsTheFormat) {
  std::string png = kivtest::ReadBytes(MediaFixture("medium.png"));
  PhotoEncoding out;
  // No type is passed in, so PNG has to come from the bytes; the profile accepts it and the output
  // stays PNG. 640x480 into 320x320 divides by 2.
  ASSERT_TRUE(ConvertPhotoBuffer(reinterpret_cast<const uint8_t*>(png.data()), png.size(),
                                 Profile(320, 320, {FILETYPE_PNG}), &out));
  EXPECT_EQ("320 240 PNG", Identify(out));
  EXPECT_EQ(FILETYPE_PNG, out.fileType);
  // Each of the three calls spoils one argument: no data, no length, no place for the result. The
  // empty format list is not what refuses them, as such a profile falls back to JPEG.
  EXPECT_FALSE(ConvertPhotoBuffer(nullptr, 10, Profile(320, 320, {}), &out));
  EXPECT_FALSE(ConvertPhotoBuffer(reinterpret_cast<const uint8_t*>(png.data()), 0,
                                  Profile(320, 320, {}), &out));
  EXPECT_FALSE(ConvertPhotoBuffer(reinterpret_cast<const uint8_t*>(png.data()), png.size(),
                                  Profile(320, 320, {}), nullptr));
}

TEST(PhotoUtilities, LoadPhotoForProfileRefusals) {
  PhotoEncoding out;
  {
    // Each block has its own capture, so a message from one refusal cannot satisfy the check of
    // another.
    kivtest::LogCapture log;
    // FILETYPE_J2K has no FreeImage format in the mapping, so this is refused for its type and
    // logged differently from a file that cannot be opened.
    EXPECT_FALSE(
        LoadPhotoForProfile(Fixture("picture.j2k"), FILETYPE_J2K, Profile(1, 1, {}), &out));
    EXPECT_TRUE(log.Contains("Likely coding error or project building error"));
  }
  {
    kivtest::LogCapture log;
    EXPECT_FALSE(
        LoadPhotoForProfile(Fixture("missing.jpg"), FILETYPE_JPEG, Profile(1, 1, {}), &out));
    EXPECT_TRUE(log.Contains("missing.jpg could not be open"));
  }
  {
    kivtest::LogCapture log;
    // An empty format list is no refusal: it is logged and the photo is delivered as JPEG. The
    // newline in the profile's name must reach the log as the text \x0A, so that a name cannot
    // start a log line of its own.
    XPhotoProfile empty = Profile(100, 100, {});
    empty.profileName = "Empty\nPlayer";
    EXPECT_TRUE(LoadPhotoForProfile(Fixture("medium.png"), FILETYPE_PNG, empty, &out));
    EXPECT_TRUE(log.Contains("Profile Empty\\x0APlayer contains no photo format"));
    EXPECT_EQ(FILETYPE_JPEG, out.fileType);
  }
  EXPECT_FALSE(
      LoadPhotoForProfile(Fixture("medium.png"), FILETYPE_PNG, Profile(1, 1, {}), nullptr));
}

// Hostile files for every decoding path: refused with a log line, nothing crashes.
TEST(PhotoUtilities, HostileImagesAreRefused) {
  const std::pair<const char*, XFileType> cases[] = {
      {"garbage.jpg", FILETYPE_JPEG},      {"png-named.jpg", FILETYPE_JPEG},
      {"truncated.png", FILETYPE_PNG},     {"huge.png", FILETYPE_PNG},
      {"huge.gif", FILETYPE_GIF},          {"huge.bmp", FILETYPE_BMP},
      {"huge.jpg", FILETYPE_JPEG},         {"exif-overrun.jpg", FILETYPE_JPEG},
      {"chunk-overrun.png", FILETYPE_PNG}, {"text-bomb.png", FILETYPE_PNG},
  };
  XPhotoProfile profile = Profile(320, 240, {FILETYPE_JPEG});
  // Each file goes through three ways in: by path with its declared type, from memory as a photo,
  // and from memory as album art.
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    PhotoEncoding out;
    {
      kivtest::LogCapture log;
      EXPECT_FALSE(LoadPhotoForProfile(Fixture(name), type, profile, &out));
      EXPECT_TRUE(log.Contains(std::string(name) + " could not be open"));
    }
    // From memory the content tells the format, whatever the name.
    if (std::string(name) == "png-named.jpg") continue;
    std::string bytes = kivtest::ReadBytes(MediaFixture(name));
    auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    kivtest::LogCapture log;
    EXPECT_FALSE(ConvertPhotoBuffer(data, bytes.size(), profile, &out));
    std::unique_ptr<uint8_t[]> art;
    // Starts at 1 so that the zero expected below proves the failed call has reset it.
    uint32_t artCount = 1;
    EXPECT_FALSE(ConvertAlbumArt(data, bytes.size(), 240, &art, &artCount, 75));
    EXPECT_EQ(0u, artCount);
    // One capture spans both calls from memory, so this asks for a line from at least one of them.
    EXPECT_FALSE(log.Text().empty());
  }
}

TEST(PhotoUtilities, AlbumArtShrinksOrGivesNothing) {
  std::string cover = kivtest::ReadBytes(MediaFixture("cover.jpg"));
  std::unique_ptr<uint8_t[]> art;
  uint32_t count = 0;
  ASSERT_TRUE(ConvertAlbumArt(reinterpret_cast<const uint8_t*>(cover.data()), cover.size(), 240,
                              &art, &count, 75));
  // Art is worth handing out only when it is smaller than the source; the tiny cover below shows
  // the other outcome.
  EXPECT_LT(count, cover.size());
  EXPECT_EQ("240 240 JPEG", kivtest::IdentifyBytes(art.get(), count));

  // A cover with an alpha channel is flattened for JPEG.
  std::string alpha = kivtest::ReadBytes(MediaFixture("alpha-cover.png"));
  // The same pointer and count are used again, so the second result must replace the first.
  ASSERT_TRUE(ConvertAlbumArt(reinterpret_cast<const uint8_t*>(alpha.data()), alpha.size(), 100,
                              &art, &count, 75));
  EXPECT_EQ("100 100 JPEG", kivtest::IdentifyBytes(art.get(), count));

  // Re-encoding the tiny cover makes it larger: nothing.
  std::string tiny = kivtest::ReadBytes(MediaFixture("tiny-cover.jpg"));
  count = 1;
  // A result that does not shrink is reported as a failure with a count of zero, so the caller has
  // to be ready to go without converted art.
  EXPECT_FALSE(ConvertAlbumArt(reinterpret_cast<const uint8_t*>(tiny.data()), tiny.size(), 240,
                               &art, &count, 75));
  EXPECT_EQ(0u, count);
}

TEST(PhotoUtilities, AlbumArtDecodesOnlyCommonFormatsOfBoundedSize) {
  std::unique_ptr<uint8_t[]> art;
  uint32_t count = 0;
  // TIFF is decodable, but not as album art.
  std::string tiff = kivtest::ReadBytes(MediaFixture("gps.tif"));
  // This capture lasts for the whole test; the two messages looked for differ, so neither check
  // can be met by the other's line.
  kivtest::LogCapture log;
  EXPECT_FALSE(ConvertAlbumArt(reinterpret_cast<const uint8_t*>(tiff.data()), tiff.size(), 16, &art,
                               &count, 75));
  EXPECT_TRUE(log.Contains("is not JPEG, PNG, GIF or BMP"));
  std::string big(kMaxAlbumArtBytes + 1, '\0');
  std::string cover = kivtest::ReadBytes(MediaFixture("cover.jpg"));
  // The buffer is one byte over the limit but begins with a whole valid cover, so its format gives
  // no reason to refuse it and the size has to.
  big.replace(0, cover.size(), cover);
  EXPECT_FALSE(ConvertAlbumArt(reinterpret_cast<const uint8_t*>(big.data()), big.size(), 240, &art,
                               &count, 75));
  EXPECT_TRUE(log.Contains("above the limit"));
  auto* data = reinterpret_cast<const uint8_t*>(cover.data());
  // A side of 15 is too small, whereas the TIFF call above passes 16 and is refused for its
  // format. The calls after this one each spoil a single argument: length, data, then the place
  // for the art.
  EXPECT_FALSE(ConvertAlbumArt(data, cover.size(), 15, &art, &count, 75));
  EXPECT_FALSE(ConvertAlbumArt(data, 0, 240, &art, &count, 75));
  EXPECT_FALSE(ConvertAlbumArt(nullptr, 10, 240, &art, &count, 75));
  EXPECT_FALSE(ConvertAlbumArt(data, cover.size(), 240, nullptr, &count, 75));
}

}  // namespace

namespace {

// Photos of every pixel format, in each shared type that holds it, delivered scaled as
// their own type and as JPEG (a profile without their type): each delivery is an image of
// the planned type and size, as an outside reader (identify) reads it.
TEST(PhotoUtilities, EveryPixelFormatIsDeliveredAsEachType) {
  kivtest::TempDir dir;
  // Each row names a pixel format, the options that produce it and the file types able to hold it.
  // The png: defines fix bit depth and colour type, because ImageMagick otherwise picks a PNG form
  // by itself from the pixels. The rows list 28 files, and each is delivered twice, which makes 56
  // images.
  const struct {
    const char* pixels;
    const char* convert;  // ImageMagick's options for that pixel format
    std::vector<std::pair<const char*, XFileType>> containers;
  } formats[] = {
      {"1-bit palette",
       "-colors 2 -define png:bit-depth=1 -define png:color-type=3 -type Palette",
       {{"png", FILETYPE_PNG}, {"bmp", FILETYPE_BMP}, {"gif", FILETYPE_GIF}, {"tif", FILETYPE_TIFF}}},
      {"4-bit palette",
       "-colors 16 -define png:bit-depth=4 -define png:color-type=3 -type Palette",
       {{"png", FILETYPE_PNG}, {"bmp", FILETYPE_BMP}, {"gif", FILETYPE_GIF}}},
      {"8-bit palette",
       "-colors 200 -define png:bit-depth=8 -define png:color-type=3 -type Palette",
       {{"png", FILETYPE_PNG}, {"bmp", FILETYPE_BMP}, {"gif", FILETYPE_GIF}, {"tif", FILETYPE_TIFF}}},
      {"8-bit grey",
       "-colorspace Gray -depth 8 -define png:color-type=0",
       {{"png", FILETYPE_PNG}, {"pgm", FILETYPE_PGMRAW}, {"tif", FILETYPE_TIFF}}},
      {"16-bit grey",
       "-colorspace Gray -depth 16 -define png:color-type=0",
       {{"png", FILETYPE_PNG}, {"pgm", FILETYPE_PGMRAW}, {"tif", FILETYPE_TIFF}}},
      {"16-bit grey with alpha",
       "-colorspace Gray -alpha set -channel A -evaluate set 60% +channel -depth 16 "
       "-define png:color-type=4",
       {{"png", FILETYPE_PNG}}},
      {"24-bit RGB",
       "-depth 8 -define png:color-type=2 -type TrueColor",
       {{"png", FILETYPE_PNG}, {"bmp", FILETYPE_BMP}, {"tif", FILETYPE_TIFF}, {"jpg", FILETYPE_JPEG}}},
      {"32-bit RGBA",
       "-alpha set -channel A -evaluate set 60% +channel -depth 8 -define png:color-type=6",
       {{"png", FILETYPE_PNG}, {"tif", FILETYPE_TIFF}}},
      {"48-bit RGB",
       "-depth 16 -define png:color-type=2 -type TrueColor",
       {{"png", FILETYPE_PNG}, {"tif", FILETYPE_TIFF}}},
      {"64-bit RGBA",
       "-alpha set -channel A -evaluate set 60% +channel -depth 16 -define png:color-type=6",
       {{"png", FILETYPE_PNG}, {"tif", FILETYPE_TIFF}}},
  };
  // What was planned for one delivery, kept at the same index as its bytes in encodings until
  // identify has read the whole batch.
  struct Delivery {
    std::string what;
    XFileType type;
    uint32_t width, height;
  };
  std::vector<Delivery> deliveries;
  std::vector<std::string> encodings;
  for (const auto& format : formats) {
    for (const auto& [extension, type] : format.containers) {
      // The number is the count of deliveries so far, so with both made for each file the names
      // run p0.png, p2.bmp, p4.gif.
      const std::string path = dir.File(std::string("p") + std::to_string(deliveries.size()) + "." + extension);
      // BMP as version 3 without run lengths, the form FreeImage reads.
      const bool bmp = std::string(extension) == "bmp";
      // Both branches open the single quote that is closed after the path. The BMP3: prefix
      // selects the writer, which the extension alone would leave at another BMP version.
      ASSERT_EQ(0, kivtest::RunCommand(std::string("convert -size 64x48 gradient:red-blue ") + format.convert +
                                       (bmp ? " -compress None 'BMP3:" : " '") + path + "' 2>&1"))
          << format.pixels << " " << extension;
      for (const bool own : {true, false}) {
        const std::string what = std::string(format.pixels) + " " + extension + (own ? " as itself" : " as JPEG");
        SCOPED_TRACE(what);
        // The profile accepts either the file's own type alone or nothing, and an empty list means
        // JPEG. For the jpg file both ways end in JPEG.
        const XPhotoProfile profile = Profile(32, 32, own ? std::vector<XFileType>{type} : std::vector<XFileType>{});
        PhotoEncoding out;
        kivtest::LogCapture log;
        if (!LoadPhotoForProfile(KivFilePath(KivUtf8String(path)), type, profile, &out)) {
          // The failure is recorded and the loop goes on, so one run shows each combination that
          // fails. Nothing has been added to either list yet, so they stay in step.
          ADD_FAILURE() << "not delivered: " << log.Text();
          continue;
        }
        EXPECT_EQ(out.fileType, own ? type : FILETYPE_JPEG);
        // 64x48 into 32x32 divides by 2, the larger of 2 and 1.5, and gives 32x24.
        EXPECT_EQ(out.width, 32u);
        EXPECT_EQ(out.height, 24u);
        deliveries.push_back({what, static_cast<XFileType>(out.fileType), out.width, out.height});
        encodings.emplace_back(reinterpret_cast<const char*>(out.bytes.get()), out.count);
      }
    }
  }
  // Identify's name for a BMP depends on the version of its header, so either name counts. Each
  // type used in the table needs an entry here, since the lookup below throws on a missing one.
  const std::map<XFileType, std::vector<std::string>> names = {
      {FILETYPE_JPEG, {"JPEG"}},       {FILETYPE_PNG, {"PNG"}},   {FILETYPE_GIF, {"GIF"}},
      {FILETYPE_BMP, {"BMP", "BMP3"}}, {FILETYPE_TIFF, {"TIFF"}}, {FILETYPE_PGMRAW, {"PGM"}}};
  const std::vector<std::string> shown = kivtest::IdentifyEach(encodings);
  ASSERT_EQ(shown.size(), deliveries.size());
  for (size_t i = 0; i < deliveries.size(); ++i) {
    SCOPED_TRACE(deliveries[i].what);
    std::istringstream read(shown[i]);
    uint32_t width = 0, height = 0;
    std::string name;
    // If identify printed nothing for a delivery, the numbers stay 0 and the check of the width
    // fails. An output with two frames fails as well: its text runs together as "32 24 GIF32 24
    // GIF", and the name read is GIF32.
    read >> width >> height >> name;
    EXPECT_EQ(width, deliveries[i].width) << shown[i];
    EXPECT_EQ(height, deliveries[i].height) << shown[i];
    const std::vector<std::string>& expected = names.at(deliveries[i].type);
    EXPECT_NE(std::find(expected.begin(), expected.end(), name), expected.end()) << shown[i];
  }
}

// Bytes that no codec reads are refused, never answered as an empty image.
TEST(PhotoUtilities, AnUndecodablePhotoIsRefused) {
  kivtest::TempDir dir;
  const std::string path = dir.File("broken.png");
  // The eight signature bytes are a real PNG's, so the file passes for one by its start; what
  // follows is no valid chunk, and the failure has to come from decoding.
  ASSERT_TRUE(kivtest::WriteFile(path, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\x17')));
  PhotoEncoding out;
  EXPECT_FALSE(
      LoadPhotoForProfile(KivFilePath(KivUtf8String(path)), FILETYPE_PNG, Profile(32, 32, {FILETYPE_JPEG}), &out));
  // The count must stay zero too, so that a caller going by the encoding finds no image in it.
  EXPECT_EQ(out.count, 0u);
}

}  // namespace
