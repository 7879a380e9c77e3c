// What the bench servers share: a generated buddy in a catalogue store, online either as
// listed by the connection server (LoadGeneratedBenchBuddy) or by a row of its own with its
// deltas applied but the last few, which "bump" applies one at a time (BenchBuddy); the web
// application server over it; and the loop that answers the bench script's commands on
// stdin, one line each.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Config/ConfigManager.h"
#include "Core/Client/ClientCache.h"
#include "HttpServer/App/HttpAppServer.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/UserPreferencesSqlite.h"
#include "Xml/Peer.h"
#include "Xml/PeerWithState.h"
#include "Xml/XFileSetDelta.h"
#include "tests/support/CatalogueGenerator.h"
#include "tests/support/KivThreadCount.h"

// The generated buddies listed by the connection server with their catalogues' revisions
// (so online), then each whole catalogue received; `adjust` sees each delta first.
inline void LoadGeneratedBenchBuddies(ClientCache& cache, const std::vector<kivtest::CatalogueSpec>& specs,
                                      const std::function<void(XFileSetDelta&)>& adjust = {}) {
  std::vector<std::unique_ptr<kivtest::CatalogueGenerator>> generators;
  std::vector<PeerWithState> listed;
  for (const kivtest::CatalogueSpec& spec : specs) {
    generators.push_back(std::make_unique<kivtest::CatalogueGenerator>(spec));
    PeerState state;
    state.databaseSignature = spec.signature;
    state.databaseRevision = generators.back()->GetRevision();
    state.mediaTypes = 3;
    listed.emplace_back(spec.serverName.c_str(), spec.serverLocation.c_str(), state);
  }
  cache.ReceivePeerServersWithState(listed);
  for (size_t i = 0; i < specs.size(); ++i) {
    const Peer peer(specs[i].serverName.c_str(), specs[i].serverLocation.c_str());
    for (auto& delta : generators[i]->MakeDeltas()) {
      if (adjust) adjust(*delta);
      cache.ReceiveXFileSetDelta(peer, std::move(delta));
    }
  }
}

// One generated buddy loaded so; its revision.
inline int32_t LoadGeneratedBenchBuddy(ClientCache& cache, const kivtest::CatalogueSpec& spec,
                                       const std::function<void(XFileSetDelta&)>& adjust = {}) {
  LoadGeneratedBenchBuddies(cache, {spec}, adjust);
  const Peer peer(spec.serverName.c_str(), spec.serverLocation.c_str());
  return cache.GetRevisionByPeerId(ClientCache::makePeerId(peer));
}

// The catalogue of a bench server whose arguments begin "FOLDER TRACKS PHOTOS": from 10,000
// tracks on, 2,000 artists on 4,000 albums (the fixed few below that), and photo folders
// two levels below each event. False, with the usage printed, when fewer than `needed`
// arguments (the program's name counted) were given.
inline bool ReadBenchCatalogueArguments(int argc, char** argv, int needed, const char* usage, uint32_t seed,
                                        kivtest::CatalogueSpec& spec) {
  if (argc < needed || argc < 4) {
    fprintf(stderr, "usage: %s\n", usage);
    return false;
  }
  spec.seed = seed;
  spec.tracks = static_cast<uint32_t>(atoi(argv[2]));
  spec.photos = static_cast<uint32_t>(atoi(argv[3]));
  spec.artists = spec.tracks >= 10000 ? 2000 : 0;
  spec.albums = spec.tracks >= 10000 ? 4000 : 0;
  spec.photoFolderDepth = 2;
  return true;
}

class BenchBuddy {
 public:
  // The buddy's screen name and location are those the catalogue was generated for.
  BenchBuddy(std::string folder, const kivtest::CatalogueSpec& spec)
      : _folder(std::move(folder)),
        _spec(spec),
        _peer(spec.serverName.c_str(), spec.serverLocation.c_str()),
        _peerId(ClientCache::makePeerId(_peer)) {}

  // The store and the buddy's row, advertising mediaTypes; false with a message.
  bool Open(int mediaTypes = 3) { return OpenStore() && AddListedRow(mediaTypes); }

