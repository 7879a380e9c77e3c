// The photo part of a catalogue entry from a photo file: size, depth and resolution from
// the image header, then texts, date and place from its comments, Exif, IPTC and XMP, in
// that order (later sources overwrite earlier ones).
#pragma once

#include <exempi/xmp.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/XFile.h"

// Fills xfile's photo part from the file at path (absolute); xfile's fileType must be set.
// False (logged) for a type FreeImage cannot read and for a file it cannot open; every
// metadata problem only leaves the fields it concerns as they were.
bool ParsePhoto(XFile* xfile, const KivFilePath& path, bool fillDefaults);

// A photo text as UTF-8: kept when it is ASCII or valid UTF-8, else read as Latin-1.
std::string PhotoTagTextToUtf8(const char* text, std::size_t length);

struct FIBITMAP;

// The part of ParsePhoto after the load: fills xfile's photo part from a decoded bitmap
// (with or without pixels) of the given FreeImage format. name is the path for log lines.
void ReadPhotoBitmap(XFile* xfile, FIBITMAP* bitmap, int freeImageFormat, const char* name,
                     bool fillDefaults);

// Once per process, before the first parse and after the last. Always true.
bool InitializePhotoParser();
bool TerminatePhotoParser();

// FreeImage's error messages, into the log.
void ImageLibraryMessageCallback(int freeImageFormat, const char* message);

// "YYYY:MM:DD HH:MM:SS" in the server's local time; 0 when missing or unreadable.
time_t ParseExifDate(const char* text);
// IPTC DateCreated "YYYYMMDD" and TimeCreated "HHMMSS+HHMM" as UTC; 0 unless the two
// have exactly 8 and 11 characters.
time_t ParseIptcDate(const char* date, const char* time);
// An XMP date with its zone, as seconds since 1970 UTC.
time_t XmpDateToTime(const XmpDateTime& date);
// "D:M:S.s" with its reference letter (N, S, E or W) in micro-degrees; -1 when unreadable.
int32_t ParseExifGpsCoordinate(const char* text, char reference);
// XMP's "D,M.mX" in micro-degrees; -1 when unreadable.
int32_t ParseXmpGpsCoordinate(const char* text);
// An empty title becomes the display name, a missing date taken the creation date.
void FillPhotoDefaults(XFile* xfile);
// One item of an XMP array as the XMP Toolkit's catenation writes it: quoted when it
// begins with a quote or holds a separator, with inner quotes doubled.
std::string QuoteXmpArrayItem(const std::string& item);
