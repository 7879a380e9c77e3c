#include "Shared/KivOpt/FileSystemChangeMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivSeam.h"
#include "Shared/KivBase/KivSocketSystem.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Shared/KivOpt/KivInotifySystem.h"
#include "Shared/KivThread/KivThreadSystem.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);  // events arrive within milliseconds

// The real inotify calls, with faults and recordings on request.
class FakeInotify : public KivInotifySystem {
 public:
  int Init(int flags) override {
    if (_failInit) {
      errno = EMFILE;
      return -1;
    }
    KivMutexLock lock(_mutex);
    ++_instances;
    return _real.Init(flags);
  }
  int AddWatch(int fd, const char* path, uint32_t mask) override {
    {
      KivMutexLock lock(_mutex);
      if (_watchBudget == 0) {
        errno = ENOSPC;
        return -1;
      }
      if (_watchBudget > 0) --_watchBudget;
    }
    return _real.AddWatch(fd, path, mask);
  }
  int RemoveWatch(int fd, int watch) override {
    int rc = _real.RemoveWatch(fd, watch);
    KivMutexLock lock(_mutex);
    _removed.emplace_back(_instances, watch, rc);
    return rc;
  }
  // Waits while the gate is closed, then reads; an armed fake event replaces what was read.
  ssize_t Read(int fd, void* buffer, size_t size) override {
    inotify_event fake{};
    {
      KivMutexLock lock(_mutex);
      while (_gateClosed) _gate.Wait(_mutex);
      fake.wd = _fakeWatch;
      fake.mask = _fakeMask;
    }
    ssize_t length = _real.Read(fd, buffer, size);
    if (length > 0) {
      KivMutexLock lock(_mutex);
      ++_readsWithData;
      if (fake.mask != 0) {
        std::memcpy(buffer, &fake, sizeof fake);
        length = sizeof fake;
      }
    }
    return length;
  }

  void FailInit() { _failInit = true; }
  // Watches left before every AddWatch fails with ENOSPC (-1: no limit).
  void SetWatchBudget(int budget) {
    KivMutexLock lock(_mutex);
    _watchBudget = budget;
  }
  void SetFakeEvent(int watch, uint32_t mask) {
    KivMutexLock lock(_mutex);
    _fakeWatch = watch;
    _fakeMask = mask;
  }
  void CloseGate() {
    KivMutexLock lock(_mutex);
    _gateClosed = true;
  }
  void OpenGate() {
    KivMutexLock lock(_mutex);
    _gateClosed = false;
    _gate.Broadcast();
  }
  int ReadsWithData() {
    KivMutexLock lock(_mutex);
    return _readsWithData;
  }
  std::vector<std::tuple<int, int, int>> Removed() {
    KivMutexLock lock(_mutex);
    return _removed;
  }

 private:
  KivInotifySystemImpl _real;
  bool _failInit = false;
  KivMutex _mutex;
  KivCondition _gate;
  bool _gateClosed KIV_GUARDED_BY(_mutex) = false;
  int _watchBudget KIV_GUARDED_BY(_mutex) = -1;
  int _fakeWatch KIV_GUARDED_BY(_mutex) = 0;
  uint32_t _fakeMask KIV_GUARDED_BY(_mutex) = 0;
  int _readsWithData KIV_GUARDED_BY(_mutex) = 0;
  int _instances KIV_GUARDED_BY(_mutex) = 0;
  // Instance (a reset removes the watches before the next instance is made), watch, rc.
  std::vector<std::tuple<int, int, int>> _removed KIV_GUARDED_BY(_mutex);
};

// Real threads, counted; creation fails on request.
class CountingThreads : public KivThreadSystem {
 public:
  int Create(pthread_t* thread, Body body, void* arg) override {
    if (_failCreate) return EAGAIN;
    ++_created;
    return _real.Create(thread, body, arg);
  }
  int Join(pthread_t thread, void** exitValue) override {
    ++_joined;
    return _real.Join(thread, exitValue);
  }
  int Detach(pthread_t thread) override { return _real.Detach(thread); }

