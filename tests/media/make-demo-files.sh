#!/usr/bin/env bash
# Builds the demo buddy's 36 files into DIR: for the track of remote id r (2 to 13) and
# n = r - 1 "n-32.mp3", "n-64.mp3" and "n-128.mp3", a sox tone of the track's length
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
for tool in sox lame; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (tools/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"

# Seconds of each track, in remote id order (2 to 13).
seconds=(125 279 198 143 231 167 254 189 212 156 240 176)
encode() {  # remote id less one, seconds
  local n=$1 length=$2 wav="$out/$1.wav"
  sox -q -n -r 44100 -c 2 -b 16 "$wav" synth "$length" sine $((220 + 40 * n)) gain -6
  for rate in 32 64 128; do
    lame --quiet --cbr -b "$rate" -q 9 --resample 44.1 "$wav" "$out/$n-$rate.mp3"
  done
  rm -f "$wav"
}
# Two tracks at a time: CI has two cores.
for n in "${!seconds[@]}"; do
  encode "$((n + 1))" "${seconds[$n]}" &
  if (( n % 2 == 1 )); then wait; fi
done
wait
echo "$hash" > "$out/.stamp"
