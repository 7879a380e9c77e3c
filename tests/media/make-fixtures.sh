#!/usr/bin/env bash
# Builds every media fixture of the tests into DIR from Debian command-line tools. Nothing
# it makes is checked in. The work is skipped while DIR holds a stamp with the hash of this
# script and of its byte-rewriting helper.
#   tests/media/make-fixtures.sh DIR
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
kit=$(cd "$(dirname "$0")" && pwd)
out=$1
hash=$(cat "$kit/make-fixtures.sh" "$kit/craft.py" | sha256sum | cut -d' ' -f1)
if [[ -f $out/.stamp && $(cat "$out/.stamp") == "$hash" ]]; then
  echo "media fixtures up to date in $out"
  exit 0
fi
for tool in convert exiftool python3 ffmpeg lame flac metaflac id3v2 eyeD3 AtomicParsley; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (tools/install-deps.sh)" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"
cd "$out"
export TZ=UTC
# exiftool writes in place without keeping "<name>_original" copies.
tag() { exiftool -q -q -overwrite_original "$@"; }

# --- photos -------------------------------------------------------------------------
# Small images: a gradient is enough for a decoder and keeps the files tiny.
img() { convert -size "$1" gradient:red-blue "${@:3}" "$2"; }

img 64x48 base.jpg -density 300 -units PixelsPerInch
cp base.jpg exif.jpg
tag -EXIF:Artist="Ann Artist" -EXIF:Make="Kiv Camera Co" -EXIF:Model="KC-1" \
    -EXIF:DateTimeOriginal="2009:07:14 18:30:00" -EXIF:Orientation#=6 \
    -EXIF:UserComment="Exif comment" \
    -EXIF:GPSLatitude="48 51 29.5" -EXIF:GPSLatitudeRef=N \
    -EXIF:GPSLongitude="2 17 40" -EXIF:GPSLongitudeRef=E \
    -IPTC:Caption-Abstract="Tower at dusk" -IPTC:Keywords=tower -IPTC:Keywords=dusk \
    exif.jpg
cp exif.jpg gps-south.jpg
tag -EXIF:GPSLatitudeRef=S gps-south.jpg
cp exif.jpg gps-no-lonref.jpg
tag -EXIF:GPSLongitudeRef= gps-no-lonref.jpg
# XMP with a zone after the Exif date: the XMP value, converted to UTC, wins.
cp exif.jpg xmp-date.jpg
tag -XMP-exif:DateTimeOriginal="2009:07:14 18:30:00+02:00" -XMP-dc:Creator="Xavier Xmp" \
    -XMP-dc:Title="Xmp title" -XMP-dc:Description="Xmp description" xmp-date.jpg
# Texts beyond ASCII: UTF-8 as tools write them today (IPTC declaring it), and Latin-1 as
# older cameras did; a Make padded to its field's width.
cp base.jpg utf8-texts.jpg
tag -EXIF:Artist="Zoë Café" -EXIF:Make="Canon   " -EXIF:Model="Ñandú 5  " \
    -IPTC:CodedCharacterSet=UTF8 -IPTC:Caption-Abstract="Luísa à la plage" \
    -IPTC:Keywords=café -IPTC:Keywords=Zoë utf8-texts.jpg
cp base.jpg latin1-texts.jpg
tag -charset exif=Latin -charset iptc=Latin -EXIF:Artist="Zoë" -EXIF:Make="Café Optics" \
    -IPTC:Caption-Abstract="Luísa" -IPTC:Keywords=été latin1-texts.jpg
# IPTC dates of 8 and of 7 characters (craft.py cuts the date of the second).
cp base.jpg iptc-date.jpg
tag -IPTC:DateCreated=2009:07:14 -IPTC:TimeCreated=18:30:00+02:00 iptc-date.jpg
# Keywords: dc:subject alone, then with the Microsoft list that wins over it.
cp base.jpg subject.jpg
tag -XMP-dc:Subject=plain -XMP-dc:Subject="semi;colon" -XMP-dc:Subject='say "cheese"' \
    -XMP-dc:Subject='"quoted' subject.jpg
# exiftool names the Microsoft namespace without its closing slash: the packet is written whole.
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
cp base.jpg subject-ms.jpg
tag "-XMP<=subject-ms.xmp" subject-ms.jpg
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
cp exif.jpg xmp-stop.jpg
tag "-XMP<=xmp-stop.xmp" xmp-stop.jpg
rm subject-ms.xmp xmp-stop.xmp
# TIFF with GPS (read for JPEG only), GIF and PNG with a comment, a plain BMP.
img 40x30 gps.tif -compress none
tag -EXIF:Artist="Tiff Artist" -EXIF:GPSLatitude=48.858194 -EXIF:GPSLatitudeRef=N \
    -EXIF:GPSLongitude=2.294444 -EXIF:GPSLongitudeRef=E gps.tif