  bool _failCreate = false;
  int _created = 0;
  int _joined = 0;

 private:
  KivThreadSystemImpl _real;
};

class MonitorTest : public ::testing::Test {
 protected:
  // A folder below the temporary folder (with its parents); its path.
  std::string Dir(const std::string& relative) {
    std::string path = _dir.File(relative);
    std::string command = "mkdir -p '" + path + "'";
    EXPECT_EQ(kivtest::RunCommand(command), 0);
    return path;
  }
  std::string File(const std::string& relative, const std::string& content = "data") {
    std::string path = _dir.File(relative);
    EXPECT_TRUE(kivtest::WriteFile(path, content)) << path;
    return path;
  }
  std::vector<KivFilePath> Roots(const std::vector<std::string>& names) {
    std::vector<KivFilePath> roots;
    for (const auto& name : names) roots.emplace_back(KivUtf8String(Dir(name)));
    return roots;
  }

  // Collects the reported roots (relative to the temporary folder) until every wanted one
  // was seen or the patience ran out. One answer never names a root twice.
  std::vector<std::string> WaitFor(FileSystemChangeMonitor& monitor, const std::vector<std::string>& wanted) {
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + kPatience;
    while (true) {
      std::vector<KivFilePath> changed{KivFilePath(KivUtf8String("stale"))};
      EXPECT_TRUE(monitor.GetChangedDirectories(&changed));
      std::set<std::string> once;
      for (const auto& path : changed) {
        std::string root = path.ToStdString().substr(_dir.Path().size() + 1);
        EXPECT_TRUE(once.insert(root).second) << root << " named twice in one answer";
        seen.push_back(root);
      }
      bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& root) {
        return std::find(seen.begin(), seen.end(), root) != seen.end();
      });
      if (all || Clock::now() > deadline) return seen;
      usleep(1000);
    }
  }
  // Makes a folder in the root "sentinel" (one event, queued after every earlier one) and
  // waits for it and the wanted roots: then every earlier event has been handled. Returns
  // the other roots reported meanwhile.
  std::vector<std::string> Settle(FileSystemChangeMonitor& monitor, std::vector<std::string> wanted = {}) {
    EXPECT_EQ(mkdir(_dir.File("sentinel/" + std::to_string(++_sentinels)).c_str(), 0755), 0);
    wanted.push_back("sentinel");
    std::vector<std::string> seen = WaitFor(monitor, wanted);
    EXPECT_EQ(Count(seen, "sentinel"), 1);
    seen.erase(std::remove(seen.begin(), seen.end(), "sentinel"), seen.end());
    return seen;
  }
  static int Count(const std::vector<std::string>& seen, const std::string& root) {
    return static_cast<int>(std::count(seen.begin(), seen.end(), root));
  }

  kivtest::TempDir _dir;
  int _sentinels = 0;
};

TEST_F(MonitorTest, IdleAnswersFalseAndAnEmptyList) {
  FileSystemChangeMonitor monitor;
  std::vector<KivFilePath> changed{KivFilePath(KivUtf8String("stale"))};
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.GetChangedDirectories(&changed));
  EXPECT_TRUE(changed.empty());

  monitor.ResetDirectories(Roots({"a"}));
  changed.emplace_back(KivUtf8String("stale"));
  EXPECT_TRUE(monitor.IsMonitoring());
  EXPECT_TRUE(monitor.GetChangedDirectories(&changed));
  EXPECT_TRUE(changed.empty());
}

