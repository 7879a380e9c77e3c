/*
 * Provides a built-in buddy whose catalogue is one folder and twelve tracks. The catalogue is
 * composed as message text once per process, parsed on a buddy's first GetXFileSetDelta call and
 * then adjusted to that buddy's own peer and signature. FindXFile searches the parsed result,
 * while FileNameAndOffset works from the id alone, giving a file name and a byte offset for the
 * requested rate. Remote ids tie these together: the folder is 1, tracks start at 2, and file
 * names use the id less one.
 */
#include "Core/Client/TestBuddy.h"

#include <cinttypes>
#include <cstdio>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Xml/XmlMessageBuffer.h"

KivPublished<TestBuddy> TheTestBuddy;

namespace {

// The demo album, one row per track in remote id order (from 2); the sizes are those of
// the 128 kbit/s files that tests/media/make-demo-files.sh makes at these lengths.
struct DemoTrack {
  const char* title;
  uint32_t milliseconds;
  uint32_t size;
};
// A row's position sets its remote id, track number and file name, so inserting a row renumbers
// those after it. Titles enter the XML unescaped, so one containing & or < would stop the
// catalogue from parsing.
constexpr DemoTrack kDemoTracks[] = {
    {"First Light", 125000, 2001187}, {"Long Road North", 279000, 4465057},
    {"Paper Boats", 198000, 3168965}, {"Glasshouse", 143000, 2289161},
    {"Night Ferry", 231000, 3696848}, {"Small Hours", 167000, 2672848},
    {"Copper Sky", 254000, 4065070},  {"Tidewater", 189000, 3025187},
    {"Lantern Street", 212000, 3392991}, {"Quiet Engines", 156000, 2496887},
    {"Open Water", 240000, 3841043}, {"Last Train Home", 176000, 2817043},
};
constexpr const char* kAlbum = "Lumivast Sessions";
constexpr const char* kArtist = "The Demo Tones";
constexpr const char* kGenre = "Electronic";
constexpr uint32_t kYear = 2026;
constexpr uint32_t kDate = 1765000000;

std::string BuildCatalogueText() {
  constexpr size_t kTracks = sizeof kDemoTracks / sizeof kDemoTracks[0];
  std::string text;
  // The longest track entry comes to just under 900 characters. snprintf cuts a longer one without
  // notice, which would break the XML, so check the size when adding fields.
  char line[1024];
  snprintf(line, sizeof line,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<XFileSetDelta xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"XFileSetDelta\">"
           "<xml-message-name>XFileSetDelta</xml-message-name>"
           "<server xsi:type=\"Peer\"><screenName>dummy</screenName><location>dummy</location></server>"
           "<databaseSignature>0</databaseSignature><fromRevision>0</fromRevision><toRevision>2</toRevision>"
           "<hasMoreDelta>false</hasMoreDelta><currentRevision>2</currentRevision>"
           "<addedFiles xsi:type=\"XFile\"><xml-message-name>XFile</xml-message-name><id>1</id>"
           "<displayName>%s</displayName><isFolder>true</isFolder><size>0</size>"
           "<dateCreated>%u</dateCreated><dateModified>%u</dateModified>"
           "<fileType>FILETYPE-FOLDER</fileType><usage>XFILE-USAGE-NONE</usage></addedFiles>\n",
           kAlbum, kDate, kDate);
  text += line;
  for (size_t i = 0; i < kTracks; ++i) {
    const DemoTrack& track = kDemoTracks[i];
    snprintf(line, sizeof line,
             "<addedFiles xsi:type=\"XFile\"><xml-message-name>XFile</xml-message-name><id>%zu</id>"
             "<displayPath>%s</displayPath><displayName>%02zu %s.mp3</displayName><isFolder>false</isFolder>"
             "<size>%u</size><dateCreated>%u</dateCreated><dateModified>%u</dateModified>"
             "<fileType>FILETYPE-MP3</fileType><usage>2</usage>"
             "<music xsi:type=\"XMusic\"><xml-message-name>XMusic</xml-message-name>"
             "<transcodingtype>XFILE-TRANSCODING-EXPECTED</transcodingtype><channels>2</channels><kind>2</kind>"
             "<name>%s</name><album>%s</album><artist>%s</artist><albumartist>%s</albumartist>"
             "<genre>%s</genre><year>%u</year><time>%u</time><starttime>0</starttime><stoptime>%u</stoptime>"
             "<trackcount>%zu</trackcount><tracknumber>%zu</tracknumber><bitrate>128</bitrate>"
             "<samplerate>44100</samplerate></music></addedFiles>\n",
             i + 2, kAlbum, i + 1, track.title, track.size, kDate, kDate, track.title, kAlbum, kArtist, kArtist,
             kGenre, kYear, track.milliseconds, track.milliseconds, kTracks, i + 1);
    text += line;
  }
  text += "</XFileSetDelta>\n";
  return text;
}

std::string ConfiguredBaseUrl() {
  // The default address serves both when no configuration is loaded and when its setting is empty.
  if (ThePeerConfig != nullptr) {
    const std::string& url = ThePeerConfig->GetXmlDefaults().ClientConfig.TestBuddyBaseUrl;
    if (!url.empty()) return url;
  }
  return TestBuddy::DEFAULT_BASE_URL;
}

}  // namespace

