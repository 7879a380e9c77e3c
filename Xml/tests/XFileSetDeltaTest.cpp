// Catalogue sets and deltas: documents, lists held only once they have items, copies,
// plain and gzip round trips, and an independent read of a written delta with expat.
#include "Xml/XFileSetDelta.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Xml/KivXmlDocument.h"
#include "Xml/KivXmlGzip.h"
#include "Xml/XFileSet.h"
#include "Xml/XmlMessageBuffer.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Checks catalogue sets, deltas and playlists from three sides: the exact text written, the
// objects read back from plain or gzip bytes, and a listing made by Python's expat, which is
// independent of the reader under test. SampleDelta() feeds the round-trip, expat and copy tests,
// so a change to its values must be carried into the numbers those tests expect. The other tests
// build their own objects or documents and cover moves, oversized input, entries with two media
// parts, an indented file from disk, and the defaults of sets and playlists.
const char kDefaultDelta[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<XFileSetDelta xsi:type=\"XFileSetDelta\"><xml-message-name>XFileSetDelta</xml-message-name>"
    "<server><screenName></screenName><location></location></server>"
    "<databaseSignature>0</databaseSignature><fromRevision>0</fromRevision><toRevision>0</toRevision>"
    "<hasMoreDelta>false</hasMoreDelta><currentRevision>0</currentRevision></XFileSetDelta>";

// A delta with one entry of each media kind, a folder, playlists and deletions.
XFileSetDelta SampleDelta() {
  XFileSetDelta delta;
  delta.server = Peer("Ann", "Office");
  // A negative value, so that a signature written or read as unsigned would show up as other
  // digits in the expat listing.
  delta.databaseSignature = -559038737;
  delta.fromRevision = 10;
  delta.toRevision = 20;
  delta.hasMoreDelta = true;
  delta.currentRevision = 25;
  std::vector<XFile> files;
  // Only the constructor's folder flag marks this entry: no file type is set here, yet the listing
  // expects FILETYPE-FOLDER.
  files.emplace_back(std::vector<std::string>{"Music"}, "Jazz", 100, 101, 0, true);
  files.back().id = 1;
  // The name holds a two-byte UTF-8 letter and angle brackets, so it survives only if the writer
  // escapes markup and leaves the other bytes alone.
  XFile song({"Music", "Jazz"}, "Caf\xC3\xA9 <live>.mp3", 200, 201, 5000000, false);
  song.id = 2;
  song.fileType = FILETYPE_MP3;
  song.usage = XFILE_USAGE_ID3_ALBUM_ART;
  // On a changeable entry GetMusic() creates the missing part, and the pointer leads into song
  // itself. The push_back below copies the entry, so the fields have to be filled in before it.
  XMusic* music = song.GetMusic();
  music->name = "Caf\xC3\xA9";
  music->artist = "A & B";
  music->time = 215000;
  music->stoptime = 215000;
  music->tracknumber = 3;
  music->bitrate = 192;
  music->samplerate = 44100;
  music->albumarttype = FILETYPE_JPEG;
  music->transcodingtype = XFILE_TRANSCODING_EXPECTED;
  files.push_back(song);
  XFile picture({"Photos"}, "beach.jpg", 300, 301, 800000, false);
  picture.id = 3;
  picture.fileType = FILETYPE_JPEG;
  XPhoto* photo = picture.GetPhoto();
  photo->width = 4000;
  photo->height = 3000;
  photo->latitude = 48856614;
  photo->longitude = -2352222;
  photo->cameraMaker = "Maker";
  files.push_back(picture);
  XFile movie({"Videos"}, "trip.mp4", 400, 401, 90000000, false);
  movie.id = 4;
  movie.fileType = FILETYPE_M4V;
  XVideo* video = movie.GetVideo();
  // 1.5 is exact in binary, so rounding plays no part in comparing the texts.
  video->aspectRatio = 1.5;
  video->duration = 60000;
  video->chapterOffsets = std::vector<uint32_t>{0, 30000};
  // The count is a field of its own, set by hand to match the two offsets above.
  video->numChapters = 2;
  files.push_back(movie);
  delta.addedFiles = files;
  delta.deletedFileIds = std::vector<uint32_t>{7, 9};
  // This playlist keeps the collection type it was constructed with, 257 in the listing, while the
  // album below gets another one, which the round trip expects as 513.
  XPlaylist list;
  list.id = 5;
  list.name = "Favourites";
  XPlaylist album;
  album.id = 6;
  album.name = "Holidays";
  album.collectionType = XPLAYLIST_PHOTO_ALBUM;
  delta.addedPlaylists = std::vector<XPlaylist>{list, album};
  delta.deletedPlaylistIds = std::vector<uint32_t>{8};
  // The arguments are id, playlist id and file id: item 11 puts file 2, the song, into playlist 5,
  // and item 12 puts file 3, the picture, into playlist 6.
  delta.addedPlaylistItems = std::vector<XPlaylistItem>{XPlaylistItem(11, 5, 2), XPlaylistItem(12, 6, 3)};
  delta.deletedPlaylistItemIds = std::vector<uint32_t>{13, 14};
  return delta;
}

TEST(XFileSetDeltaTest, DefaultDeltaHasNoListElements) {
  XFileSetDelta delta;
  EXPECT_EQ(KivXmlToString(delta), kDefaultDelta);
  delta.addedFiles = std::vector<XFile>{};
  delta.deletedPlaylistItemIds = std::vector<uint32_t>{};
  EXPECT_EQ(KivXmlToString(delta), kDefaultDelta);  // empty lists write nothing
  std::unique_ptr<XFileSetDelta> read;
  // The array ends in a NUL that is not part of the document, hence the length less one.
  ASSERT_TRUE(ParseXmlMessage(kDefaultDelta, sizeof(kDefaultDelta) - 1, &read));
  // Each list converts to true once it is held, even if empty, so one list created without need by
  // the reader is enough to fail this.
  EXPECT_FALSE(read->addedFiles || read->deletedFileIds || read->addedPlaylists ||
               read->deletedPlaylistIds || read->addedPlaylistItems || read->deletedPlaylistItemIds);
}

TEST(XFileSetDeltaTest, DeletedIdsInOrder) {
  XFileSetDelta delta;
  delta.deletedFileIds = std::vector<uint32_t>{7, 9};
  const std::string text = KivXmlToString(delta);
  // The searched text runs from the last plain field to the closing tag, so it also proves that
  // the ids keep their order and that no other list element is written between or after them.
  EXPECT_NE(text.find("<currentRevision>0</currentRevision><deletedFileIds>7</deletedFileIds>"
                      "<deletedFileIds>9</deletedFileIds></XFileSetDelta>"),
            std::string::npos);
  XFileSetDelta back;
  ASSERT_TRUE(KivXmlFromString(text, back));
  EXPECT_EQ(back.deletedFileIds, (std::vector<uint32_t>{7, 9}));
}

TEST(XFileSetDeltaTest, RoundTripsPlainAndGzip) {
  const XFileSetDelta delta = SampleDelta();
  const std::string expected = KivXmlToString(delta);
  for (bool gzip : {false, true}) {
    XmlMessageBuffer buffer(gzip);
    ASSERT_TRUE(SerializeXmlMessage(delta, buffer));
    // A gzip stream starts with the byte 0x1F, a plain document with '<', so the first byte tells
    // whether the buffer really followed its flag.
    EXPECT_EQ(static_cast<unsigned char>(buffer.data[0]) == 0x1F, gzip);
    std::unique_ptr<XFileSetDelta> read;
    ASSERT_TRUE(ParseXmlMessage(buffer.data, buffer.length, &read)) << gzip;
    // Equal texts show that the reader lost nothing the writer wrote. The field checks below are
    // still needed: a value dropped by the writer would be missing from both texts and go
    // unnoticed here.
    EXPECT_EQ(KivXmlToString(*read), expected);
    ASSERT_TRUE(read->addedFiles);
    ASSERT_EQ(read->addedFiles->size(), 4u);
    const std::vector<XFile>& files = *read->addedFiles;
    EXPECT_EQ(files[0].GetMediaType(), 0);
    EXPECT_TRUE(files[0].isFolder);
    EXPECT_EQ(files[1].GetMediaType(), XMEDIA_TYPE_MUSIC);
    EXPECT_EQ(files[1].displayName, "Caf\xC3\xA9 <live>.mp3");
    EXPECT_EQ(files[1].music->artist, "A & B");
    EXPECT_EQ(files[1].usage, XFILE_USAGE_ID3_ALBUM_ART);
    EXPECT_EQ(files[2].GetMediaType(), XMEDIA_TYPE_PHOTO);
    EXPECT_EQ(files[2].photo->longitude, -2352222);
    EXPECT_EQ(files[3].GetMediaType(), XMEDIA_TYPE_VIDEO);
    EXPECT_EQ(files[3].video->chapterOffsets, (std::vector<uint32_t>{0, 30000}));
    EXPECT_EQ(read->deletedFileIds, (std::vector<uint32_t>{7, 9}));
    ASSERT_TRUE(read->addedPlaylists);
    EXPECT_EQ((*read->addedPlaylists)[1].collectionType, 513);
    EXPECT_EQ((*read->addedPlaylistItems)[1].fileId, 3u);
    EXPECT_EQ(read->deletedPlaylistItemIds, (std::vector<uint32_t>{13, 14}));
    EXPECT_EQ(read->server.location, "Office");
    EXPECT_TRUE(read->hasMoreDelta);
    EXPECT_EQ(read->XmlMessageName(), "XFileSetDelta");
  }
}

// Python's expat lists every element with its depth and text; the expected listing is
// the delta's layout as peers read it.
const char kExpatLister[] =
    "import sys, xml.parsers.expat\n"
    "p = xml.parsers.expat.ParserCreate()\n"
    "out, stack = [], []\n"
    "def start(tag, attrs):\n"
    "    stack.append([tag, attrs.get('xsi:type', ''), ''])\n"
    "    out.append(None)\n"
    "    stack[-1].append(len(out) - 1)\n"
    "def end(tag):\n"
    "    t, ty, text, at = stack.pop()\n"
    "    out[at] = '%d %s%s%s' % (len(stack), t, (' [' + ty + ']') if ty else '', (' = ' + text) if text else '')\n"
    "def chars(d):\n"
    "    stack[-1][2] += d\n"
    "p.StartElementHandler, p.EndElementHandler, p.CharacterDataHandler = start, end, chars\n"
    "p.Parse(open(sys.argv[1], 'rb').read(), True)\n"
    "sys.stdout.buffer.write('\\n'.join(out).encode('utf-8') + b'\\n')\n";

// Each listing line is depth, tag, type in brackets and text, as in "2 id = 1". The script
// reserves a line when an element opens and fills it when it closes, because the text is complete
// only then; parents thus come before their children. An element without text shows its tag alone,
// as in "3 title".
TEST(XFileSetDeltaTest, ExpatSeesElementsInOrderWithTheirValues) {
  XFileSetDelta delta = SampleDelta();
  // Keep the listing short: the folder, the photo and the playlists stay.
  delta.addedFiles->erase(delta.addedFiles->begin() + 1);
  // The song at index 1 is already gone, so the last entry is the movie; the folder and the photo
  // remain.
  delta.addedFiles->pop_back();
  delta.addedPlaylists->pop_back();
  // Item 12 belongs to the album removed just above, so playlist 5 and its item 11 are what is
  // left.
  delta.addedPlaylistItems->pop_back();
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("lister.py"), kExpatLister);
  kivtest::WriteFile(dir.File("delta.xml"), KivXmlToString(delta));
  std::string listing;
  // Stops the test when the script fails, since the listing would then hold no elements to
  // compare; whatever was captured is printed instead.
  ASSERT_EQ(kivtest::RunCommand("python3 " + dir.File("lister.py") + " " + dir.File("delta.xml"), &listing), 0)
      << listing;
  // The whole listing is compared, so adding, moving or renaming a written field of these classes
  // changes this text.
  const char* expected =
      "0 XFileSetDelta [XFileSetDelta]\n"
      "1 xml-message-name = XFileSetDelta\n"
      "1 server\n2 screenName = Ann\n2 location = Office\n"
      "1 databaseSignature = -559038737\n1 fromRevision = 10\n1 toRevision = 20\n"
      "1 hasMoreDelta = true\n1 currentRevision = 25\n"
      "1 addedFiles [XFile]\n2 xml-message-name = XFile\n2 id = 1\n2 displayPath = Music\n"
      "2 displayName = Jazz\n2 isFolder = true\n2 size = 0\n2 dateCreated = 100\n"
      "2 dateModified = 101\n2 fileType = FILETYPE-FOLDER\n2 usage = XFILE-USAGE-NONE\n"
      "1 addedFiles [XFile]\n2 xml-message-name = XFile\n2 id = 3\n2 displayPath = Photos\n"
      "2 displayName = beach.jpg\n2 isFolder = false\n2 size = 800000\n2 dateCreated = 300\n"
      "2 dateModified = 301\n2 fileType = FILETYPE-JPEG\n2 usage = XFILE-USAGE-NONE\n"
      "2 photo [XPhoto]\n3 xml-message-name = XPhoto\n3 colors = 0\n3 depth = 0\n3 width = 4000\n"
      "3 height = 3000\n3 horizontalDPI = 0\n3 verticalDPI = 0\n3 orientation = 0\n3 title\n"
      "3 subject\n3 tags\n3 comments\n3 author\n3 dateTaken = 0\n3 cameraMaker = Maker\n"
      "3 cameraModel\n3 location\n3 latitude = 48856614\n3 longitude = -2352222\n"
      "1 deletedFileIds = 7\n1 deletedFileIds = 9\n"
      "1 addedPlaylists [XPlaylist]\n2 xml-message-name = XPlaylist\n2 id = 5\n"
      "2 name = Favourites\n2 collectionType = 257\n"
      "1 deletedPlaylistIds = 8\n"
      "1 addedPlaylistItems [XPlaylistItem]\n2 xml-message-name = XPlaylistItem\n2 id = 11\n"
      "2 playlistId = 5\n2 fileId = 2\n"
      "1 deletedPlaylistItemIds = 13\n1 deletedPlaylistItemIds = 14\n";
  EXPECT_EQ(listing, expected);
}

