/*
 * Checks how a path's extension is turned into a numeric file type, and how that number leads back
 * to a MIME type and to the extension the type is written with. Path lookups mostly go through
 * TypeOf, while the reverse lookups take the number alone. Table rows carry the ordinary cases,
 * and log captures tell inputs that must fail silently from the one that must trace an assertion.
 * The last test installs a video query that outlives a single lookup, so it has to remove the
 * query before it ends.
 */
#include "Shared/KivOpt/KivFileType.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Shared/KivEncoding/KivFilePath.h"
#include "tests/support/KivTestSupport.h"

namespace {

// With the defaults, kind 0 matches audio and image rows alike. Kind 1 limits the lookup to audio
// and kind 2 to images, and a mismatch gives 0.
int32_t TypeOf(const std::string& path, int32_t kind = 0, bool supportedOnly = true) {
  return GetFileTypeFromPath(KivFilePath(KivUtf8String(path)), kind, supportedOnly);
}

// Every extension the system recognises: its type, the type's MIME type and the
// extension the type is written with (the first row of the type).
TEST(FileTypeTest, ExtensionToTypeToMimeTypeAndBack) {
  struct Case {
    const char* extension;
    // Must be 1 or 2 in this table, because the loop derives the opposite kind from it.
    int32_t kind;
    int32_t type;
    const char* mime;
    const char* typeExtension;
  };
  const Case cases[] = {
      {"mp3", 1, 5, "audio/mpeg", "mp3"},
      {"m4a", 1, 4, "audio/mp4a-latm", "m4a"},
      {"m4b", 1, 3, "audio/mp4a-latm", "m4b"},
      {"m4p", 1, 2, "audio/mp4a-latm", "m4p"},
      {"aac", 1, 4, "audio/mp4a-latm", "m4a"},
      {"alac", 1, 7, "audio/mpeg", "alac"},
      {"wma", 1, 6, "audio/x-ms-wma", "wma"},
      {"flac", 1, 8, "audio/x-flac", "flac"},
      {"jpg", 2, 129, "image/jpeg", "jpg"},
      {"jif", 2, 129, "image/jpeg", "jpg"},
      {"jpeg", 2, 129, "image/jpeg", "jpg"},
      {"jpe", 2, 129, "image/jpeg", "jpg"},
      {"png", 2, 118, "image/png", "png"},
      {"bmp", 2, 131, "image/bmp", "bmp"},
      {"tif", 2, 113, "image/tiff", "tif"},
      {"tiff", 2, 113, "image/tiff", "tif"},
      {"gif", 2, 106, "image/gif", "gif"},
      {"ico", 2, 130, "application/octet-stream", "ico"},
      {"jp2", 2, 101, "application/octet-stream", "jp2"},
      {"j2k", 2, 102, "application/octet-stream", "j2k"},
      {"j2c", 2, 102, "application/octet-stream", "j2k"},
      {"sgi", 2, 103, "application/octet-stream", "sgi"},
      {"g3", 2, 104, "application/octet-stream", "g3"},
      {"hdr", 2, 105, "application/octet-stream", "hdr"},
      {"dds", 2, 107, "application/octet-stream", "dds"},
      {"xpm", 2, 108, "application/octet-stream", "xpm"},
      {"xbm", 2, 109, "application/octet-stream", "xbm"},
      {"cut", 2, 110, "application/octet-stream", "cut"},
      {"wap", 2, 112, "application/octet-stream", "wap"},
      {"wbmp", 2, 112, "application/octet-stream", "wap"},
      {"wbm", 2, 112, "application/octet-stream", "wap"},
      {"tga", 2, 114, "application/octet-stream", "tga"},
      {"targa", 2, 114, "application/octet-stream", "tga"},
      {"ras", 2, 115, "application/octet-stream", "ras"},
      {"ppm", 2, 117, "application/octet-stream", "ppm"},
      {"pgm", 2, 119, "application/octet-stream", "pgm"},
      {"pcx", 2, 121, "application/octet-stream", "pcx"},
      {"pcd", 2, 122, "application/octet-stream", "pcd"},
      {"pbm", 2, 124, "application/octet-stream", "pbm"},
      {"mng", 2, 125, "application/octet-stream", "mng"},
      {"iff", 2, 126, "application/octet-stream", "iff"},
      {"lbm", 2, 126, "application/octet-stream", "iff"},
      {"koa", 2, 127, "application/octet-stream", "koa"},
      {"jng", 2, 128, "application/octet-stream", "jng"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.extension);
    std::string path = std::string("/share/dir/name.") + t.extension;
    EXPECT_EQ(TypeOf(path), t.type);
    EXPECT_EQ(TypeOf(path, t.kind), t.type);
    // 3 - kind swaps 1 and 2: jpg has kind 2, so it is asked for as kind 1 and must not be found.
    // A row of kind 3 would turn into 0, which sets no limit.
    EXPECT_EQ(TypeOf(path, 3 - t.kind), 0);
    EXPECT_STREQ(GetMimeTypeForType(t.type), t.mime);
    EXPECT_STREQ(GetFileExtensionForType(t.type), t.typeExtension);
    // Closes the circle: jpeg gives 129, 129 is written as jpg, and jpg must give 129 again.
    EXPECT_EQ(TypeOf(std::string("/share/dir/name.") + t.typeExtension), t.type);
  }
}

TEST(FileTypeTest, TypesOnlyReachableFromTheirCode) {
  // Second rows of a shared extension: never found from a path, yet known by code.
  EXPECT_STREQ(GetFileExtensionForType(116), "ppm");
  // The path lookup gives 119 for pgm and 124 for pbm, as the table above expects, while 120 and
  // 123 still yield the same extension text.
  EXPECT_STREQ(GetFileExtensionForType(120), "pgm");
  EXPECT_STREQ(GetFileExtensionForType(123), "pbm");
  // A path can give type 9 as well, but only with supportedOnly false, as the track.ogg rows in
  // PathCases show.
  EXPECT_STREQ(GetFileExtensionForType(9), "ogg");
  EXPECT_STREQ(GetMimeTypeForType(9), "application/ogg");
  // Codes without a row: folder, AAC+, AIFF, WAV, MP2, video, invalid.
  for (int32_t type : {-1, 0, 1, 10, 11, 12, 13, 201, 208, 100000}) {
    // A code without a row still yields strings, not null, which EXPECT_STREQ would reject. The
    // MIME type alone does not reveal an unknown code, since known types such as ico share it; the
    // empty extension does.
    SCOPED_TRACE(type);
    EXPECT_STREQ(GetMimeTypeForType(type), "application/octet-stream");
    EXPECT_STREQ(GetFileExtensionForType(type), "");
  }
}

TEST(FileTypeTest, PathCases) {
  struct Case {
    const char* path;
    int32_t kind;
    // Decides the ogg rows: track.ogg gives 0 when this is true and 9 when it is false, provided
    // the kind also fits.
    bool supportedOnly;
    int32_t expect;
  };
  const Case cases[] = {
      {"/m/Song.MP3", 0, true, 5},
      {"/m/Song.MP3", 2, true, 0},
      {"/m/Song.Mp3", 1, false, 5},
      {"/m/track.ogg", 0, true, 0},
      {"/m/track.ogg", 0, false, 9},
      {"/m/track.ogg", 1, false, 9},
      {"/m/track.ogg", 2, false, 0},
      {"/p/a.JPEG", 2, true, 129},
      {"/p/archive.tar.gz", 0, true, 0},
      {"/p/photo.backup.png", 2, true, 118},
      {"/p/a.abcdefghijk", 0, false, 0},     // 11 characters
      {"/p/a.targatarga1", 0, false, 0},
      {"dir.old/file", 0, true, 0},
      {"dir.jpg/file", 0, true, 0},          // "jpg/file" is the text looked up
      {"noextension", 0, true, 0},
      {"/p/.png", 2, true, 118},
      {"/p/a.pNg", 2, true, 118},
      {"/p/a.png ", 2, true, 0},
      {"/p/a.\xc3\xa9", 0, true, 0},         // non-ASCII extension
      {"/v/movie.mp4", 3, true, 0},
      {"/m/Song.mp3", 3, true, 0},
      {"/m/Song.mp3", 4, true, 0},
      {"/m/Song.mp3", -1, true, 0},
  };
  // The rows fix these rules: the text after the last dot decides (archive.tar.gz is looked up as
  // gz), ASCII case is ignored, a trailing space is not trimmed, and a kind outside the known
  // ones, such as 4 or -1, gives 0 instead of falling back to no limit.
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.path) + " kind " + std::to_string(t.kind));
    EXPECT_EQ(TypeOf(t.path, t.kind, t.supportedOnly), t.expect);
  }
}

