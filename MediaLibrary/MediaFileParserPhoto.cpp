/*
 * Reads the dimensions, resolution and metadata of a photo through FreeImage, and its XMP packet
 * through Exempi, into the XPhoto part of a catalogue entry. ParsePhoto opens and decodes the
 * file, then hands the bitmap to ReadPhotoBitmap, which runs the readers that suit the format:
 * comments, Exif and IPTC, GPS, then XMP. They write to the same XPhoto fields, so a later reader
 * that finds a value replaces an earlier one, and the defaults fill remaining gaps last. Dates end
 * up as 32-bit seconds since 1970 with 0 for none. InitializePhotoParser has to run before the
 * first photo is parsed and TerminatePhotoParser after the last.
 */
#include "MediaLibrary/MediaFileParserPhoto.h"

#include <FreeImage.h>
#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "MediaLibrary/PhotoBitmap.h"
#include "MediaLibrary/PhotoDecoder.h"
#include "MediaLibrary/PhotoUtilities.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivStringLog.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf8String.h"

namespace {

constexpr const char* kMicrosoftPhotoNamespace = "http://ns.microsoft.com/photo/1.0/";

// FreeImage renders tags into one static buffer.
KivMutex gTagTextMutex;

// Accepts 1 to 4294967295. Zero is refused because it means "no date" in dateTaken, and dates
// before 1970 are refused because the field is unsigned.
bool IsValidTime(time_t value) {
  return value > 0 && static_cast<uint64_t>(value) <= std::numeric_limits<uint32_t>::max();
}

// A date replaces dateTaken only when it is one that the field can hold.
void StoreDate(time_t value, uint32_t* field) {
  if (IsValidTime(value)) *field = static_cast<uint32_t>(value);
}

// struct tm counts years from 1900 and months from 0, so 2024:03:05 becomes tm_year 124 and tm_mon
// 2. Nothing is range checked here: timegm and mktime carry excess over, so 31 April turns into 1
// May.
struct tm DateFields(int year, int month, int day, int hours, int minutes, int seconds) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hours;
  fields.tm_min = minutes;
  fields.tm_sec = seconds;
  return fields;
}

// timegm takes the fields as UTC whatever the zone of the machine, unlike the mktime in
// ParseExifDate.
time_t UtcTime(int year, int month, int day, int hours, int minutes, int seconds) {
  struct tm fields = DateFields(year, month, day, hours, minutes, seconds);
  return timegm(&fields);
}

// Micro-degrees of a coordinate, or -1 when it does not fit.
int32_t ToMicroDegrees(long double seconds, char direction) {
  // The input is in arc seconds, 3600 to a degree. 48 degrees 51 minutes 30 seconds is 175890,
  // which gives 48858333 after the cast drops the fraction; 'S' or 'W' makes it -48858333.
  long double value = seconds * 1000000.0L / 3600.0L;
  // Written as a negated range test so that a NaN, which compares false with everything, is
  // refused too. The check has to precede the cast, which is undefined for a value outside
  // int32_t.
  if (!(value >= 0 && value <= std::numeric_limits<int32_t>::max())) return -1;
  auto micro = static_cast<int32_t>(value);
  switch (direction) {
    case 'N':
    case 'E':
      return micro;
    case 'S':
    case 'W':
      return -micro;
    default:
      return -1;
  }
}

// One tag of a FreeImage metadata model, rendered as text and given as UTF-8.
bool GetTagText(FREE_IMAGE_MDMODEL model, FIBITMAP* bitmap, const char* key, std::string* text) {
  // On every false return text keeps its old value. The readers rely on this: a missing tag does
  // not wipe what an earlier source stored.
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(model, bitmap, key, &tag) || !tag) return false;
  // Held until the function returns, so that the rendered text is copied into the caller's string
  // before another thread can render over it.
  KivMutexLock lock(gTagTextMutex);
  const char* rendered = FreeImage_TagToString(model, tag, nullptr);
  if (!rendered) return false;
  *text = PhotoTagTextToUtf8(rendered, std::strlen(rendered));
  return true;
}