img 32x16 comment.gif -set comment "Gif comment"
img 32x16 comment.png -density 72 -units PixelsPerInch
tag -PNG:Comment="Png comment" -XMP-dc:Creator="Png Creator" -XMP-tiff:Make="Png Camera" comment.png
img 24x12 BMP3:plain.bmp -type TrueColor -density 72 -units PixelsPerInch
cp base.jpg picture.j2k
# Formats that FreeImage cannot read without their pixels: their sizes come from their headers.
for format in sgi wbmp xbm dds mng; do
  img 20x10 "$format:small.$format" -depth 8
done

# Scaling sources.
img 4000x3000 large.jpg -quality 85
img 640x480 medium.jpg -quality 85
img 640x480 medium.png
convert -size 64x48 gradient:'rgba(255,0,0,0.2)'-'rgba(0,0,255,1)' -type TrueColorAlpha \
    PNG32:alpha.png
# Album art: a photo-like cover, and a tiny one that cannot be made smaller.
convert -seed 7 -size 400x400 plasma:fractal -quality 95 cover.jpg
img 20x20 tiny-cover.jpg -quality 30
convert -seed 7 -size 300x300 plasma:fractal -alpha set -channel A -evaluate set 60% +channel \
    PNG32:alpha-cover.png

# --- hostile photos (byte rewrites) ------------------------------------------------------
python3 "$kit/craft.py" photos "$out"

# --- music ----------------------------------------------------------------------------
# Three seconds of tone: long enough for whole-second durations, small as MP3.
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=3" -ac 2 -ar 44100 -bitexact tone.wav
ffmpeg -v error -f lavfi -i "sine=frequency=330:duration=3" -ac 1 -ar 44100 -bitexact tone-mono.wav
ffmpeg -v error -i tone.wav -c:a pcm_s24le -bitexact tone24.wav
mp3() { lame --quiet "$@"; }
mp3 -b 128 tone.wav cbr.mp3
mp3 -b 64 -m m tone-mono.wav mono.mp3
mp3 -V 4 tone.wav vbr-xing.mp3
mp3 -V 4 -t tone.wav vbr-noxing.mp3
mp3 -b 64 -t tone.wav plain.mp3
mp3 -b 128 --resample 48 tone.wav cbr48.mp3
mp3 -b 64 --id3v2-only --tt "Lame Title" --ta "Lame Artist" --tl "Lame Album" --ty 2009 \
    --tn 3/12 --tg Rock --tc "Lame comment" --ti cover.jpg tone.wav lame-tags.mp3
# id3v2 writes ID3v2.3 frames as given; id3lib reads no ID3v2.4, so eyeD3 writes 2.3 too.
v2() { local file=$1; shift; cp plain.mp3 "$file"; id3v2 -2 "$@" "$file" >/dev/null; }
eye() { local file=$1; shift; eyeD3 -Q --to-v2.3 "$@" "$file" >/dev/null; }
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
eye comm.mp3 --add-comment "Taken comment:COMM:eng"
v2 comm-empty.mp3 -c "":"Empty description":"eng"
v2 latin1.mp3
eye latin1.mp3 --encoding latin1 -t "Café Crème" -a "Zoë" -A "Ålbum"
v2 utf16.mp3
eye utf16.mp3 --encoding utf16 -t "Tïtle ☃" -a "Ärtist 𝄞" -A "Ålbum"
v2 tcmp.mp3
eye tcmp.mp3 --text-frame TCMP:1 -t "Compiled"
# ID3v2.4, which id3lib skips: UTF-8 and UTF-16BE texts, a recording date, art.
cp plain.mp3 v24.mp3
eyeD3 -Q --encoding utf8 -t "Tïtle ☃" -a "Ärtist 𝄞" -A "Ålbum" --recording-date 2009 -n 3 -N 12 \
    -G Rock --add-comment "Taken comment:COMM:eng" --text-frame TCMP:1 \
    --add-image cover.jpg:FRONT_COVER:front v24.mp3 >/dev/null
cp plain.mp3 v24-utf16be.mp3
eyeD3 -Q --encoding utf16-be -t "Tïtle ☃" -a "Ärtist 𝄞" --add-comment "Be comment:COMM:eng" \
    v24-utf16be.mp3 >/dev/null
