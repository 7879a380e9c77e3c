// The DIDL-Lite writer on a Browse page of 100 songs and one of 100 photos, beside
// GUPnP-AV's GUPnPDIDLLiteWriter writing the same objects from the same rows; each page
// from plain rows to its text. Prints each writer's time and our speed as a multiple of
// GUPnP-AV's (goal >= 1).
//   KivDidlBench [Google Benchmark options]
#include <benchmark/benchmark.h>
#include <libgupnp-av/gupnp-av.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "UPnPKit/KivDidlWriter.h"

namespace {

// The plain input both writers start from. The picture size is held twice because our writer takes
// the resolution text while GUPnP-AV takes width and height as numbers; fields of the other kind
// keep their defaults.
struct Row {
  bool photo = false;
  std::string id, parentId, title, creator, album, genre, date, albumArt, uri, protocolInfo, resolution;
  unsigned track = 0;
  int64_t size = 0, seconds = 0, bitrate = 0;
  unsigned width = 0, height = 0;
};

// Our writer copies this text into each resource, while GUPnP-AV gets it parsed into an object, so
// both pages describe the same protocol.
constexpr const char* kSongInfo =
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=01500000000000000000000000000000";
constexpr const char* kPhotoInfo =
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
    "DLNA.ORG_FLAGS=00f00000000000000000000000000000";

// 100 rows of a kind, with the texts a real library holds ("&", quotes, accents).
std::vector<Row> MakeRows(bool photo) {
  // The ampersand, quotes and angle brackets make the writers escape text, and the accent adds a
  // multi-byte character.
  static const char* kWords[] = {"Blue", "Rock & Roll", "Café", "\"Live\"", "Moon", "Night <Mix>", "Road", "Sun"};
  std::vector<Row> rows;
  for (unsigned i = 0; i < 100; ++i) {
    Row row;
    row.photo = photo;
    // Starting at 1000 gives every row a four-digit number, 1000 to 1099, so its length does not
    // vary between rows.
    const std::string n = std::to_string(1000 + i);
    // The two indexes step at different rates to mix the words: row 0 is "Blue Rock & Roll 1000",
    // row 1 is "Rock & Roll Moon 1001".
    row.title = std::string(kWords[i % 8]) + " " + kWords[(i * 3 + 1) % 8] + " " + n;
    row.uri = "http://192.168.1.20:50123/" + std::string(photo ? "View/7/" : "Play/7/") + n + (photo ? ".jpg" : ".mp3");
    if (photo) {
      row.id = "AllPicturesPhoto/" + n;
      row.parentId = "B";
      // Gives days 10 to 27, so each has two digits and exists in March.
      row.date = "2009-03-" + std::to_string(10 + i % 18);
      row.albumArt = "http://192.168.1.20:50123/View/7/" + n + ".jpg?imageSize=smallImage";
      row.protocolInfo = kPhotoInfo;
      row.size = 1800000 + i;
      row.width = 1600;
      row.height = 1200;
      row.resolution = "1600x1200";
    } else {
      row.id = "AllMusicSong/" + n;
      row.parentId = "4";
      row.creator = std::string(kWords[(i + 2) % 8]) + " Band";
      row.album = std::string(kWords[(i + 5) % 8]) + " Sessions";
      row.genre = i % 2 ? "Rock" : "Jazz";
      row.albumArt = "http://192.168.1.20:50123/AlbumArt/7/" + n + ".jpg";
      row.protocolInfo = kSongInfo;
      row.track = 1 + i % 12;
      row.size = 4000000 + 1000 * i;
      row.seconds = 150 + i;
      row.bitrate = 16000;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds the page by appending to one string: header, one object per row, footer. The objects are
// filled inside the timed call, matching the work GupnpPage does from the same rows.
std::string OurPage(const std::vector<Row>& rows, const KivDidlFilter& filter) {
  std::string out = KivDidlWriter::kHeader;
  for (const Row& row : rows) {
    KivUpnpMediaObject object;
    object.id = row.id;
    object.parentId = row.parentId;
    object.title = row.title;
    object.creator = row.creator;
    // The creator is given as the artist too, as GupnpPage does for songs. For photos both are
    // empty.
    object.artist = row.creator;
    object.album = row.album;
    object.genre = row.genre;
    object.date = row.date;
    object.albumArtUri = row.albumArt;
    object.originalTrackNumber = row.track;
    object.upnpClass = row.photo ? "object.item.imageItem.photo" : "object.item.audioItem.musicTrack";
    // The reference points into the object's own list, so it must not be used after another
    // resource is added.
    KivUpnpMediaResource& res = object.resources.emplace_back();
    res.uri = row.uri;
    res.protocolInfo = row.protocolInfo;
    res.size = row.size;
    if (!row.photo) {
      res.durationSeconds = row.seconds;
      res.bitrate = row.bitrate;
    } else {
      res.resolution = row.resolution;
    }
    KivDidlWriter::Write(object, filter, out);
  }
  out += KivDidlWriter::kFooter;
  return out;
}

// Protocol infos are parsed once, as a server built on GUPnP-AV would keep them.
std::string GupnpPage(const std::vector<Row>& rows, GUPnPProtocolInfo* info) {
  // This function owns the writer and releases it at the end. The item, artist and resource
  // objects handed out below also each carry a reference that has to be released, or every timed
  // page would leak memory.
  GUPnPDIDLLiteWriter* writer = gupnp_didl_lite_writer_new(nullptr);
  for (const Row& row : rows) {
    GUPnPDIDLLiteItem* item = gupnp_didl_lite_writer_add_item(writer);
    GUPnPDIDLLiteObject* object = GUPNP_DIDL_LITE_OBJECT(item);
    gupnp_didl_lite_object_set_id(object, row.id.c_str());
    gupnp_didl_lite_object_set_parent_id(object, row.parentId.c_str());
    gupnp_didl_lite_object_set_restricted(object, TRUE);
    gupnp_didl_lite_object_set_title(object, row.title.c_str());
    if (!row.photo) {
      gupnp_didl_lite_object_set_creator(object, row.creator.c_str());
      GUPnPDIDLLiteContributor* artist = gupnp_didl_lite_object_add_artist(object);
      gupnp_didl_lite_contributor_set_name(artist, row.creator.c_str());
      g_object_unref(artist);
      gupnp_didl_lite_object_set_album(object, row.album.c_str());
      gupnp_didl_lite_object_set_genre(object, row.genre.c_str());
      gupnp_didl_lite_object_set_track_number(object, static_cast<int>(row.track));
    } else {
      gupnp_didl_lite_object_set_date(object, row.date.c_str());
    }
    gupnp_didl_lite_object_set_album_art(object, row.albumArt.c_str());
    gupnp_didl_lite_object_set_upnp_class(
        object, row.photo ? "object.item.imageItem.photo" : "object.item.audioItem.musicTrack");
    GUPnPDIDLLiteResource* res = gupnp_didl_lite_object_add_resource(object);
    gupnp_didl_lite_resource_set_uri(res, row.uri.c_str());
    // The same parsed object serves every row; it belongs to the caller, which releases it after
    // the last page.
    gupnp_didl_lite_resource_set_protocol_info(res, info);
    gupnp_didl_lite_resource_set_size64(res, row.size);
    if (!row.photo) {
      gupnp_didl_lite_resource_set_duration(res, static_cast<long>(row.seconds));
      gupnp_didl_lite_resource_set_bitrate(res, static_cast<int>(row.bitrate));
    } else {
      gupnp_didl_lite_resource_set_width(res, static_cast<int>(row.width));
      gupnp_didl_lite_resource_set_height(res, static_cast<int>(row.height));
    }
    g_object_unref(res);
    g_object_unref(item);
  }
  char* text = gupnp_didl_lite_writer_get_string(writer);
  // The text is copied because the library's buffer is freed next. The null check is needed since
  // a std::string cannot be built from a null pointer.
  std::string page = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(writer);
  return page;
}

void BM_Ours(benchmark::State& state, bool photo) {
  const std::vector<Row> rows = MakeRows(photo);
  // Rows and filter are made before the loop so that only page building is timed.
  const KivDidlFilter filter("*");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = OurPage(rows, filter);
    bytes = page.size();
    // Keeps the compiler from dropping a page nobody reads. The page is also destroyed within the
    // iteration, so freeing it counts in the time, here and in BM_Gupnp.
    benchmark::DoNotOptimize(page);
  }
  // Shows the size of the last page, so a large difference in output between the two writers is
  // visible beside their times.
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Gupnp(benchmark::State& state, bool photo) {
  const std::vector<Row> rows = MakeRows(photo);
  // GLib expects an error pointer to be null before the call that may set it.
  GError* error = nullptr;
  GUPnPProtocolInfo* info = gupnp_protocol_info_new_from_string(photo ? kPhotoInfo : kSongInfo, &error);
  if (info == nullptr) {
    // Marks the run as failed, so RatioReporter records no time for it and main prints no ratio
    // for that kind. The error is freed only after its message has been handed over.
    state.SkipWithError(error != nullptr ? error->message : "no protocol info");
    if (error != nullptr) g_error_free(error);
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = GupnpPage(rows, info);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  g_object_unref(info);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The second argument becomes part of the run's name, as in "BM_Ours/songs". main looks times up
// by these names, so they must match its list of kinds.
BENCHMARK_CAPTURE(BM_Ours, songs, false);
BENCHMARK_CAPTURE(BM_Gupnp, songs, false);
BENCHMARK_CAPTURE(BM_Ours, photos, true);
BENCHMARK_CAPTURE(BM_Gupnp, photos, true);

// Keeps each run's time per page, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only real runs are kept, not the mean or median rows that repetitions add; if a name is
      // run several times, the last one stays. The time is CPU time per iteration, and one
      // iteration is one page.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) _times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    // Passing the runs on is what still prints the usual console table.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> _times;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come first, since it reads the benchmark options from the command line that the run below
  // obeys.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* kind : {"songs", "photos"}) {
    // A name without a recorded time yields 0 from the map, for example when a benchmark filter
    // left it out. The check below then skips the line and also prevents a division by zero.
    const double ours = reporter._times[std::string("BM_Ours/") + kind];
    const double theirs = reporter._times[std::string("BM_Gupnp/") + kind];
    if (ours > 0 && theirs > 0) {
      // Times are in nanoseconds, the library's default unit, hence the division by 1000. With
      // 50000 for ours and 100000 for theirs it prints 50.0 us, 100.0 us and 2.00x.
      printf("100 %s: ours %.1f us a page, GUPnP-AV %.1f us, ours %.2fx as fast (goal >= 1)\n", kind, ours / 1000,
             theirs / 1000, theirs / ours);
    }
  }
  benchmark::Shutdown();
  return 0;
}
