// What our walker costs in front of the library's parser: a 10,000-item roster and a burst
// of 10,000 presences, fed in 16 KiB pieces (as a receive step hands them over) to the
// parser alone and to walker + parser, alternating, 15 rounds each. Prints the medians and
// their ratio (goal: at most 1.15), and the walker's time alone.
#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "XmppClient/XmppStanzaScanner.h"

namespace {

class Sink : public gloox::TagHandler {
 public:
  void handleTag(gloox::Tag*) override { ++tags; }
  size_t tags = 0;
};

std::string Stream() {
  std::string text =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' id='b' from='localhost' version='1.0'>"
      "<iq type='result' id='roster1'><query xmlns='jabber:iq:roster'>";
  for (int i = 0; i < 10000; ++i) {
    text += "<item jid='buddy" + std::to_string(i) + "@localhost' name='buddy" + std::to_string(i) +
            "' subscription='both'><group>Music</group><group>Photo</group></item>";
  }
  text += "</query></iq>";
  for (int i = 0; i < 10000; ++i) {
    text += "<presence from='buddy" + std::to_string(i) +
            "@localhost/home'><show>chat</show><status>listening</status>"
            "<x xmlns='http://lumivast.net/groups'><users><name>alice</name><groups>Music</groups></users></x>"
            "</presence>";
  }
  return text;
}

double RunMs(const std::string& stream, bool scan) {
  constexpr size_t kPiece = 16 * 1024;
  Sink sink;
  gloox::Parser parser(&sink);
  XmppStanzaScanner scanner;
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < stream.size(); at += kPiece) {
    std::string piece = stream.substr(at, kPiece);
    if (scan) {
      std::string passed;
      if (scanner.Filter(piece.data(), piece.size(), passed) != XmppStanzaScanner::kOk) {
        std::fprintf(stderr, "refused\n");
        return -1;
      }
      piece.swap(passed);
    }
    parser.feed(piece);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The stream header, the roster and the presences.
  if (sink.tags != 10002) std::fprintf(stderr, "parsed %zu stanzas\n", sink.tags);
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// The walker alone over the same pieces: its own share, free of the parser's noise.
double ScanOnlyMs(const std::string& stream) {
  constexpr size_t kPiece = 16 * 1024;
  XmppStanzaScanner scanner;
  std::string passed;
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < stream.size(); at += kPiece) {
    passed.clear();
    if (scanner.Filter(stream.data() + at, std::min(kPiece, stream.size() - at), passed) != XmppStanzaScanner::kOk) {
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int main() {
  // Freed parser memory stays in the process: otherwise each run pays page faults for
  // whatever the run before gave back, and that, not the walker, decides the ratio.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  const std::string stream = Stream();
  std::vector<double> alone;
  std::vector<double> scanned;
  std::vector<double> walker;
  for (int round = 0; round < 15; ++round) {
    // Each goes first in turn: what runs first pays for a colder cache and heap.
    if (round % 2 == 0) {
      alone.push_back(RunMs(stream, false));
      scanned.push_back(RunMs(stream, true));
    } else {
      scanned.push_back(RunMs(stream, true));
      alone.push_back(RunMs(stream, false));
    }
    walker.push_back(ScanOnlyMs(stream));
  }
  const double parser = Median(alone);
  const double both = Median(scanned);
  std::printf("stream %zu bytes; parser alone %.2f ms, walker + parser %.2f ms; ratio %.3f; walker alone %.2f ms "
              "(%.1f %% of the parser)\n",
              stream.size(), parser, both, both / parser, Median(walker), 100.0 * Median(walker) / parser);
  return 0;
}
