/*
 * Moves an XFile's fields to and from database columns through tables of function pointers.
 * Templates turn a pointer to a member into a reader and a writer, and the fields with a stored
 * form of their own have handwritten pairs. The four tables are laid end to end in one list of
 * names, and a column's index there is its slot in a row source. Reading a row stores the base
 * columns, finds the row's media part by its marker column, creates that part and then stores the
 * part's columns.
 */
#include "Xml/XFileColumnTable.h"

#include <cstdlib>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Shared/KivBase/KivUtil.h"

// Named rather than anonymous: the helpers' short names stay apart from the other files'
// in the library's unity batches.
namespace xfilecolumns {

// Where a field lives: the file itself or one of its parts (present: the statement was
// chosen, or the part created, by the part the file has).
struct InFile {
  static const XFile& Of(const XFile& file) { return file; }
  static XFile& Of(XFile& file) { return file; }
};
// Part is a pointer to one of XFile's optional members. It is dereferenced without a check, so the
// part must exist before a reader or writer built on this runs.
template <auto Part>
struct InPart {
  static const auto& Of(const XFile& file) { return *(file.*Part); }
  static auto& Of(XFile& file) { return *(file.*Part); }
};

// The reader of a field and its writer, which stores a value with the field's own width.
template <typename Get, typename Store>
struct Access {
  Get get;
  Store store;
};
using IntAccess = Access<int64_t (*)(const XFile&), void (*)(XFile&, int64_t)>;
using TextAccess = Access<void (*)(const XFile&, std::string&), void (*)(XFile&, std::string_view)>;
using RealAccess = Access<double (*)(const XFile&), void (*)(XFile&, double)>;

template <typename Where, auto Field>
int64_t GetInt(const XFile& file) {
  // Widening keeps the value: 4294967295 in an unsigned 32-bit field stays that number, and -1 in
  // a signed one stays -1.
  return static_cast<int64_t>(Where::Of(file).*Field);
}
template <typename Where, auto Field>
void StoreInt(XFile& file, int64_t value) {
  auto& field = Where::Of(file).*Field;
  // The cast goes to the field's own type, which undoes a database's cut to signed 32 bits: -1
  // stored into a uint32_t field becomes 4294967295 again. For a bool, any value but 0 is true.
  field = static_cast<std::remove_reference_t<decltype(field)>>(value);
}
template <typename Where, auto Field>
void GetText(const XFile& file, std::string& out) {
  out = Where::Of(file).*Field;
}
// Copies the characters by length, so the view needs no terminating zero and may end once the call
// returns.
template <typename Where, auto Field>
void StoreText(XFile& file, std::string_view value) {
  (Where::Of(file).*Field).assign(value.data(), value.size());
}

// Pairs the two functions for one field, so a table line names the member once and its reader and
// writer cannot drift apart.
template <typename Where, auto Field>
constexpr IntAccess kInt = {&GetInt<Where, Field>, &StoreInt<Where, Field>};
template <typename Where, auto Field>
constexpr TextAccess kText = {&GetText<Where, Field>, &StoreText<Where, Field>};

template <auto Field>
constexpr IntAccess FileInt = kInt<InFile, Field>;
template <auto Field>
constexpr TextAccess FileText = kText<InFile, Field>;
template <auto Field>
constexpr IntAccess MusicInt = kInt<InPart<&XFile::music>, Field>;
template <auto Field>
constexpr TextAccess MusicText = kText<InPart<&XFile::music>, Field>;
template <auto Field>
constexpr IntAccess PhotoInt = kInt<InPart<&XFile::photo>, Field>;
template <auto Field>
constexpr TextAccess PhotoText = kText<InPart<&XFile::photo>, Field>;
template <auto Field>
constexpr IntAccess VideoInt = kInt<InPart<&XFile::video>, Field>;
template <auto Field>
constexpr TextAccess VideoText = kText<InPart<&XFile::video>, Field>;

// The three makers fill XFileColumn by position: name, type, three readers, three writers,
// inCopies. Just the reader and writer of the column's type are set and the other four pointers
// stay null, so callers must go by type. A change in the struct's member order has to be repeated
// here.
constexpr XFileColumn Int(const char* name, IntAccess access) {
  return {name, XFileColumnType::kInteger, access.get, nullptr, nullptr, access.store, nullptr, nullptr, true};
}
constexpr XFileColumn Text(const char* name, TextAccess access, bool inCopies = true) {
  return {name, XFileColumnType::kText, nullptr, access.get, nullptr, nullptr, access.store, nullptr, inCopies};
}
constexpr XFileColumn Real(const char* name, RealAccess access) {
  return {name, XFileColumnType::kReal, nullptr, nullptr, access.get, nullptr, nullptr, access.store, true};
}

// The folders above the entry joined by "|" (an entry adds no separator while the text
// is still empty), and split again at "|" when read.
void GetDisplayPath(const XFile& file, std::string& out) {
  out.clear();
  for (const std::string& folder : file.displayPath) {
    // The test is on the text so far, not on the position: "Music", "Live" gives "Music|Live",
    // while an empty first folder followed by "Live" gives just "Live".
    if (!out.empty()) out += '|';
    out += folder;
  }
}
void StoreDisplayPath(XFile& file, std::string_view value) {
  file.displayPath.clear();
  // The view may lack a terminating zero, so it goes through a string before it is split. Empty
  // text leaves the path without folders.
  if (!value.empty()) SplitString(file.displayPath, std::string(value).c_str(), '|');
}
constexpr TextAccess kDisplayPath = {&GetDisplayPath, &StoreDisplayPath};

// The stored duration is the stop time; it reads back as the time too, from a start of 0.
void StoreDuration(XFile& file, int64_t value) {
  // Needs the music part. A stored 180 gives starttime 0 and both stoptime and time 180, so a
  // start other than 0 does not survive a round trip.
  XMusic& music = *file.music;
  music.starttime = 0;
  music.time = music.stoptime = static_cast<uint32_t>(value);
}
// The reader is the plain one for stoptime; only the writer differs, as it has three fields to
// set.
constexpr IntAccess kDuration = {MusicInt<&XMusic::stoptime>.get, &StoreDuration};

void GetAlbumArt(const XFile& file, std::string& out) { out = file.music->GetAlbumArt(); }
void StoreAlbumArt(XFile& file, std::string_view value) { file.music->SetAlbumArt(value.data(), value.size()); }
constexpr TextAccess kAlbumArt = {&GetAlbumArt, &StoreAlbumArt};

double GetAspectRatio(const XFile& file) { return file.video->aspectRatio; }
void StoreAspectRatio(XFile& file, double value) { file.video->aspectRatio = value; }
constexpr RealAccess kAspectRatio = {&GetAspectRatio, &StoreAspectRatio};

// The chapter offsets as signed 32-bit decimals joined by ",", or "" without chapters;
// strtoul reads a negative one back to the same 32 bits. Read back only when the row counts
// chapters (Chapters comes first in the table).
void GetChapterOffsets(const XFile& file, std::string& out) {
  out.clear();
  const XVideo& video = *file.video;
  // A count of 0 hides a list that is still there, and a count without a list gives empty text as
  // well.
  if (video.numChapters == 0 || !video.chapterOffsets) return;
  for (uint32_t offset : *video.chapterOffsets) {
    if (!out.empty()) out += ',';
    // An offset of 3000000000 is written as -1294967296, the same 32 bits read as signed.
    out += std::to_string(static_cast<int32_t>(offset));
  }
}
void StoreChapterOffsets(XFile& file, std::string_view value) {
  XVideo& video = *file.video;
  // Clearing first means that a row without chapters leaves no old offsets behind.
  video.chapterOffsets.reset();
  if (video.numChapters == 0 || value.empty()) return;
  std::vector<std::string> pieces;
  SplitString(pieces, std::string(value).c_str(), ',');
  std::vector<uint32_t>& offsets = video.chapterOffsets.emplace();
  // The cast keeps the low 32 bits, so "-1294967296" gives 3000000000 whether unsigned long has 32
  // or 64 bits. A piece that does not start with a number reads as 0.
  for (const std::string& piece : pieces) offsets.push_back(static_cast<uint32_t>(std::strtoul(piece.c_str(), nullptr, 10)));
}
constexpr TextAccess kChapterOffsets = {&GetChapterOffsets, &StoreChapterOffsets};

const XFileColumn kBaseColumns[] = {
    Text("DisplayName", FileText<&XFile::displayName>),
    Text("DisplayPath", kDisplayPath),
    Int("IsFolder", FileInt<&XFile::isFolder>),
    Int("Size", FileInt<&XFile::size>),
    Int("FileType", FileInt<&XFile::fileType>),
    Int("Usage", FileInt<&XFile::usage>),
    Int("DateCreated", FileInt<&XFile::dateCreated>),
    Int("DateModified", FileInt<&XFile::dateModified>),
};

// The music kind, time and starttime are not stored; the duration is stoptime.
const XFileColumn kMusicColumns[] = {
    Int("TranscodingType", MusicInt<&XMusic::transcodingtype>),
    Int("MusicChannels", MusicInt<&XMusic::channels>),
    Text("MusicName", MusicText<&XMusic::name>),
    Text("MusicAlbum", MusicText<&XMusic::album>),
    Text("MusicArtist", MusicText<&XMusic::artist>),
    Text("MusicAlbumArtist", MusicText<&XMusic::albumartist>),
    Text("MusicComposer", MusicText<&XMusic::composer>),
    Text("MusicComment", MusicText<&XMusic::comment>),
    Text("MusicGenre", MusicText<&XMusic::genre>),
    Int("MusicYear", MusicInt<&XMusic::year>),
    Int("MusicDuration", kDuration),
    Int("MusicTrackCount", MusicInt<&XMusic::trackcount>),
    Int("MusicTrackNumber", MusicInt<&XMusic::tracknumber>),
    Int("MusicDiscCount", MusicInt<&XMusic::disccount>),
    Int("MusicDiscNumber", MusicInt<&XMusic::discnumber>),
    Int("MusicCompilation", MusicInt<&XMusic::compilation>),
    Int("MusicBitRate", MusicInt<&XMusic::bitrate>),
    Int("MusicSampleRate", MusicInt<&XMusic::samplerate>),
    Int("MusicBpm", MusicInt<&XMusic::bpm>),
    Int("MusicAlbumArtSize", MusicInt<&XMusic::albumartsize>),
    Int("MusicAlbumArtType", MusicInt<&XMusic::albumarttype>),
    Text("MusicAlbumArt", kAlbumArt, false),
};

// The orientation is not stored.
const XFileColumn kPhotoColumns[] = {
    Int("PhotoColors", PhotoInt<&XPhoto::colors>),
    Int("PhotoDepth", PhotoInt<&XPhoto::depth>),
    Int("PhotoWidth", PhotoInt<&XPhoto::width>),
    Int("PhotoHeight", PhotoInt<&XPhoto::height>),
    Int("PhotoHorizontalDPI", PhotoInt<&XPhoto::horizontalDPI>),
    Int("PhotoVerticalDPI", PhotoInt<&XPhoto::verticalDPI>),
    Text("PhotoTitle", PhotoText<&XPhoto::title>),
    Text("PhotoSubject", PhotoText<&XPhoto::subject>),
    Text("PhotoTags", PhotoText<&XPhoto::tags>),
    Text("PhotoComments", PhotoText<&XPhoto::comments>),
    Text("PhotoAuthor", PhotoText<&XPhoto::author>),
    Int("PhotoDateTaken", PhotoInt<&XPhoto::dateTaken>),
    Text("PhotoCameraMaker", PhotoText<&XPhoto::cameraMaker>),
    Text("PhotoCameraModel", PhotoText<&XPhoto::cameraModel>),
    Text("PhotoLocation", PhotoText<&XPhoto::location>),
    Int("PhotoLatitude", PhotoInt<&XPhoto::latitude>),
    Int("PhotoLongitude", PhotoInt<&XPhoto::longitude>),
};

// Chapters must stay ahead of ChapterOffsets: columns are stored in table order, and the offsets'
// writer looks at numChapters. TranscodingType is also the name of a music column, so a name alone
// does not identify a column.
const XFileColumn kVideoColumns[] = {
    Int("TranscodingType", VideoInt<&XVideo::transcodingtype>),
    Text("VideoTitle", VideoText<&XVideo::title>),
    Int("VideoDateTaken", VideoInt<&XVideo::dateTaken>),
    Int("VideoWidth", VideoInt<&XVideo::width>),
    Int("VideoHeight", VideoInt<&XVideo::height>),
    Real("VideoAspectRatio", kAspectRatio),
    Int("VideoDuration", VideoInt<&XVideo::duration>),
    Int("VideoAudioChannels", VideoInt<&XVideo::audioChannels>),
    Int("VideoAudioSampleRate", VideoInt<&XVideo::audioSampleRate>),
    Int("VideoBitRate", VideoInt<&XVideo::bitRate>),
    Int("Chapters", VideoInt<&XVideo::numChapters>),
    Text("ChapterOffsets", kChapterOffsets),
};

}  // namespace xfilecolumns

