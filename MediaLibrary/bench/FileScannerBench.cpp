// What walking the shared folders costs:
//  - first scans of a generated tree (bench/make-scan-tree.py: 14,000 tagged MP3s and
//    1,000 FLACs, album art in every second one, 5,000 JPEG photos) into an empty
//    database, alternating with minidlnad (Debian "minidlna" 1.3.0, used by this
//    benchmark only, not a dependency of the project) on the same tree, best of the
//    rounds: files/s and CPU seconds of each;
//  - no-change rescans of the tree's "half0" folders (10,000 files) with the pacer's
//    pauses off, against a find with the same filters (the floor: one readdir and stat
//    per entry).
// Goals: at least 5x minidlna's files/s; the rescan in at most 1 s.
// bench/scan-bench.sh builds the tree, runs this and counts our system calls.
//   FileScannerBench TREE [ROUNDS]   the comparison (3 rounds by default)
//   FileScannerBench --once TREE [DUMP]  one first scan of ours, for strace; DUMP gets the
//                                    stored catalogue as text (rows of every table but the
//                                    revisions' dates), to compare two builds' scans
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "MediaLibrary/FileScanner.h"
#include "MediaLibrary/MediaFileParserPhoto.h"
#include "MediaLibrary/tests/FileDatabaseTestSupport.h"
#include "Shared/KivBase/KivLog.h"
#include "Shared/KivBase/KivTrace.h"
#include "tests/support/KivCpuTime.h"
#include "tests/support/KivDaemon.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kScanGoalRatio = 5;       // our first scan's files/s over minidlna's
constexpr double kRescanGoalSeconds = 1;  // a no-change rescan of the half tree

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One scan's figures.
struct Run {
  int64_t files = 0;
  double seconds = -1;
  double cpu = 0;
  double FilesPerSecond() const { return seconds > 0 ? static_cast<double>(files) / seconds : 0; }
};

using Roots = std::vector<std::pair<int32_t, std::string>>;

int64_t LiveFiles(kivtest::DatabaseFixture& fixture) {
  return kivtest::ShellInt(fixture.File(), "select count(*) from XFILES where RevisionDeleted is null and IsFolder = 0;");
}

// One pass over the given roots with the pacer's pauses off; seconds.
double ScanPass(kivtest::DatabaseFixture& fixture, const Roots& roots) {
  const auto start = Clock::now();
  bool wasEmpty = false;
  fixture.Db().BeginFullUpdate(true, true, false, &wasEmpty);
  {
    FileScanner scanner(&fixture.Db(), nullptr, wasEmpty);
    scanner.GetPacer().SetSleepFunction([](uint32_t) {});
    for (const auto& [rootId, path] : roots) {
      const int32_t type = path.find("/photos") != std::string::npos ? ROOT_TYPE_PHOTO : ROOT_TYPE_MUSIC;
      scanner.ScanRoot(rootId, false, KivFilePath(KivUtf8String(path)), type, fs::path(path).filename().string(), false);
    }
  }
  fixture.Db().EndFullUpdate();
  return Seconds(start);
}

// A database sharing the music and photo folders; their roots.
Roots Share(kivtest::DatabaseFixture& fixture, const std::string& music, const std::string& photos) {
  fixture.ShareMusic({music});
  fixture.SharePhotos({photos});
  fixture.Open();
  return {{fixture.AddRoot(ROOT_TYPE_MUSIC, music), music}, {fixture.AddRoot(ROOT_TYPE_PHOTO, photos), photos}};
}

// Every stored row as the sqlite3 shell prints it; the revisions without their dates.
void DumpCatalogue(kivtest::DatabaseFixture& fixture, const std::string& out) {
  std::string text;
  for (const char* sql : {"select * from XFILES order by Id;", "select * from XFILEDELETIONS order by XFileId;",
                          "select Revision, Additions, Deletions, PlaylistAdditions, PlaylistDeletions, "
                          "PlaylistItemAdditions, PlaylistItemDeletions from REVISIONS order by Revision;",
                          "select * from ROOTS order by Id;", "select * from sqlite_sequence order by name;"})
    text += kivtest::Shell(fixture.File(), sql) + "\n";
  kivtest::WriteFile(out, text);
}

