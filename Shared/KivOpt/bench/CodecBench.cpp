// Cost of the byte-wise lookup3 reads and of Base64 with mail line breaks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Shared/KivOpt/KivBase64.h"
#include "Shared/KivOpt/KivLookup3.h"

namespace {

// Times hashlittle and Base64 encoding over buffers of one repeated byte, sized by the Arg lists,
// and reports throughput in input bytes.
void BM_HashLittle(benchmark::State& state) {
  std::vector<unsigned char> key(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hashlittle(key.data(), key.size(), 0x811c9dc5));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashLittle)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

void BM_Base64Mail(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0xa5);
  Base64 encoder;
  for (auto _ : state) {
    // Starts empty in each round, so growing the output is part of the measured time.
    std::string out;
    encoder.Encode(data.data(), data.size(), out, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 57 bytes encode to 76 characters, one full mail line.
BENCHMARK(BM_Base64Mail)->Arg(57)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