// Exif pads Make and Model with spaces to a fixed width ("Canon   ").
bool GetPaddedTagText(FREE_IMAGE_MDMODEL model, FIBITMAP* bitmap, const char* key,
                      std::string* text) {
  if (!GetTagText(model, bitmap, key, text)) return false;
  // For "Canon   " the last non-space is at 4, so erasing starts at 5. For an empty or all-space
  // text the search gives npos, and npos + 1 wraps to 0, which clears the whole string.
  text->erase(text->find_last_not_of(' ') + 1);
  return true;
}

bool HasModel(FREE_IMAGE_MDMODEL model, FIBITMAP* bitmap, const char* name, const char* path) {
  if (FreeImage_GetMetadataCount(model, bitmap) == 0) return false;
  KIV_DEBUG("File %s has %s", path, name);
  return true;
}

void ReadComments(FIBITMAP* bitmap, const char* path, XPhoto* photo) {
  if (!HasModel(FIMD_COMMENTS, bitmap, "FIMD_COMMENTS", path)) return;
  // FreeImage numbers the comments of a GIF from "Comment0".
  if (!GetTagText(FIMD_COMMENTS, bitmap, "Comment", &photo->comments)) {
    GetTagText(FIMD_COMMENTS, bitmap, "Comment0", &photo->comments);
  }
}

// Runs for both the main and the Exif model. A tag that is absent, malformed or outside the range
// of StoreDate leaves the date found before it, so an unusable DateTimeOriginal does not cost a
// good DateTime.
void ReadExifDates(FREE_IMAGE_MDMODEL model, FIBITMAP* bitmap, XPhoto* photo) {
  // The last readable one wins.
  for (const char* key : {"DateTimeDigitized", "DateTime", "DateTimeOriginal"}) {
    std::string text;
    if (GetTagText(model, bitmap, key, &text))
      StoreDate(ParseExifDate(text.c_str()), &photo->dateTaken);
  }
}

void ReadExifAndIptc(FIBITMAP* bitmap, const char* path, XPhoto* photo) {
  if (HasModel(FIMD_EXIF_MAIN, bitmap, "FIMD_EXIF_MAIN", path)) {
    GetTagText(FIMD_EXIF_MAIN, bitmap, "Artist", &photo->author);
    GetPaddedTagText(FIMD_EXIF_MAIN, bitmap, "Make", &photo->cameraMaker);
    GetPaddedTagText(FIMD_EXIF_MAIN, bitmap, "Model", &photo->cameraModel);
    ReadExifDates(FIMD_EXIF_MAIN, bitmap, photo);
    FITAG* tag = nullptr;
    // The value is read below as a raw WORD, so type and count are checked first. A tag of another
    // type leaves orientation as it was.
    if (FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) && tag &&
        FreeImage_GetTagType(tag) == FIDT_SHORT && FreeImage_GetTagCount(tag) >= 1) {
      photo->orientation =
          static_cast<uint8_t>(*static_cast<const WORD*>(FreeImage_GetTagValue(tag)));
    }
    GetTagText(FIMD_EXIF_MAIN, bitmap, "UserComment", &photo->comments);
  }
  // Read after the main model, so dates and a user comment found here win over those from above.
  if (HasModel(FIMD_EXIF_EXIF, bitmap, "FIMD_EXIF_EXIF", path)) {
    ReadExifDates(FIMD_EXIF_EXIF, bitmap, photo);
    GetTagText(FIMD_EXIF_EXIF, bitmap, "UserComment", &photo->comments);
  }
  if (HasModel(FIMD_IPTC, bitmap, "FIMD_IPTC", path)) {
    GetTagText(FIMD_IPTC, bitmap, "Caption-Abstract", &photo->title);
    GetTagText(FIMD_IPTC, bitmap, "Keywords", &photo->tags);
    // TimeCreated is optional: without it this text stays and stands for midnight UTC. It has the
    // 11 characters that ParseIptcDate demands.
    std::string date, time = "000000+0000";
    if (GetTagText(FIMD_IPTC, bitmap, "DateCreated", &date)) {
      GetTagText(FIMD_IPTC, bitmap, "TimeCreated", &time);
      // A malformed date gives 0 here, and the creation date through the defaults.
      time_t value = ParseIptcDate(date.c_str(), time.c_str());
      // Assigned directly rather than through StoreDate, so an IPTC date that is present but
      // unusable also clears a date taken from Exif.
      photo->dateTaken = IsValidTime(value) ? static_cast<uint32_t>(value) : 0;
    }
  }
}