TestBuddy::TestBuddy(const char* screenName, const char* location)
    : PeerWithState(screenName, location), _baseUrl(ConfiguredBaseUrl()) {
  peerState.databaseSignature = DATABASE_SIGNATURE;
  // GetXFileSetDelta later copies the signature from here into the catalogue, so the two agree.
  peerState.databaseRevision = DATABASE_REVISION;
  peerState.peerLoad = 0;
  _id = ClientCache::makePeerId(peer);
}

std::shared_ptr<TestBuddy> TestBuddy::Create(const char* screenName, const char* location) {
  auto buddy = std::make_shared<TestBuddy>(screenName, location);
  // Only Create publishes the buddy; constructing one directly leaves TheTestBuddy unchanged.
  TheTestBuddy.Publish(buddy);
  return buddy;
}

const std::string& TestBuddy::GetCatalogueText() {
  static const std::string text = BuildCatalogueText();
  return text;
}

const XFileSetDelta* TestBuddy::GetXFileSetDelta() {
  // Parsing is tried once per buddy, and concurrent first callers wait for it. A failure returns
  // normally, which also counts as done, so later calls keep returning null.
  std::call_once(_parsed, [this] {
    const std::string& text = GetCatalogueText();
    std::unique_ptr<XFileSetDelta> delta;
    if (!ParseXmlMessage(text.data(), text.size(), &delta) || !delta) {
      KIV_ERROR("TestBuddy::GetXFileSetDelta(): the built-in catalogue does not parse");
      return;
    }
    if (!delta->addedFiles || delta->addedFiles->empty()) {
      KIV_ERROR("TestBuddy::GetXFileSetDelta(): the built-in catalogue holds no file");
      return;
    }
    // The server sends its files as they are, at the rate of the 128 kbit/s files.
    for (XFile& file : *delta->addedFiles) {
      // The folder entry carries no music data.
      if (!file.music) continue;
      file.music->transcodingtype = XFILE_RAW_FORMAT_ONLY;
      file.music->bitrate = 128;
    }
    // The text holds a dummy server and signature 0; both are replaced with this buddy's own
    // values.
    delta->server = peer;
    delta->databaseSignature = peerState.databaseSignature;
    // Set last, so a non-null _delta always has a non-empty addedFiles, which FindXFile relies on
    // when it dereferences it unchecked.
    _delta = std::move(delta);
  });
  return _delta.get();
}

// The result points into _delta, so it must not outlive the buddy. Id 1 finds the folder, not a
// track.
const XFile* TestBuddy::FindXFile(uint32_t remoteId) {
  const XFileSetDelta* delta = GetXFileSetDelta();
  if (delta == nullptr) return nullptr;
  for (const XFile& file : *delta->addedFiles) {
    if (file.id == remoteId) return &file;
  }
  return nullptr;
}

bool TestBuddy::FileNameAndOffset(uint32_t remoteId, uint32_t offset, uint32_t sizeClass, int32_t fileType,
                                  std::string& name, uint32_t& scaledOffset) {
  // The lower rates keep the playing position: a quarter, a half of the 128 kbit/s offset.
  const char* rate = nullptr;
  switch (sizeClass) {
    case SIZE_CLASS_32:
      rate = "-32.";
      // At 128 kbit/s, 160000 bytes are 10 seconds; a quarter, 40000, is the same 10 seconds at 32
      // kbit/s. The division rounds down.
      scaledOffset = offset / 4;
      break;
    case SIZE_CLASS_64:
      rate = "-64.";
      scaledOffset = offset / 2;
      break;
    case SIZE_CLASS_128:
      rate = "-128.";
      scaledOffset = offset;
      break;
    default:
      return false;
  }
  // Id 0 would wrap around in the subtraction below. By now scaledOffset has been written, so
  // callers must go by the return value.
  if (remoteId == 0) return false;
  // Id 2 in the 128 class gives "1-128." followed by the extension for fileType.
  name = std::to_string(remoteId - 1) + rate + GetFileExtensionForType(fileType);
  return true;
}
