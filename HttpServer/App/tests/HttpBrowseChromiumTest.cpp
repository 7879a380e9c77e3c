// The browse pages in headless chromium (browse_walk.py over tests/support/kiv_browser.py, in
// the binary's one chromium) for a buddy whose every name is hostile: no dialog, no console line, the title unchanged,
// every link of this server, and the "javascript:" list opens its songs page. Screenshots
// go to <build>/artefacts/browse/.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/Client/tests/ClientCacheDeltaSupport.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpServer/App/HttpAppServer.h"
#include "HttpServer/HttpRequestHandler.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"
#include "tests/support/KivChromium.h"
#include "tests/support/KivTestSupport.h"

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

class HttpBrowseChromiumTest : public clientcachetest::HandMadeCatalogueTest {};

TEST_F(HttpBrowseChromiumTest, HostileBuddyStaysText) {
  const std::string source = EnvOr("LUMIVAST_SOURCE_DIR", ".");
  const std::vector<std::string> names = {
      "<script>console.log('XSS-MARK');alert(1)</script>", "\"><img src=x onerror=alert(1)>", "javascript:alert(1)",
      "Night/Day", "100% Hits", "Where To?", "a#b&c", "\xc3\xa9t\xc3\xa9", "bad\xff\xfe", "ctl\x01"};
  std::vector<XFile> files;
  std::vector<XPlaylist> lists;
  std::vector<XPlaylistItem> items;
  for (uint32_t i = 0; i < names.size(); ++i) {
    files.push_back(clientcachetest::TrackFile(i + 1, names[i], names[i], names[(i + 1) % names.size()]));
    files.back().GetMusic()->genre = names[(i + 2) % names.size()];
    lists.push_back(clientcachetest::List(i + 1, names[i], XPLAYLIST_MUSIC));
    items.push_back(XPlaylistItem(100 + i, i + 1, i + 1));
  }
  const int32_t peer = Apply(names[0], names[1], files, lists, items);
  HttpAppServer server(_cache.get(), 0, source + "/HttpServer/App/web");
  ASSERT_EQ(server.Start(), 0);
  const std::string shots = EnvOr("LUMIVAST_BINARY_DIR", ".") + "/artefacts/browse";
  kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get();
  ASSERT_NE(chromium, nullptr);
  std::string output;
  ASSERT_EQ(kivtest::RunCommand(chromium->Python() + source + "/HttpServer/App/tests/browse_walk.py xss http://127.0.0.1:" +
                                    std::to_string(server.GetPort()) + " " + HttpRequestHandler::PeerIdText(peer) +
                                    " 'javascript:alert(1)' " + shots + " 2>&1",
                                &output),
            0)
      << output;
  EXPECT_EQ(output.find("\"dialogs\": []"), output.find("\"dialogs\"")) << output;
  EXPECT_NE(output.find("\"dialogs\": []"), std::string::npos) << output;
  EXPECT_EQ(output.find("XSS-MARK"), std::string::npos) << output;
  EXPECT_NE(output.find("\"foreign\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"exceptions\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"listPage\": \"/Browse/Container/javascript:alert(1)\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"listSongs\": 1"), std::string::npos) << output;
  EXPECT_NE(output.find("\"banners\": []"), std::string::npos) << output;
  // Every title is the fixed one.
  const std::string titles = output.substr(output.find("\"titles\""), output.find("]", output.find("\"titles\"")) -
                                                                           output.find("\"titles\""));
  size_t count = 0;
  for (size_t at = titles.find("\"Lumivast Media\""); at != std::string::npos;
       at = titles.find("\"Lumivast Media\"", at + 1)) {
    ++count;
  }
  size_t entries = 0;
  for (char c : titles) entries += c == ',';
  EXPECT_EQ(count, entries + 1) << titles;
  EXPECT_GT(count, 10u) << titles;
}