TEST(XFileSetDeltaTest, CopiesOwnTheirLists) {
  auto source = std::make_unique<XFileSetDelta>(SampleDelta());
  XFileSetDelta copy(*source);
  // Taken while the source still exists; it is the reference for both comparisons below.
  const std::string text = KivXmlToString(*source);
  // The copy is written only after the source is destroyed, so it has to live on lists of its own.
  source.reset();
  EXPECT_EQ(KivXmlToString(copy), text);
  XFileSetDelta assigned;
  assigned = copy;
  (*assigned.addedFiles)[1].music->name = "Other";
  // Together with the rename above this changes the assigned delta at two depths, inside the media
  // part of an entry and in a list. The copy must show neither.
  assigned.deletedFileIds->push_back(99);
  EXPECT_EQ(KivXmlToString(copy), text);
}

// A move hands the entries over: the source keeps none of them, the target the
// source's own element name rule (its class's name, whatever the source carried).
TEST(XFileSetDeltaTest, MovesHandTheEntriesOver) {
  XFileSetDelta source;
  // Makes the list held but empty; the loop below may not reach through it before that.
  source.addedFiles.emplace();
  for (uint32_t i = 0; i < 1000; ++i) {
    source.addedFiles->emplace_back(std::vector<std::string>{"Music"},
                                    "Track " + std::to_string(i), 1, 2, 3, false);
  }
  source.deletedFileIds = std::vector<uint32_t>{7, 8};
  source.server.screenName = "alice";
  // A name unlike the class's own, so that the check after the move can tell whether it travelled
  // along.
  source.SetXmlMessageName("Renamed");
  // Moving a vector passes on its buffer, so the first entry keeps its address, whereas a copy of
  // the thousand entries would sit elsewhere. The address is good for comparison as long as the
  // list does not grow.
  const XFile* first = &source.addedFiles->front();

  XFileSetDelta moved(std::move(source));
  ASSERT_TRUE(moved.addedFiles);
  ASSERT_EQ(moved.addedFiles->size(), 1000u);
  EXPECT_EQ(&moved.addedFiles->front(), first);  // the same entries, not copies
  EXPECT_EQ(moved.addedFiles->back().displayName, "Track 999");
  EXPECT_EQ(moved.server.screenName, "alice");
  EXPECT_STREQ(moved.GetXmlMessageName(), "XFileSetDelta");
  // A moved-from list may be absent or held but empty, depending on how the move is done, and both
  // count as handed over.
  EXPECT_TRUE(!source.addedFiles || source.addedFiles->empty());
  EXPECT_TRUE(!source.deletedFileIds || source.deletedFileIds->empty());

  XFileSetDelta assigned;
  // Assignment is checked apart from construction, and the address must survive this second move
  // too.
  assigned = std::move(moved);
  ASSERT_TRUE(assigned.addedFiles);
  EXPECT_EQ(&assigned.addedFiles->front(), first);
  EXPECT_TRUE(!moved.addedFiles || moved.addedFiles->empty());
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so a field whose name merely starts with the wanted one is
    // passed over.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      // For a line such as "VmRSS:   1234 kB", stol skips the blanks after the colon and stops
      // before the unit, giving 1234.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  // Linux takes the value 5 here as the request to reset the peak, VmHWM, to the current resident
  // size.
  clear << "5";
  // The stream buffers the byte, so a refused write shows in good() only after the flush; a file
  // that could not be opened gives false as well.
  clear.flush();
  return clear.good();
}

