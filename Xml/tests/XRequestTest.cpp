// Peer requests and the file response: documents, built and read defaults, the profile
// accessors, and how the server tells the requests apart.
#include "Xml/XRequestFileWithProfile.h"

#include <gtest/gtest.h>

#include "Xml/KivXmlDocument.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFile.h"
#include "Xml/XResponseFile.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/XmlCatalogueTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using xmlcataloguetest::kProlog;
using xmlcataloguetest::kCodingError;

// Pins down the XML of the peer requests and of the file response, and the rules for the optional
// profile parts of XRequestFileWithProfile. Parse is the reading helper: ParseXmlMessage creates
// the object from a whole message, and the caller gets ownership of it, or null when the read
// fails, so a result has to be checked before it is used. The document tests write an object with
// KivXmlToString, compare the text and read it back. For the profile request SetMediaType creates
// a part, the accessors hand it out and GetMediaType tells which one is there, so SetMediaType has
// to come first; wrong orders show up in the log.
template <class T>
std::unique_ptr<T> Parse(const std::string& text) {
  std::unique_ptr<T> read;
  if (!ParseXmlMessage(text.data(), text.size(), &read)) return nullptr;
  return read;
}

TEST(XRequestDatabaseTest, DocumentsAndDefaults) {
  EXPECT_EQ(KivXmlToString(XRequestDatabase()),
            std::string(kProlog) +
                "<XRequestDatabase xsi:type=\"XRequestDatabase\">"
                "<xml-message-name>XRequestDatabase</xml-message-name><fromRevision>0</fromRevision>"
                "<revisionAtFirstDelta>0</revisionAtFirstDelta><mediaTypes>1</mediaTypes></XRequestDatabase>");
  const std::string text = KivXmlToString(XRequestDatabase(5, 2, 3));
  EXPECT_NE(text.find("<fromRevision>5</fromRevision><revisionAtFirstDelta>2</revisionAtFirstDelta>"
                      "<mediaTypes>3</mediaTypes>"),
            std::string::npos);
  XRequestDatabase reset(5, 2, 3);
  reset.soap_default();
  // The reset gives 0, not the 1 that a newly built request has, so the two defaults must not be
  // mixed up.
  EXPECT_EQ(reset.mediaTypes, 0u);
  // A whole message without mediaTypes keeps the built 1.
  auto read = Parse<XRequestDatabase>(
      "<XRequestDatabase><xml-message-name>XRequestDatabase</xml-message-name>"
      "<fromRevision>4</fromRevision></XRequestDatabase>");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fromRevision, 4u);
  // The message object is read into as it was constructed. That differs from an optional part
  // inside a request, such as photo, which is reset before its children are read.
  EXPECT_EQ(read->mediaTypes, 1u);
}

// Request documents as a peer sends them: each type travels as its name, a combination
// of bits as its number. Each reads as the number the peers agree on and is written back
// byte for byte; a name the peers do not know fails the read.
TEST(XRequestFileTest, RequestTypesOnTheWire) {
  // The last row is a combination: 144 is 16 + 128, the iTunes and transcoded bits together. It
  // has no name of its own, so it must travel as digits in both directions.
  const struct {
    const char* wire;
    int number;
  } cases[] = {
      {"XREQUEST-TYPE-RAW", 0},
      {"XREQUEST-TYPE-ITUNES", 16},
      {"XREQUEST-TYPE-WINAMP", 32},
      {"XREQUEST-TYPE-EDGE64K", 64},
      {"XREQUEST-TYPE-TRANSCODED", 128},
      {"XREQUEST-TYPE-TEST-BUDDY-32K", 256},
      {"XREQUEST-TYPE-TEST-BUDDY-64K", 512},
      {"XREQUEST-TYPE-TEST-BUDDY-128K", 1024},
      {"144", 144},
  };
  // Builds both the input and the expected output, so the comparison below is exact to the byte.
  auto document = [](const std::string& type) {
    return std::string(kProlog) +
           "<XRequestFile xsi:type=\"XRequestFile\"><xml-message-name>XRequestFile"
           "</xml-message-name><requestId>1</requestId><fileId>2</fileId><requestType>" +
           type + "</requestType><offsetInSeconds>0</offsetInSeconds><offsetInBytes>9"
           "</offsetInBytes></XRequestFile>";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto read = Parse<XRequestFile>(document(c.wire));
    ASSERT_TRUE(read);
    EXPECT_EQ(static_cast<int>(read->requestType), c.number);
    // This element follows requestType, so its 9 shows that reading went on correctly after the
    // type.
    EXPECT_EQ(read->offsetInBytes, 9u);
    EXPECT_EQ(KivXmlToString(*read), document(c.wire));
  }
  kivtest::LogCapture log(2);
  EXPECT_FALSE(Parse<XRequestFile>(document("XREQUEST-TYPE-MP3")));
  // Case counts: raw in small letters is not the known name RAW.
  EXPECT_FALSE(Parse<XRequestFile>(document("XREQUEST-TYPE-raw")));
}