void ReadGps(FIBITMAP* bitmap, const char* path, XPhoto* photo) {
  if (!HasModel(FIMD_EXIF_GPS, bitmap, "FIMD_EXIF_GPS", path)) return;
  std::string latitude, latitudeRef, longitude, longitudeRef;
  // All four tags must be present and not empty: a coordinate has no sign without its reference
  // letter, and the [0] below needs a character to read.
  if (!GetTagText(FIMD_EXIF_GPS, bitmap, "GPSLatitude", &latitude) || latitude.empty() ||
      !GetTagText(FIMD_EXIF_GPS, bitmap, "GPSLatitudeRef", &latitudeRef) || latitudeRef.empty() ||
      !GetTagText(FIMD_EXIF_GPS, bitmap, "GPSLongitude", &longitude) || longitude.empty() ||
      !GetTagText(FIMD_EXIF_GPS, bitmap, "GPSLongitudeRef", &longitudeRef) ||
      longitudeRef.empty()) {
    KIV_WARNING("File %s has FIMD_EXIF_GPS, but geotags could not be parsed", path);
    return;
  }
  int32_t lat = ParseExifGpsCoordinate(latitude.c_str(), latitudeRef[0]);
  int32_t lon = ParseExifGpsCoordinate(longitude.c_str(), longitudeRef[0]);
  // The position is stored as a pair or not at all. Leaving here also skips the GPS date.
  if (lat == -1 || lon == -1) return;
  photo->latitude = lat;
  photo->longitude = lon;
  std::string date, time;
  if (!GetTagText(FIMD_EXIF_GPS, bitmap, "GPSDateStamp", &date) || date.empty()) return;
  // A date without a time counts as noon. The %d for the seconds stops at the point, so
  // "12:0:0.00" reads as 12, 0, 0 and fractions of a second are dropped.
  if (!GetTagText(FIMD_EXIF_GPS, bitmap, "GPSTimeStamp", &time) || time.empty()) time = "12:0:0.00";
  int year, month, day, hours, minutes, seconds;
  if (std::sscanf(date.c_str(), "%d:%d:%d", &year, &month, &day) == 3 &&
      std::sscanf(time.c_str(), "%d:%d:%d", &hours, &minutes, &seconds) == 3) {
    // GPS time is UTC, so no zone is applied. A usable value replaces the Exif or IPTC date.
    StoreDate(UtcTime(year, month, day, hours, minutes, seconds), &photo->dateTaken);
  }
}

// --- XMP -------------------------------------------------------------------------------

// Reads of one XMP packet. Each gives 1 found, 0 absent, -1 when the toolkit failed,
// which ends the XMP step.
class XmpPacket {
 public:
  // xmp_new gives null for a packet it cannot parse, so IsValid must be asked before any read.
  // _text is one scratch string that the text reads reuse.
  XmpPacket(const char* packet, std::size_t length)
      : _xmp(xmp_new(packet, length)), _text(xmp_string_new()) {}
  ~XmpPacket() {
    if (_xmp) xmp_free(_xmp);
    xmp_string_free(_text);
  }
  // The object owns both toolkit handles; a copy would free them a second time.
  XmpPacket(const XmpPacket&) = delete;
  XmpPacket& operator=(const XmpPacket&) = delete;
  bool IsValid() const { return _xmp != nullptr; }