Run OurFirstScan(const std::string& tree, const std::string& dump = std::string()) {
  kivtest::DatabaseFixture fixture;
  const Roots roots = Share(fixture, tree + "/music", tree + "/photos");
  Run run;
  const double cpu = kivtest::ProcessCpuSeconds();
  run.seconds = ScanPass(fixture, roots);
  run.cpu = kivtest::ProcessCpuSeconds() - cpu;
  run.files = LiveFiles(fixture);
  if (!dump.empty()) DumpCatalogue(fixture, dump);
  return run;
}

// Gives the processes listed in a /proc children file our priority.
void RunChildrenAtOurPriority(const std::string& childrenFile) {
  const std::string list = kivtest::ReadFile(childrenFile);
  const char* at = list.c_str();
  for (char* next = nullptr;; at = next) {
    const auto child = static_cast<pid_t>(std::strtol(at, &next, 10));
    if (next == at) break;
    if (child > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(child), getpriority(PRIO_PROCESS, 0));
  }
}

// minidlnad in the foreground on the tree, until its log reports the end of the scan; its
// CPU time (scanner child included) once it has been stopped.
Run MinidlnaScan(const std::string& tree, const std::string& work) {
  fs::remove_all(work);
  fs::create_directories(work + "/db");
  const std::string config = work + "/minidlna.conf";
  kivtest::WriteFile(config, "media_dir=" + tree + "\ndb_dir=" + work + "/db\nlog_dir=" + work +
                                 "\ninotify=no\nport=" + std::to_string(kivtest::FreePort()) + "\nnetwork_interface=lo\nlog_level=general,artwork,database,"
                                 "inotify,scanner,metadata,http,ssdp,tivo=info\n");
  const std::string log = work + "/minidlna.log";
  Run run;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("minidlnad", "minidlnad", "-S", "-R", "-f", config.c_str(), "-P", (work + "/pid").c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string finished = "Scanning " + tree + " finished (";
  // minidlnad lowers its scanner's priority; on a shared machine that would measure the
  // other processes, so the scanner is kept at the priority of ours.
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  bool exited = false;
  while (Seconds(start) < 900) {
    RunChildrenAtOurPriority(children);
    const std::string text = kivtest::ReadFile(log);
    const std::size_t at = text.find(finished);
    if (at != std::string::npos) {
      run.seconds = Seconds(start);
      run.files = std::atoll(text.c_str() + at + finished.size());
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      break;
    }
    usleep(5000);
  }
  // The scanner's CPU time counts once minidlnad has collected it.
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       !exited && Clock::now() < until && !kivtest::ReadFile(children).empty();) {
    usleep(2000);
  }
  if (!exited) {
    // minidlnad has been seen to hang in its shutdown on a loaded machine: a kill ends it.
    kill(pid, SIGTERM);
    int status = 0;
    struct rusage usage {};
    pid_t waited = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         (waited = wait4(pid, &status, WNOHANG, &usage)) == 0 && Clock::now() < until;) {
      usleep(5000);
    }
    if (waited == 0) {
      std::fprintf(stderr, "minidlnad did not stop on SIGTERM; killed\n");
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
    }
    run.cpu = kivtest::CpuSeconds(usage);
  }
  return run;
}

void Print(const char* who, const Run& run) {
  std::printf("%-10s %6lld files in %6.2f s = %6.0f files/s, CPU %6.2f s\n", who, static_cast<long long>(run.files),
              run.seconds, run.FilesPerSecond(), run.cpu);
}