// A million empty entries: 13 MB of text (13 KB as gzip) that asks for a gigabyte of
// entries. The read is refused before the process holds more than 64 MiB beyond the
// message, in both forms a peer may send.
TEST(XFileSetDeltaTest, MillionEmptyEntriesAreRefusedWithinTheMessageBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory and quarantine hide the read's own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // This check sits in an #if of its own because a preprocessor without __has_feature could not
  // parse the call, even behind a defined() on the same line.
  GTEST_SKIP() << "the sanitizer's shadow memory and quarantine hide the read's own";
#endif
#endif
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XFileSetDelta>"
                     "<xml-message-name>XFileSetDelta</xml-message-name>";
  // "<addedFiles/>" has 13 characters, so a million of them take 13,000,000 bytes, and 200 more
  // cover the head and the closing tag. The string is thus allocated once and leaves no outgrown
  // buffers behind to blur the measurement.
  text.reserve(13 * 1000 * 1000 + 200);
  for (int i = 0; i < 1000 * 1000; ++i) text += "<addedFiles/>";
  text += "</XFileSetDelta>";
  std::string gzip;
  {
    // Finish() has to succeed before the bytes are used, and the braces end the writer's life
    // before the string is read.
    KivXmlGzipWriter writer(gzip);
    ASSERT_TRUE(writer.Write(text.data(), text.size()) && writer.Finish());
  }
  const struct {
    const char* name;
    const std::string& bytes;
  } forms[] = {{"text", text}, {"gzip", gzip}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // Repeated for each form, since the peak reached by the text message would otherwise be
    // counted against the gzip one.
    if (!ResetPeakMemory()) GTEST_SKIP() << "no /proc/self/clear_refs";
    const long before = StatusKib("VmRSS");
    std::unique_ptr<XFileSetDelta> read;
    {
      kivtest::LogCapture log(2);
      EXPECT_FALSE(ParseXmlMessage(form.bytes.data(), form.bytes.size(), &read));
      EXPECT_TRUE(log.Contains("objects created by the read exceed")) << log.Text();
    }
    // The peak still shows memory that the read has already released, which the resident size at
    // this point could miss.
    const long grown = StatusKib("VmHWM") - before;
    std::printf("%s message of %zu bytes: peak %ld KiB above the resident size before\n",
                form.name, form.bytes.size(), grown);
    // Both values are in KiB, so the limit is 65,536 KiB, or 64 MiB.
    EXPECT_LT(grown, 64 * 1024);
    EXPECT_FALSE(read);
  }
}

