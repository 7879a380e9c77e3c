// Writes and reads a catalogue delta of 256 music entries, and tokenises the same bytes
// with libexpat (no handlers doing work), then prints how our read, objects included,
// compares with expat's bare parse. The classes mirror the catalogue entries' shapes.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Xml/KivXmlField.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

struct BenchPeer {
  KIV_XML_CLASS(BenchPeer)
 public:
  virtual ~BenchPeer() = default;
  std::string screenName, location;
};

class BenchMusic : public KivXmlMessage<BenchMusic> {
  KIV_XML_CLASS(BenchMusic)
 public:
  static constexpr const char* kXmlElementName = "XMusic";
  virtual ~BenchMusic() = default;
  int transcodingtype = 0;
  uint16_t channels = 2;
  uint8_t kind = 2;
  std::string name, album, artist, albumartist, composer, comment, genre;
  uint16_t year = 0;
  uint32_t time = 0, starttime = 0, stoptime = 0;
  uint16_t trackcount = 0, tracknumber = 0, disccount = 0, discnumber = 0;
  uint8_t compilation = 0;
  uint16_t bitrate = 0;
  uint32_t samplerate = 0;
  uint16_t bpm = 0;
  uint32_t albumartsize = 0;
  int32_t albumarttype = 0;
};

class BenchFile : public KivXmlMessage<BenchFile> {
  KIV_XML_CLASS(BenchFile)
 public:
  static constexpr const char* kXmlElementName = "XFile";
  virtual ~BenchFile() = default;
  uint32_t id = 0;
  std::vector<std::string> displayPath;
  std::string displayName;
  bool isFolder = false;
  uint32_t size = 0, dateCreated = 0, dateModified = 0;
  int32_t fileType = -1;
  int32_t usage = 0;
  std::optional<BenchMusic> music;
};

class BenchDelta : public KivXmlMessage<BenchDelta> {
  KIV_XML_CLASS(BenchDelta)
 public:
  static constexpr const char* kXmlElementName = "XFileSetDelta";
  virtual ~BenchDelta() = default;
  BenchPeer server;
  int32_t databaseSignature = 0;
  uint32_t fromRevision = 0, toRevision = 0;
  bool hasMoreDelta = false;
  uint32_t currentRevision = 0;
  std::optional<std::vector<BenchFile>> addedFiles;
  std::optional<std::vector<uint32_t>> deletedFileIds;
};

const KivXmlClassInfo& BenchPeer::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<BenchPeer>(
      "Peer", KivXmlField("screenName", &BenchPeer::screenName),
      KivXmlField("location", &BenchPeer::location));
  return info;
}

const KivXmlClassInfo& BenchMusic::XmlInfo() {
  using M = BenchMusic;
  static const KivXmlClassInfo info = KivXmlDescribe<M>(
      "XMusic", KivXmlField("transcodingtype", &M::transcodingtype),
      KivXmlField("channels", &M::channels), KivXmlField("kind", &M::kind),
      KivXmlField("name", &M::name), KivXmlField("album", &M::album),
      KivXmlField("artist", &M::artist), KivXmlField("albumartist", &M::albumartist),
      KivXmlField("composer", &M::composer), KivXmlField("comment", &M::comment),
      KivXmlField("genre", &M::genre), KivXmlField("year", &M::year),
      KivXmlField("time", &M::time), KivXmlField("starttime", &M::starttime),
      KivXmlField("stoptime", &M::stoptime), KivXmlField("trackcount", &M::trackcount),
      KivXmlField("tracknumber", &M::tracknumber), KivXmlField("disccount", &M::disccount),
      KivXmlField("discnumber", &M::discnumber), KivXmlField("compilation", &M::compilation),
      KivXmlField("bitrate", &M::bitrate), KivXmlField("samplerate", &M::samplerate),
      KivXmlField("bpm", &M::bpm), KivXmlField("albumartsize", &M::albumartsize),
      KivXmlField("albumarttype", &M::albumarttype));
  return info;
}

