/*
 * Checks three things against independent answers: tags read through a reader that starts from
 * bytes in memory and fetches the rest from a descriptor, a cache of shrunk cover sizes, and the
 * FLAC parser. Tag views are flattened to strings, so the library's own file access and the window
 * reader can be compared in one step. The cache is tried alone with made-up covers, then through
 * the shared instance that the shrinking function uses. The FLAC test puts parsed stream values,
 * title and picture beside what libFLAC reads from the same path. Some inputs are fixtures; others
 * are built in a temporary folder.
 */
#include "MediaLibrary/FileWindowReader.h"

#include <FLAC/metadata.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <id3/tag.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MediaLibrary/AlbumArtSizeCache.h"
#include "MediaLibrary/MediaFileParserMusic.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Every field of every frame: its kind, encoding and bytes.
std::string FramesView(ID3_Tag& tag) {
  // Walks frames, then the fields of each, and appends everything to one string, so a difference
  // in order, encoding, size or content makes two views unequal. The iterators are heap objects
  // that the caller must delete, hence the unique_ptr; the frames and fields still belong to the
  // tag.
  std::string view;
  std::unique_ptr<ID3_Tag::Iterator> frames(tag.CreateIterator());
  while (ID3_Frame* frame = frames->GetNext()) {
    // A null text ID becomes an empty string, because building a std::string from null is
    // undefined.
    view += "[" + std::to_string(frame->GetID()) + " " + (frame->GetTextID() ? frame->GetTextID() : "");
    std::unique_ptr<ID3_Frame::Iterator> fields(frame->CreateIterator());
    while (ID3_Field* field = fields->GetNext()) {
      view += " (" + std::to_string(field->GetID()) + " " + std::to_string(field->GetType()) + " " +
              std::to_string(field->GetEncoding()) + " " + std::to_string(field->Size()) + " ";
      if (field->GetType() == ID3FTY_INTEGER) {
        view += std::to_string(field->Get());
      } else if (field->GetType() == ID3FTY_BINARY && field->GetRawBinary()) {
        // Appended by count, so zero bytes inside a picture do not cut the view short.
        view.append(reinterpret_cast<const char*>(field->GetRawBinary()), field->Size());
      } else if (field->GetType() == ID3FTY_TEXTSTRING) {
        // The encoding decides which accessor holds the text. Wide text is viewed as plain bytes,
        // since the view is only compared and never decoded.
        const bool wide = field->GetEncoding() == ID3TE_UTF16 || field->GetEncoding() == ID3TE_UTF16BE;
        const char* text = wide ? reinterpret_cast<const char*>(field->GetRawUnicodeText()) : field->GetRawText();
        if (text) view.append(text, field->Size());
      }
      view += ")";
    }
    view += "]";
  }
  return view;
}

// What the tag library makes of a file: its frames, the stream's header values and where
// the tags lie.
std::string Id3View(ID3_Tag& tag) {
  // The labels keep neighbouring numbers apart and make a failed comparison readable.
  std::string view = "frames " + std::to_string(tag.NumFrames()) + " v1 " + std::to_string(tag.HasV1Tag()) +
                     " v2 " + std::to_string(tag.HasV2Tag()) + " lyrics " + std::to_string(tag.HasLyrics()) +
                     " prepended " + std::to_string(tag.GetPrependedBytes()) + " appended " +
                     std::to_string(tag.GetAppendedBytes()) + " size " + std::to_string(tag.GetFileSize()) + " " +
                     FramesView(tag);
  // The pointer is null when no MPEG header was found. The view then lacks its " mp3" part, so a
  // stream found by only one of the two readers also shows as a difference.
  if (const Mp3_Headerinfo* info = tag.GetMp3HeaderInfo()) {
    // Enumerations, flags and numbers are all widened to long so that one loop can print them.
    const long values[] = {info->layer, info->version, info->bitrate, info->channelmode, info->modeext,
                           info->emphasis, info->crc, info->vbr_bitrate, info->frequency, info->framesize,
                           info->frames, info->time, info->privatebit, info->copyrighted, info->original};
    view += " mp3";
    for (long value : values) view += " " + std::to_string(value);
  }
  return view;
}