TEST(XRequestFileWithProfileTest, ChildrenInOrderWithTheProfileElement) {
  // SetMediaType was not called, so no profile element is written and the document ends after
  // offsetInBytes.
  XRequestFileWithProfile request(7, 42, 3, 16383);
  EXPECT_EQ(KivXmlToString(request),
            std::string(kProlog) +
                "<XRequestFileWithProfile xsi:type=\"XRequestFileWithProfile\">"
                "<xml-message-name>XRequestFileWithProfile</xml-message-name><requestId>7</requestId>"
                "<fileId>42</fileId><offsetInSeconds>3</offsetInSeconds><offsetInBytes>16383</offsetInBytes>"
                "</XRequestFileWithProfile>");
  XRequestFileWithProfile photo(7, 42);
  // The result 1 means the kind was accepted. It is asserted because the next line uses the part
  // that this call creates.
  ASSERT_EQ(photo.SetMediaType(2), 1);
  photo.photo->maxWidth = 320;
  const std::string photoText = KivXmlToString(photo);
  EXPECT_NE(photoText.find("<offsetInSeconds>0</offsetInSeconds><offsetInBytes>0</offsetInBytes>"
                           "<photo xsi:type=\"XPhotoProfile\"><isDefault>false</isDefault>"),
            std::string::npos);
  EXPECT_NE(photoText.find("<maxWidth>320</maxWidth>"), std::string::npos);
  XRequestFileWithProfile music(7, 42);
  music.SetMediaType(1);
  music.profile->requestedBitRate = 64;
  const std::string musicText = KivXmlToString(music);
  // The music part travels in an element called profile, while the photo part uses photo. Both
  // come last, after the offsets.
  EXPECT_NE(musicText.find("<offsetInBytes>0</offsetInBytes><profile xsi:type=\"XMusicProfile\">"),
            std::string::npos);
  for (const std::string& text : {photoText, musicText}) {
    // ParseXmlMessage is called the same way for packed and plain buffers, so it has to tell them
    // apart from the bytes alone.
    for (bool gzip : {false, true}) {
      XmlMessageBuffer buffer(gzip);
      auto read = Parse<XRequestFileWithProfile>(text);
      ASSERT_TRUE(read);
      SerializeXmlMessage(*read, buffer);
      std::unique_ptr<XRequestFileWithProfile> again;
      ASSERT_TRUE(ParseXmlMessage(buffer.data, buffer.length, &again));
      // The text has gone from object to buffer to a second object and back, and must come out
      // unchanged.
      EXPECT_EQ(KivXmlToString(*again), text);
    }
  }
  auto read = Parse<XRequestFileWithProfile>(musicText);
  EXPECT_EQ(read->GetMediaType(), 1);
  EXPECT_EQ(read->profile->requestedBitRate, 64u);
}