  int Property(const char* ns, const char* name, std::string* out) {
    return Done(xmp_get_property(_xmp, ns, name, _text, nullptr), out);
  }
  int ArrayItem(const char* ns, const char* name, int index, std::string* out) {
    return Done(xmp_get_array_item(_xmp, ns, name, index, _text, nullptr), out);
  }
  int Int(const char* ns, const char* name, int32_t* out) {
    return Result(xmp_get_property_int32(_xmp, ns, name, out, nullptr));
  }
  int Date(const char* ns, const char* name, XmpDateTime* out) {
    return Result(xmp_get_property_date(_xmp, ns, name, out, nullptr));
  }
  // Every item, joined as the toolkit's catenation does.
  int Joined(const char* ns, const char* name, std::string* out) {
    std::string joined, item;
    // XMP arrays count from 1, so an index still at 1 after the loop means that there was no item
    // at all.
    int index = 1;
    // The first absent item ends the list. Items are gathered in a local string, so out keeps its
    // value when the toolkit fails halfway. The items sea and a,b give: sea; "a,b"
    for (int found; (found = ArrayItem(ns, name, index, &item)) != 0; ++index) {
      if (found < 0) return -1;
      if (index > 1) joined += "; ";
      joined += QuoteXmpArrayItem(item);
    }
    if (index == 1) return 0;
    *out = joined;
    return 1;
  }

 private:
  // The toolkit returns false both for a missing property and for a failure; only its error code,
  // 0 for missing, tells them apart.
  static int Result(bool found) { return found ? 1 : (xmp_get_error() == 0 ? 0 : -1); }
  int Done(bool found, std::string* out) {
    // Copied only when found, so an absent property leaves the field as an earlier source set it.
    if (found) *out = xmp_string_cstr(_text);
    return Result(found);
  }

  XmpPtr _xmp;
  XmpStringPtr _text;
};

// How a row of kXmpFields is read; ReadXmpField has one case for each value.
enum XmpRead {
  XMP_FIRST_ITEM,
  XMP_ALL_ITEMS,
  XMP_SIMPLE,
  XMP_ORIENTATION,
  XMP_DATE,
  // Reads latitude and longitude together, though its row names only the latitude.
  XMP_GPS,
  // Counts only after an XMP_GPS row has stored a position, so its row must come later in the
  // table.
  XMP_GPS_TIME
};

struct XmpField {
  const char* ns;
  const char* name;
  XmpRead read;
  // Points to the XPhoto member that receives the text. It is null in the other rows, whose cases
  // must not use it.
  std::string XPhoto::*text;  // for the text reads
};

// In reading order: a later property overwrites an earlier one.
const XmpField kXmpFields[] = {
    {NS_DC, "creator", XMP_FIRST_ITEM, &XPhoto::author},
    {NS_DC, "title", XMP_FIRST_ITEM, &XPhoto::title},
    {NS_DC, "description", XMP_FIRST_ITEM, &XPhoto::subject},
    {NS_DC, "subject", XMP_ALL_ITEMS, &XPhoto::tags},
    {NS_TIFF, "Artist", XMP_SIMPLE, &XPhoto::author},
    {NS_TIFF, "Make", XMP_SIMPLE, &XPhoto::cameraMaker},
    {NS_TIFF, "Model", XMP_SIMPLE, &XPhoto::cameraModel},
    {NS_TIFF, "Orientation", XMP_ORIENTATION, nullptr},
    {NS_EXIF, "DateTimeDigitized", XMP_DATE, nullptr},
    {NS_EXIF, "DateTimeOriginal", XMP_DATE, nullptr},
    {NS_EXIF, "UserComment", XMP_FIRST_ITEM, &XPhoto::comments},
    {NS_EXIF, "GPSLatitude", XMP_GPS, nullptr},
    {NS_EXIF, "GPSTimeStamp", XMP_GPS_TIME, nullptr},
    {kMicrosoftPhotoNamespace, "DateAcquired", XMP_DATE, nullptr},
    {kMicrosoftPhotoNamespace, "LastKeywordXMP", XMP_ALL_ITEMS, &XPhoto::tags},
};