TEST(FileTypeTest, EmptyOrFailedPathGivesUnknownSilently) {
  kivtest::LogCapture log;
  EXPECT_EQ(GetFileTypeFromPath(KivFilePath(), 0, true), 0);
  // The byte 0xff cannot occur in UTF-8, so the path fails although its text contains a known
  // extension.
  KivFilePath failed{KivUtf8String("a.mp3\xff")};  // invalid UTF-8
  // Stops here if the path did not fail, because the lookup below would then test an ordinary
  // path.
  ASSERT_NE(failed.GetError(), 0);
  // Drops whatever building the failed path logged, so that the count below covers the lookup
  // alone.
  log.Clear();
  EXPECT_EQ(GetFileTypeFromPath(failed, 0, true), 0);
  EXPECT_EQ(log.Count("ERROR"), 0) << log.Text();
}

// An empty extension after the dot gives 0 like an unknown one, but also traces exactly one
// assertion. An extension that is merely too long must stay quiet.
TEST(FileTypeTest, PathEndingInADotTracesAnAssertion) {
  kivtest::LogCapture log;
  EXPECT_EQ(TypeOf("/m/Song."), 0);
  EXPECT_EQ(log.Count("Assertion failure <i>"), 1) << log.Text();
  // Without this the assertion counted above would also show up in the final count of zero.
  log.Clear();
  EXPECT_EQ(TypeOf("/m/Song.mp3"), 5);
  EXPECT_EQ(TypeOf("/m/a.abcdefghijk"), 0);
  EXPECT_EQ(log.Count("Assertion"), 0) << log.Text();
}