// Photo pages of a buddy whose photo titles, tags, comments, camera fields and folder names
// are hostile, and a hostile search term typed into the search form: no dialog, no console
// marker, every title the fixed one and every link of this server.
TEST_F(HttpBrowseChromiumTest, HostilePhotosAndSearchStayText) {
  const std::string source = EnvOr("LUMIVAST_SOURCE_DIR", ".");
  const std::vector<std::string> names = {
      "<script>console.log('XSS-MARK');alert(1)</script>", "\"><img src=x onerror=console.log('XSS-MARK')>",
      "javascript:alert(1)", "100% _x_", "a#b&c?d", "bad\xff\xfe", "ctl\x01"};
  std::vector<XFile> files;
  for (uint32_t i = 0; i < names.size(); ++i) {
    XFile photo = clientcachetest::PhotoFile(i + 1, static_cast<uint32_t>(clientcachetest::kNow - i * 86400));
    photo.displayPath = {names[i], names[(i + 1) % names.size()]};
    XPhoto& texts = *photo.GetPhoto();
    texts.title = names[i];
    texts.subject = names[(i + 1) % names.size()];
    texts.tags = names[(i + 2) % names.size()];
    texts.comments = names[(i + 3) % names.size()];
    texts.cameraMaker = names[(i + 4) % names.size()];
    texts.cameraModel = names[(i + 5) % names.size()];
    texts.location = names[(i + 6) % names.size()];
    files.push_back(photo);
  }
  files.push_back(clientcachetest::TrackFile(100, names[0], names[1], names[2]));
  const int32_t peer = Apply(names[1], names[0], files);
  HttpAppServer server(_cache.get(), 0, source + "/HttpServer/App/web");
  ASSERT_EQ(server.Start(), 0);
  const std::string shots = EnvOr("LUMIVAST_BINARY_DIR", ".") + "/artefacts/photos";
  kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get();
  ASSERT_NE(chromium, nullptr);
  std::string output;
  ASSERT_EQ(kivtest::RunCommand(chromium->Python() + source + "/HttpServer/App/tests/browse_walk.py photoxss http://127.0.0.1:" +
                                    std::to_string(server.GetPort()) + " " + HttpRequestHandler::PeerIdText(peer) +
                                    " '\"><script>console.log(\"XSS-MARK\")</script>' " + shots + " 2>&1",
                                &output),
            0)
      << output;
  EXPECT_NE(output.find("\"dialogs\": []"), std::string::npos) << output;
  EXPECT_EQ(output.find("XSS-MARK\"]"), std::string::npos) << output;  // no console line of it
  EXPECT_NE(output.find("\"console\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"foreign\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"exceptions\": []"), std::string::npos) << output;
  // The search's heading shows the term as text.
  EXPECT_NE(output.find("\"searchHeading\": \"Search Song: \\\"><script>"), std::string::npos) << output;
  EXPECT_NE(output.find("\"banners\": []"), std::string::npos) << output;
  const size_t from = output.find("\"titles\"");
  const std::string titles = output.substr(from, output.find(']', from) - from);
  size_t fixed = 0, entries = 1;
  for (size_t at = titles.find("\"Lumivast Media\""); at != std::string::npos; at = titles.find("\"Lumivast Media\"", at + 1)) {
    ++fixed;
  }
  for (char c : titles) entries += c == ',';
  EXPECT_EQ(fixed, entries) << titles;
  EXPECT_GT(fixed, 5u) << output;
}