// Links one file twice, once by path and once through a FileWindowReader, and expects equal views.
// The head length decides how much the reader has in memory before it must touch the descriptor.
class FileWindowReaderTest : public ::testing::Test {
 protected:
  // The file's first head bytes, as the parser hands them over.
  std::vector<uint8_t> Head(int fd, std::size_t head) {
    // Asks for head bytes and keeps what arrived: a head of 300 on a 100-byte file gives 100. A
    // failed pread returns -1, which is clamped to 0 because the cast to size_t would make it
    // enormous.
    std::vector<uint8_t> bytes(head);
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(fd, bytes.data(), bytes.size(), 0))));
    return bytes;
  }
  // The view through the library's own file reader and through ours, and our reads.
  void Compare(const std::string& path, std::size_t head, int expectedReads) {
    SCOPED_TRACE(path + " head " + std::to_string(head));
    ID3_Tag byFile;
    byFile.Link(path.c_str(), ID3TT_ID3);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An ASSERT here leaves only Compare, not the test that called it, so the remaining files are
    // still compared.
    ASSERT_GE(fd, 0);
    struct stat status = {};
    ASSERT_EQ(0, fstat(fd, &status));
    // The reader is told the real file size, so its end lies beyond the head whenever the file is
    // longer than the head.
    FileWindowReader reader(fd, static_cast<uint32_t>(status.st_size), Head(fd, head));
    ID3_Tag byReader;
    byReader.Link(reader, ID3TT_ID3);
    // The descriptor must stay open until Link returns. The views are built after the close, so
    // they rest on what Link took in.
    close(fd);
    EXPECT_EQ(Id3View(byFile), Id3View(byReader));
    // A negative count means that the number of reads is not checked.
    if (expectedReads >= 0) {
      EXPECT_EQ(expectedReads, reader.Reads());
    }
    EXPECT_FALSE(reader.Failed());
  }
  kivtest::TempDir _dir;
};

// Every MP3 fixture the parser hands to the library (the hostile ones are refused
// before), whole in the head, from a head of only the first bytes, and from none.
TEST_F(FileWindowReaderTest, SameTagsAndStreamValuesAsTheLibrarysFileReader) {
  // Each of the 28 names is compared with three heads, 84 comparisons in all. The read count is
  // left open with -1, as it depends on the file and the head.
  const char* fixtures[] = {"plain.mp3", "cbr.mp3", "cbr48.mp3", "mono.mp3", "vbr-xing.mp3", "vbr-noxing.mp3",
                            "lame-tags.mp3", "v24.mp3", "v24-utf16be.mp3", "latin1.mp3", "utf16.mp3",
                            "utf16be.mp3", "tcmp.mp3", "comm.mp3", "comm-empty.mp3", "album.mp3", "numbers.mp3",
                            "genre-17rock.mp3", "track-3of12.mp3", "apic-front.mp3", "apic-other.mp3",
                            "art-big.mp3", "art-tiny.mp3", "zeros.mp3", "garbage.mp3", "empty.mp3",
                            "empty-tpe1.mp3", "tpe2-only.mp3"};
  for (const char* name : fixtures) {
    const std::string path = kivtest::MediaFixture(name);
    for (std::size_t head : {std::size_t{1} << 24, std::size_t{300}, std::size_t{0}}) {
      Compare(path, head, -1);
    }
  }
}

// A long file: the head ends long before the ID3v1 tag, which one more read brings.
TEST_F(FileWindowReaderTest, TagAtTheEndOfALongFileTakesOneRead) {
  std::string audio = kivtest::ReadFile(kivtest::MediaFixture("cbr.mp3"));
  // An empty fixture would make the loop that fills the body endless.
  ASSERT_FALSE(audio.empty());
  // An ID3v1 tag has fixed fields: 3 bytes of mark, 30 each for title, artist and album, 4 for the
  // year, 28 of comment, then a zero, the track (7) and the genre (17), 128 in all. The last piece
  // needs its explicit length because it starts with a zero byte.
  std::string v1 = "TAG" + std::string("Far Title").append(21, '\0') + std::string("Far Artist").append(20, '\0') +
                   std::string(30, '\0') + "1999" + std::string(28, '\0') + std::string("\0\x07\x11", 3);
  ASSERT_EQ(128u, v1.size());
  std::string body;
  while (body.size() < 1024 * 1024) body += audio;
  const std::string path = _dir.File("long.mp3");
  ASSERT_TRUE(kivtest::WriteFile(path, kivtest::ReadFile(kivtest::MediaFixture("lame-tags.mp3")) + body + v1));
  // The head is 131072 bytes and the body at least 1048576, so the final 128 bytes cannot be in
  // the head.
  Compare(path, 128 * 1024, 1);
}