// The one entry carries both a music and a photo part. It must arrive with its id but with neither
// part, and without failing the message. The elements <n/> show that the leading name element is
// accepted under another tag and empty.
TEST(XFileSetDeltaTest, EntriesWithTwoPartsArriveWithoutAny) {
  const std::string text =
      "<XFileSetDelta><xml-message-name>XFileSetDelta</xml-message-name>"
      "<addedFiles><xml-message-name>XFile</xml-message-name><id>4</id>"
      "<music><n/><name>x</name></music><photo><n/></photo></addedFiles>"
      "<addedPlaylists><n/><id>2</id></addedPlaylists>"
      "<deletedFileIds>3</deletedFileIds><unknown><a>1</a></unknown><deletedFileIds>5</deletedFileIds>"
      "<fromRevision>3</fromRevision><fromRevision>4</fromRevision></XFileSetDelta>";
  std::unique_ptr<XFileSetDelta> read;
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &read));
  ASSERT_EQ(read->addedFiles->size(), 1u);
  EXPECT_EQ((*read->addedFiles)[0].id, 4u);
  EXPECT_EQ((*read->addedFiles)[0].GetMediaType(), 0);
  EXPECT_EQ((*read->addedPlaylists)[0].collectionType, 257);  // reset keeps 257
  // The unknown element between the two ids, child included, is skipped and does not end the list
  // or start it anew.
  EXPECT_EQ(read->deletedFileIds, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(read->fromRevision, 3u);  // the first of a repeated element
  EXPECT_EQ((*read->addedFiles)[0].fileType, FILETYPE_UNKNOWN);  // list items: read defaults

  const std::string bad =
      "<XFileSetDelta><n/><addedFiles><n/><size>12abc</size></addedFiles></XFileSetDelta>";
  EXPECT_FALSE(ParseXmlMessage(bad.data(), bad.size(), &read));
  // The pointer still held the delta of the successful read above, so a failed read must clear it
  // and not leave the earlier result in place.
  EXPECT_FALSE(read);
}

