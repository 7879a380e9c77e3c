#!/usr/bin/env bash
# Builds the demo buddy's 36 files into DIR: for the track of remote id r (2 to 13) and
# n = r - 1 "n-32.mp3", "n-64.mp3" and "n-128.mp3", a stereo tone of the track's length
# encoded by lame at 32, 64 and 128 kbit/s. The lengths are those of the built-in
# catalogue, whose sizes are those of the 128 kbit/s files (a test checks both). The work
# is skipped while DIR holds a stamp with the hash of this script.
#   tests/media/make-demo-files.sh DIR
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
out=$1
hash=$(sha256sum "$0" | cut -d' ' -f1)
if [[ -f $out/.stamp && $(cat "$out/.stamp") == "$hash" ]]; then
  echo "demo files up to date in $out"
  exit 0
fi
for tool in python3 lame; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (tools/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"

# Seconds of each track, in remote id order (2 to 13).
seconds=(125 279 198 143 231 167 254 189 212 156 240 176)

# One track: its tone (220 + 40 n Hz at -6 dB; a whole number of hertz, so one second of
# samples repeats exactly) as a WAV file, encoded at each rate. A CBR file's size depends
# only on its length and rate: simple stereo and no ReplayGain analysis take a third less
# of lame's time than joint stereo with it, for the same bytes.
encode() {  # remote id less one, seconds
  local n=$1 length=$2 wav="$out/$1.wav"
  python3 -c '
import math, struct, sys, wave
path, hertz, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
second = b"".join(struct.pack("<hh", v, v) for v in
                  (round(16384 * math.sin(2 * math.pi * hertz * i / 44100)) for i in range(44100)))
with wave.open(path, "wb") as out:
    out.setnchannels(2)
    out.setsampwidth(2)
    out.setframerate(44100)
    out.writeframes(second * seconds)
' "$wav" "$((220 + 40 * n))" "$length"
  for rate in 128 64 32; do
    lame --quiet -m s --noreplaygain --cbr -b "$rate" -q 9 --resample 44.1 "$wav" "$out/$n-$rate.mp3"
  done
  rm -f "$wav"
}
export -f encode
export out

# A job a track, the longest first, as many at a time as there are cores.
for n in "${!seconds[@]}"; do
  echo "${seconds[$n]} $((n + 1))"
done | sort -rn | xargs -P "$(nproc)" -L 1 bash -c 'encode "$2" "$1"' _
echo "$hash" > "$out/.stamp"