// One field; false when the toolkit failed.
bool ReadXmpField(XmpPacket& xmp, const XmpField& field, bool* hasPosition, XPhoto* photo) {
  // Stays 0, the value for absent, when a case leaves without asking the toolkit, so such a field
  // does not end the XMP step.
  int found = 0;
  switch (field.read) {
    case XMP_FIRST_ITEM:
      found = xmp.ArrayItem(field.ns, field.name, 1, &(photo->*field.text));
      break;
    case XMP_ALL_ITEMS:
      found = xmp.Joined(field.ns, field.name, &(photo->*field.text));
      break;
    case XMP_SIMPLE:
      found = xmp.Property(field.ns, field.name, &(photo->*field.text));
      break;
    case XMP_ORIENTATION: {
      int32_t orientation = 0;
      found = xmp.Int(field.ns, field.name, &orientation);
      if (found > 0) photo->orientation = static_cast<uint8_t>(orientation);
      break;
    }
    case XMP_DATE: {
      XmpDateTime date = {};
      found = xmp.Date(field.ns, field.name, &date);
      if (found > 0) StoreDate(XmpDateToTime(date), &photo->dateTaken);
      break;
    }
    case XMP_GPS: {
      std::string latitude, longitude;
      found = xmp.Property(NS_EXIF, "GPSLatitude", &latitude);
      // Asked only when the latitude was found; otherwise found keeps the result of the first
      // read.
      if (found > 0) found = xmp.Property(NS_EXIF, "GPSLongitude", &longitude);
      if (found > 0 && !latitude.empty() && !longitude.empty()) {
        int32_t lat = ParseXmpGpsCoordinate(latitude.c_str());
        int32_t lon = ParseXmpGpsCoordinate(longitude.c_str());
        if (lat != -1 && lon != -1) {
          photo->latitude = lat;
          photo->longitude = lon;
          *hasPosition = true;
        }
      }
      break;
    }
    case XMP_GPS_TIME: {
      // Without a position from this packet the time stamp is ignored, even if ReadGps stored a
      // position before.
      if (!*hasPosition) break;
      std::string stamp;
      found = xmp.Property(field.ns, field.name, &stamp);
      int year, month, day, hours, minutes, seconds;
      if (found > 0 && std::sscanf(stamp.c_str(), "%d:%d:%d %d:%d:%d", &year, &month, &day, &hours,
                                   &minutes, &seconds) == 6) {
        StoreDate(UtcTime(year, month, day, hours, minutes, seconds), &photo->dateTaken);
      }
      break;
    }
  }
  // An absent property is no failure; only -1 makes ReadXmp stop.
  return found >= 0;
}

void ReadXmp(FIBITMAP* bitmap, const char* path, XPhoto* photo) {
  if (!HasModel(FIMD_XMP, bitmap, "FIMD_XMP", path)) return;
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(FIMD_XMP, bitmap, "XMLPacket", &tag) || !tag ||
      FreeImage_GetTagType(tag) != FIDT_ASCII) {
    KIV_INFO("Could not read XMLPacket for file %s", path);
    return;
  }
  const char* packet = static_cast<const char*>(FreeImage_GetTagValue(tag));
  std::size_t length = FreeImage_GetTagLength(tag);
  if (!packet) return;
  // An ASCII tag's length counts its closing NUL.
  length = strnlen(packet, length);
  XmpPacket xmp(packet, length);
  if (!xmp.IsValid()) {
    KIV_INFO("File %s: unreadable XMP packet (error %d)", path, xmp_get_error());
    return;
  }
  bool hasPosition = false;
  for (const XmpField& field : kXmpFields) {
    // Stopping keeps the fields that earlier rows have already stored.
    if (!ReadXmpField(xmp, field, &hasPosition, photo)) {
      KIV_INFO("File %s: XMP reading stopped at %s (error %d)", path, field.name, xmp_get_error());
      return;
    }
  }
}

}  // namespace

