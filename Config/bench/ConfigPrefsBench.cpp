// Cost of reading an int preference through its getter (no value cache: every read goes
// to the store) against a bare prepared SQLite lookup of the same row in the same file.
// Prints the ratio at the end (goal: at most 2).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Config/ConfigManager.h"
#include "Shared/KivBase/KivLog.h"

namespace {

// Set by the first call of Config(); still empty when no benchmark ran, which main checks before
// it removes anything.
std::string gFolder;  // of the store, removed at the end of the run

// Built on first use, so a run whose filter selects no benchmark creates no folder.
ConfigManager& Config() {
  static ConfigManager* config = [] {
    char pattern[] = "/tmp/lumivast-prefs-bench-XXXXXX";
    gFolder = mkdtemp(pattern);
    KivLogToFile(gFolder + "/bench.log", 2);
    auto* made = new ConfigManager();
    // The store is placed beside argv[0], so a made-up program path puts it in the temporary
    // folder.
    std::string argv0 = gFolder + "/lumivast";
    char* argv[] = {argv0.data(), nullptr};
    if (!made->Initialize(1, argv, true, nullptr, false)) std::abort();
    // Both benchmarks read this row and check for 3, so a missed lookup shows as an error and not
    // as a fast time.
    made->SetNatCategory(3);
    return made;
  }();
  return *config;
}

double gNsPerRead[2];  // getter, bare lookup

// The library may run a benchmark several times while it settles the iteration count; the last run
// overwrites the slot. For example, 0.5 s over 1000000 iterations gives 500 ns.
void Record(benchmark::State& state, int slot, double seconds) {
  gNsPerRead[slot] = seconds * 1e9 / static_cast<double>(state.iterations());
  state.counters["ns_per_read"] = gNsPerRead[slot];
}

void BM_GetterInt(benchmark::State& state) {
  // Fetched before the clock starts, so that the set-up is not timed.
  ConfigManager& config = Config();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (config.GetNatCategory() != 3) state.SkipWithError("wrong value");
  }
  Record(state, 0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_GetterInt);

void BM_BarePreparedLookup(benchmark::State& state) {
  // Called for its side effect: the store and its row must exist even when a filter selects this
  // benchmark alone.
  Config();
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_open((gFolder + "/LumivastMedia.db").c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "select Value from CONFIG where Name = ?", -1, &select, nullptr) != SQLITE_OK) {
    // sqlite3_open usually gives a handle even when it fails, so it is closed on this path too.
    state.SkipWithError("cannot open the store");
    sqlite3_close(db);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_bind_text(select, 1, "NAT Category", -1, SQLITE_STATIC);
    long value = -1;
    if (sqlite3_step(select) == SQLITE_ROW) {
      value = std::strtol(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), nullptr, 10);
    }
    // SQLite refuses a new bind on a statement that was stepped and not reset.
    sqlite3_reset(select);
    if (value != 3) state.SkipWithError("wrong value");
  }
  Record(state, 1, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_BarePreparedLookup);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!gFolder.empty()) {
    for (const char* name : {"LumivastMedia.db", "LumivastMedia.db.key", "bench.log"})
      unlink((gFolder + "/" + name).c_str());
    // Removes only an empty folder, so each file the run creates has to be in the list above.
    rmdir(gFolder.c_str());
  }
  // Both slots are filled only when both benchmarks ran; the test also keeps the ratio from
  // dividing by zero.
  if (gNsPerRead[0] > 0 && gNsPerRead[1] > 0)
    std::printf("Int preference read: getter %.0f ns, bare prepared lookup %.0f ns, ratio %.2f (goal <= 2)\n",
                gNsPerRead[0], gNsPerRead[1], gNsPerRead[0] / gNsPerRead[1]);
  return 0;
}
