// A buddy's songs as players meet them: the resource of each song's DIDL-Lite item, raw
// and transcoded, played by mpv and VLC from the URL as listed, and the bodies served
// there read by ffprobe against what the item says (format, duration, bit rate). Real
// MP3s whole in a real content cache behind a started device.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Core/Client/tests/ContentCacheReadTestSupport.h"
#include "HttpServer/UPnP/HttpUPnPServer.h"
#include "HttpServer/UPnP/tests/DidlReader.h"
#include "HttpServer/UPnP/tests/UPnPTestSupport.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

// Seconds of a DIDL duration "H+:MM:SS.000"; -1 when it is not one.
double DidlSeconds(const std::string& text) {
  unsigned hours = 0, minutes = 0, seconds = 0, millis = 0;
  if (std::sscanf(text.c_str(), "%u:%2u:%2u.%3u", &hours, &minutes, &seconds, &millis) != 4) return -1;
  return hours * 3600.0 + minutes * 60.0 + seconds + millis / 1000.0;
}

// ffprobe's word on a file: "format,duration" of the container, "bit_rate,sample_rate,codec" of
// its first audio stream.
struct Probe {
  int status = -1;
  std::string format;
  double duration = -1;
  double bitRate = -1;
  int sampleRate = -1;
  std::string codec;
  std::string output;
};

Probe FfProbe(const std::string& path) {
  Probe probe;
  probe.status = kivtest::RunCommand(
      "ffprobe -v error -select_streams a:0 -show_entries format=format_name,duration:stream=codec_name,"
      "sample_rate,bit_rate -of default=noprint_wrappers=1 '" + path + "' 2>&1",
      &probe.output);
  size_t start = 0;
  while (start < probe.output.size()) {
    size_t end = probe.output.find('\n', start);
    if (end == std::string::npos) end = probe.output.size();
    const std::string line = probe.output.substr(start, end - start);
    start = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (value.empty() || value == "N/A") continue;
    if (key == "format_name") probe.format = value;
    if (key == "duration") probe.duration = std::stod(value);
    if (key == "bit_rate") probe.bitRate = std::stod(value);
    if (key == "sample_rate") probe.sampleRate = std::stoi(value);
    if (key == "codec_name") probe.codec = value;
  }
  return probe;
}

class HttpUPnPMusicPlayersTest : public contentreadtest::ContentCacheReadTest {
 protected:
  // Six seconds of tone at 44.1 kHz: as the buddy's file (128 kbit/s) and as the buddy's
  // transcoder would send it to the default player (160 kbit/s); made once per suite.
  static void SetUpTestSuite() {
    _media = new kivtest::TempDir;
    ASSERT_EQ(kivtest::RunCommand("cd " + _media->Path() +
                                  " && sox -q -n -r 44100 -c 2 tone.wav synth 6 sine 440 && "
                                  "lame --quiet -b 128 tone.wav raw.mp3 && lame --quiet -b 160 tone.wav mp3-160.mp3"),
              0);
  }
  static void TearDownTestSuite() {
    delete _media;
    _media = nullptr;
  }

  void SetUp() override {
    const std::string raw = kivtest::ReadFile(_media->File("raw.mp3"));
    const std::string transcoded = kivtest::ReadFile(_media->File("mp3-160.mp3"));
    ASSERT_GT(raw.size(), 50000u);
    // A 128 kbit/s MP3 the default player takes as it is, and an M4A at 256 kbit/s it is
    // offered as MP3 at its 160; both whole in the cache, the second as the transcoded copy.
    _raw = Store(0, FILETYPE_MP3, static_cast<uint32_t>(raw.size()), 128);
    SeedBlob("SEGMENTS", _raw, raw);
    _transcoded = Store(1, FILETYPE_M4A, 900000, 256);
    SeedBlob("TFSEGMENTS", _transcoded, transcoded);
    SeedTarget(_transcoded, 160, FILETYPE_MP3);

    _device = std::make_unique<HttpUPnPServer>(_store.get(), _bobId, "home: bob:home", false,
                                               "b0b00000-0000-4000-8000-0000000000a1", 0, false);
    ASSERT_EQ(_device->Start(), 0);
    ASSERT_TRUE(_cache->Start());
    _vlcHome = _dir.File("vlc-home");
    ASSERT_EQ(kivtest::RunCommand("mkdir -p " + _vlcHome + " && chmod 777 " + _vlcHome), 0);
  }
  void TearDown() override {
    if (_device) _device->Stop();
    _device.reset();
    _cache->Shutdown();
    EXPECT_TRUE(_cache->WaitShutdownCompletion());
  }