TEST(XFileSetDeltaTest, IndentedDemoCatalogueReads) {
  const std::string text = kivtest::ReadFile("Xml/tests/data/catalogue/demo-delta.xml");
  // Tells a file that was not found, for instance because of another working directory, from one
  // that does not parse.
  ASSERT_FALSE(text.empty());
  std::unique_ptr<XFileSetDelta> read;
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &read));
  EXPECT_EQ(read->server.screenName, "Demo");
  EXPECT_EQ(read->toRevision, 2u);
  EXPECT_EQ(read->currentRevision, 2u);
  EXPECT_FALSE(read->hasMoreDelta);
  // Without deletions in the document the list is not even created.
  EXPECT_FALSE(read->deletedFileIds);
  ASSERT_EQ(read->addedFiles->size(), 3u);
  const XFile& song = (*read->addedFiles)[1];
  EXPECT_EQ(song.usage, XFILE_USAGE_ID3_ALBUM_ART);
  EXPECT_EQ(song.displayPath, (std::vector<std::string>{"Demo Album"}));
  ASSERT_EQ(song.GetMediaType(), XMEDIA_TYPE_MUSIC);
  EXPECT_EQ(song.music->transcodingtype, XFILE_TRANSCODING_EXPECTED);
  EXPECT_EQ(song.music->name, "Opening");
  EXPECT_EQ(song.music->channels, 0);  // a created part: reset values
  EXPECT_EQ((*read->addedFiles)[2].size, 0u);
  EXPECT_EQ((*read->addedFiles)[0].fileType, FILETYPE_FOLDER);
}