// Atomic, so the counter and the answer stay well defined whichever thread runs the query.
std::atomic<int> gVideoQueries{0};
std::atomic<bool> gVideoAnswer{false};
// Takes no arguments, so it reports its calls and receives its answer through the two globals.
bool CountingVideoQuery() {
  ++gVideoQueries;
  return gVideoAnswer.load();
}

// Only the video kind asks the configuration; there are no video rows, so the answer is
// 0 either way.
TEST(FileTypeTest, VideoKindAsksTheConfiguration) {
  // With no query installed the answer is no. This relies on no other test leaving one behind.
  EXPECT_FALSE(KivIsVideoSupported());
  KivSetVideoSupportQuery(&CountingVideoQuery);
  gVideoQueries = 0;
  gVideoAnswer = false;
  // Looking up kind 3 asks exactly once, even though mp3 is an audio extension.
  EXPECT_EQ(TypeOf("/v/clip.mp3", 3), 0);
  EXPECT_EQ(gVideoQueries, 1);
  gVideoAnswer = true;
  EXPECT_TRUE(KivIsVideoSupported());
  EXPECT_EQ(TypeOf("/v/clip.mp3", 3), 0);
  EXPECT_EQ(TypeOf("/v/clip.mp3", 0), 5);
  EXPECT_EQ(TypeOf("/v/clip.jpg", 2), 129);
  // The count goes from 1 to 3 through the direct call and the second kind 3 lookup. The lookups
  // with kinds 0 and 2 add nothing.
  EXPECT_EQ(gVideoQueries, 3);
  // Removing the query restores the state the test began with. The answer is then no again
  // although gVideoAnswer is still true, and the unchanged count shows that the old function is
  // not called.
  KivSetVideoSupportQuery(nullptr);
  EXPECT_FALSE(KivIsVideoSupported());
  EXPECT_EQ(gVideoQueries, 3);
}

}  // namespace
