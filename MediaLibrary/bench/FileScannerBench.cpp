// What walking the shared folders costs, measured in one run:
//  - a first scan of a generated tree of 20,000 small media files (tagged MP3s with and
//    without a cover, FLACs, JPEGs, hard links of fixtures under many names in nested
//    folders) into an empty database, against minidlnad (Debian "minidlna" 1.3.0, used by
//    this benchmark only, not a dependency of the project) scanning the same tree;
//  - a no-change rescan of 10,000 of those files with the pacer's pauses off, against a
//    find with the same filters (the floor: one readdir and stat per entry).
// Goals: at least 2x minidlna's files/s; the rescan in at most 1 s.
//   FileScannerBench [FIXTURE_DIR]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MediaLibrary/FileScanner.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "tests/media/MediaFixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20000;
constexpr int kFilesPerFolder = 100;
constexpr int kFolderGroups = 10;  // group/folder/file: three levels below each root

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Tree {
  std::string music;
  std::string photos;
};

// Half the files under "half0" of each root, half under "half1".
Tree MakeTree(const std::string& base, const std::string& kit) {
  const char* music[] = {"plain.mp3", "lame-tags.mp3", "v24.mp3", "art-tiny.mp3", "cbr.mp3", "stereo.flac", "plain.flac"};
  const char* photos[] = {"base.jpg", "exif.jpg", "other.jpg", "xmp-date.jpg", "subject.jpg"};
  Tree tree{base + "/music", base + "/photos"};
  for (int i = 0; i < kFiles; ++i) {
    const bool photo = i % 4 == 3;
    const std::string fixture = photo ? photos[i % 5] : music[i % 7];
    const std::string folder = (photo ? tree.photos : tree.music) + "/half" + std::to_string(i * 2 / kFiles) + "/g" +
                               std::to_string(i / kFilesPerFolder % kFolderGroups) + "/f" +
                               std::to_string(i / kFilesPerFolder);
    fs::create_directories(folder);
    const std::string name = folder + "/" + std::to_string(i) + "-" + fixture;
    fs::create_hard_link(kit + "/" + fixture, name);
  }
  return tree;
}

// Files of the catalogue's live rows.
int64_t LiveFiles(kivtest::DatabaseFixture& fixture) {
  return kivtest::ShellInt(fixture.File(), "select count(*) from XFILES where RevisionDeleted is null and IsFolder = 0;");
}

// One pass over the given roots; seconds.
double ScanPass(kivtest::DatabaseFixture& fixture, const std::vector<std::pair<int32_t, std::string>>& roots) {
  const auto start = Clock::now();
  bool wasEmpty = false;
  fixture.Db().BeginFullUpdate(true, true, false, &wasEmpty);
  {
    FileScanner scanner(&fixture.Db(), nullptr, wasEmpty);
    scanner.GetPacer().SetSleepFunction([](uint32_t) {});  // 100 %
    for (const auto& [rootId, path] : roots) {
      const int32_t type = path.find("/photos") != std::string::npos ? ROOT_TYPE_PHOTO : ROOT_TYPE_MUSIC;
      scanner.ScanRoot(rootId, false, KivFilePath(KivUtf8String(path)), type, fs::path(path).filename().string(), false);
    }
  }
  fixture.Db().EndFullUpdate();
  return Seconds(start);
}

