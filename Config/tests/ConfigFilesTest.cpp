// config.xml read at start-up, the TLS and list-file paths derived from the folders, and
// the client-profile loaders, on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "Config/tests/ConfigTestSupport.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/ClientProfileLists.h"
#include "Xml/ConfigXml.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::TempDir;
using kivtest::TestConfig;

// Initialize from "<folder>/lumivast" with the given arguments after argv[0].
bool StartWith(TestConfig& config, const TempDir& dir, std::vector<std::string> args) {
  // The first argument decides the executable's folder, so all files derived from it fall inside
  // the temporary folder.
  args.insert(args.begin(), dir.File("lumivast"));
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not change from here until
  // Initialize has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The count comes from args and not from argv, so it leaves out the closing null pointer.
  return config.Initialize(static_cast<int>(args.size()), argv.data(), true, nullptr, true);
}

std::string Path(const KivFilePath& path) { return path.ToStdString(); }

// One line names every empty file name, in this order. The tests compare the text literally, so a
// change to the message or its order has to be made here too.
const char kTlsNotSetUp[] = "TLS files not set up, empty: <TrustedCAsFile> <CertificateFile> <PrivateKeyFile>";

TEST(ConfigXmlLoadTest, MissingOrBrokenFileLeavesTheBuiltInValues) {
  // A null content means that no file is written, while "" creates an empty file. The first is a
  // warning, since running without the file is allowed; the second counts as a broken document and
  // is an error.
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* logged;
    const char* notLogged;
  } cases[] = {
      {"missing", nullptr, "WARN TId", "Error loading config file"},
      {"broken", "<ConfigXml><CommonConfig><ConnectionServer><Name>cs.example", "ERROR TId", "not found"},
      {"another document", "<BuddyList></BuddyList>", "ERROR TId", "not found"},
      {"empty", "", "ERROR TId", "not found"},
  };
  // A default-constructed object serves as the reference, so the server names need not be repeated
  // in the test.
  const ConfigXml builtIn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) {
      ASSERT_TRUE(kivtest::WriteFile(dir.File("config.xml"), c.content));
    }
    kivtest::LogCapture log;
    TestConfig config;
    ASSERT_TRUE(config.Start(dir.Path()));
    // The two reports have different wording: "Config file <path> not found" for a missing file
    // and "Error loading config file <path>" for one that cannot be used. Exactly one of them may
    // appear.
    const std::string line = c.content ? "Error loading config file " : "Config file ";
    const int found = log.Count(line + dir.File("config.xml") + (c.content ? "" : " not found"));
    EXPECT_EQ(found, 1) << log.Text();
    EXPECT_EQ(log.Count(c.notLogged), 0) << log.Text();
    // The level is checked only on the line that carries the report, since other lines of the
    // start-up may have other levels.
    for (const std::string& text : log.Lines()) {
      if (text.find(line) != std::string::npos) {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
      }
    }
    const ConfigXml& read = config.GetXmlDefaults();
    EXPECT_EQ(read.CommonConfig.ConnectionServer.Name, builtIn.CommonConfig.ConnectionServer.Name);
    EXPECT_EQ(read.CommonConfig.StunServer.Name1, builtIn.CommonConfig.StunServer.Name1);
    // These two are literal values, so they also catch a change of the built-in defaults that the
    // comparison with builtIn would follow silently.
    EXPECT_EQ(read.CommonConfig.NetworkScanInterval, 3600u);
    EXPECT_EQ(read.ClientConfig.Tls.TrustedCAsFile, "LumivastMediaRootCA.pem");
  }
}