# Pictures of several types; each image differs, so a test tells which one was chosen.
img 30x30 back.png
img 40x20 other.jpg -quality 90
convert -seed 9 -size 700x700 plasma:fractal -quality 97 big-cover.jpg
v2 apic-front.mp3
eye apic-front.mp3 --add-image back.png:BACK_COVER:back --add-image other.jpg:OTHER:other \
    --add-image cover.jpg:FRONT_COVER:front
v2 apic-other.mp3
eye apic-other.mp3 --add-image back.png:BACK_COVER:back --add-image other.jpg:OTHER:other
v2 apic-back.mp3
eye apic-back.mp3 --add-image back.png:BACK_COVER:back
v2 apic-leaflet.mp3
eye apic-leaflet.mp3 --add-image other.jpg:LEAFLET:leaflet
v2 art-big.mp3
eye art-big.mp3 --add-image big-cover.jpg:FRONT_COVER:front
v2 art-tiny.mp3
eye art-tiny.mp3 --add-image tiny-cover.jpg:FRONT_COVER:front
ffmpeg -v error -i tone.wav -t 0.5 -c:a wmav2 tone.wma

# FLAC: metaflac writes the comments; a lower-case name must still be found.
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
fl tone-mono.wav mono.flac
fl tone24.wav bits24.flac
# Fuzz seeds under 4 KiB (copied into fuzz/corpus): a tenth of a second, tags and art.
ffmpeg -v error -i tone.wav -t 0.1 -bitexact seed.wav
ffmpeg -v error -i tone.wav -t 0.05 -ar 8000 -bitexact seed8k.wav
mkdir -p seeds
mp3 -b 32 --resample 16 seed.wav seeds/cbr.mp3
mp3 -V 9 --resample 16 seed.wav seeds/vbr-xing.mp3
cp seeds/cbr.mp3 seeds/tags.mp3
id3v2 -2 --TRCK 3/12 --TPOS 1/2 --TCON "(17)Rock" --TPE2 Band --TYER 1999 -c "COMM":"Seed":"eng" \
    seeds/tags.mp3 >/dev/null
eye seeds/tags.mp3 --encoding utf16 -t "Tïtle" --text-frame TCMP:1 \
    --add-image tiny-cover.jpg:FRONT_COVER:front
cp seeds/cbr.mp3 seeds/v24.mp3
eyeD3 -Q --encoding utf8 -t "Tïtle" -a "Ärtist" --recording-date 2009 --add-comment "c:COMM:eng" \
    --add-image tiny-cover.jpg:FRONT_COVER:front --no-max-padding seeds/v24.mp3 >/dev/null
fl seed8k.wav seeds/tags.flac --no-padding
metaflac --dont-use-padding --set-tag=TITLE=Seed --set-tag=tracknumber=05 --set-tag=DATE=2009 \
    --import-picture-from="3||||tiny-cover.jpg" seeds/tags.flac

# MPEG-4: AAC-LC with brand "M4A " (the iPod muxer), "mp42" and "isom" (ffmpeg's mp4 default);
# moov after mdat (ffmpeg's default) and before it; Apple Lossless; an audiobook; two tracks.
aac() { ffmpeg -v error -i "$1" -c:a aac -b:a 64k -bitexact "${@:3}" "$2"; }
aac tone.wav aac.m4a -f ipod
aac tone.wav aac-faststart.m4a -f ipod -movflags +faststart
aac tone-mono.wav aac-mono.m4a -f ipod
aac tone.wav aac-mp42.m4a -f mp4 -brand mp42
aac tone.wav aac-isom.m4a -f mp4
aac tone.wav book.m4b -f ipod
ffmpeg -v error -i tone.wav -i tone-mono.wav -map 0 -map 1 -c:a aac -b:a 64k -bitexact -f mp4 \
    two-tracks.m4p
ffmpeg -v error -i tone.wav -c:a alac -sample_fmt s16p -bitexact -f ipod alac.m4a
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
ffmpeg -v error -i seed.wav -ar 8000 -ac 1 -c:a aac -b:a 16k -bitexact -f ipod seeds/aac.m4a
ffmpeg -v error -i seed8k.wav -ac 1 -c:a alac -sample_fmt s16p -bitexact -f ipod seeds/alac.m4a
ap seeds/aac.m4a:seeds/tags.m4a --title "Tïtle" --genre Rock --tracknum 3/12 --disk 1/2 --bpm 9 \
    --compilation true --year 2009 --artwork tiny-cover.jpg
rm tone.wav tone-mono.wav tone24.wav seed.wav seed8k.wav

# --- hostile music (byte rewrites) ------------------------------------------------------
python3 "$kit/craft.py" music "$out"
python3 "$kit/craft.py" mp4 "$out"

echo "$hash" > .stamp
echo "media fixtures built in $out"
