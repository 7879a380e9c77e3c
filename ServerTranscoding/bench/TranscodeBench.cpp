// A 3-minute 44.1 kHz stereo FLAC to MP3 at 128 kbit/s CBR through the server's chain
// (MusicTranscoderGeneric and Stream into a discarding connection), against ffmpeg on the
// FLAC and lame on the same audio as WAV, both to /dev/null. Prints the times and the
// ratios; goal: at most 1x ffmpeg. Best of three runs each.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "ServerTranscoding/MusicTranscoder.h"
#include "ServerTranscoding/tests/RecordingZepConnection.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Xml/XFileType.h"
#include "Xml/XMusicProfile.h"
#include "tests/support/KivTestSupport.h"

namespace {

double BestSeconds(const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

}  // namespace

int main() {
  kivtest::TempDir dir;
  const std::string wav = dir.File("song.wav");
  const std::string flac = dir.File("song.flac");
  // A tone over pink noise: the encoder works as on music, not on silence.
  if (kivtest::RunCommand("ffmpeg -v error -f lavfi -i 'sine=frequency=440:duration=180' -f lavfi "
                          "-i 'anoisesrc=duration=180:color=pink:amplitude=0.2' -filter_complex "
                          "'[0][1]amix=inputs=2,aformat=sample_fmts=s16:channel_layouts=stereo' "
                          "-ar 44100 -map_metadata -1 -bitexact '" + wav + "' && flac -s '" + wav + "' -o '" + flac + "'") != 0) {
    std::fprintf(stderr, "could not make the source (ffmpeg, flac)\n");
    return 1;
  }
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.requestedBitRate = 128;
  uint64_t bytes = 0;
  const double ours = BestSeconds([&] {
    std::unique_ptr<MediaTranscoder> transcoder = MusicTranscoder::Create(
        KivFilePath(KivUtf8String(flac.c_str())), FILETYPE_FLAC, profile, 0, 0, 2, 44100, nullptr, 0);
    kivtest::RecordingZepConnection connection(false);
    const bool ok = transcoder->Initialize() &&
                    transcoder->Stream(nullptr, &connection, 1, KivCrypto::Key(0)) == 0;
    bytes = connection.SentByteCount();
    return ok;
  });
  const double ffmpeg = BestSeconds([&] {
    return kivtest::RunCommand("ffmpeg -v error -i '" + flac + "' -b:a 128k -f mp3 - > /dev/null") == 0;
  });
  const double lame = BestSeconds([&] {
    return kivtest::RunCommand("lame --silent -b 128 '" + wav + "' - > /dev/null") == 0;
  });
  if (ours < 0 || ffmpeg < 0 || lame < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("chain %.3f s (%llu bytes), ffmpeg %.3f s, lame %.3f s\n", ours,
              static_cast<unsigned long long>(bytes), ffmpeg, lame);
  std::printf("chain/ffmpeg %.2f, chain/lame %.2f\n", ours / ffmpeg, ours / lame);
  return 0;
}