  // Track `index` of bob's catalogue made into a song of the given type, size and rate,
  // six seconds long; its id.
  uint32_t Store(size_t index, XFileType type, uint32_t size, uint32_t bitRate) {
    const uint32_t id = _tracks.at(index).id;
    const std::string row = "(select Id from XFILES where PeerId = " + std::to_string(_bobId) +
                            " and RemoteId = " + std::to_string(id) + ")";
    EXPECT_EQ(kivtest::Sqlite3(_dir.File(ClientCache::DATABASE_NAME),
                               "update XFILES set Size = " + std::to_string(size) + ", FileType = " +
                                   std::to_string(type) + " where Id = " + row +
                                   "; update XFILESMUSIC set MusicBitRate = " + std::to_string(bitRate) +
                                   ", MusicDuration = 6000, TranscodingType = 0 where Id = " + row + ";"),
              "");
    return id;
  }
  // The content-cache rows of a whole file holding exactly `data`.
  void SeedBlob(const char* table, uint32_t remoteId, const std::string& data) {
    const std::string path = _dir.File("blob-" + std::to_string(remoteId));
    ASSERT_TRUE(kivtest::WriteFile(path, data));
    ASSERT_EQ(Content(std::string("insert into ") + table +
                      " (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) values (" +
                      std::to_string(_bobId) + ", " + std::to_string(remoteId) + ", " +
                      std::to_string(contentreadtest::kNow) + ", " + std::to_string(contentreadtest::kNow) + ", " +
                      std::to_string(data.size()) + ", 0, " + std::to_string(data.size()) + ", readfile('" + path +
                      "'));"),
              "");
  }

  // The song's item as a player reaching the device on 127.0.0.2 reads it (URLs name the
  // address the request came in on; 127.0.0.1 would be replaced by an interface's).
  kivtest::DidlObject Item(uint32_t id) {
    auto reply = upnptest::RunAction(
        *_device, _device->GetContentDirectory(), "Browse",
        upnptest::ActionCall({{"ObjectID", "AllMusicSong/" + std::to_string(id)}, {"BrowseFlag", "BrowseMetadata"},
                              {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "0"}, {"SortCriteria", ""}},
                             {}, "127.0.0.2"));
    EXPECT_EQ(reply.result, 0);
    const kivtest::DidlDocument document = kivtest::ReadDidl(reply.Out("Result"));
    EXPECT_TRUE(document.parsed) << reply.Out("Result");
    EXPECT_EQ(document.objects.size(), 1u) << reply.Out("Result");
    return document.objects.empty() ? kivtest::DidlObject() : document.objects[0];
  }

  static kivtest::TempDir* _media;
  uint32_t _raw = 0;
  uint32_t _transcoded = 0;
  std::string _vlcHome;
  std::unique_ptr<HttpUPnPServer> _device;
};
kivtest::TempDir* HttpUPnPMusicPlayersTest::_media = nullptr;

