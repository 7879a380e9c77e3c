// Writes and reads a catalogue delta of 256 music entries, and tokenises the same bytes
// with libexpat (a start-element handler counting elements), then prints how our read,
// objects included, compares with expat's bare parse.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Xml/XFileSetDelta.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

// The modulo values make names recur, 17 artists and 31 albums over 256 tracks, so the gzip form
// has repeated text to compress.
XFileSetDelta MakeDelta() {
  XFileSetDelta delta;
  delta.server.screenName = "alice";
  delta.server.location = "home";
  delta.databaseSignature = 123456;
  delta.toRevision = 300;
  delta.currentRevision = 300;
  delta.addedFiles.emplace();
  for (uint32_t i = 0; i < 256; ++i) {
    XFile file;
    file.id = 1000 + i;
    file.displayPath = {"Music", "Artist " + std::to_string(i % 17), "Album " + std::to_string(i % 31)};
    // The ampersand needs escaping and the two-byte UTF-8 letter is not ASCII, so each entry
    // exercises more than plain text copying.
    file.displayName = "Track " + std::to_string(i) + " - Caf\xC3\xA9 & Friends.mp3";
    file.size = 4000000 + i;
    file.dateCreated = 1200000000 + i;
    file.dateModified = 1200000100 + i;
    file.fileType = FILETYPE_MP3;
    // Keep this ahead of GetMusic(), whose result is dereferenced without a check.
    file.SetMediaType(1);
    // The reference points into file, so it must not be used once file has been moved into the
    // list.
    XMusic& music = *file.GetMusic();
    music.name = "Track " + std::to_string(i);
    music.album = "Album " + std::to_string(i % 31);
    music.artist = "Artist " + std::to_string(i % 17);
    music.genre = "Jazz";
    music.year = 1999;
    music.time = 215000;
    music.stoptime = 215000;
    music.tracknumber = static_cast<uint16_t>(i % 12 + 1);
    music.trackcount = 12;
    music.bitrate = 192;
    music.samplerate = 44100;
    delta.addedFiles->push_back(std::move(file));
  }
  delta.deletedFileIds = std::vector<uint32_t>{1, 2, 3, 4, 5};
  return delta;
}

const XFileSetDelta& Delta() {
  static const XFileSetDelta delta = MakeDelta();
  return delta;
}

// The last byte counted by the plain buffer is left out, so neither parser reads it and the
// throughput figures do not include it. DeltaGzip keeps the buffer's full length.
const std::string& DeltaText() {
  static const std::string text = [] {
    XmlMessageBuffer buffer;
    SerializeXmlMessage(Delta(), buffer);
    return std::string(buffer.data, buffer.length - 1);
  }();
  return text;
}

const std::string& DeltaGzip() {
  static const std::string bytes = [] {
    XmlMessageBuffer buffer(true);
    SerializeXmlMessage(Delta(), buffer);
    return std::string(buffer.data, buffer.length);
  }();
  return bytes;
}

// Success also needs all 256 entries, so a change to the loop count in MakeDelta must be made here
// too. The objects are freed before returning, which puts their destruction inside the measured
// time.
bool ReadOurs(const std::string& text) {
  std::unique_ptr<XFileSetDelta> delta;
  return ParseXmlMessage(text.data(), text.size(), &delta) && delta->addedFiles->size() == 256;
}

bool ReadOursGzip() { return ReadOurs(DeltaGzip()); }

void CountElement(void* data, const XML_Char*, const XML_Char**) { ++*static_cast<int*>(data); }

bool ReadExpat(const std::string& text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  int elements = 0;
  XML_SetUserData(parser, &elements);
  XML_SetStartElementHandler(parser, CountElement);
  // The final argument marks this as the last chunk, so expat reports a document that stops early
  // as an error.
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // 256 entries and a root make at least 257 elements.
  return ok && elements > 256;
}

void BM_WriteDelta(benchmark::State& state) {
  for (auto _ : state) {
    XmlMessageBuffer buffer;
    SerializeXmlMessage(Delta(), buffer);
    benchmark::DoNotOptimize(buffer.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_WriteDelta);

void BM_WriteDeltaGzip(benchmark::State& state) {
  for (auto _ : state) {
    XmlMessageBuffer buffer(true);
    SerializeXmlMessage(Delta(), buffer);
    benchmark::DoNotOptimize(buffer.data);
  }
  // Throughput counts the uncompressed text, not the gzip bytes, so these figures compare directly
  // with the plain benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_WriteDeltaGzip);

void BM_ReadDelta(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadOurs(DeltaText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_ReadDelta);

void BM_ReadDeltaGzip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadOursGzip());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_ReadDeltaGzip);

void BM_ExpatTokenise(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadExpat(DeltaText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_ExpatTokenise);

// Returns the lowest average of 15 rounds of 20 calls, which discards rounds slowed by other work
// on the machine. A round of 0.04 s counts as 0.002 s per call.
template <class F>
double BestSeconds(F f) {
  double best = 1e9;
  for (int round = 0; round < 15; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / 20);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Besides checking each reader once, this builds the cached text and gzip bytes, so the timings
  // below do not include creating them. The timed lambdas ignore the results, so a failure has to
  // be caught here.
  if (!ReadOurs(DeltaText()) || !ReadOursGzip() || !ReadExpat(DeltaText())) {
    std::printf("reading the delta failed\n");
    return 1;
  }
  double ours = BestSeconds([] { ReadOurs(DeltaText()); });
  double gzip = BestSeconds([] { ReadOursGzip(); });
  double expat = BestSeconds([] { ReadExpat(DeltaText()); });
  std::printf("delta of 256 music entries: %zu bytes (gzip %zu); our read %.1f us, of the gzip "
              "form %.1f us; expat tokenise of the text %.1f us\n",
              DeltaText().size(), DeltaGzip().size(), ours * 1e6, gzip * 1e6, expat * 1e6);
  // The goals are just printed and do not affect the exit code. Reads of 300 us against 200 us for
  // expat show as 1.50.
  std::printf("ratio text/expat %.2f (goal <= 2), gzip/expat %.2f (goal <= 0.6)\n", ours / expat,
              gzip / expat);
  return 0;
}
