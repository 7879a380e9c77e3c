// The peer program serving a buddy, end to end with real processes: the connection-server
// double and stund on loopback, a LumivastPeer sharing music and photos of the fixture kit,
// and a buddy's client program that meets it through the double, asks for each shared file
// and for the catalogue, and keeps the answers as they came. The test reads them with
// tools of its own: openssl and gunzip for the enciphered XML, a plain XOR loop and cmp for
// the file data.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/tests/PeerTestSupport.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "ServerCore/tests/ServerTestSupport.h"
#include "Shared/NetworkProxy/tests/StunTestUtil.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/XFileSetDelta.h"
#include "tests/media/MediaFixtures.h"
#include "tests/support/KivConnectionServerDouble.h"
#include "tests/support/KivDaemon.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr int kStartMs = 30000;
constexpr int kExchangeMs = 30000;
// The peer logs this when its scan ends; reading its database earlier could miss rows.
constexpr const char* kScanEnds = "**** Local file scan successful";

// The folder of one program: the double's CA and config.xml, and argv[0] linked to it.
bool PreparePeerFolder(const kivtest::ConnectionServerDouble& cs, const std::string& folder, const char* program) {
  // Both programs are started through a link named LumivastPeer, since a program takes its folder
  // from argv[0]. Separate folders keep the peer's and the buddy's files apart.
  return cs.WritePeerFolder(folder) && symlink(program, (folder + "/LumivastPeer").c_str()) == 0;
}

// The sharing settings of the peer, stored before it starts.
bool StoreSharing(const std::string& folder, const std::string& music, const std::string& photos) {
  ConfigManager config;
  std::string argv0 = folder + "/LumivastPeer";
  char* argv[] = {argv0.data(), nullptr};
  // The global points at a local object for the length of this function, so it must be put back
  // before returning.
  ConfigManager* previous = ThePeerConfig;
  ThePeerConfig = &config;
  // The chain stops at the first failure but does not return, so the global is restored in that
  // case too. Initialize comes first because the setters work on the configuration it sets up.
  const bool ok = config.Initialize(1, argv, true, nullptr, false) && config.SetFilesSharing(0) &&
                  config.SetPhotoFilesSharing(0) &&
                  config.SetNewSharedFolders({KivFilePath(KivUtf8String(music))}) &&
                  config.SetNewPhotoSharedFolders({KivFilePath(KivUtf8String(photos))});
  ThePeerConfig = previous;
  return ok;
}