// Plain ASCII and valid UTF-8 pass through unchanged. "Café" in Latin-1 ends in the lone byte
// 0xE9, which is not valid UTF-8, so it is converted and the last letter becomes 0xC3 0xA9.
std::string PhotoTagTextToUtf8(const char* text, std::size_t length) {
  bool ascii = true;
  for (std::size_t i = 0; i < length && ascii; ++i) ascii = static_cast<uint8_t>(text[i]) < 0x80;
  // Cameras and tools write UTF-8 today; a Latin-1 text with a byte above 0x7F is almost
  // never valid UTF-8, so older files still read as Latin-1.
  if (ascii || (length <= static_cast<std::size_t>(INT32_MAX) &&
                IsValidUtf8(text, static_cast<int32_t>(length)))) {
    return std::string(text, length);
  }
  // The length is capped before the cast to int32_t, so an oversized text is cut instead of
  // wrapping to a negative count.
  return KivUtf8String(KivLatin1String(text, static_cast<int32_t>(std::min<std::size_t>(length, INT32_MAX))))
      .ToStdString();
}

// Every false return comes before the entry is changed. Once the bitmap is decoded the answer is
// true, even when the photo has no metadata or its metadata cannot be read.
bool ParsePhoto(XFile* xfile, const KivFilePath& path, bool fillDefaults) {
  if (!xfile) return false;
  int mapped = PhotoFormatToFreeImageFormat(xfile->fileType);
  auto format = static_cast<FREE_IMAGE_FORMAT>(mapped);
  // Fails when the entry's type has no FreeImage format, or when the FreeImage in use cannot read
  // that format. Neither depends on the content of the file.
  if (mapped == -1 || !FreeImage_FIFSupportsReading(format)) {
    KIV_ASSERT(false);
    KIV_ERROR("Likely coding error or project building error");
    return false;
  }
  KivLoggableText name(path.GetString(), static_cast<std::size_t>(path.GetOctetCount()));
  PhotoInput input(nullptr, 0);
  // Only the header and the metadata are needed: no pixels where FreeImage can skip them.
  PhotoBitmap bitmap(input.OpenFile(path) ? DecodePhoto(input, format, 0, true) : nullptr);
  if (!bitmap.Get()) {
    KIV_WARNING("File %s could not be open", name.Get());
    return false;
  }
  ReadPhotoBitmap(xfile, bitmap.Get(), format, name.Get(), fillDefaults);
  return true;
}

void ReadPhotoBitmap(XFile* xfile, FIBITMAP* dib, int freeImageFormat, const char* name,
                     bool fillDefaults) {
  xfile->SetMediaType(XMEDIA_TYPE_PHOTO);
  XPhoto* photo = xfile->GetPhoto();
  // FreeImage gives the size of the palette here, which is 0 for bitmaps of more than 8 bits a
  // pixel.
  photo->colors = FreeImage_GetColorsUsed(dib);
  photo->depth = FreeImage_GetBPP(dib);
  photo->width = FreeImage_GetWidth(dib);
  photo->height = FreeImage_GetHeight(dib);
  // Rounded: 300 dots an inch are stored as 11811 a metre, a hair below 300.
  photo->horizontalDPI =
      static_cast<uint32_t>(std::lround(FreeImage_GetDotsPerMeterX(dib) / 39.3700787));
  photo->verticalDPI =
      static_cast<uint32_t>(std::lround(FreeImage_GetDotsPerMeterY(dib) / 39.3700787));
  bool jpeg = freeImageFormat == FIF_JPEG, tiff = freeImageFormat == FIF_TIFF,
       png = freeImageFormat == FIF_PNG, gif = freeImageFormat == FIF_GIF;
  // The order of these steps decides which source wins. A JPEG with both a comment block and an
  // Exif UserComment keeps the UserComment, and XMP, read last, can replace either.
  if (jpeg || png || gif) ReadComments(dib, name, photo);
  if (jpeg || tiff) ReadExifAndIptc(dib, name, photo);
  if (jpeg) ReadGps(dib, name, photo);
  if (jpeg || tiff || png) ReadXmp(dib, name, photo);
  // Has to come last, since it fills only what the readers left empty.
  if (fillDefaults) FillPhotoDefaults(xfile);
}