namespace xfilecolumns {

// The parts in the order of the list of names, each with its first slot.
constexpr int kListedParts[] = {0, XMEDIA_TYPE_MUSIC, XMEDIA_TYPE_PHOTO, XMEDIA_TYPE_VIDEO};

struct ColumnList {
  std::vector<const char*> names;
  size_t first[std::size(kListedParts)] = {};
};

// Built on the first call and kept for the life of the program, so the references and spans handed
// out stay valid. The names are not copied; the list holds the tables' own pointers.
const ColumnList& Listed() {
  static const ColumnList list = [] {
    ColumnList built;
    for (size_t part = 0; part < std::size(kListedParts); ++part) {
      // The number of names so far is the part's first slot. With tables of 8, 22, 17 and 12
      // columns the parts start at 0, 8, 30 and 47, and the list ends at 59.
      built.first[part] = built.names.size();
      for (const XFileColumn& column : XFileColumnsOf(kListedParts[part])) built.names.push_back(column.name);
    }
    return built;
  }();
  return list;
}

size_t FirstSlot(int mediaType) {
  for (size_t part = 0; part < std::size(kListedParts); ++part) {
    if (kListedParts[part] == mediaType) return Listed().first[part];
  }
  // An unknown part gets the slot one past the last name, which belongs to no column.
  return Listed().names.size();
}

// Searches one part's table, not the whole list, because TranscodingType stands there twice, at
// slots 8 and 47. A name the table lacks gives the slot past the end.
size_t SlotOf(int mediaType, const char* name) {
  const std::span<const XFileColumn> columns = XFileColumnsOf(mediaType);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (std::string_view(columns[i].name) == name) return FirstSlot(mediaType) + i;
  }
  return Listed().names.size();
}

}  // namespace xfilecolumns