const KivXmlClassInfo& BenchFile::XmlInfo() {
  using F = BenchFile;
  static const KivXmlClassInfo info = KivXmlDescribe<F>(
      "XFile", KivXmlField("id", &F::id), KivXmlField("displayPath", &F::displayPath),
      KivXmlField("displayName", &F::displayName), KivXmlField("isFolder", &F::isFolder),
      KivXmlField("size", &F::size), KivXmlField("dateCreated", &F::dateCreated),
      KivXmlField("dateModified", &F::dateModified), KivXmlField("fileType", &F::fileType, 0),
      KivXmlField("usage", &F::usage), KivXmlField("music", &F::music));
  return info;
}

const KivXmlClassInfo& BenchDelta::XmlInfo() {
  using D = BenchDelta;
  static const KivXmlClassInfo info = KivXmlDescribe<D>(
      "XFileSetDelta", KivXmlField("server", &D::server),
      KivXmlField("databaseSignature", &D::databaseSignature),
      KivXmlField("fromRevision", &D::fromRevision), KivXmlField("toRevision", &D::toRevision),
      KivXmlField("hasMoreDelta", &D::hasMoreDelta),
      KivXmlField("currentRevision", &D::currentRevision),
      KivXmlField("addedFiles", &D::addedFiles), KivXmlField("deletedFileIds", &D::deletedFileIds));
  return info;
}

BenchDelta MakeDelta() {
  BenchDelta delta;
  delta.server.screenName = "alice";
  delta.server.location = "home";
  delta.databaseSignature = 123456;
  delta.toRevision = 300;
  delta.currentRevision = 300;
  delta.addedFiles.emplace();
  for (uint32_t i = 0; i < 256; ++i) {
    BenchFile file;
    file.id = 1000 + i;
    file.displayPath = {"Music", "Artist " + std::to_string(i % 17), "Album " + std::to_string(i % 31)};
    file.displayName = "Track " + std::to_string(i) + " - Caf\xC3\xA9 & Friends.mp3";
    file.size = 4000000 + i;
    file.dateCreated = 1200000000 + i;
    file.dateModified = 1200000100 + i;
    file.fileType = 5;
    BenchMusic& music = file.music.emplace();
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

const BenchDelta& Delta() {
  static const BenchDelta delta = MakeDelta();
  return delta;
}

const std::string& DeltaText() {
  static const std::string text = [] {
    XmlMessageBuffer buffer;
    SerializeXmlMessage(Delta(), buffer);
    return std::string(buffer.data, buffer.length - 1);
  }();
  return text;
}

bool ReadOurs(const std::string& text) {
  std::unique_ptr<BenchDelta> delta;
  return ParseXmlMessage(text.data(), text.size(), &delta) && delta->addedFiles->size() == 256;
}

void CountElement(void* data, const XML_Char*, const XML_Char**) { ++*static_cast<int*>(data); }

bool ReadExpat(const std::string& text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  int elements = 0;
  XML_SetUserData(parser, &elements);
  XML_SetStartElementHandler(parser, CountElement);
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_WriteDeltaGzip);

void BM_ReadDelta(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadOurs(DeltaText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_ReadDelta);

void BM_ExpatTokenise(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadExpat(DeltaText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DeltaText().size()));
}
BENCHMARK(BM_ExpatTokenise);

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
  if (!ReadOurs(DeltaText()) || !ReadExpat(DeltaText())) {
    std::printf("reading the delta failed\n");
    return 1;
  }
  double ours = BestSeconds([] { ReadOurs(DeltaText()); });
  double expat = BestSeconds([] { ReadExpat(DeltaText()); });
  std::printf("delta of 256 music entries: %zu bytes; our read %.1f us, expat tokenise %.1f us, "
              "ratio %.2f (goal <= 2)\n",
              DeltaText().size(), ours * 1e6, expat * 1e6, ours / expat);
  return 0;
}
