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
for tool in convert exiftool python3; do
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

echo "$hash" > .stamp
echo "media fixtures built in $out"