// A file shorter than its announced size reads as far as it goes, then as missing.
TEST_F(FileWindowReaderTest, ShortFileReadsAsMissingPastItsEnd) {
  const std::string path = _dir.File("short.bin");
  ASSERT_TRUE(kivtest::WriteFile(path, std::string(100000, 'x')));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The head is filled with 'h' while the file holds 'x', so the first character read shows that
  // it came from the head and not from the file.
  FileWindowReader reader(fd, 200000, std::vector<uint8_t>(10, 'h'));
  EXPECT_EQ(200000u, reader.getEnd());
  EXPECT_EQ('h', reader.readChar());
  std::vector<uint8_t> buffer(200000);
  reader.setCur(95000);
  // 95000 + 20000 would reach 115000, but the file stops at 100000: 5000 bytes arrive and the
  // reader notes the failure.
  EXPECT_EQ(5000u, reader.readChars(buffer.data(), 20000));
  EXPECT_TRUE(reader.Failed());
  EXPECT_EQ(ID3_Reader::END_OF_READER, reader.peekChar());
  // 150000 lies before the announced end, so the position is accepted, yet no byte exists there.
  reader.setCur(150000);
  EXPECT_EQ(0u, reader.readChars(buffer.data(), 10));
  // A position beyond the announced end is cut to 200000, where nothing is left to skip.
  EXPECT_EQ(200000u, reader.setCur(300000));
  EXPECT_EQ(0u, reader.skipChars(10));
  // Skipping from 5 to 15 crosses the end of the 10-byte head, and still works after the earlier
  // failure.
  reader.setCur(5);
  EXPECT_EQ(10u, reader.skipChars(10));
  EXPECT_EQ(15u, reader.getCur());
  close(fd);
}

TEST(AlbumArtSizeCache, FindsOnlyExactBytesAndForgetsTheOldest) {
  AlbumArtSizeCache cache;
  std::vector<std::vector<uint8_t>> arts;
  for (std::size_t i = 0; i <= AlbumArtSizeCache::kEntries; ++i) arts.push_back(std::vector<uint8_t>(1000, 7));
  // The index is cut to one byte, so the covers are all different only while kEntries is at most
  // 255.
  for (std::size_t i = 0; i < arts.size(); ++i) arts[i].back() = static_cast<uint8_t>(i);  // same length, last byte differs
  uint32_t size = 0;
  EXPECT_FALSE(cache.Find(arts[0].data(), arts[0].size(), &size));
  cache.Remember(arts[0].data(), arts[0].size(), 100);
  EXPECT_FALSE(cache.Find(arts[1].data(), arts[1].size(), &size));
  // The same bytes cut one short must miss: the length is part of the match.
  EXPECT_FALSE(cache.Find(arts[0].data(), arts[0].size() - 1, &size));
  ASSERT_TRUE(cache.Find(arts[0].data(), arts[0].size(), &size));
  EXPECT_EQ(100u, size);
  // Together with the first cover this makes kEntries + 1, one more than may stay.
  for (std::size_t i = 1; i < arts.size(); ++i) cache.Remember(arts[i].data(), arts[i].size(), static_cast<uint32_t>(100 + i));
  EXPECT_FALSE(cache.Find(arts[0].data(), arts[0].size(), &size));  // the oldest went
  for (std::size_t i = 1; i < arts.size(); ++i) {
    ASSERT_TRUE(cache.Find(arts[i].data(), arts[i].size(), &size));
    EXPECT_EQ(100 + i, size);
  }
  // One hit came from the first cover and kEntries from the loop; the misses are not counted.
  EXPECT_EQ(1u + AlbumArtSizeCache::kEntries, cache.Hits());
  // Larger art and empty input are never kept.
  std::vector<uint8_t> big(AlbumArtSizeCache::kMaxArtBytes + 1, 1);
  cache.Remember(big.data(), big.size(), 5);
  EXPECT_FALSE(cache.Find(big.data(), big.size(), &size));
  EXPECT_FALSE(cache.Find(nullptr, 0, &size));
}