TEST(XFileSetTest, DocumentAndCopies) {
  XFileSet set;
  set.server = Peer("Ann", "Office");
  set.revision = 3;
  EXPECT_EQ(KivXmlToString(set),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<XFileSet xsi:type=\"XFileSet\"><xml-message-name>XFileSet</xml-message-name>"
            "<server><screenName>Ann</screenName><location>Office</location></server>"
            "<revision>3</revision></XFileSet>");
  XFile entry;
  entry.id = 9;
  entry.SetMediaType(XMEDIA_TYPE_PHOTO);
  set.files = std::vector<XFile>{entry};
  XFileSet copy = set;
  // Clearing leaves the original's list held but empty; the copy taken just before must keep its
  // entry and its photo part.
  set.files->clear();
  ASSERT_EQ(copy.files->size(), 1u);
  EXPECT_EQ((*copy.files)[0].GetMediaType(), XMEDIA_TYPE_PHOTO);
  const std::string text = KivXmlToString(copy);
  EXPECT_NE(text.find("<revision>3</revision><files xsi:type=\"XFile\"><xml-message-name>XFile</xml-message-name><id>9</id>"),
            std::string::npos);
  std::unique_ptr<XFileSet> read;
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &read));
  EXPECT_EQ(KivXmlToString(*read), text);
}

TEST(XPlaylistTest, DocumentsAndDefaults) {
  XPlaylist list;
  EXPECT_EQ(KivXmlToString(list),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<XPlaylist xsi:type=\"XPlaylist\"><xml-message-name>XPlaylist</xml-message-name>"
            "<id>0</id><name></name><collectionType>257</collectionType></XPlaylist>");
  // Any value other than 257 will do here, so that the reset must really write the default.
  list.collectionType = 0;
  list.soap_default();
  EXPECT_EQ(list.collectionType, 257);
  EXPECT_EQ(list.XmlMessageName(), "");
  // Three different numbers, so that swapped constructor arguments would show in the text.
  EXPECT_EQ(KivXmlToString(XPlaylistItem(1, 2, 3)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<XPlaylistItem xsi:type=\"XPlaylistItem\"><xml-message-name>XPlaylistItem</xml-message-name>"
            "<id>1</id><playlistId>2</playlistId><fileId>3</fileId></XPlaylistItem>");
}

}  // namespace