TEST(XRequestFileWithProfileTest, SetAndGetMediaType) {
  XRequestFileWithProfile request(1, 2);
  // An unknown kind also returns 1 but creates nothing, so a result of 1 does not prove that a
  // part exists.
  EXPECT_EQ(request.SetMediaType(7), 1);
  EXPECT_EQ(request.GetMediaType(), 0);
  EXPECT_EQ(request.SetMediaType(3), 1);
  EXPECT_EQ(request.GetMediaType(), 3);
  // The request already holds video, so asking for music is refused with 0 and no second part
  // appears.
  EXPECT_EQ(request.SetMediaType(1), 0);
  EXPECT_FALSE(request.profile);

  kivtest::LogCapture log(0);
  // The const reference selects the reading accessors, which return null for a missing part. The
  // ones on a changeable request create the part instead.
  const XRequestFileWithProfile& reading = request;
  EXPECT_EQ(reading.MusicProfile(), nullptr);
  EXPECT_TRUE(log.Contains("The profile part is missing: nothing to read"));
  EXPECT_TRUE(log.Contains("SERIOUS ERROR. SetMediaType() must be called first"));
  EXPECT_EQ(reading.PhotoProfile(), nullptr);
  EXPECT_TRUE(log.Contains("The photo part is missing: nothing to read"));
  // Two reads have failed by now but the count is 1, so it does not go up with every missing part.
  EXPECT_EQ(log.Count(kCodingError), 1);
  EXPECT_NE(reading.VideoProfile(), nullptr);

  XPhotoProfile* photo = request.PhotoProfile();  // changing form: created, logged
  ASSERT_NE(photo, nullptr);
  // A part created by the accessor has the constructor's large size, not the small one that the
  // reader starts from.
  EXPECT_EQ(photo->imageSize, XPHOTO_LARGE_IMAGE);
  EXPECT_EQ(log.Count(kCodingError), 2);
  // Video from SetMediaType(3) and the photo just created are now both present, so no single kind
  // can be named.
  EXPECT_EQ(request.GetMediaType(), 0);
  EXPECT_TRUE(log.Contains("Assertion failure <false>"));
  XRequestFileWithProfile copy(request);
  EXPECT_FALSE(copy.profile || copy.photo || copy.video);
  XRequestFileWithProfile assigned(9, 9);
  // The target gets a music part of its own first. Assignment must remove it, not merely skip
  // copying the two parts of the source.
  assigned.SetMediaType(1);
  assigned = request;
  EXPECT_FALSE(assigned.profile || assigned.photo || assigned.video);
  // The plain fields are taken over even though the parts are not: requestId goes from 9 to 1.
  EXPECT_EQ(assigned.requestId, 1u);
}

TEST(XRequestFileWithProfileTest, CopyKeepsASingleProfileDeeply) {
  XRequestFileWithProfile request(1, 2, 3, 4);
  request.SetMediaType(1);
  request.profile->fileFormatsSupported = {FILETYPE_MP3};
  XRequestFileWithProfile copy(request);
  // Changing the source after the copy shows whether the part is shared: the copy must stay at one
  // format while the source has two.
  request.profile->fileFormatsSupported.push_back(FILETYPE_FLAC);
  ASSERT_TRUE(copy.profile);
  EXPECT_EQ(copy.profile->fileFormatsSupported.size(), 1u);
  EXPECT_EQ(copy.offsetInBytes, 4u);
  const XRequestFileWithProfile& same = copy;
  // Self-assignment must keep the part; releasing the old one before copying would leave nothing
  // to copy from.
  copy = same;
  EXPECT_EQ(copy.GetMediaType(), 1);
}

TEST(XRequestFileWithProfileTest, ServerTellsTheRequestsApart) {
  const std::string database = KivXmlToString(XRequestDatabase(1, 0, 1));
  const std::string file = KivXmlToString(XRequestFile(1, 2, XREQUEST_TYPE_RAW));
  XRequestFileWithProfile withProfile(1, 2);
  withProfile.SetMediaType(2);
  const std::string profile = KivXmlToString(withProfile);
  // Each row names the one request type that may accept the text. XRequestFile is also the
  // beginning of XRequestFileWithProfile, so the names have to be compared in full.
  struct Case {
    const std::string* text;
    bool database, file, profile;
  } cases[] = {{&database, true, false, false}, {&file, false, true, false}, {&profile, false, false, true}};
  kivtest::LogCapture log(3);  // the failed tries are warnings
  for (const Case& c : cases) {
    // Each text is tried as all three types, the way a receiver finds out what it was sent; a
    // refused try gives null.
    EXPECT_EQ(Parse<XRequestDatabase>(*c.text) != nullptr, c.database);
    EXPECT_EQ(Parse<XRequestFile>(*c.text) != nullptr, c.file);
    EXPECT_EQ(Parse<XRequestFileWithProfile>(*c.text) != nullptr, c.profile);
  }
}