// Every event of a deep file reports the root path itself, once until it is asked again.
TEST_F(MonitorTest, DeepFileReportsItsRootOnce) {
  Dir("music/one/two/three");
  FakeInotify inotify;
  KivScopedSeam<KivInotifySystem> seam(&inotify);
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories(Roots({"music", "sentinel"}));
  inotify.CloseGate();  // many events in one batch
  File("music/one/two/three/x.mp3", "first");
  File("music/one/two/three/x.mp3", "second");
  ASSERT_EQ(rename(_dir.File("music/one/two/three/x.mp3").c_str(), _dir.File("music/one/two/three/y.mp3").c_str()), 0);
  ASSERT_EQ(unlink(_dir.File("music/one/two/three/y.mp3").c_str()), 0);
  inotify.OpenGate();
  EXPECT_GE(Count(Settle(monitor, {"music"}), "music"), 1);

  std::vector<KivFilePath> changed;
  ASSERT_TRUE(monitor.GetChangedDirectories(&changed));
  EXPECT_TRUE(changed.empty());
  File("music/one/z.jpg");
  EXPECT_GE(Count(Settle(monitor), "music"), 1);
}

// Hidden folders and files, files the scanner ignores (a database beside the library) and
// the targets of symbolic links make no report; folders always do.
TEST_F(MonitorTest, IgnoredChangesStaySilent) {
  Dir("music/.cache");
  Dir("outside/sub");
  File("music/library.db");
  ASSERT_EQ(symlink(_dir.File("outside").c_str(), _dir.File("music/link").c_str()), 0);
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories(Roots({"music", "sentinel"}));
  File("music/.cache/x.mp3");
  File("music/.x.mp3");
  File("music/library.db", "changed");
  File("music/notes.txt");
  File("music/x.ogg");  // not a supported type
  File("outside/sub/x.mp3");
  Dir("outside/sub/new");
  Dir("music/.hidden/deeper");
  File("music/.hidden/deeper/x.mp3");
  EXPECT_EQ(Count(Settle(monitor), "music"), 0);

  Dir("music/empty");
  EXPECT_GE(Count(Settle(monitor), "music"), 1);
}

// Folders created or moved in after the set-up are watched from then on, at any depth,
// and keep reporting after a rename.
TEST_F(MonitorTest, FoldersCreatedLaterAreWatched) {
  Dir("outside/tree/leaf");
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories(Roots({"music", "sentinel"}));
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"new folders", [&] { Dir("music/new/deep"); }},
      {"file in them", [&] { File("music/new/deep/x.mp3"); }},
      {"tree moved in", [&] { rename(_dir.File("outside/tree").c_str(), _dir.File("music/tree").c_str()); }},
      {"file in it", [&] { File("music/tree/leaf/x.flac"); }},
      {"renamed", [&] { rename(_dir.File("music/tree").c_str(), _dir.File("music/renamed").c_str()); }},
      {"new folder in it", [&] { Dir("music/renamed/leaf/newer"); }},
      {"file there", [&] { File("music/renamed/leaf/newer/x.jpg"); }},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_GE(Count(Settle(monitor), "music"), 1) << step.what;
  }
  EXPECT_TRUE(monitor.IsMonitoring());
}

// Events of two roots that arrive in one read both count.
TEST_F(MonitorTest, OneReadWithTwoRootsReportsBoth) {
  FakeInotify inotify;
  KivScopedSeam<KivInotifySystem> seam(&inotify);
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories(Roots({"music", "photos"}));
  inotify.CloseGate();
  File("music/x.mp3");
  File("photos/y.jpg");
  inotify.OpenGate();
  std::vector<std::string> seen = WaitFor(monitor, {"music", "photos"});
  EXPECT_GE(Count(seen, "music"), 1);
  EXPECT_GE(Count(seen, "photos"), 1);
  EXPECT_EQ(inotify.ReadsWithData(), 1);
}

// The waits of the monitor's thread that ended by their time-out.
class TimeOutCountingSockets : public KivSocketSystemImpl {
 public:
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    const int ready = KivSocketSystemImpl::Poll(fds, count, timeoutMs);
    if (ready == 0) ++_timeOuts;
    return ready;
  }
  std::atomic<int> _timeOuts{0};
};