std::span<const char* const> XFileColumnNames() { return xfilecolumns::Listed().names; }

// An unknown media type has no columns, so the loop does not run and file stays as it is.
void StoreXFileColumns(XFileColumnSource& row, int mediaType, XFile& file, bool copiesOnly) {
  const std::span<const XFileColumn> columns = XFileColumnsOf(mediaType);
  const size_t first = xfilecolumns::FirstSlot(mediaType);
  for (size_t i = 0; i < columns.size(); ++i) {
    const XFileColumn& column = columns[i];
    // Skipping leaves the field untouched and does not shift later columns, since the slot is
    // computed from i rather than counted up.
    if (copiesOnly && !column.inCopies) continue;
    const size_t slot = first + i;
    // The type picks both the source's getter and the writer, the one pointer of the three that is
    // not null.
    switch (column.type) {
      case XFileColumnType::kInteger:
        column.storeInteger(file, row.Integer(slot));
        break;
      case XFileColumnType::kReal:
        column.storeReal(file, row.Real(slot));
        break;
      case XFileColumnType::kText:
        column.storeText(file, row.Text(slot));
        break;
    }
  }
}

int XFileRowPart(XFileColumnSource& row) {
  // The slots are looked up once, on the first call: MusicName is 8 + 2 = 10, PhotoColors 30 + 0 =
  // 30 and VideoTitle 47 + 1 = 48.
  static const struct {
    int mediaType;
    size_t slot;
  } kPartMarkers[] = {
      {XMEDIA_TYPE_MUSIC, xfilecolumns::SlotOf(XMEDIA_TYPE_MUSIC, "MusicName")},
      {XMEDIA_TYPE_PHOTO, xfilecolumns::SlotOf(XMEDIA_TYPE_PHOTO, "PhotoColors")},
      {XMEDIA_TYPE_VIDEO, xfilecolumns::SlotOf(XMEDIA_TYPE_VIDEO, "VideoTitle")},
  };
  for (const auto& marker : kPartMarkers) {
    // The test is for NULL, not for emptiness, so a song with an empty name still counts as music.
    // If several markers are filled, the order of the table decides.
    if (!row.IsNull(marker.slot)) return marker.mediaType;
  }
  return 0;
}