TEST(XRequestFileWithProfileTest, TestBuddyStreamFollowsTheRequestedBitRate) {
  // The limits are inclusive: for music, 0 to 32 gives the 32K stream, 33 to 64 the 64K one, and
  // 65 already the 128K one. A request without a music part, kinds 0 and 2 here, gets 128K
  // whatever the rate.
  struct Case {
    int kind;
    uint32_t bitRate;
    XRequestType type;
  } cases[] = {{1, 0, XREQUEST_TYPE_TEST_BUDDY_32K},   {1, 32, XREQUEST_TYPE_TEST_BUDDY_32K},
               {1, 33, XREQUEST_TYPE_TEST_BUDDY_64K},  {1, 64, XREQUEST_TYPE_TEST_BUDDY_64K},
               {1, 65, XREQUEST_TYPE_TEST_BUDDY_128K}, {0, 0, XREQUEST_TYPE_TEST_BUDDY_128K},
               {2, 0, XREQUEST_TYPE_TEST_BUDDY_128K}};
  kivtest::LogCapture log(0);
  for (const Case& c : cases) {
    XRequestFileWithProfile request(1, 2);
    request.SetMediaType(c.kind);
    // Only kind 1 creates the music part; for the other kinds the pointer is null and must not be
    // followed.
    if (c.kind == 1) request.profile->requestedBitRate = c.bitRate;
    EXPECT_EQ(request.GetTestBuddyRequestType(), c.type) << c.kind << " " << c.bitRate;
  }
  // Having no music part is a normal case for this choice, so it must not be logged as an error.
  EXPECT_EQ(log.Count(" ERROR "), 0) << log.Text();
}

TEST(XResponseFileTest, ErrorBuiltUnknownReadOk) {
  // A response starts as UNKNOWN, so one whose error is never set is sent as a failure and not as
  // a success.
  XResponseFile response;
  EXPECT_EQ(KivXmlToString(response),
            std::string(kProlog) +
                "<XResponseFile xsi:type=\"XResponseFile\"><xml-message-name>XResponseFile</xml-message-name>"
                "<error>XRESPONSE-FILE-ERROR-UNKNOWN</error><requestId>0</requestId><fileId>0</fileId>"
                "<transcoded>false</transcoded><fileSize>0</fileSize><offsetInSeconds>0</offsetInSeconds>"
                "<offsetInBytes>0</offsetInBytes><length>0</length><isEof>false</isEof></XResponseFile>");
  auto read = Parse<XResponseFile>(
      "<XResponseFile><xml-message-name>XResponseFile</xml-message-name><fileSize>10</fileSize></XResponseFile>");
  ASSERT_TRUE(read);
  // The message has no error element, so the constructed UNKNOWN stays. The reset below gives OK
  // instead, which is why resetting a response changes its meaning.
  EXPECT_EQ(read->error, XRESPONSE_FILE_ERROR_UNKNOWN);
  EXPECT_EQ(read->fileSize, 10u);
  read->soap_default();
  EXPECT_EQ(read->error, XRESPONSE_FILE_ERROR_OK);

  // The numbers are fixed along with the names because a peer may send either: the lenient read
  // further down takes 20 as the invalid offset error.
  struct Case {
    XResponseFileError error;
    const char* text;
    int number;
  } cases[] = {
      {XRESPONSE_FILE_ERROR_OK, "XRESPONSE-FILE-ERROR-OK", 0},
      {XRESPONSE_FILE_ERROR_INVALID_FILE_ID, "XRESPONSE-FILE-ERROR-INVALID-FILE-ID", 10},
      {XRESPONSE_FILE_ERROR_INVALID_OFFSET, "XRESPONSE-FILE-ERROR-INVALID-OFFSET", 20},
      {XRESPONSE_FILE_ERROR_CANNOT_OPEN, "XRESPONSE-FILE-ERROR-CANNOT-OPEN", 30},
      {XRESPONSE_FILE_ERROR_UNKNOWN, "XRESPONSE-FILE-ERROR-UNKNOWN", 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error), c.number);
    XResponseFile r;
    r.error = c.error;
    r.requestId = 3;
    r.fileSize = 100;
    r.offsetInBytes = 40;
    // The values describe a last piece: offset 40 plus length 60 reaches the file size 100, in
    // line with isEof.
    r.length = 60;
    r.isEof = true;
    const std::string text = KivXmlToString(r);
    EXPECT_NE(text.find(std::string("<error>") + c.text + "</error>"), std::string::npos);
    auto back = Parse<XResponseFile>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error, c.error);
    // The text is written from a copy of the object read, so a field forgotten by the copy
    // constructor would show here as well.
    EXPECT_EQ(KivXmlToString(XResponseFile(*back)), text);
  }
}