// "-f" names config.xml elsewhere; the TLS and list files stay in the executable's folder.
TEST(ConfigXmlLoadTest, OtherFileIsReadWhileTheOtherFilesStay) {
  TempDir dir, other;
  // Only the server name and the certificate name are given. The other values checked below, such
  // as port 443 and PrivateKey.pem, must come from the defaults.
  ASSERT_TRUE(kivtest::WriteFile(other.File("my.xml"),
                                 "<ConfigXml><CommonConfig><ConnectionServer><Name>cs.example.test</Name>"
                                 "</ConnectionServer></CommonConfig><ClientConfig><Tls><CertificateFile>"
                                 "mine.pem</CertificateFile></Tls></ClientConfig></ConfigXml>"));
  kivtest::LogCapture log;
  TestConfig config;
  ASSERT_TRUE(StartWith(config, dir, {"-f", other.File("my.xml"), "-n", "alice", "-l", "home", "-p", "secret99"}));
  EXPECT_EQ(config.GetXmlDefaults().CommonConfig.ConnectionServer.Name, "cs.example.test");
  EXPECT_EQ(config.GetXmlDefaults().CommonConfig.ConnectionServer.TcpPort, 443);
  // The folder has no config.xml, so looking there in spite of "-f" would log "Config file ... not
  // found".
  EXPECT_EQ(log.Count("Config file"), 0);
  EXPECT_EQ(Path(config.GetTrustedCAsFilePath()), dir.File("LumivastMediaRootCA.pem"));
  // The name comes from the file in the other folder, but the path is built on the executable's
  // folder.
  EXPECT_EQ(Path(config.GetCertificateFilePath()), dir.File("mine.pem"));
  EXPECT_EQ(Path(config.GetPrivateKeyFilePath()), dir.File("PrivateKey.pem"));
  EXPECT_TRUE(log.Contains("Trusted CA File: " + dir.File("LumivastMediaRootCA.pem")));
  EXPECT_TRUE(log.Contains("Client Cert File: " + dir.File("mine.pem")));
  EXPECT_TRUE(log.Contains("Private Key File: " + dir.File("PrivateKey.pem")));
  EXPECT_FALSE(log.Contains("TLS files not set up"));
  EXPECT_EQ(Path(config.GetMusicClientsXmlPath()), dir.File("MusicClients.xml"));
  EXPECT_EQ(Path(config.GetPhotoClientsXmlPath()), dir.File("PhotoClients.xml"));
  EXPECT_EQ(Path(config.GetVideoClientsXmlPath()), dir.File("VideoClients.xml"));
  EXPECT_EQ(Path(config.GetBuddiesXmlPath()), dir.File("buddies.xml"));
  EXPECT_EQ(Path(config.GetAvailableMediaXmlPath()), dir.File("AvailableMedia.xml"));
  EXPECT_EQ(Path(config.GetDatabaseFolder()), dir.Path());
  EXPECT_EQ(Path(config.GetLogFilePath()), dir.File("lumivast.log"));
  // The %i stays in the pattern and is replaced by the backup number when the log rolls, as in
  // lumivast.1.log.
  EXPECT_EQ(Path(config.GetRollingLogFilePattern()), dir.File("lumivast.%i.log"));
}