std::vector<uint8_t> Bytes(const std::string& path) {
  const std::string text = kivtest::ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The order of the steps matters: sharing is stored before the peer starts, the peer has scanned
// and registered before the buddy asks for it, and the file ids come from the peer's database
// because the scan assigns them.
TEST(PeerServesBuddyTest, BuddyReceivesTheSharedFilesAndTheCatalogue) {
  // Started before the double, whose options need the two ports stund was given.
  std::unique_ptr<kivtest::Daemon> stund = stuntest::StartLoopbackStund();
  ASSERT_TRUE(stund);
  kivtest::ConnectionServerDouble cs;
  ASSERT_TRUE(cs.Start(peertest::DoubleOptions(stund->Port(0), stund->Port(1))));

  kivtest::TempDir serverDir;
  const std::string music = serverDir.File("Music");
  const std::string photos = serverDir.File("Photos");
  std::filesystem::create_directories(music + "/Album");
  std::filesystem::create_directories(photos);
  // Maps each shared path to its fixture. One file lies in a subfolder, so a path below the root
  // is covered too. The keys are later compared with the paths found in the database.
  const std::map<std::string, std::string> shared = {{music + "/cbr.mp3", "cbr.mp3"},
                                                     {music + "/Album/stereo.flac", "stereo.flac"},
                                                     {photos + "/large.jpg", "large.jpg"},
                                                     {photos + "/base.jpg", "base.jpg"}};
  for (const auto& [path, fixture] : shared) std::filesystem::copy_file(kivtest::MediaFixture(fixture), path);
  ASSERT_TRUE(PreparePeerFolder(cs, serverDir.Path(), KIV_PEER_EXE));
  ASSERT_TRUE(StoreSharing(serverDir.Path(), music, photos));

  kivtest::Daemon peer("LumivastPeer");
  kivtest::Daemon::Options options;
  options.portTypes = {};
  options.startTimeoutMs = kStartMs;
  const std::string log = serverDir.File("LumivastPeer.log");
  // Readiness is judged by the log file in the peer's folder, not by the program's output.
  ASSERT_TRUE(peer.Start({serverDir.File("LumivastPeer"), "-n", "alice", "-l", "home", "-p", "secret"},
                         [&](kivtest::Daemon&) { return kivtest::ReadFile(log).find(kScanEnds) != std::string::npos; },
                         options))
      << kivtest::ReadFile(log);
  // The end of the scan does not show that the peer is registered, and the buddy can only meet a
  // peer that the double has accepted.
  ASSERT_TRUE(cs.WaitFor("registration", kStartMs, nullptr, R"("kind": "accept", "peer": "alice - home")"))
      << cs.Output();

  // The rows the scan made, read from the peer's own database.
  const std::string rows = kivtest::Shell(
      serverDir.File("ServerDatabase.db"),
      "select X.Id, R.Directory || '/' || X.FileHandle from XFILES X join ROOTS R on R.Id = X.RootId "
      "where X.IsFolder = 0 and X.RevisionDeleted is null order by X.Id;");
  std::map<uint32_t, std::string> files;
  std::string ids;
  std::istringstream lines(rows);
  // Each row reads "id|path": "3|/x/Music/cbr.mp3" gives id 3 and the path after the first bar. A
  // line without a bar, such as an error message, stops the test.
  for (std::string line; std::getline(lines, line);) {
    const size_t bar = line.find('|');
    ASSERT_NE(std::string::npos, bar) << rows;
    const uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(0, bar)));
    files[id] = line.substr(bar + 1);
    // Builds the list the client splits at commas: ids 2 and 5 become "2,5".
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  ASSERT_EQ(shared.size(), files.size()) << rows;
  for (const auto& [id, path] : files) EXPECT_EQ(1u, shared.count(path)) << path;

  kivtest::TempDir clientDir;
  const std::string out = clientDir.File("answers");
  std::filesystem::create_directories(out);
  ASSERT_TRUE(PreparePeerFolder(cs, clientDir.Path(), KIV_BUDDY_CLIENT_EXE));
  // Set before the client starts, because it reads them from the environment it inherits.
  setenv("KIV_BUDDY", "alice - home", 1);
  setenv("KIV_BUDDY_FILES", ids.c_str(), 1);
  setenv("KIV_BUDDY_OUT", out.c_str(), 1);
  setenv("KIV_BUDDY_WAIT_MS", std::to_string(kExchangeMs).c_str(), 1);
  kivtest::Daemon client("buddy-client");
  // Same account name and password as the peer but another location, so this is the account's own
  // second computer, "alice - laptop" asking "alice - home".
  ASSERT_TRUE(client.Start({clientDir.File("LumivastPeer"), "-n", "alice", "-l", "laptop", "-p", "secret"},
                           kivtest::Daemon::OutputContains("OUTCOME"), options))
      << client.Output() << kivtest::ReadFile(clientDir.File("LumivastPeer.log"));
  // The OUTCOME line is printed before the client shuts down, so its exit is awaited separately;
  // the code is 0 only if the exchange succeeded.
  EXPECT_EQ(0, client.Wait(kExchangeMs)) << client.Output();
  // The line break directly after "error=" makes this match only an empty error text.
  EXPECT_NE(std::string::npos, client.Output().find("OUTCOME rdv=0 error=\n")) << client.Output();

  const KivCrypto::Key key(kivtest::ReadFile(out + "/key.txt").c_str());
  // Everything below is deciphered with this key, so an empty one ends the test here.
  ASSERT_GT(key.GetSize(), 0);
  for (const auto& [id, path] : files) {
    SCOPED_TRACE(path);
    const std::string name = out + "/" + std::to_string(id);
    XResponseFile header;
    const std::string headerXml = servertest::DecipherWithOpenssl(Bytes(name + ".header"), key);
    ASSERT_TRUE(KivXmlFromString(headerXml, header)) << headerXml;
    EXPECT_EQ(XRESPONSE_FILE_ERROR_OK, header.error);
    // A raw request is answered with the whole file from offset 0, so a file of 5000 bytes must
    // give "5000 0", with the line break the client writes.
    EXPECT_EQ(std::to_string(std::filesystem::file_size(path)) + " 0\n", kivtest::ReadFile(name + ".block"));
    EXPECT_TRUE(servertest::CmpWithFile(servertest::Unxor(Bytes(name + ".data"), key, 0), path, 0));
  }

  XFileSetDelta delta;
  const std::string deltaXml = servertest::DecipherWithOpenssl(Bytes(out + "/delta.bin"), key);
  ASSERT_TRUE(KivXmlFromString(deltaXml, delta)) << deltaXml;
  std::map<uint32_t, std::string> listed;
  // A missing list counts as empty, so the size check below fails and shows the XML.
  for (const XFile& file : delta.addedFiles.value_or(std::vector<XFile>())) listed[file.id] = file.displayName;
  ASSERT_EQ(files.size(), listed.size()) << deltaXml;
  for (const auto& [id, path] : files) {
    // Checked before listed[id] is read, since operator[] would insert an empty name for an absent
    // id.
    ASSERT_EQ(1u, listed.count(id)) << id;
    EXPECT_EQ(std::filesystem::path(path).filename().string(), listed[id]);
  }

  // Read last, so an assertion that failed during serving is noticed even when every answer
  // arrived intact.
  const std::string peerLog = kivtest::ReadFile(log);
  EXPECT_EQ(std::string::npos, peerLog.find("Assertion failure")) << peerLog;
}

}  // namespace
