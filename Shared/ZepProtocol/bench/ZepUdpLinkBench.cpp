// Throughput of the UDP protocol core through the in-process link, in simulated time: 16 MiB
// over 1, 4 and 8 streams at 0 %, 1 % and 5 % random loss (fixed seeds), against the bound
// of the protocol: 32 packets of 1428 bytes per stream per turnover of link round trip +
// ACK interval + writer period. Prints throughput, bound, their ratio, retransmissions per
// MiB, the longest stretch without new bytes, and whether every byte arrived (SHA-256).
// Goals: at least 90 % of the bound without loss; no loss of data or connection with loss.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Shared/ZepProtocol/tests/ZepLossyLink.h"

namespace {

using zeptest::StreamFlows;
using zeptest::ZepLinkSim;

constexpr uint32_t kOneWayDelayMs = 10;
constexpr uint64_t kTotalBytes = 16u << 20;
constexpr uint32_t kMessageBytes = 64 * 1024;

std::string Sha256(const std::vector<uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

struct Result {
  double seconds = 0;
  bool complete = false;
  bool intact = true;
  bool dead = false;
  uint64_t retransmissions = 0;
  uint32_t longestGapMs = 0;
};

Result Run(const ZepConfig& config, int streamCount, double loss, uint32_t seed) {
  ZepLinkSim::Options options;
  options.oneWayDelayMs = kOneWayDelayMs;
  options.lossRate = loss;
  options.seed = seed;
  ZepLinkSim sim(config, options);
  const uint64_t perStream = kTotalBytes / static_cast<uint64_t>(streamCount);
  const std::vector<uint8_t> data = zeptest::MakePattern(perStream, seed);
  const std::string digest = Sha256(data);
  StreamFlows flows(sim, streamCount, data, std::vector<uint32_t>(perStream / kMessageBytes, kMessageBytes));
  auto done = [&] { return sim.A().GetState() != Zep::CONNECTED || flows.Done(); };
  Result result;
  result.complete = sim.RunUntil(done, 3600 * 1000) && sim.A().GetState() == Zep::CONNECTED;
  result.seconds = sim.Elapsed() / 1000.0;
  result.dead = sim.A().GetState() == Zep::DEAD || sim.B().GetState() == Zep::DEAD;
  for (const auto& drain : flows.GetDrains()) {
    result.intact = result.intact && Sha256(drain->GetData()) == digest;
    result.longestGapMs = std::max(result.longestGapMs, drain->GetLongestGapMs());
  }
  result.retransmissions = sim.A().GetCounters().retransmissions;
  return result;
}

}  // namespace

int main() {
  const ZepConfig config;
  const double turnover = (2.0 * kOneWayDelayMs + config._ackIntervalMs + config._writerPeriodMs) / 1000.0;
  std::printf("16 MiB, link RTT %u ms, turnover %.0f ms\n", 2 * kOneWayDelayMs, turnover * 1000);
  std::printf("%7s %5s %12s %12s %6s %12s %8s %6s %5s\n", "streams", "loss", "MB/s", "bound MB/s", "ratio",
              "retx/MiB", "gap ms", "sha", "dead");
  bool ok = true;
  for (const int streams : {1, 4, 8}) {
    for (const double loss : {0.0, 0.01, 0.05}) {
      const Result result = Run(config, streams, loss, 1000u + static_cast<uint32_t>(streams * 100 + loss * 100));
      const double bound = streams * config._maxUnackedPacketsOut * double(ZEP_MAX_PAYLOAD_SIZE) / turnover / 1e6;
      const double throughput = kTotalBytes / result.seconds / 1e6;
      const double ratio = throughput / bound;
      std::printf("%7d %4.0f%% %12.3f %12.3f %5.0f%% %12.1f %8u %6s %5s\n", streams, loss * 100, throughput, bound,
                  ratio * 100, result.retransmissions / 16.0, result.longestGapMs, result.intact ? "equal" : "DIFF",
                  result.dead ? "DEAD" : "no");
      const bool met = result.complete && result.intact && !result.dead &&
                       result.longestGapMs <= 3 * config._maxRetransmitTimeout * 1000 && (loss > 0 || ratio >= 0.9);
      ok = ok && met;
    }
  }
  std::printf("%s\n", ok ? "all goals met" : "GOALS MISSED");
  return ok ? 0 : 1;
}