// Each song's listed resource: mpv and VLC play its URL (each read reaches the cache), and
// the body the URL serves is the MP3 the item describes.
TEST_F(HttpUPnPMusicPlayersTest, PlayersPlayTheListedResources) {
  const struct {
    const char* name;
    uint32_t id;
    bool transcoded;
    double kbps;  // of the stream served
  } songs[] = {{"raw", _raw, false, 128}, {"transcoded", _transcoded, true, 160}};
  for (const auto& song : songs) {
    SCOPED_TRACE(song.name);
    const kivtest::DidlObject item = Item(song.id);
    const std::string url = item.Child("res");
    const std::string prefix =
        "http://127.0.0.2:" + std::to_string(_device->GetPort()) + "/Play/" + std::to_string(_bobId) + "/";
    ASSERT_EQ(url, prefix + std::to_string(song.id) + ".mp3");
    const std::string protocol = item.resAttributes.at("protocolInfo");
    EXPECT_EQ(protocol.rfind("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;", 0), 0u) << protocol;
    EXPECT_EQ(protocol.find("DLNA.ORG_CI=1") != std::string::npos, song.transcoded) << protocol;
    EXPECT_EQ(protocol.find("DLNA.ORG_CI="), protocol.rfind("DLNA.ORG_CI=")) << "one CI flag: " << protocol;
    const double listedSeconds = DidlSeconds(item.resAttributes.at("duration"));
    const double listedBytesPerSecond = std::stod(item.resAttributes.at("bitrate"));
    EXPECT_EQ(listedBytesPerSecond, song.kbps * 125);

    // The body as served, against the item.
    const std::string body = _dir.File(std::string(song.name) + ".mp3");
    std::string head;
    const std::string truncation =
        "HTTP server: reply body longer than its Content-Length " + item.resAttributes.at("size");
    {
      kivtest::LogCapture log;
      ASSERT_EQ(kivtest::RunCommand("curl -sS --max-time 20 -D - -o " + body + " '" + url + "'", &head), 0) << head;
      // The transcoder's MP3 runs a little past the estimate the length promised: it is
      // cut after a whole frame, so the body is never longer than promised.
      EXPECT_FALSE(log.Contains(truncation)) << log.Text();
    }
    EXPECT_EQ(std::to_string(kivtest::ReadFile(body).size()), item.resAttributes.at("size"));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: audio/mpeg"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + item.resAttributes.at("size") + "\r\n"), std::string::npos)
        << item.resAttributes.at("size") << "\n" << head;
    const Probe probe = FfProbe(body);
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.format, "mp3") << probe.output;
    EXPECT_EQ(probe.codec, "mp3") << probe.output;
    EXPECT_NEAR(probe.duration, listedSeconds, 1.0) << probe.output;
    EXPECT_NEAR(probe.bitRate, listedBytesPerSecond * 8, listedBytesPerSecond * 8 * 0.02) << probe.output;
    // The item names no sample rate; the body keeps the source's.
    EXPECT_EQ(probe.sampleRate, 44100) << probe.output;

    // mpv plays three seconds of it.
    {
      kivtest::LogCapture log;
      std::string output;
      EXPECT_EQ(kivtest::RunCommand("timeout 60 mpv --no-config --no-video --ao=null --ao-null-untimed --length=3 '" +
                                        url + "' 2>&1",
                                    &output),
                0)
          << output;
      EXPECT_NE(output.find("Exiting... (End of file)"), std::string::npos) << output;
      EXPECT_TRUE(log.Contains("fileId=" + std::to_string(song.id) + " ")) << output;
    }
    // VLC (which refuses root and exits 0 whatever it met): the server's side tells.
    {
      kivtest::LogCapture log;
      std::string output;
      EXPECT_EQ(kivtest::RunCommand("runuser -u nobody -- env HOME=" + _vlcHome +
                                        " timeout 60 cvlc -q --play-and-exit --aout=dummy --no-video --stop-time=1 '" +
                                        url + "' 2>&1",
                                    &output),
                0)
          << output;
      EXPECT_TRUE(log.Contains("User Agent VLC/")) << log.Text();
      EXPECT_TRUE(log.Contains("fileId=" + std::to_string(song.id) + " ")) << output;
      EXPECT_EQ(log.Count("HTTP server: "), log.Count(truncation)) << log.Text();
    }
  }
}

}  // namespace