// Every kind of page as chromium renders its XML itself (format=html: the pages as they were
// sent before), as the server renders it for chromium, and as the server renders it for a
// chromium without XSLT: the same text, title and links; no banner about XSLT on the
// server's pages, where chromium's own rendering shows one.
TEST_F(HttpBrowseChromiumTest, PagesReadTheSameInEveryBrowser) {
  const std::string source = EnvOr("LUMIVAST_SOURCE_DIR", ".");
  std::vector<XFile> files = {clientcachetest::TrackFile(1, "Night/Day", "Dawn", "Where To?", FILETYPE_MP3, 2),
                              clientcachetest::TrackFile(2, "Night/Day", "Noon", "Where To?", FILETYPE_MP3, 1),
                              clientcachetest::TrackFile(3, "Zo\xc3\xa9", "Caf\xc3\xa9 & <Bar>", "Greatest Hits"),
                              clientcachetest::PhotoFile(10, 1262304000, 48858400, 2294500),
                              clientcachetest::PhotoFile(11, 951782400)};
  files[0].GetMusic()->genre = "Acid";
  files[2].GetMusic()->genre = "Pop";
  files[3].displayPath = {"Trips", "Paris"};
  files[4].GetPhoto()->title = "Beach";
  files[4].GetPhoto()->location = "Nice";
  const int32_t peer = Apply("alice", "home", files, {clientcachetest::List(1, "Rock & Roll", XPLAYLIST_MUSIC)},
                             {XPlaylistItem(100, 1, 1)});
  HttpAppServer server(_cache.get(), 0, source + "/HttpServer/App/web");
  ASSERT_EQ(server.Start(), 0);
  const std::string p = "peerId=" + HttpRequestHandler::PeerIdText(peer);
  const std::string pages = "[\"/Browse\", \"/Browse/Containers?" + p + "\", \"/Browse/Container/All%20Artists?" + p +
                            "\", \"/Browse/Container/All%20Albums?" + p + "\", \"/Browse/Container/All%20Genres?" + p +
                            "\", \"/Browse/Container/All%20Songs?" + p + "&count=100&start=0\", \"/Browse/Album/Where%20To%3f?" +
                            p + "\", \"/Browse/Artist/Night/Day?" + p + "\", \"/Browse/Genre/Acid?" + p +
                            "\", \"/Browse/Container/Rock%20&%20Roll?" + p + "\", \"/Browse/Container/All%20Photos?" + p +
                            "\", \"/Browse/Photos/Trips?" + p + "\", \"/Search?" + p + "&artist=night&count=100&start=0\"]";
  kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get();
  kivtest::SharedChromium* plain = kivtest::SharedChromium::Get(kivtest::SharedChromium::Kind::kWithoutXslt);
  ASSERT_NE(chromium, nullptr);
  ASSERT_NE(plain, nullptr);
  std::string output;
  ASSERT_EQ(kivtest::RunCommand(chromium->Python() + source + "/HttpServer/App/tests/browse_walk.py compare http://127.0.0.1:" +
                                    std::to_string(server.GetPort()) + " " + kivtest::ShellQuote(plain->Address()) +
                                    " " + kivtest::ShellQuote(pages) + " 2>&1",
                                &output),
            0)
      << output;
  EXPECT_NE(output.find("\"mismatches\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"pages\": 13"), std::string::npos) << output;
  // The pages as they were sent before carry the banner: the comparison saw it.
  EXPECT_NE(output.find("\"clientBanners\": 13"), std::string::npos) << output;
  EXPECT_NE(output.find("\"searchHeading\": \"Search Artist: night\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"searchBoxes\": [\"song=\", \"artist=night\", \"album=\"]"), std::string::npos) << output;
  EXPECT_NE(output.find("\"dialogs\": []"), std::string::npos) << output;
  EXPECT_NE(output.find("\"exceptions\": []"), std::string::npos) << output;
}