// An empty list stops the thread at once (not at its next time-out) and leaves the monitor
// idle. Told by the thread's wait ending woken rather than by time, which a loaded machine
// stretches.
TEST_F(MonitorTest, EmptyListStopsTheThread) {
  CountingThreads threads;
  KivScopedSeam<KivThreadSystem> threadSeam(&threads);
  TimeOutCountingSockets sockets;
  KivScopedSeam<KivSocketSystem> socketSeam(&sockets);
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories(Roots({"music", "sentinel"}));
  ASSERT_TRUE(monitor.IsMonitoring());
  Settle(monitor);  // the thread has handled an event: it is in its loop
  const int timeOuts = sockets._timeOuts;
  const auto start = Clock::now();
  monitor.ResetDirectories({});
  EXPECT_EQ(sockets._timeOuts, timeOuts);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(threads._created, 1);
  EXPECT_EQ(threads._joined, 1);
  std::vector<KivFilePath> changed;
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.GetChangedDirectories(&changed));
}

// A second set of roots replaces the first; every watch is removed once, and none whose
// folder the kernel already dropped.
TEST_F(MonitorTest, SecondResetWatchesOnlyTheSecondSet) {
  Dir("first/sub");
  Dir("second/sub/deeper");
  FakeInotify inotify;
  KivScopedSeam<KivInotifySystem> seam(&inotify);
  kivtest::LogCapture log;
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories(Roots({"first"}));
  monitor.ResetDirectories(Roots({"second", "sentinel"}));
  EXPECT_EQ(inotify.Removed().size(), 2U);
  File("first/sub/x.mp3");
  EXPECT_EQ(Count(Settle(monitor), "first"), 0);

  ASSERT_EQ(kivtest::RunCommand("rm -r '" + _dir.File("second/sub") + "'"), 0);
  EXPECT_GE(Count(Settle(monitor), "second"), 1);
  monitor.ResetDirectories({});

  std::set<std::pair<int, int>> removed;
  for (const auto& [instance, watch, rc] : inotify.Removed()) {
    EXPECT_TRUE(removed.insert({instance, watch}).second) << "watch " << watch << " removed twice";
    EXPECT_EQ(rc, 0) << "watch " << watch;
  }
  // first, first/sub; second, sentinel and its folders (sub and deeper were dropped).
  EXPECT_EQ(removed.size(), 2U + 2U + static_cast<size_t>(_sentinels));
  EXPECT_FALSE(log.Contains("fail to remove watch")) << log.Text();
}

// A lost event (queue overflow, unknown watch) may have been anything, also a new folder:
// every root counts as changed, and the trees are watched again.
TEST_F(MonitorTest, LostEventsReportEveryRoot) {
  struct LostCase {
    int watch;
    uint32_t mask;
  };
  for (const LostCase& lost : {LostCase{-1, IN_Q_OVERFLOW}, LostCase{99999, IN_MODIFY}}) {
    SCOPED_TRACE(lost.watch);
    FakeInotify inotify;
    KivScopedSeam<KivInotifySystem> seam(&inotify);
    FileSystemChangeMonitor monitor;
    monitor.ResetDirectories(Roots({"a", "b", "c", "sentinel"}));
    inotify.SetFakeEvent(lost.watch, lost.mask);
    const std::string folder = "a/lost" + std::to_string(lost.watch);
    Dir(folder);
    WaitFor(monitor, {"a", "b", "c", "sentinel"});
    EXPECT_TRUE(monitor.IsMonitoring());
    inotify.SetFakeEvent(0, 0);
    Settle(monitor);
    if (lost.mask == IN_Q_OVERFLOW) {
      File(folder + "/x.mp3");
      EXPECT_GE(Count(Settle(monitor), "a"), 1);
    }
  }
}