// minidlnad in the foreground on the tree, until its log reports the end of the scan.
double MinidlnaScan(const std::string& tree, const std::string& work) {
  fs::create_directories(work + "/db");
  const std::string config = work + "/minidlna.conf";
  kivtest::WriteFile(config, "media_dir=" + tree + "\ndb_dir=" + work + "/db\nlog_dir=" + work +
                                 "\ninotify=no\nport=48201\nnetwork_interface=lo\nlog_level=general,artwork,database,"
                                 "inotify,scanner,metadata,http,ssdp,tivo=info\n");
  const std::string log = work + "/minidlna.log";
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("minidlnad", "minidlnad", "-S", "-R", "-f", config.c_str(), "-P", (work + "/pid").c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  double seconds = -1;
  while (Seconds(start) < 600) {
    const std::string text = kivtest::ReadFile(log);
    if (text.find("Scanning " + tree + " finished") != std::string::npos) {
      seconds = Seconds(start);
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    usleep(5000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (system("command -v minidlnad >/dev/null") != 0) {
    std::fprintf(stderr, "minidlnad is missing: apt-get install minidlna (1.3.0) to run this benchmark\n");
    return 1;
  }
  const std::string kit = argc > 1 ? argv[1] : kivtest::MediaFixtureDir();
  if (!fs::exists(kit + "/plain.mp3")) {
    std::fprintf(stderr, "no media fixtures in %s (tests/media/make-fixtures.sh DIR)\n", kit.c_str());
    return 1;
  }
  InitializePhotoParser();
  kivtest::TempDir dir;
  // The level a running peer logs at: the scanner's per-file lines are part of the cost.
  KivLogToFile(dir.File("bench.log"), KIV_TRACE_INFO);
  const Tree tree = MakeTree(dir.Path() + "/tree", kit);

  // First scan, both halves of both roots.
  double ours = 0;
  int64_t ourFiles = 0;
  {
    kivtest::DatabaseFixture fixture;
    fixture.ShareMusic({tree.music});
    fixture.SharePhotos({tree.photos});
    fixture.Open();
    const int32_t music = fixture.AddRoot(ROOT_TYPE_MUSIC, tree.music);
    const int32_t photos = fixture.AddRoot(ROOT_TYPE_PHOTO, tree.photos);
    ours = ScanPass(fixture, {{music, tree.music}, {photos, tree.photos}});
    ourFiles = LiveFiles(fixture);
    // Files a parser refused are left out of the catalogue; show which fixtures those are.
    std::printf("%s", kivtest::Shell(fixture.File(),
                                     "select substr(FileHandle, instr(FileHandle, '-') + 1) as f, count(*) from XFILES "
                                     "where IsFolder = 0 and RevisionDeleted is null group by f;")
                          .c_str());
    std::printf("\n");
  }
  const double theirs = MinidlnaScan(dir.Path() + "/tree", dir.Path() + "/minidlna");
  std::printf("first scan: %lld files in %.2f s = %.0f files/s\n", static_cast<long long>(ourFiles), ours,
              ourFiles / ours);
  if (theirs > 0) {
    std::printf("minidlnad:  %d files in %.2f s = %.0f files/s\n", kFiles, theirs, kFiles / theirs);
    std::printf("ratio: %.2fx minidlna (goal >= 2)\n", (ourFiles / ours) / (kFiles / theirs));
  } else {
    std::printf("minidlnad did not report the end of its scan\n");
  }

  // No-change rescan of one half.
  {
    kivtest::DatabaseFixture fixture;
    const std::string music = tree.music + "/half0";
    const std::string photos = tree.photos + "/half0";
    fixture.ShareMusic({music});
    fixture.SharePhotos({photos});
    fixture.Open();
    const std::vector<std::pair<int32_t, std::string>> roots = {{fixture.AddRoot(ROOT_TYPE_MUSIC, music), music},
                                                                {fixture.AddRoot(ROOT_TYPE_PHOTO, photos), photos}};
    ScanPass(fixture, roots);
    const int64_t files = LiveFiles(fixture);
    const double rescan = ScanPass(fixture, roots);
    const auto start = Clock::now();
    std::string out;
    kivtest::RunCommand("find " + music + " " + photos +
                            " -type f -size +127c -not -path '*/.*' \\( -iname '*.mp3' -o -iname '*.flac' -o -iname "
                            "'*.jpg' \\) | wc -l",
                        &out);
    const double floor = Seconds(start);
    std::printf("no-change rescan: %lld files in %.3f s (goal <= 1 s); find floor: %s files in %.3f s; ratio %.1fx\n",
                static_cast<long long>(files), rescan, out.substr(0, out.find('\n')).c_str(), floor, rescan / floor);
  }
  return 0;
}