// What a reader of another writer may send: prefixes, blanks, any order, unknown
// children; a root with another local name fails.
TEST(XResponseFileTest, LenientReadsAndRootName) {
  // The xsi:type names another type and does not matter; the local name of the root decides.
  // Prefixed and plain children are accepted side by side, and the unknown element is skipped with
  // everything inside it.
  auto read = Parse<XResponseFile>(
      "\n <ns1:XResponseFile xmlns:ns1=\"urn:x\" xsi:type=\"Other\">\n"
      "  <ns1:xml-message-name>XResponseFile</ns1:xml-message-name>\n"
      "  <isEof>1</isEof> <length>60</length><extra><a>1</a></extra>\n"
      "  <error>20</error><requestId>3</requestId><requestId>4</requestId>\n"
      "</ns1:XResponseFile>");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->isEof);
  EXPECT_EQ(read->length, 60u);
  EXPECT_EQ(read->error, XRESPONSE_FILE_ERROR_INVALID_OFFSET);
  // requestId comes twice, as 3 and then 4, and the first one counts.
  EXPECT_EQ(read->requestId, 3u);
  EXPECT_EQ(read->XmlMessageName(), "XResponseFile");
  kivtest::LogCapture log(3);
  // One extra letter in the root name is enough to refuse the message.
  EXPECT_FALSE(Parse<XResponseFile>("<XResponseFileX><n/><length>1</length></XResponseFileX>"));
  EXPECT_FALSE(Parse<XResponseFile>("<XResponseFile><n/><error>XRESPONSE-FILE-ERROR-NONE</error></XResponseFile>"));
  // A number must use up the whole text: 12abc fails instead of being read as 12.
  EXPECT_FALSE(Parse<XResponseFile>("<XResponseFile><n/><length>12abc</length></XResponseFile>"));
}

TEST(XRequestConstantsTest, ValuesAndNames) {
  EXPECT_EQ(XRequestMaxFileRatio, 32767);
  EXPECT_EQ(XGpsScale, 1000000);
  // Bit 30 is the highest one that a signed 32-bit int can hold without turning negative. File ids
  // have to stay below it, or they would be taken for the flag.
  EXPECT_EQ(XRequestThumbnailImage, 1 << 30);
  // The empty value only selects the code list by its type; what it holds plays no part in the
  // lookups below.
  const KivXmlCodeList& codes = KivXmlCodesOf(XRequestConstants{});
  EXPECT_STREQ(codes.TextOf(32767), "XRequestMaxFileRatio");
  EXPECT_STREQ(codes.TextOf(1000000), "XGpsScale");
  // 1073741824 is 1 << 30 written out. The names in this list are spelled as in the code, not in
  // capitals with hyphens like the request types.
  EXPECT_STREQ(codes.TextOf(1073741824), "XRequestThumbnailImage");
}

}  // namespace