// Partial watching is never trusted: when the watch limit is hit at the set-up, the monitor
// releases what it watched and stays idle; when a new folder hits it later, monitoring
// goes off. Either is logged once.
TEST_F(MonitorTest, WatchLimitTurnsMonitoringOff) {
  Dir("music/a/b");
  Dir("music/c");
  FakeInotify inotify;
  KivScopedSeam<KivInotifySystem> seam(&inotify);
  kivtest::LogCapture log;
  FileSystemChangeMonitor monitor;
  inotify.SetWatchBudget(2);
  monitor.ResetDirectories(Roots({"music"}));
  std::vector<KivFilePath> changed;
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_FALSE(monitor.GetChangedDirectories(&changed));
  EXPECT_EQ(log.Count("inotify_add_watch returned error 28 for directory"), 1) << log.Text();
  EXPECT_EQ(log.Count("change monitoring is off"), 1) << log.Text();
  EXPECT_EQ(inotify.Removed().size(), 2U);

  log.Clear();
  inotify.SetWatchBudget(-1);
  monitor.ResetDirectories(Roots({"music"}));
  ASSERT_TRUE(monitor.IsMonitoring());
  inotify.SetWatchBudget(0);
  Dir("music/new");
  EXPECT_TRUE(kivtest::WaitUntil([&] { return !monitor.IsMonitoring(); }));
  EXPECT_FALSE(monitor.GetChangedDirectories(&changed));
  monitor.ResetDirectories({});
  EXPECT_EQ(log.Count("inotify_add_watch returned error 28 for directory"), 1) << log.Text();
  EXPECT_EQ(log.Count("change monitoring is off"), 1) << log.Text();
}

TEST_F(MonitorTest, SetUpFailuresLeaveTheMonitorIdle) {
  struct SetUpCase {
    const char* name;
    bool failInit;
    bool failThread;
    const char* logged;
  };
  const SetUpCase cases[] = {
      {"inotify", true, false, "FileSystemChangeMonitor::ResetDirectories(): inotify_init() failed."},
      {"thread", false, true, "FileSystemChangeMonitor::ResetDirectories(): failed to create thread with rc=11."},
  };
  for (const SetUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInotify inotify;
    if (c.failInit) inotify.FailInit();
    CountingThreads threads;
    threads._failCreate = c.failThread;
    KivScopedSeam<KivInotifySystem> seam(&inotify);
    KivScopedSeam<KivThreadSystem> threadSeam(&threads);
    kivtest::LogCapture log;
    FileSystemChangeMonitor monitor;
    monitor.ResetDirectories(Roots({"music"}));
    EXPECT_FALSE(monitor.IsMonitoring());
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_EQ(inotify.Removed().size(), c.failThread ? 1U : 0U);
    EXPECT_EQ(threads._joined, 0);
  }
}

TEST_F(MonitorTest, MissingRootOrTooDeepTreeIsNotWatched) {
  struct DepthCase {
    int depth;
    bool monitoring;
  };
  for (const DepthCase& c : {DepthCase{FileSystemChangeMonitor::MAX_WATCH_DEPTH, true},
                             DepthCase{FileSystemChangeMonitor::MAX_WATCH_DEPTH + 1, false}}) {
    SCOPED_TRACE(c.depth);
    std::string relative = "deep" + std::to_string(c.depth);
    const std::string root = relative;
    for (int level = 0; level < c.depth; ++level) relative += "/d";
    Dir(relative);
    kivtest::LogCapture log(2);
    FileSystemChangeMonitor monitor;
    monitor.ResetDirectories(Roots({root}));
    EXPECT_EQ(monitor.IsMonitoring(), c.monitoring);
    EXPECT_EQ(log.Contains("levels below its root"), !c.monitoring) << log.Text();
  }
  kivtest::LogCapture log;
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories({KivFilePath(KivUtf8String(_dir.File("missing")))});
  EXPECT_FALSE(monitor.IsMonitoring());
  EXPECT_TRUE(log.Contains("opendir() returned error 2")) << log.Text();
}