// Covers of one length that differ only between the bytes the fingerprint samples are
// still told apart; the bytes kept stay within their bound, the oldest going first; a
// cleared cache finds nothing.
TEST(AlbumArtSizeCache, TellsApartNearTwinsAndBoundsItsBytes) {
  AlbumArtSizeCache cache;
  std::vector<uint8_t> art(100000, 3);
  std::vector<uint8_t> twin = art;
  twin[5001] = 4;
  cache.Remember(art.data(), art.size(), 10);
  uint32_t size = 0;
  EXPECT_FALSE(cache.Find(twin.data(), twin.size(), &size));
  cache.Remember(twin.data(), twin.size(), 11);
  ASSERT_TRUE(cache.Find(art.data(), art.size(), &size));
  EXPECT_EQ(10u, size);
  ASSERT_TRUE(cache.Find(twin.data(), twin.size(), &size));
  EXPECT_EQ(11u, size);

  const std::size_t large = AlbumArtSizeCache::kMaxArtBytes;
  // Whole covers of the largest size that fit the bound. The loop below makes fit + 1 of them,
  // which must exceed it, so at least the first has to go.
  const std::size_t fit = AlbumArtSizeCache::kMaxKeptBytes / large;
  std::vector<std::vector<uint8_t>> covers;
  for (std::size_t i = 0; i <= fit; ++i) covers.emplace_back(large, static_cast<uint8_t>(i));
  for (std::size_t i = 0; i < covers.size(); ++i) cache.Remember(covers[i].data(), large, static_cast<uint32_t>(i));
  EXPECT_LE(cache.KeptBytes(), AlbumArtSizeCache::kMaxKeptBytes);
  EXPECT_FALSE(cache.Find(covers[0].data(), large, &size));
  ASSERT_TRUE(cache.Find(covers[fit].data(), large, &size));
  EXPECT_EQ(fit, size);
  cache.Clear();
  EXPECT_EQ(0u, cache.KeptBytes());
  EXPECT_FALSE(cache.Find(covers[fit].data(), large, &size));
}

// The second track of an album takes its cover's size from the first: the same answer,
// without a second shrink.
TEST(AlbumArtSizeCache, ShrunkSizeIsTheSameWhenRemembered) {
  for (const char* name : {"cover.jpg", "alpha-cover.png", "tiny-cover.jpg"}) {
    SCOPED_TRACE(name);
    std::string art = kivtest::ReadFile(kivtest::MediaFixture(name));
    ASSERT_FALSE(art.empty());
    const auto* bytes = reinterpret_cast<const uint8_t*>(art.data());
    std::unique_ptr<uint8_t[]> jpeg;
    uint32_t count = 0;
    // When the conversion fails, the expected size is the length of the art as it stands.
    const uint32_t expected =
        ConvertAlbumArt(bytes, art.size(), 240, &jpeg, &count, 75) ? count : static_cast<uint32_t>(art.size());
    // The hit count belongs to a shared cache and keeps growing, so only the increase matters. The
    // second call must hit; the first may too if the same art was remembered earlier, hence "at
    // least".
    const uint64_t hits = AlbumArtSizes().Hits();
    EXPECT_EQ(expected, ShrunkAlbumArtSize(bytes, art.size()));
    EXPECT_EQ(expected, ShrunkAlbumArtSize(bytes, art.size()));
    EXPECT_LE(hits + 1, AlbumArtSizes().Hits());
  }
}

}  // namespace