// An unusable TLS file name is reported and the path stays the folder itself: the TLS
// context then refuses to start rather than reading some other file.
TEST(ConfigXmlLoadTest, EmptyOrInvalidTlsNamesLeaveTheFolder) {
  // The two flags are separate because a bad name affects only its own path. With TLS off all
  // three names are empty and all three paths are the folder; with one name that is not UTF-8 the
  // other two keep their default files.
  struct Case {
    const char* name;
    std::string clientConfig;
    const char* logged;
    bool trustedIsFolder;
    bool othersAreFolder;
  } cases[] = {
      {"TLS off", "<TlsEnabled>false</TlsEnabled>", kTlsNotSetUp, true, true},
      {"not UTF-8", "<Tls><TrustedCAsFile>ca\xFF\xFE.pem</TrustedCAsFile></Tls>", "Invalid UTF-8 string <ca\\xFF\\xFE.pem>",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The bytes of clientConfig go into the file unchanged, so the invalid ones reach the XML
    // reader as they are. The log shows them escaped, as \xFF\xFE.
    ASSERT_TRUE(kivtest::WriteFile(dir.File("config.xml"),
                                   "<ConfigXml><ClientConfig>" + c.clientConfig + "</ClientConfig></ConfigXml>"));
    kivtest::LogCapture log;
    TestConfig config;
    ASSERT_TRUE(config.Start(dir.Path()));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_EQ(Path(config.GetTrustedCAsFilePath()), c.trustedIsFolder ? dir.Path() : dir.File("LumivastMediaRootCA.pem"));
    EXPECT_EQ(Path(config.GetCertificateFilePath()), c.othersAreFolder ? dir.Path() : dir.File("Certificate.pem"));
    EXPECT_EQ(Path(config.GetPrivateKeyFilePath()), c.othersAreFolder ? dir.Path() : dir.File("PrivateKey.pem"));
    // The path is logged in the failing cases too, and shows the bare folder.
    EXPECT_TRUE(log.Contains("Trusted CA File: " + dir.Path())) << log.Text();
  }
}

TEST(ConfigXmlLoadTest, MissingTlsFileNamesAreNamed) {
  TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("config.xml"),
                                 "<ConfigXml><ClientConfig><TlsEnabled>false</TlsEnabled></ClientConfig></ConfigXml>"));
  kivtest::LogCapture log;
  TestConfig config;
  ASSERT_TRUE(config.Start(dir.Path()));
  // The count is exact because the three empty names have to be reported together in one line, not
  // one by one.
  EXPECT_EQ(log.Count(kTlsNotSetUp), 1)
      << log.Text();
}