  // The store with the buddy, and any `others` beside it, listed by the connection server
  // and their whole catalogues received (LoadGeneratedBenchBuddies; `adjust` sees each delta
  // first); false with a message.
  bool Load(const std::function<void(XFileSetDelta&)>& adjust = {},
            const std::vector<kivtest::CatalogueSpec>& others = {}) {
    if (!OpenStore()) return false;
    std::vector<kivtest::CatalogueSpec> specs{_spec};
    specs.insert(specs.end(), others.begin(), others.end());
    LoadGeneratedBenchBuddies(*_cache, specs, adjust);
    return true;
  }

  // Generates the catalogue and applies it as the buddy gave it heldBack revisions before
  // its last (at least revision 1 is applied); each later revision waits for a Bump, as the
  // buddy gave it once it was the newest, so that its deletions remove files held here.
  void Apply(size_t heldBack) {
    _generator = std::make_unique<kivtest::CatalogueGenerator>(_spec);
    const uint32_t last = _generator->GetRevision();
    const uint32_t at = last > heldBack ? last - static_cast<uint32_t>(heldBack) : std::min(last, 1u);
    _deltas = _generator->MakeFollowedDeltas(at);
    for (; _next < _deltas.size() && _deltas[_next]->toRevision <= at; ++_next) {
      _cache->ReceiveXFileSetDelta(_peer, std::move(_deltas[_next]));
    }
  }

  // The next held-back delta, if any; the revision after it.
  int32_t Bump() {
    if (_next < _deltas.size()) _cache->ReceiveXFileSetDelta(_peer, std::move(_deltas[_next++]));
    return Revision();
  }

  ClientCache& Cache() { return *_cache; }
  const kivtest::CatalogueGenerator& Generator() const { return *_generator; }
  const Peer& GetPeer() const { return _peer; }
  int32_t PeerId() const { return _peerId; }
  int32_t Revision() const { return _cache->GetRevisionByPeerId(_peerId); }

 private:
  bool OpenStore() {
    std::filesystem::create_directories(_folder);
    _cache = std::make_unique<ClientCache>(nullptr, KivFilePath(KivUtf8String(_folder)));
    if (!_cache->Initialize()) {
      fprintf(stderr, "cannot open the catalogue store in %s\n", _folder.c_str());
      return false;
    }
    return true;
  }

  // Listed a day ahead and present: online for the whole run.
  bool AddListedRow(int mediaTypes) {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    const std::string file = _folder + "/" + ClientCache::DATABASE_NAME;
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "insert or ignore into PEERS (Id, Name, Location, DateLastAliveConnection, "
                                 "DateLastSeenOnConnectionServer, XmppPresence, AdvertisedDatabaseSignature, "
                                 "MediaTypes) values (?1, ?2, ?3, 0, strftime('%s', 'now') + 86400, 1, 1, ?4)",
                                 -1, &insert, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int(insert, 1, _peerId);
      sqlite3_bind_text(insert, 2, _spec.serverName.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, _spec.serverLocation.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 4, mediaTypes);
      ok = sqlite3_step(insert) == SQLITE_DONE;
    }
    if (!ok) fprintf(stderr, "cannot add the buddy: %s\n", db ? sqlite3_errmsg(db) : "no database");
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return ok;
  }

  const std::string _folder;
  const kivtest::CatalogueSpec _spec;
  const Peer _peer;
  const int32_t _peerId;
  std::unique_ptr<ClientCache> _cache;
  std::unique_ptr<kivtest::CatalogueGenerator> _generator;
  std::vector<std::unique_ptr<XFileSetDelta>> _deltas;
  size_t _next = 0;
};

// A configuration over a real preferences store in a temporary folder of its own (below the
// bench's folder, which the script removes however the server ends), holding what a running
// peer holds for the keys /Status reads: the pages pay for their reads as a user's peer does.
class BenchConfig : public ConfigManager {
 public:
  BenchConfig() = default;
  ~BenchConfig() {
    _prefs.reset();
    std::error_code ignored;
    if (!_folder.empty()) std::filesystem::remove_all(_folder, ignored);
  }
  BenchConfig(const BenchConfig&) = delete;
  BenchConfig& operator=(const BenchConfig&) = delete;