bool InitializePhotoParser() {
  // The toolkit must be initialised before the namespace call below.
  xmp_init();
  XmpStringPtr registered = xmp_string_new();
  // Registering lets the toolkit look up DateAcquired and LastKeywordXMP even in packets that do
  // not declare this namespace. The prefix it settles on is returned in registered, which is only
  // freed.
  xmp_register_namespace(kMicrosoftPhotoNamespace, "MicrosoftPhoto", registered);
  xmp_string_free(registered);
  FreeImage_Initialise(FALSE);
  // The lambda captures nothing, so it converts to the plain function pointer FreeImage expects,
  // and it passes the format on as an int.
  FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT format, const char* message) {
    ImageLibraryMessageCallback(format, message);
  });
  return true;
}

bool TerminatePhotoParser() {
  xmp_terminate();
  FreeImage_DeInitialise();
  return true;
}

void ImageLibraryMessageCallback(int freeImageFormat, const char* message) {
  // Decoder messages may quote the file's own bytes.
  KivLoggableText text(message ? message : "", message ? std::strlen(message) : 0);
  if (freeImageFormat == FIF_UNKNOWN) {
    KIV_ERROR("Processing error for unknown image format: %s", text.Get());
  } else {
    // FreeImage gives null for a format it does not know, hence the "?" below.
    const char* name = FreeImage_GetFormatFromFIF(static_cast<FREE_IMAGE_FORMAT>(freeImageFormat));
    KIV_ERROR("Processing error for %s image format: %s", name ? name : "?", text.Get());
  }
}

// These dates carry no zone, so the text is taken as local time of the machine. Fewer than six
// numbers give 0.
time_t ParseExifDate(const char* text) {
  int year, month, day, hours, minutes, seconds;
  if (!text || std::sscanf(text, "%d:%d:%d %d:%d:%d", &year, &month, &day, &hours, &minutes,
                           &seconds) != 6) {
    return 0;
  }
  struct tm fields = DateFields(year, month, day, hours, minutes, seconds);
  fields.tm_isdst = -1;  // the zone's own rule for that day
  time_t value = mktime(&fields);
  // mktime reports failure as -1, which becomes the 0 that means "no date".
  return value == -1 ? 0 : value;
}