// The trace folder is made when missing; without one the process runs without a log.
TEST(ConfigTraceFilesTest, TraceFolderIsCreatedWhenMissing) {
  TempDir dir;
  // A regular file stands where a folder would be needed, so creating "plain/sub" fails whatever
  // rights the test runs with.
  ASSERT_TRUE(kivtest::WriteFile(dir.File("plain"), "x"));
  struct Case {
    std::string folder;
    bool result;
  } cases[] = {{dir.File("logs/today"), true}, {dir.File("plain/sub"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    kivtest::LogCapture capture;
    ConfigManager config;
    // The executable's name supplies "peer" for the log files, while the user folder set next
    // decides where they go. Both are needed before InitTraceFiles.
    ASSERT_TRUE(config.SetExecutablePath(dir.File("peer").c_str()));
    config.SetUserFolder(c.folder.c_str());
    EXPECT_EQ(config.InitTraceFiles(), c.result);
    // The folder and file paths are set even when the folder cannot be made, so they are checked
    // for both results.
    EXPECT_EQ(Path(config.GetTraceFolder()), c.folder);
    EXPECT_EQ(Path(config.GetLogFilePath()), c.folder + "/peer.log");
    EXPECT_EQ(Path(config.GetRollingLogFilePattern()), c.folder + "/peer.%i.log");
    KIV_WARNING("after the set-up");
    // The line must reach the file exactly when the set-up succeeded. In the failing case logging
    // it must do no harm, and the text is not found.
    EXPECT_EQ(kivtest::ReadFile(c.folder + "/peer.log").find("after the set-up") != std::string::npos, c.result);
  }
}

TEST(ConfigListFilesTest, DatabaseFolderIsCreatedWhenMissing) {
  TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("plain"), "x"));
  struct Case {
    std::string folder;
    // The cases are a folder that exists, one with three levels to create, and one blocked by a
    // regular file.
    bool result;
  } cases[] = {{dir.Path(), true}, {dir.File("a/b/c"), true}, {dir.File("plain/sub"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    kivtest::LogCapture log;
    ConfigManager config;
    config.SetUserFolder(c.folder.c_str());
    EXPECT_EQ(config.InitXmlListFiles(), c.result);
    struct stat info;
    // The && matters: after a failed stat, info is not filled in and S_ISDIR must not look at it.
    EXPECT_EQ(stat(c.folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode), c.result);
    EXPECT_EQ(Path(config.GetBuddiesXmlPath()), c.folder + "/buddies.xml");
  }
}

// Each loader reads its own file into the caller's list, or leaves the list as it was.
TEST(ConfigListFilesTest, ClientProfileLoaders) {
  TempDir dir;
  TestConfig config;
  ASSERT_TRUE(config.Start(dir.Path()));
  // The three list classes are different types, so each one's calls are wrapped in std::function.
  // That lets one table and one loop serve them all.
  struct Kind {
    const char* file;
    const char* logName;
    // Writes a list of the given names to the file; loads into a list holding one
    // profile "before": answers the load's result and the names the list holds after.
    std::function<bool(const std::string&, const std::vector<std::string>&)> write;
    std::function<bool(std::vector<std::string>&)> load;
  };
  // The list argument is used only for its type, which decltype turns into List for the two inner
  // lambdas. config is held by reference and therefore has to outlive the table.
  auto kind = [&config](auto list, const char* file, const char* logName, auto loader) {
    using List = decltype(list);
    return Kind{file, logName,
                [](const std::string& path, const std::vector<std::string>& names) {
                  List written;
                  for (const std::string& name : names) {
                    written.profiles.emplace_back();
                    written.profiles.back().profileName = name;
                  }
                  // The root element's name comes from the list type, so the file written is one
                  // that the matching loader accepts.
                  return KivXmlWriteFile(KivUtf8String(path), written, List::kXmlElementName);
                },
                [&config, loader](std::vector<std::string>& names) {
                  List loaded;
                  // The "before" profile makes the outcome visible: it must survive a failed load
                  // and be gone after a successful one.
                  loaded.profiles.emplace_back();
                  loaded.profiles.back().profileName = "before";
                  // The loader is a pointer to a member function, hence the call through .* on the
                  // shared config object.
                  const bool result = (config.*loader)(loaded);
                  // The names are appended and not replaced, so the caller has to clear its vector
                  // between two loads.
                  for (const auto& profile : loaded.profiles) names.push_back(profile.profileName);
                  return result;
                }};
  };
  const Kind kinds[] = {
      kind(MusicClients(), "MusicClients.xml", "musicclients", &ConfigManager::LoadMusicClients),
      kind(PhotoClients(), "PhotoClients.xml", "photoclients", &ConfigManager::LoadPhotoClients),
      kind(VideoClients(), "VideoClients.xml", "videoclients", &ConfigManager::LoadVideoClients),
  };
  using Names = std::vector<std::string>;
  // Each file goes through three states in this order: missing, truncated, complete. The capture
  // starts anew for each kind, so its counts cover these three loads alone.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.file);
    const std::string path = dir.File(k.file);
    const std::string error = std::string("Error loading ") + k.logName + " with error ";
    kivtest::LogCapture log;
    Names names;
    EXPECT_FALSE(k.load(names));
    EXPECT_EQ(names, Names{"before"});
    // The number ending the message is the read result: 0 for a file that is not there and -2,
    // further down, for one that cannot be parsed.
    EXPECT_EQ(log.Count(error + "0"), 1) << log.Text();

    // This writes an opening tag that is never closed, such as "<MusicClients.xml", so the parser
    // fails before any profile is read.
    ASSERT_TRUE(kivtest::WriteFile(path, std::string("<") + k.file));  // truncated
    names.clear();
    EXPECT_FALSE(k.load(names));
    EXPECT_EQ(names, Names{"before"});
    EXPECT_EQ(log.Count(error + "-2"), 1) << log.Text();

    ASSERT_TRUE(k.write(path, {"first", "second"}));
    names.clear();
    EXPECT_TRUE(k.load(names));
    // The result is exactly the two written names. A loader that added to the list would give
    // "before", "first", "second".
    EXPECT_EQ(names, (Names{"first", "second"}));
    // The count is still the two from the failed loads, so the successful one logged no error.
    EXPECT_EQ(log.Count("Error loading"), 2);
  }
}

}  // namespace