// The faster run of the two.
Run Best(const Run& a, const Run& b) {
  if (a.seconds <= 0) return b;
  if (b.seconds <= 0) return a;
  return a.seconds <= b.seconds ? a : b;
}

void CompareFirstScans(const std::string& tree, const std::string& work, int rounds) {
  Run ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((round + turn) % 2 == 0) {
        const Run run = OurFirstScan(tree);
        Print("ours", run);
        ours = Best(ours, run);
      } else {
        const Run run = MinidlnaScan(tree, work + "/minidlna");
        Print("minidlnad", run);
        theirs = Best(theirs, run);
      }
      std::fflush(stdout);
    }
  }
  std::printf("best of %d:\n", rounds);
  Print("ours", ours);
  Print("minidlnad", theirs);
  if (theirs.seconds > 0) {
    const double ratio = ours.FilesPerSecond() / theirs.FilesPerSecond();
    std::printf("first scan: %.2fx minidlna's files/s (goal >= %.0f)%s\n", ratio, kScanGoalRatio,
                ratio < kScanGoalRatio ? "  (misses the goal)" : "");
    std::printf("first scan CPU per file: %.2fx minidlna's\n",
                (ours.cpu / static_cast<double>(ours.files)) / (theirs.cpu / static_cast<double>(theirs.files)));
  } else {
    std::printf("minidlnad did not report the end of its scan\n");
  }
}

void NoChangeRescan(const std::string& tree, int rounds) {
  kivtest::DatabaseFixture fixture;
  const std::string music = tree + "/music/half0";
  const std::string photos = tree + "/photos/half0";
  const Roots roots = Share(fixture, music, photos);
  ScanPass(fixture, roots);
  const int64_t files = LiveFiles(fixture);
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) best = std::min(best, ScanPass(fixture, roots));
  const auto start = Clock::now();
  std::string out;
  kivtest::RunCommand("find " + music + " " + photos +
                          " -type f -size +127c -not -path '*/.*' \\( -iname '*.mp3' -o -iname '*.flac' -o -iname "
                          "'*.jpg' \\) | wc -l",
                      &out);
  const double floor = Seconds(start);
  std::printf("no-change rescan: %lld files in %.3f s (goal <= %.0f s)%s\n", static_cast<long long>(files), best,
              kRescanGoalSeconds, best > kRescanGoalSeconds ? "  (misses the goal)" : "");
  std::printf("find floor: %s files in %.3f s; rescan / floor %.1fx\n", out.substr(0, out.find('\n')).c_str(), floor,
              best / floor);
}

}  // namespace

int main(int argc, char** argv) {
  const bool once = (argc == 3 || argc == 4) && std::string(argv[1]) == "--once";
  if (argc < 2 || (!once && argc > 3)) {
    std::fprintf(stderr, "usage: %s TREE [ROUNDS] | --once TREE [DUMP] (TREE from bench/make-scan-tree.py)\n",
                 argv[0]);
    return 2;
  }
  const std::string tree = fs::absolute(once ? argv[2] : argv[1]).lexically_normal().string();
  if (!fs::exists(tree + "/music/half0") || !fs::exists(tree + "/photos/half0")) {
    std::fprintf(stderr, "no scan tree in %s (bench/make-scan-tree.py DIR)\n", tree.c_str());
    return 1;
  }
  if (!once && system("command -v minidlnad >/dev/null") != 0) {
    std::fprintf(stderr, "minidlnad is missing: apt-get install minidlna (1.3.0) to run this benchmark\n");
    return 1;
  }
  InitializePhotoParser();
  kivtest::TempDir dir;
  // The level a running peer logs at: the scanner's per-file lines are part of the cost.
  KivLogToFile(dir.File("bench.log"), KIV_TRACE_INFO);
  if (once) {
    Print("ours", OurFirstScan(tree, argc == 4 ? argv[3] : ""));
    return 0;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  CompareFirstScans(tree, dir.Path(), rounds);
  NoChangeRescan(tree, rounds);
  return 0;
}