namespace {

// Reads exactly count digits and, unlike sscanf, refuses blanks and signs. A text that is too
// short fails at its closing NUL. Callers ask for at most 4 digits, so the int cannot overflow.
bool ReadDigits(const char* text, int count, int* value) {
  *value = 0;
  for (int i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Expects a date like "20240305" and a time like "143000+0100". The length checks come first
// because the fields are then read at fixed offsets.
time_t ParseIptcDate(const char* date, const char* time) {
  if (!date || !time || std::strlen(date) != 8 || std::strlen(time) != 11) return 0;
  int year, month, day, hours, minutes, seconds, offsetHours, offsetMinutes;
  if (!ReadDigits(date, 4, &year) || !ReadDigits(date + 4, 2, &month) ||
      !ReadDigits(date + 6, 2, &day) || !ReadDigits(time, 2, &hours) ||
      !ReadDigits(time + 2, 2, &minutes) || !ReadDigits(time + 4, 2, &seconds) ||
      (time[6] != '+' && time[6] != '-') || !ReadDigits(time + 7, 2, &offsetHours) ||
      !ReadDigits(time + 9, 2, &offsetMinutes)) {
    return 0;
  }
  // The offset is how far local time is ahead of UTC, so it is subtracted: 14:30 at +0100 is 13:30
  // UTC, and 14:30 at -0500 is 19:30 UTC.
  int sign = time[6] == '-' ? -1 : 1;
  return UtcTime(year, month, day, hours, minutes, seconds) -
         sign * (offsetHours * 60 + offsetMinutes) * 60;
}

time_t XmpDateToTime(const XmpDateTime& date) {
  time_t utc = UtcTime(date.year, date.month, date.day, date.hour, date.minute, date.second);
  // Reduced to -1, 0 or 1 because it is used as a factor. 10:00 at -05:00 gives 10:00 plus 18000
  // seconds, 15:00 UTC; a sign of 0 leaves the time as UTC.
  int sign = date.tzSign < 0 ? -1 : (date.tzSign > 0 ? 1 : 0);
  return utc - sign * (date.tzHour * 3600 + date.tzMinute * 60);
}

// Takes degrees, minutes and seconds parted by colons, with the hemisphere given separately.
// "48:51:30" with 'N' is 175890 arc seconds and gives 48858333.
int32_t ParseExifGpsCoordinate(const char* text, char reference) {
  int degrees, minutes;
  float seconds;
  if (!text || reference == '\0' ||
      std::sscanf(text, "%d:%d:%f", &degrees, &minutes, &seconds) != 3) {
    return -1;
  }
  return ToMicroDegrees(
      static_cast<long double>(degrees) * 3600 + static_cast<long double>(minutes) * 60 + seconds,
      reference);
}

// Here the minutes carry the fraction and the direction follows them directly: "48,51.5N" is
// 172800 + 3090 = 175890 arc seconds and gives 48858333.
int32_t ParseXmpGpsCoordinate(const char* text) {
  int degrees;
  float minutes;
  char direction;
  if (!text || std::sscanf(text, "%d,%f%c", &degrees, &minutes, &direction) != 3) return -1;
  return ToMicroDegrees(
      static_cast<long double>(degrees) * 3600 + static_cast<long double>(minutes) * 60, direction);
}

void FillPhotoDefaults(XFile* xfile) {
  XPhoto* photo = xfile->GetPhoto();
  if (photo->title.empty()) photo->title = xfile->displayName;
  // Relies on 0 never being a real date: StoreDate does not write it, and the IPTC step writes it
  // for a date it cannot use.
  if (photo->dateTaken == 0) photo->dateTaken = xfile->dateCreated;
}

// Quotes an item that would be ambiguous in a list joined with "; ": one that starts with a quote,
// or holds a semicolon, a comma, a control character or two spaces in a row. A quote further
// inside does not count by itself, so a "b" c stays as it is.
std::string QuoteXmpArrayItem(const std::string& item) {
  bool quote = !item.empty() && item[0] == '"';
  for (std::size_t i = 0; !quote && i < item.size(); ++i) {
    // Made unsigned because the bytes of UTF-8 letters above 0x7F would be negative in a signed
    // char and pass for control characters.
    auto c = static_cast<unsigned char>(item[i]);
    quote = c == ';' || c == ',' || c < 0x20 || c == 0x7F ||
            (c == ' ' && i + 1 < item.size() && item[i + 1] == ' ');
  }
  if (!quote) return item;
  std::string quoted = "\"";
  for (char c : item) {
    quoted += c;
    // Quotes inside a quoted item are doubled, so that they differ from the closing one: "x"
    // becomes """x""".
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}