  // False with a message.
  bool Open(const std::string& below) {
    std::string folder = below + "/prefs-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
      fprintf(stderr, "cannot make a folder for the preferences store in %s\n", below.c_str());
      return false;
    }
    _folder = folder;
    auto store = std::make_unique<UserPreferencesSqlite>(KivFilePath(KivUtf8String(_folder + "/LumivastMedia.db")));
    if (store->GetOpenStatus() != UserPreferencesSqlite::OPEN_OK) {
      fprintf(stderr, "cannot open the preferences store in %s\n", _folder.c_str());
      return false;
    }
    _prefs = std::move(store);
    return SetTextPreference(PREF_ACCOUNT_NAME, KivUtf8String("bench")) &&
           SetIntPreference(PREF_LOCAL_ADDRESS, 0x0100007F) &&  // 127.0.0.1 in network order
           SetIntPreference(PREF_FILES_SHARING, 3) && SetIntPreference(PREF_FILE_SCAN_STATUS, 5);
  }

 private:
  std::string _folder;
};

// The web application server over a bench buddy, with a configuration over a real store
// installed (the pages read preferences) from before the store opens until the server stops.
class BenchAppServer {
 public:
  // At the peer's own default level (information): debug lines would measure a log no user runs.
  BenchAppServer() {
    ThePeerConfig = &_config;
    KivSetTraceLevel(KIV_TRACE_INFO);
  }
  ~BenchAppServer() {
    if (_server) _server->Stop();
    ThePeerConfig = nullptr;
  }
  BenchAppServer(const BenchAppServer&) = delete;
  BenchAppServer& operator=(const BenchAppServer&) = delete;

  // Opens the buddy's store in folder, starts the server and prints its port; false with a
  // message.
  bool Start(BenchBuddy& buddy, const std::string& folder) { return buddy.Open() && Start(buddy.Cache(), folder); }
  // The same over a store already open.
  bool Start(ClientCache& cache, const std::string& folder) {
    if (!_config.Open(folder)) return false;
    _server = std::make_unique<HttpAppServer>(&cache, 0, folder);
    if (_server->Start() != 0) {
      fprintf(stderr, "cannot start the web application server\n");
      return false;
    }
    printf("%d\n", _server->GetPort());
    fflush(stdout);
    return true;
  }
  HttpAppServer& Server() { return *_server; }
  ConfigManager& Config() { return _config; }

 private:
  BenchConfig _config;
  std::unique_ptr<HttpAppServer> _server;
};

// A "Vm..." line of /proc/self/status in kB; -1 when absent.
inline long BenchStatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return atol(line.c_str() + prefix.size());
  }
  return -1;
}

// A command of the bench script beyond "bump", "state", "memory" and "peakreset": its answer line printed, false
// when it is not known. Words after the command are in `words`.
using BenchCommand = std::function<bool(const std::string& command, std::istringstream& words)>;

// Answers commands on stdin until it closes: "bump" with "REVISION <r>", "state" with
// "THREADS <threads of the process> HELD <heldCount()>", "memory" with "RSS <kB> HWM <kB>"
// (resident size and its peak), "peakreset" (the peak set back to the resident size) with
// "RSS <kB>", the rest through `other`; "UNKNOWN" for what none knows.
inline void ServeBenchCommands(BenchBuddy& buddy, const std::function<int()>& heldCount,
                               const BenchCommand& other = nullptr) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "bump") {
      printf("REVISION %d\n", buddy.Bump());
    } else if (command == "state") {
      printf("THREADS %d HELD %d\n", kivtest::CountProcessThreads(), heldCount ? heldCount() : 0);
    } else if (command == "memory") {
      printf("RSS %ld HWM %ld\n", BenchStatusKb("VmRSS"), BenchStatusKb("VmHWM"));
    } else if (command == "peakreset") {
      std::ofstream("/proc/self/clear_refs") << "5";
      printf("RSS %ld\n", BenchStatusKb("VmRSS"));
    } else if (!other || !other(command, words)) {
      printf("UNKNOWN\n");
    }
    fflush(stdout);
  }
}

// Mean microseconds of `count` calls of work (0 for none).
template <typename Work>
double BenchMeanMicroseconds(int count, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) work();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return count > 0 ? spent.count() / count : 0;
}
