// Cost of the LUMIVAST collation against SQLite's NOCASE when sorting 100,000 song titles,
// and of one CANONIZE call. Prints the ratio of the best sorts at the end (goal: at most 2);
// the rounds of each pair alternate and are timed in processor time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/KivOpt/Database.h"
#include "Shared/KivOpt/DatabaseHandle.h"
#include "Shared/KivOpt/DatabaseQuery.h"
#include "Shared/KivOpt/DatabaseStatement.h"
#include "Shared/KivOpt/KivCanonicalize.h"
#include "tests/support/KivTitles.h"

// Heap allocations through operator new, to show that a comparison makes none. (GCC
// takes the replaced pair for a mismatch once it inlines them.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> gNewCalls{0};
void* operator new(std::size_t size) {
  ++gNewCalls;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kTitles = 100000;

const std::vector<std::string>& Titles() {
  static const std::vector<std::string> titles = kivtest::MakeTitles(kTitles, 42);
  return titles;
}

// Long classical titles (60 to 120 bytes, long shared beginnings): past the texts whose
// first bytes the collation keeps.
const std::vector<std::string>& ClassicalTitles() {
  static const std::vector<std::string> titles = kivtest::MakeClassicalTitles(kTitles, 43);
  return titles;
}

std::string gFolder;  // of the database file, removed at the end of the run

// One database file with the titles, shared by every benchmark of the run.
Database& SongDatabase() {
  if (gFolder.empty()) {
    char pattern[] = "/tmp/lumivast-collation-XXXXXX";
    gFolder = mkdtemp(pattern);
  }
  static Database pool(KivUtf8String(gFolder + "/songs.db"));
  static bool filled = [] {
    DatabaseHandle handle(pool);
    handle.Execute("drop table if exists songs");
    handle.Execute("drop table if exists classical");
    handle.Execute("create table songs (title text)");
    handle.Execute("create table classical (title text)");
    handle.BeginTransaction();
    for (const auto& [table, titles] : {std::pair{"songs", &Titles()}, std::pair{"classical", &ClassicalTitles()}}) {
      const std::string sql = std::string("insert into ") + table + " values (?)";
      DatabaseStatement insert(handle, sql.c_str());
      for (const std::string& title : *titles) {
        insert.Reset();
        insert.BindText(1, title.c_str());
        insert.Execute();
      }
    }
    return handle.CommitTransaction();
  }();
  (void)filled;
  return pool;
}

// Processor time of this thread: on a shared machine, time spent waiting for a core does
// not count (SQLite sorts on the calling thread).
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Processor time of one run of the query, stepped through all its rows; negative when rows
// are missing.
double QueryTime(DatabaseHandle& handle, const char* sql, int expectedRows) {
  const double start = ThreadSeconds();
  DatabaseQuery query(handle, sql);
  int rows = 0;
  while (query.Next()) ++rows;
  if (rows != expectedRows) return -1;
  return ThreadSeconds() - start;
}

// Best time of each of two queries, whose runs alternate (each goes first in every other
// round), so that a busy moment of the machine weighs on both alike.
void BestOfInterleaved(benchmark::State& state, const char* const (&sql)[2], int expectedRows,
                       double (&best)[2]) {
  DatabaseHandle handle(SongDatabase());
  best[0] = best[1] = 1e9;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int side = (round + k) % 2;
      const double seconds = QueryTime(handle, sql[side], expectedRows);
      if (seconds < 0) {
        state.SkipWithError("rows missing");
        best[0] = best[1] = 0;
        return;
      }
      best[side] = std::min(best[side], seconds);
    }
    ++round;
  }
  state.counters["first_best_ms"] = best[0] * 1e3;
  state.counters["second_best_ms"] = best[1] * 1e3;
  state.counters["ratio"] = best[1] / best[0];
}

constexpr int kRounds = 15;

double gSortSeconds[2];  // NOCASE, LUMIVAST: best time of one sort