// A bind mount of a root inside itself is watched once, not followed round the loop.
// Needs a private mount namespace, so it runs only where the process may make one.
TEST_F(MonitorTest, BindMountLoopIsWalkedOnce) {
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) GTEST_SKIP() << strerror(errno);
  const std::string root = Dir("music");
  const std::string loop = Dir("music/sub/loop");
  if (mount(root.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << strerror(errno);
  // Unmounted before the temporary folder is removed, which would otherwise go round it.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{loop};
  kivtest::LogCapture log;
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories({KivFilePath(KivUtf8String(root))});
  EXPECT_TRUE(monitor.IsMonitoring());
  EXPECT_EQ(log.Count("FileSystemChangeMonitor::addWatchDirectory("), 3) << log.Text();
}

// inotifywait watches the same trees during a burst of ordinary file work: every root
// under which it saw an event on a media file or a folder is one we report.
TEST_F(MonitorTest, AgreesWithInotifywait) {
  const std::vector<std::string> names = {"r1", "r2", "r3", "r4", "quiet", "sentinel"};
  Dir("r2/album");
  File("r2/album/old.mp3");
  Dir("r3/sub");
  File("r3/sub/y.jpg");
  Dir("quiet");
  File("quiet/notes.txt");
  std::vector<KivFilePath> roots = Roots(names);
  FileSystemChangeMonitor monitor;
  monitor.ResetDirectories(roots);

  const std::string out = _dir.File("inotifywait.out");
  const std::string err = _dir.File("inotifywait.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"inotifywait", "-m", "-r", "-e", "create,modify,delete,moved_to,moved_from",
                                   "--format", "%w%f %e"};
  for (const auto& root : roots) args.push_back(root.ToStdString());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "inotifywait", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "inotifywait (Debian inotify-tools) is needed";
  EXPECT_TRUE(kivtest::WaitUntil([&] { return kivtest::ReadFile(err).find("Watches established") != std::string::npos; }));

  const std::string burst =
      "cd '" + _dir.Path() + "' && mkdir -p r1/new/a/b && echo song > r1/new/a/b/x.mp3"
      " && cp r1/new/a/b/x.mp3 r1/new/copy.flac && mv r2/album/old.mp3 r2/album/renamed.m4a"
      " && rm r3/sub/y.jpg && rmdir r3/sub && mkdir r4/tmp && mv r4/tmp r4/tmp2"
      " && echo more >> quiet/notes.txt && echo x > quiet/.hidden.mp3 && touch quiet/new.txt"
      " && mkdir -p quiet/.trash && echo x > quiet/.trash/y.mp3";
  ASSERT_EQ(kivtest::RunCommand(burst), 0);
  std::vector<std::string> seen = Settle(monitor);
  EXPECT_TRUE(kivtest::WaitUntil([&] { return kivtest::ReadFile(out).find(_dir.File("sentinel/")) != std::string::npos; }));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);

  std::set<std::string> expected;
  std::istringstream lines(kivtest::ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string path = line.substr(0, space);
    const bool folder = line.find("ISDIR", space) != std::string::npos;
    const std::string relative = path.substr(_dir.Path().size() + 1);
    if (relative.find("/.") != std::string::npos) continue;  // hidden names are never walked
    const bool media = GetFileTypeFromPath(KivFilePath(KivUtf8String(path)), KIV_MEDIA_KIND_ANY, true) != 0;
    if (folder || media) expected.insert(relative.substr(0, relative.find('/')));
  }
  expected.erase("sentinel");
  EXPECT_EQ(expected, (std::set<std::string>{"r1", "r2", "r3", "r4"}));
  for (const auto& root : expected) EXPECT_GE(Count(seen, root), 1) << root;
  EXPECT_EQ(Count(seen, "quiet"), 0);
}

}  // namespace
