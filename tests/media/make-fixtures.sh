#!/usr/bin/env bash
# Builds every media fixture of the tests into DIR from Debian command-line tools. Nothing
# it makes is checked in. The work is skipped while DIR holds a stamp with the hash of this
# script and of its byte-rewriting helper.
#   tests/media/make-fixtures.sh DIR
# Most of the cost is the tools' start-up (ffmpeg, exiftool and eyeD3 take 0.3-0.8 s of CPU
# each before any work), so each of those runs once or twice with many outputs, and the
# photos and the music are made side by side.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
kit=$(cd "$(dirname "$0")" && pwd)
out=$1
[[ $out == /* ]] || out=$PWD/$out  # craft.py runs in the folder
hash=$(cat "$kit/make-fixtures.sh" "$kit/craft.py" | sha256sum | cut -d' ' -f1)
if [[ -f $out/.stamp && $(cat "$out/.stamp") == "$hash" ]]; then
  echo "media fixtures up to date in $out"
  exit 0
fi
for tool in convert exiftool python3 ffmpeg lame flac metaflac id3v2 eyeD3 AtomicParsley mid3v2; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (tools/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"
cd "$out"
export TZ=UTC

# eyeD3 once for each line of standard input (its arguments, split as a shell would) in one
# interpreter; stops at the first command that fails.
eyed3_batch() {
  python3 -c '
import contextlib, io, shlex, sys
import eyed3.main
from eyed3.utils.log import initLogging
initLogging()
for number, line in enumerate(sys.stdin, 1):
    argv = shlex.split(line)
    if not argv:
        continue
    args, _, config = eyed3.main.parseCommandLine(argv)
    with contextlib.redirect_stdout(io.StringIO()):
        status = eyed3.main.main(args, config)
    if status:
        sys.exit("eyeD3 command %d failed (%d): %s" % (number, status, line.strip()))
'
}

# Small images: a gradient is enough for a decoder and keeps the files tiny.
img() { convert -size "$1" gradient:red-blue "${@:3}" "$2"; }

# Album art, used by both halves: a photo-like cover, a tiny one that cannot be made
# smaller, a big one; pictures of other types, each different, so a test tells which one
# was chosen.
convert -seed 7 -size 400x400 plasma:fractal -quality 95 cover.jpg
img 20x20 tiny-cover.jpg -quality 30
convert -seed 9 -size 700x700 plasma:fractal -quality 97 big-cover.jpg
img 30x30 back.png
img 40x20 other.jpg -quality 90

# --- photos -------------------------------------------------------------------------
photos() {
  img 64x48 base.jpg -density 300 -units PixelsPerInch
  # TIFF with GPS (read for JPEG only), GIF and PNG with a comment, a plain BMP. The GIF's
  # palette is chosen without dithering: dithering costs this ImageMagick a second.
  img 40x30 gps.tif -compress none
  img 32x16 comment.gif +dither -colors 256 -set comment "Gif comment"
  img 32x16 comment.png -density 72 -units PixelsPerInch
  img 24x12 BMP3:plain.bmp -type TrueColor -density 72 -units PixelsPerInch
  cp base.jpg picture.j2k
  # Formats that FreeImage cannot read without their pixels: their sizes come from their headers.
  for format in sgi wbmp xbm dds mng; do
    img 20x10 "$format:small.$format" -depth 8
  done
  # Scaling sources.
  img 640x480 medium.jpg -quality 85
  img 640x480 medium.png
  convert -size 64x48 gradient:'rgba(255,0,0,0.2)'-'rgba(0,0,255,1)' -type TrueColorAlpha \
      PNG32:alpha.png
  convert -seed 7 -size 300x300 plasma:fractal -alpha set -channel A -evaluate set 60% +channel \
      PNG32:alpha-cover.png

  # exiftool's XMP packets: the Microsoft namespace is named without its closing slash by
  # exiftool, so that packet is written whole.
  cat > subject-ms.xmp <<'XMP'
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
 <rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:MicrosoftPhoto="http://ns.microsoft.com/photo/1.0/">
  <dc:subject><rdf:Bag><rdf:li>plain</rdf:li><rdf:li>semi;colon</rdf:li></rdf:Bag></dc:subject>
  <MicrosoftPhoto:LastKeywordXMP><rdf:Bag><rdf:li>people/ann</rdf:li><rdf:li>places</rdf:li>
  </rdf:Bag></MicrosoftPhoto:LastKeywordXMP>
  <MicrosoftPhoto:DateAcquired>2010-01-02T03:04:05Z</MicrosoftPhoto:DateAcquired>
 </rdf:Description></rdf:RDF></x:xmpmeta>
XMP
  # A date that is no date: reading it fails, which ends the XMP step.
  cat > xmp-stop.xmp <<'XMP'
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
 <rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:tiff="http://ns.adobe.com/tiff/1.0/">
  <dc:creator><rdf:Seq><rdf:li>Early Creator</rdf:li></rdf:Seq></dc:creator>
  <tiff:Make>Xmp Make</tiff:Make>
  <exif:DateTimeDigitized xmlns:exif="http://ns.adobe.com/exif/1.0/">not a date</exif:DateTimeDigitized>
  <exif:UserComment xmlns:exif="http://ns.adobe.com/exif/1.0/"><rdf:Alt>
   <rdf:li xml:lang="x-default">Never read</rdf:li></rdf:Alt></exif:UserComment>
 </rdf:Description></rdf:RDF></x:xmpmeta>
XMP
  # One exiftool for every tag, its commands run in order: "-o NEW OLD" writes NEW as OLD
  # with the tags (OLD is written earlier when it was tagged too); "-overwrite_original"
  # (in place, no "<name>_original" copy) only where no "-o" is given, as with it exiftool
  # would move OLD.
  local tags=(
    -EXIF:Artist="Ann Artist" -EXIF:Make="Kiv Camera Co" -EXIF:Model="KC-1"
      -EXIF:DateTimeOriginal="2009:07:14 18:30:00" -EXIF:Orientation#=6
      -EXIF:UserComment="Exif comment"
      -EXIF:GPSLatitude="48 51 29.5" -EXIF:GPSLatitudeRef=N
      -EXIF:GPSLongitude="2 17 40" -EXIF:GPSLongitudeRef=E
      -IPTC:Caption-Abstract="Tower at dusk" -IPTC:Keywords=tower -IPTC:Keywords=dusk
      -o exif.jpg base.jpg -execute
    -EXIF:GPSLatitudeRef=S -o gps-south.jpg exif.jpg -execute
    -EXIF:GPSLongitudeRef= -o gps-no-lonref.jpg exif.jpg -execute
    # XMP with a zone after the Exif date: the XMP value, converted to UTC, wins.
    -XMP-exif:DateTimeOriginal="2009:07:14 18:30:00+02:00" -XMP-dc:Creator="Xavier Xmp"
      -XMP-dc:Title="Xmp title" -XMP-dc:Description="Xmp description" -o xmp-date.jpg exif.jpg -execute
    # Texts beyond ASCII: UTF-8 as tools write them today (IPTC declaring it), and Latin-1
    # as older cameras did; a Make padded to its field's width.
    -EXIF:Artist="Zoë Café" -EXIF:Make="Canon   " -EXIF:Model="Ñandú 5  "
      -IPTC:CodedCharacterSet=UTF8 -IPTC:Caption-Abstract="Luísa à la plage"
      -IPTC:Keywords=café -IPTC:Keywords=Zoë -o utf8-texts.jpg base.jpg -execute
    -charset exif=Latin -charset iptc=Latin -EXIF:Artist="Zoë" -EXIF:Make="Café Optics"
      -IPTC:Caption-Abstract="Luísa" -IPTC:Keywords=été -o latin1-texts.jpg base.jpg -execute
    # IPTC dates of 8 and of 7 characters (craft.py cuts the date of the second).
    -IPTC:DateCreated=2009:07:14 -IPTC:TimeCreated=18:30:00+02:00 -o iptc-date.jpg base.jpg -execute
    # Keywords: dc:subject alone, then with the Microsoft list that wins over it.
    -XMP-dc:Subject=plain -XMP-dc:Subject="semi;colon" -XMP-dc:Subject='say "cheese"'
      -XMP-dc:Subject='"quoted' -o subject.jpg base.jpg -execute
    "-XMP<=subject-ms.xmp" -o subject-ms.jpg base.jpg -execute
    "-XMP<=xmp-stop.xmp" -o xmp-stop.jpg exif.jpg -execute
    -EXIF:Artist="Tiff Artist" -EXIF:GPSLatitude=48.858194 -EXIF:GPSLatitudeRef=N
      -EXIF:GPSLongitude=2.294444 -EXIF:GPSLongitudeRef=E -overwrite_original gps.tif -execute
    -PNG:Comment="Png comment" -XMP-dc:Creator="Png Creator" -XMP-tiff:Make="Png Camera"
      -overwrite_original comment.png
  )
  exiftool "${tags[@]}" -common_args -q -q
  rm subject-ms.xmp xmp-stop.xmp
  # Hostile photos (byte rewrites).
  python3 "$kit/craft.py" photos "$out"
}

# The largest image alone: it is most of the photos' time.
large() { img 4000x3000 large.jpg -quality 85; }

# --- music ----------------------------------------------------------------------------
# Three seconds of tone: long enough for whole-second durations, small as MP3; fuzz seeds
# under 4 KiB (copied into fuzz/corpus) from a tenth of a second.
waves() {
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=3" -f lavfi -i "sine=frequency=330:duration=3" \
      -map 0 -ac 2 -ar 44100 -bitexact tone.wav \
      -map 1 -ac 1 -ar 44100 -bitexact tone-mono.wav
  ffmpeg -v error -i tone.wav -c:a pcm_s24le -bitexact tone24.wav -t 0.1 -bitexact seed.wav \
      -t 0.05 -ar 8000 -bitexact seed8k.wav
  # Twelve seconds of loud and quiet noise over a tone: a VBR encoder's rate varies with it.
  ffmpeg -v error -f lavfi -i "anoisesrc=d=12:c=pink:a=0.3:seed=5" -f lavfi -i "sine=f=300:d=12" \
      -filter_complex "[0][1]amix=inputs=2,volume='if(lt(mod(t,4),2),1,0.1)':eval=frame" \
      -ac 2 -ar 44100 -bitexact music.wav
}

mp3s() {
  mp3() { lame --quiet "$@"; }
  mp3 -b 128 tone.wav cbr.mp3
  mp3 -b 64 -m m tone-mono.wav mono.mp3
  mp3 -V 4 tone.wav vbr-xing.mp3
  mp3 -V 4 -t tone.wav vbr-noxing.mp3
  mp3 -b 64 -t tone.wav plain.mp3
  mp3 -b 128 --resample 48 tone.wav cbr48.mp3
  mp3 -b 64 --id3v2-only --tt "Lame Title" --ta "Lame Artist" --tl "Lame Album" --ty 2009 \
      --tn 3/12 --tg Rock --tc "Lame comment" --ti cover.jpg tone.wav lame-tags.mp3
  # Durations against ffprobe: VBR, ABR and CBR behind album art (whose bytes are no
  # audio), mono, MPEG-2 and MPEG-2.5 VBR (id3lib takes 25 and 28 s for their 12); vbri.mp3 is
  # vbr-art.mp3 with a VBRI header, which id3lib does not read (craft.py).
  mp3 -V 2 --ti cover.jpg music.wav vbr-art.mp3
  mp3 --abr 128 --ti cover.jpg music.wav abr-art.mp3
  mp3 -b 192 --ti cover.jpg music.wav cbr-art.mp3
  mp3 -V 5 --resample 22.05 -m m music.wav vbr-22k-mono.mp3
  mp3 -V 9 --resample 32 -m m music.wav vbr-32k-mono.mp3
  mp3 -V 7 --resample 8 music.wav vbr-8k.mp3
  mp3 -b 32 --resample 16 seed.wav seeds/cbr.mp3
  mp3 -V 9 --resample 16 seed.wav seeds/vbr-xing.mp3
  # id3v2 writes ID3v2.3 frames as given; id3lib reads no ID3v2.4, so eyeD3 writes 2.3 too.
  v2() { local file=$1; shift; cp plain.mp3 "$file"; id3v2 -2 "$@" "$file" >/dev/null; }
  v2 track-3.mp3 --TRCK 3 --TPOS 2
  v2 track-3of12.mp3 --TRCK 3/12 --TPOS 2/3
  v2 genre-17.mp3 --TCON "(17)"
  v2 genre-17rock.mp3 --TCON "(17)Rock"
  v2 genre-200nu.mp3 --TCON "(200)Nu Metal"
  v2 genre-200x.mp3 --TCON "(200)X"
  v2 genre-999.mp3 --TCON "(999)"
  v2 genre-text.mp3 --TCON "Blues Rock"
  v2 tpe2-only.mp3 --TPE2 "Band Only"
  v2 album.mp3 --TALB "Some Album"
  v2 numbers.mp3 --TYER 1999 --TBPM 120 --TIT2 "Numbers"
  v2 comm.mp3 -c "":"Empty description":"eng"
  v2 comm-empty.mp3 -c "":"Empty description":"eng"
  v2 latin1.mp3
  v2 utf16.mp3
  v2 tcmp.mp3
  cp plain.mp3 v24.mp3
  cp plain.mp3 v24-utf16be.mp3
  v2 apic-front.mp3
  v2 apic-other.mp3
  v2 apic-back.mp3
  v2 apic-leaflet.mp3
  v2 art-big.mp3
  v2 art-tiny.mp3
  # The tag forms users' tools write, each with the same texts beyond ASCII (Latin-1, so
  # that the ID3v1 copies hold them too): LAME's default ID3v2.3 UTF-16 with ID3v1, its
  # ID3v2-only and Latin-1 forms, ID3v1 alone; ffmpeg's ID3v2.4 UTF-8 (with and without
  # ID3v1); mutagen's ID3v2.4 UTF-16BE is written below.
  local texts=(--tt "Ørsted Über" --ta "Bjørk Ærø" --tl "Tëst Ålbum")
  mp3 -b 64 "${texts[@]}" tone.wav form-lame.mp3
  mp3 -b 64 --id3v2-only "${texts[@]}" tone.wav form-lame-v2only.mp3
  mp3 -b 64 --id3v2-latin1 "${texts[@]}" tone.wav form-lame-latin1.mp3
  mp3 -b 64 --id3v1-only "${texts[@]}" tone.wav form-lame-v1only.mp3
  # Given an ID3v2 title by craft.py: the ID3v1 fields fill what the ID3v2 frames leave out.
  mp3 -b 64 --id3v1-only "${texts[@]}" --ty 1999 --tn 4 --tg Jazz tone.wav form-v1-fills.mp3
  ffmpeg -v error -i plain.mp3 -c copy -metadata title="Ørsted Über" -metadata artist="Bjørk Ærø" \
      -metadata album="Tëst Ålbum" form-ffmpeg-v24.mp3 \
      -c copy -metadata title="Ørsted Über" -metadata artist="Bjørk Ærø" -metadata album="Tëst Ålbum" \
      -write_id3v1 1 form-ffmpeg-v24-v1.mp3
  cp plain.mp3 form-mutagen-utf16be.mp3
  cp seeds/cbr.mp3 seeds/tags.mp3
  id3v2 -2 --TRCK 3/12 --TPOS 1/2 --TCON "(17)Rock" --TPE2 Band --TYER 1999 -c "COMM":"Seed":"eng" \
      seeds/tags.mp3 >/dev/null
  cp seeds/cbr.mp3 seeds/v24.mp3
  # One eyeD3 for all, a command a line. ID3v2.4, which id3lib skips: UTF-8 and UTF-16BE
  # texts, a recording date, art.
  eyed3_batch <<'EYED3'
-Q --to-v2.3 --add-comment "Taken comment:COMM:eng" comm.mp3
-Q --to-v2.3 --encoding latin1 -t "Café Crème" -a "Zoë" -A "Ålbum" latin1.mp3
-Q --to-v2.3 --encoding utf16 -t "Tïtle ☃" -a "Ärtist 𝄞" -A "Ålbum" utf16.mp3
-Q --to-v2.3 --text-frame TCMP:1 -t "Compiled" tcmp.mp3
-Q --encoding utf8 -t "Tïtle ☃" -a "Ärtist 𝄞" -A "Ålbum" --recording-date 2009 -n 3 -N 12 -G Rock --add-comment "Taken comment:COMM:eng" --text-frame TCMP:1 --add-image cover.jpg:FRONT_COVER:front v24.mp3
-Q --encoding utf16-be -t "Tïtle ☃" -a "Ärtist 𝄞" --add-comment "Be comment:COMM:eng" v24-utf16be.mp3
-Q --to-v2.3 --add-image back.png:BACK_COVER:back --add-image other.jpg:OTHER:other --add-image cover.jpg:FRONT_COVER:front apic-front.mp3
-Q --to-v2.3 --add-image back.png:BACK_COVER:back --add-image other.jpg:OTHER:other apic-other.mp3
-Q --to-v2.3 --add-image back.png:BACK_COVER:back apic-back.mp3
-Q --to-v2.3 --add-image other.jpg:LEAFLET:leaflet apic-leaflet.mp3
-Q --to-v2.3 --add-image big-cover.jpg:FRONT_COVER:front art-big.mp3
-Q --to-v2.3 --add-image tiny-cover.jpg:FRONT_COVER:front art-tiny.mp3
-Q --to-v2.3 --encoding utf16 -t "Tïtle" --text-frame TCMP:1 --add-image tiny-cover.jpg:FRONT_COVER:front seeds/tags.mp3
-Q --encoding utf8 -t "Tïtle" -a "Ärtist" --recording-date 2009 --add-comment "c:COMM:eng" --add-image tiny-cover.jpg:FRONT_COVER:front --no-max-padding seeds/v24.mp3
EYED3
}

# FLAC: metaflac writes the comments; a lower-case name must still be found.
flacs() {
  fl() { flac -s -f --no-seektable "${@:3}" "$1" -o "$2"; }
  fl tone.wav stereo.flac
  metaflac --set-tag=TITLE="Flac Title" --set-tag=ARTIST="Flac Artist" --set-tag=ALBUM="Flac Album" \
      --set-tag=COMMENT="Flac comment" --set-tag=DATE=2009-05-01 --set-tag=tracknumber=05 \
      --set-tag=GENRE="Flac Genre" --import-picture-from="3||||cover.jpg" stereo.flac
  fl tone.wav bad-utf8.flac
  metaflac --set-tag=TITLE="Bad__x" --set-tag=ARTIST="Good Artist" bad-utf8.flac
  fl tone.wav art-big.flac
  metaflac --import-picture-from="3||||big-cover.jpg" art-big.flac
  fl tone.wav art-tiny.flac
  metaflac --import-picture-from="3||||tiny-cover.jpg" art-tiny.flac
  fl tone.wav plain.flac
  fl tone.wav art-0x0.flac
  fl tone-mono.wav mono.flac
  fl tone24.wav bits24.flac
  fl seed8k.wav seeds/tags.flac --no-padding
  metaflac --dont-use-padding --set-tag=TITLE=Seed --set-tag=tracknumber=05 --set-tag=DATE=2009 \
      --import-picture-from="3||||tiny-cover.jpg" seeds/tags.flac
}

# MPEG-4: AAC-LC with brand "M4A " (the iPod muxer), "mp42" and "isom" (ffmpeg's mp4 default);
# moov after mdat (ffmpeg's default) and before it; Apple Lossless; an audiobook; two tracks.
# One ffmpeg encodes every output.
mp4s() {
  local aac=(-c:a aac -b:a 64k -bitexact)
  ffmpeg -v error -i tone.wav -i tone-mono.wav -i seed.wav -i seed8k.wav \
      -map 0 "${aac[@]}" -f ipod aac.m4a \
      -map 0 "${aac[@]}" -f ipod -movflags +faststart aac-faststart.m4a \
      -map 1 "${aac[@]}" -f ipod aac-mono.m4a \
      -map 0 "${aac[@]}" -f mp4 -brand mp42 aac-mp42.m4a \
      -map 0 "${aac[@]}" -f mp4 aac-isom.m4a \
      -map 0 "${aac[@]}" -f ipod book.m4b \
      -map 0 -map 1 "${aac[@]}" -f mp4 two-tracks.m4p \
      -map 0 -c:a alac -sample_fmt s16p -bitexact -f ipod alac.m4a \
      -map 0 -t 0.5 -c:a wmav2 tone.wma \
      -map 2 -ar 8000 -ac 1 -c:a aac -b:a 16k -bitexact -f ipod seeds/aac.m4a \
      -map 3 -ac 1 -c:a alac -sample_fmt s16p -bitexact -f ipod seeds/alac.m4a
  # Tags and covers by AtomicParsley (it moves moov before mdat); gnre for a genre of the
  # ID3v1 list, a text genre otherwise; two covers, the first one counts.
  ap() { local file=$1; shift; cp "${file%%:*}" "${file##*:}"; AtomicParsley "${file##*:}" "$@" --overWrite >/dev/null; }
  ap aac.m4a:tags.m4a --title "Mp4 Title" --artist "Mp4 Artist" --albumArtist "Mp4 Band" \
      --composer "Mp4 Composer" --album "Mp4 Album" --comment "Mp4 comment" --year 2009-05-01 \
      --genre Rock --tracknum 3/12 --disk 1/2 --bpm 120 --compilation true \
      --artwork cover.jpg --artwork tiny-cover.jpg
  ap alac.m4a:alac-tags.m4a --title "Lossless" --genre "Blues Rock" --tracknum 4 --artwork big-cover.jpg
  ap aac.m4a:bad-utf8.m4a --title "Bad__x" --artist "Good Artist"
  ap aac.m4a:art-tiny.m4a --artwork tiny-cover.jpg
  ap book.m4b:book-tags.m4b --title "Chapter" --artwork cover.jpg
  ap seeds/aac.m4a:seeds/tags.m4a --title "Tïtle" --genre Rock --tracknum 3/12 --disk 1/2 --bpm 9 \
      --compilation true --year 2009 --artwork tiny-cover.jpg
}

# Sources of transcoded replies: 20 s whose tone steps up every second (300 Hz + 40 Hz a
# second), so that a lost or shifted second shows; AAC at the rates between and on MP3's
# own, Apple Lossless, FLAC of a plain tone (a low rate) and with noise (a high one), an MP3
# above the usual requested rate.
steps() {
  local tone="0.4*sin(2*PI*(300+40*floor(t))*t)"
  local aac=()
  for rate in 96 122 128 138 152 156 192 320; do
    aac+=(-map 0 -c:a aac -b:a "${rate}k" -bitexact -f ipod "steps-aac$rate.m4a")
  done
  local noisy="$tone+0.05*(random(0)-0.5)"
  ffmpeg -v error -f lavfi -i "aevalsrc=exprs='$tone|$tone':s=44100:d=20" \
      -f lavfi -i "aevalsrc=exprs='$noisy|$noisy':s=44100:d=20" \
      "${aac[@]}" -map 0 -c:a alac -sample_fmt s16p -bitexact -f ipod steps-alac.m4a \
      -map 0 -c:a flac -sample_fmt s16 -bitexact steps.flac \
      -map 1 -c:a flac -sample_fmt s16 -bitexact steps-noisy.flac \
      -map 0 -c:a pcm_s16le -bitexact steps.wav
  lame --quiet -b 192 steps.wav steps-192.mp3
  rm steps.wav
}

# Each part in the background; a failed part fails the kit (errexit holds in each).
pids=()
spawn() { "$@" & pids+=($!); }
wait_parts() {
  local pid failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  pids=()
  ((failed == 0)) || { echo "media fixtures: a part failed" >&2; exit 1; }
}
mkdir seeds
spawn large
spawn photos
waves
spawn mp3s
spawn flacs
spawn mp4s
spawn steps
wait_parts
rm tone.wav tone-mono.wav tone24.wav seed.wav seed8k.wav music.wav

# --- mutagen: UTF-16BE ID3v2.4 texts; a FLAC picture declaring 0x0 (its default) -----------
python3 - <<'PY'
from mutagen.id3 import ID3, TIT2, TPE1, TALB
from mutagen.flac import FLAC, Picture
tag = ID3()
tag.add(TIT2(encoding=2, text="Ørsted Über"))
tag.add(TPE1(encoding=2, text="Bjørk Ærø"))
tag.add(TALB(encoding=2, text="Tëst Ålbum"))
tag.save("form-mutagen-utf16be.mp3", v2_version=4)
flac = FLAC("art-0x0.flac")
picture = Picture()
picture.type = 3
picture.mime = "image/jpeg"
with open("cover.jpg", "rb") as f:
    picture.data = f.read()
flac.add_picture(picture)
flac.save()
PY

# --- hostile music (byte rewrites) ------------------------------------------------------
python3 "$kit/craft.py" music "$out"
python3 "$kit/craft.py" mp4 "$out"

echo "$hash" > .stamp
echo "media fixtures built in $out"