void BM_SortLumivastAgainstNoCase(benchmark::State& state) {
  static const char* const sql[2] = {"select title from songs order by title collate NOCASE",
                                     "select title from songs order by title collate LUMIVAST"};
  BestOfInterleaved(state, sql, kTitles, gSortSeconds);
}
BENCHMARK(BM_SortLumivastAgainstNoCase)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

double gLongSortSeconds[2];  // NOCASE, LUMIVAST: best time of one sort of the long titles

void BM_SortLongTitlesLumivastAgainstNoCase(benchmark::State& state) {
  static const char* const sql[2] = {"select title from classical order by title collate NOCASE",
                                     "select title from classical order by title collate LUMIVAST"};
  BestOfInterleaved(state, sql, kTitles, gLongSortSeconds);
}
BENCHMARK(BM_SortLongTitlesLumivastAgainstNoCase)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

// One comparison of two titles taken far apart, and the heap allocations it makes: the
// costliest kind, as neither text was met lately (a sort meets most of its texts again).
void BM_CompareCanonical(benchmark::State& state) {
  const std::vector<std::string>& titles = state.range(0) ? ClassicalTitles() : Titles();
  std::size_t i = 0;
  long newCalls = gNewCalls;
  for (auto _ : state) {
    const std::string& a = titles[i % titles.size()];
    const std::string& b = titles[(i * 7 + 3) % titles.size()];
    benchmark::DoNotOptimize(CompareCanonical(a.data(), a.size(), b.data(), b.size()));
    ++i;
  }
  state.counters["allocs_per_compare"] =
      static_cast<double>(gNewCalls - newCalls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CompareCanonical)->ArgName("long")->Arg(0)->Arg(1);

void BM_CanonicalizeText(benchmark::State& state) {
  const std::vector<std::string>& titles = Titles();
  std::size_t i = 0;
  std::string out;
  for (auto _ : state) {
    const std::string& a = titles[i++ % titles.size()];
    out.clear();
    benchmark::DoNotOptimize(CanonicalizeText(a.data(), a.size(), out));
  }
}
BENCHMARK(BM_CanonicalizeText);

// The comparisons an SQLite sort of the titles makes, in its order: texts by index into
// the distinct texts the sort met.
struct SortComparisons {
  std::vector<std::string> texts;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

int RecordComparison(void* context, int firstLength, const void* first, int secondLength, const void* second) {
  auto* recorded = static_cast<std::pair<SortComparisons, std::unordered_map<std::string, uint32_t>>*>(context);
  auto indexOf = [recorded](const void* text, int length) {
    auto [at, added] = recorded->second.try_emplace(std::string(static_cast<const char*>(text), static_cast<std::size_t>(length)),
                                                    static_cast<uint32_t>(recorded->first.texts.size()));
    if (added) recorded->first.texts.push_back(at->first);
    return at->second;
  };
  recorded->first.pairs.emplace_back(indexOf(first, firstLength), indexOf(second, secondLength));
  return CompareCanonical(static_cast<const char*>(first), static_cast<std::size_t>(firstLength),
                          static_cast<const char*>(second), static_cast<std::size_t>(secondLength));
}

// Recorded once for each set of titles, from a sort by the collation itself in a database
// of its own.
SortComparisons RecordSort(const std::vector<std::string>& titles) {
  std::pair<SortComparisons, std::unordered_map<std::string, uint32_t>> state;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return SortComparisons{};
  sqlite3_create_collation(db, "RECORDED", SQLITE_UTF8, &state, RecordComparison);
  sqlite3_exec(db, "create table songs (title text); begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into songs values (?)", -1, &insert, nullptr);
  for (const std::string& title : titles) {
    sqlite3_bind_text(insert, 1, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_stmt* sort = nullptr;
  sqlite3_prepare_v2(db, "select title from songs order by title collate RECORDED", -1, &sort, nullptr);
  while (sqlite3_step(sort) == SQLITE_ROW) {
  }
  sqlite3_finalize(sort);
  sqlite3_close(db);
  return std::move(state.first);
}

const SortComparisons& RecordedSort(bool classical) {
  static const SortComparisons songs = RecordSort(Titles());
  if (!classical) return songs;
  static const SortComparisons longTitles = RecordSort(ClassicalTitles());
  return longTitles;
}

// SQLite's NOCASE comparison, through its public form.
int NoCaseCompare(const std::string& a, const std::string& b) {
  const int shorter = static_cast<int>(std::min(a.size(), b.size()));
  const int r = sqlite3_strnicmp(a.data(), b.data(), shorter);
  return r ? r : static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// The comparisons of a sort replayed without SQLite around them, NOCASE's and LUMIVAST's
// alternating: what each comparison itself costs, apart from the sorter's own work, which
// the sort's ratio carries on both sides.
void BM_ReplaySortComparisons(benchmark::State& state) {
  const SortComparisons& recorded = RecordedSort(state.range(0) != 0);
  if (recorded.pairs.empty()) {
    state.SkipWithError("no comparisons recorded");
    return;
  }
  double best[2] = {1e9, 1e9};
  long sum = 0;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int side = (round + k) % 2;
      const double start = ThreadSeconds();
      for (const auto& [a, b] : recorded.pairs) {
        const std::string& x = recorded.texts[a];
        const std::string& y = recorded.texts[b];
        sum += side ? CompareCanonical(x.data(), x.size(), y.data(), y.size()) : NoCaseCompare(x, y);
      }
      best[side] = std::min(best[side], ThreadSeconds() - start);
    }
    ++round;
  }
  benchmark::DoNotOptimize(sum);
  const double count = static_cast<double>(recorded.pairs.size());
  state.counters["comparisons"] = count;
  state.counters["nocase_ns"] = best[0] * 1e9 / count;
  state.counters["lumivast_ns"] = best[1] * 1e9 / count;
  state.counters["ratio"] = best[1] / best[0];
}
BENCHMARK(BM_ReplaySortComparisons)->ArgName("long")->Arg(0)->Arg(1)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

double gScanSeconds[2];  // without and with CANONIZE: best time of one scan

// One CANONIZE call as SQL sees it: a scan of all titles with and without the function.
void BM_ScanCanonizeAgainstLength(benchmark::State& state) {
  static const char* const sql[2] = {"select sum(length(title)) as n from songs",
                                     "select sum(length(CANONIZE(title))) as n from songs"};
  BestOfInterleaved(state, sql, 1, gScanSeconds);
}
BENCHMARK(BM_ScanCanonizeAgainstLength)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!gFolder.empty()) {
    unlink((gFolder + "/songs.db").c_str());
    rmdir(gFolder.c_str());
  }
  if (gSortSeconds[0] > 0 && gSortSeconds[1] > 0)
    std::printf("Sort of %d titles: LUMIVAST %.1f ms, NOCASE %.1f ms, ratio %.2f (goal <= 2)\n",
                kTitles, gSortSeconds[1] * 1e3, gSortSeconds[0] * 1e3,
                gSortSeconds[1] / gSortSeconds[0]);
  if (gLongSortSeconds[0] > 0 && gLongSortSeconds[1] > 0)
    std::printf("Sort of %d long classical titles: LUMIVAST %.1f ms, NOCASE %.1f ms, ratio %.2f (goal <= 2)\n",
                kTitles, gLongSortSeconds[1] * 1e3, gLongSortSeconds[0] * 1e3,
                gLongSortSeconds[1] / gLongSortSeconds[0]);
  if (gScanSeconds[0] > 0 && gScanSeconds[1] > 0)
    std::printf("One CANONIZE call: %.0f ns\n", (gScanSeconds[1] - gScanSeconds[0]) * 1e9 / kTitles);
  return 0;
}