namespace {

// A copy of a fixture with more pictures: the largest is chosen wherever it stands.
std::string FlacWithPictures(kivtest::TempDir& dir) {
  // The large cover is imported between two tiny ones, so taking simply the first or the last
  // picture would give the wrong one. In the import text 3 is the front cover type, the empty
  // parts leave metaflac to work out the details, and the quotes keep the bars from the shell.
  const std::string path = dir.File("pictures.flac");
  kivtest::WriteFile(path, kivtest::ReadFile(kivtest::MediaFixture("plain.flac")));
  for (const char* cover : {"tiny-cover.jpg", "cover.jpg", "tiny-cover.jpg"}) {
    EXPECT_EQ(0, kivtest::RunCommand("metaflac --import-picture-from='3||||" + kivtest::MediaFixture(cover) + "' " +
                                     path + " 2>&1"));
  }
  return path;
}

// An ID3v2 tag before the stream, which both readers skip.
std::string FlacAfterId3(kivtest::TempDir& dir) {
  const std::string path = dir.File("id3.flac");
  // A 10-byte header followed by 16 zero bytes of padding. The size field says 0x10, which leaves
  // out the header, so the FLAC stream starts at byte 26. The explicit length keeps the zero bytes
  // of the literal.
  std::string tag = std::string("ID3\x03\x00\x00\x00\x00\x00\x10", 10) + std::string(16, '\0');
  kivtest::WriteFile(path, tag + kivtest::ReadFile(kivtest::MediaFixture("stereo.flac")));
  return path;
}

// What the FLAC parser stores and serves equals what libFLAC's own file functions read:
// stream values, comments, the chosen picture and its bytes.
TEST_F(FileWindowReaderTest, FlacValuesAsLibFlacFileFunctionsReadThem) {
  std::vector<std::string> files;
  for (const char* name : {"stereo.flac", "plain.flac", "art-big.flac", "art-tiny.flac", "bad-utf8.flac", "bits24.flac",
                           "mono.flac", "truncated.flac", "garbage.flac", "zeros.flac", "empty.flac", "mp3-named.flac"}) {
    files.push_back(kivtest::MediaFixture(name));
  }
  files.push_back(FlacWithPictures(_dir));
  files.push_back(FlacAfterId3(_dir));
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    XFile file({}, "song.flac", 1, 1, 1000, false);
    file.fileType = FILETYPE_FLAC;
    const KivFilePath filePath{KivUtf8String(path)};
    const bool parsed = ParseFLAC(&file, filePath, false);
    FLAC__StreamMetadata info;
    const bool hasInfo = FLAC__metadata_get_streaminfo(path.c_str(), &info);
    // The parser is expected to accept only 16-bit stereo, so a mono or 24-bit stream must be
    // refused even though libFLAC reads it. The stream values are looked at only if libFLAC filled
    // them in.
    const bool supported = hasInfo && info.data.stream_info.channels == 2 && info.data.stream_info.bits_per_sample == 16;
    EXPECT_EQ(supported, parsed);
    if (!parsed) continue;
    EXPECT_EQ(info.data.stream_info.sample_rate, file.music->samplerate);
    FLAC__StreamMetadata* tags = nullptr;
    std::string title;
    if (FLAC__metadata_get_tags(path.c_str(), &tags)) {
      const int at = FLAC__metadata_object_vorbiscomment_find_entry_from(tags, 0, "TITLE");
      if (at >= 0) {
        const auto& entry = tags->data.vorbis_comment.comments[at];
        // An entry is stored as name, equals sign and value, so the 6 bytes of "TITLE=" are
        // dropped: a 10-byte entry leaves a 4-byte title. Without such an entry the title stays
        // empty, and the parser's name must be empty too.
        title.assign(reinterpret_cast<const char*>(entry.entry) + 6, entry.length - 6);
      }
      FLAC__metadata_object_delete(tags);
    }
    // Texts that are not UTF-8 (bad-utf8.flac's) are checked by the parser's own tests.
    if (std::all_of(title.begin(), title.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
      EXPECT_EQ(title, file.music->name);
    }
    FLAC__StreamMetadata* picture = nullptr;
    // The largest unsigned value lifts libFLAC's limits on width, height, depth and colours, and
    // type -1 accepts every picture type, so it returns the largest picture of the file.
    const unsigned any = static_cast<unsigned>(-1);
    const bool hasPicture = FLAC__metadata_get_picture(path.c_str(), &picture,
                                                       static_cast<FLAC__StreamMetadata_Picture_Type>(-1), nullptr,
                                                       nullptr, any, any, any, any);
    EXPECT_EQ(hasPicture ? XFILE_USAGE_FLAC_ALBUM_ART : XFILE_USAGE_NONE, file.usage);
    std::unique_ptr<uint8_t[]> art;
    uint32_t length = 0;
    // Also called when there is no picture, where it must return false.
    EXPECT_EQ(hasPicture, ReadEmbeddedAlbumArt(filePath, XFILE_USAGE_FLAC_ALBUM_ART, &art, &length));
    if (hasPicture) {
      // Stops the test on unequal lengths, since the memcmp below would otherwise read past the
      // shorter buffer.
      ASSERT_EQ(picture->data.picture.data_length, length);
      EXPECT_EQ(0, std::memcmp(picture->data.picture.data, art.get(), length));
      // The stored size is that of the shrunk cover, not the length of the embedded picture.
      EXPECT_EQ(ShrunkAlbumArtSize(picture->data.picture.data, picture->data.picture.data_length),
                file.music->albumartsize);
      FLAC__metadata_object_delete(picture);
    }
  }
}

}  // namespace