// Expects a file without a part, or with one of the row's own kind: SetMediaType adds nothing
// beside an existing part, and the writers that follow dereference the part of the row's kind.
void ReadXFileColumns(XFileColumnSource& row, XFile& file, bool copiesOnly) {
  StoreXFileColumns(row, 0, file, copiesOnly);
  const int part = XFileRowPart(row);
  // A row without a part, such as a folder's, ends with the base columns; a part that file already
  // had is not removed.
  if (part == 0) return;
  // The part has to be created before its columns are stored, because their writers reach through
  // the optional.
  file.SetMediaType(part);
  StoreXFileColumns(row, part, file, copiesOnly);
}

// The spans point at tables that live as long as the program, so callers may keep them. A new
// media kind needs a case here and a place in kListedParts, or its columns get no slots.
std::span<const XFileColumn> XFileColumnsOf(int mediaType) {
  switch (mediaType) {
    case 0:
      return xfilecolumns::kBaseColumns;
    case XMEDIA_TYPE_MUSIC:
      return xfilecolumns::kMusicColumns;
    case XMEDIA_TYPE_PHOTO:
      return xfilecolumns::kPhotoColumns;
    case XMEDIA_TYPE_VIDEO:
      return xfilecolumns::kVideoColumns;
    default:
      return {};
  }
}