// Tags that would move a link's path ("../../Shutdown" made /Shutdown of an artist link):
// clicked in chromium, every artist, album and genre link opens that set's own page and the
// peer stays up; a song without tags links nothing (an empty name was a link to a 404), and
// a photo folder named ".." is not linked.
TEST_F(HttpBrowseChromiumTest, NamesNeverMoveALinksPath) {
  const std::string source = EnvOr("LUMIVAST_SOURCE_DIR", ".");
  const std::vector<std::string> names = {"../../Shutdown", "..", "a/b", "%2e%2e"};
  std::vector<XFile> files;
  // kind, name -> the titles of its songs
  std::map<std::pair<std::string, std::string>, std::set<std::string>> sets;
  for (uint32_t i = 0; i < names.size(); ++i) {
    const std::string title = "Song " + std::to_string(i);
    const std::string& album = names[(i + 1) % names.size()];
    const std::string& genre = names[(i + 2) % names.size()];
    files.push_back(clientcachetest::TrackFile(i + 1, names[i], title, album));
    files.back().GetMusic()->genre = genre;
    sets[{"Artist", names[i]}].insert(title);
    sets[{"Album", album}].insert(title);
    sets[{"Genre", genre}].insert(title);
  }
  files.push_back(clientcachetest::TrackFile(50, "", "Untagged", ""));
  files.back().GetMusic()->genre = "";
  XFile photo = clientcachetest::PhotoFile(60, static_cast<uint32_t>(clientcachetest::kNow));
  photo.displayPath = {"..", "..", "Shutdown"};
  files.push_back(photo);
  photo.id = 61;
  photo.displayPath = {"%2e%2e"};
  files.push_back(photo);
  const int32_t peer = Apply("bob", "home", files);
  HttpAppServer server(_cache.get(), 0, source + "/HttpServer/App/web");
  ASSERT_EQ(server.Start(), 0);
  const std::string shots = EnvOr("LUMIVAST_BINARY_DIR", ".") + "/artefacts/browse";
  kivtest::SharedChromium* chromium = kivtest::SharedChromium::Get();
  ASSERT_NE(chromium, nullptr);
  kivtest::LogCapture log;
  std::string output;
  ASSERT_EQ(kivtest::RunCommand(chromium->Python() + source + "/HttpServer/App/tests/browse_walk.py names http://127.0.0.1:" +
                                    std::to_string(server.GetPort()) + " " + HttpRequestHandler::PeerIdText(peer) + " " +
                                    shots + " 2>&1",
                                &output),
            0)
      << output;
  Json::Value result;
  std::string errors;
  std::unique_ptr<Json::CharReader> parser(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(parser->parse(output.data(), output.data() + output.size(), &result, &errors)) << output;

  ASSERT_EQ(result["rows"].size(), names.size() + 1) << output;
  for (const Json::Value& row : result["rows"]) {
    const bool untagged = row[0].asString() == "Untagged";
    for (Json::ArrayIndex cell = 1; cell <= 3; ++cell) EXPECT_EQ(row[cell].isNull(), untagged) << row;
  }
  std::set<std::pair<std::string, std::string>> opened;
  for (const Json::Value& page : result["opened"]) {
    SCOPED_TRACE(page["href"].asString());
    // "/Browse/<kind>/..." still, and the page of that set.
    const std::string path = page["path"].asString();
    const std::string heading = page["heading"].asString();
    const std::string kind = heading.substr(0, heading.find(':'));
    EXPECT_EQ(path.rfind("/Browse/" + kind + "/", 0), 0u) << path;
    const std::string name = heading.substr(std::min(heading.size(), kind.size() + 2));
    const auto expected = sets.find({kind, name});
    ASSERT_NE(expected, sets.end()) << heading;
    std::set<std::string> songs;
    for (const Json::Value& song : page["songs"]) songs.insert(song.asString());
    EXPECT_EQ(songs, expected->second);
    opened.insert(expected->first);
  }
  EXPECT_EQ(opened.size(), sets.size()) << output;
  // The folder "%2e%2e" is linked under /Browse/Photos; the one named ".." is not linked.
  ASSERT_EQ(result["folders"].size(), 1u) << output;
  EXPECT_EQ(result["folders"][0][0].asString(), "%2e%2e");
  EXPECT_EQ(result["folders"][0][1].asString().rfind("/Browse/Photos/", 0), 0u) << output;
  EXPECT_EQ(result["exceptions"].size(), 0u) << output;
  EXPECT_FALSE(log.Contains("Requesting App processor shutdown")) << log.Text();
  EXPECT_FALSE(log.Contains("Shutdown refused")) << log.Text();
}

}  // namespace
