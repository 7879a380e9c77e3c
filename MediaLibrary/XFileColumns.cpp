#include "MediaLibrary/XFileColumns.h"

#include "Shared/KivOpt/DatabaseStatement.h"

namespace {

// Readers of a field of the file itself or of one of its parts (present: the statement
// was chosen by the part the file has).
template <auto Field>
int32_t FileInt(const XFile& file) {
  return static_cast<int32_t>(file.*Field);
}
template <auto Field>
void FileText(const XFile& file, std::string& out) {
  out = file.*Field;
}
template <auto Part, auto Field>
int32_t PartInt(const XFile& file) {
  return static_cast<int32_t>((*(file.*Part)).*Field);
}
template <auto Part, auto Field>
void PartText(const XFile& file, std::string& out) {
  out = (*(file.*Part)).*Field;
}
template <auto Field>
constexpr auto MusicInt = &PartInt<&XFile::music, Field>;
template <auto Field>
constexpr auto MusicText = &PartText<&XFile::music, Field>;
template <auto Field>
constexpr auto PhotoInt = &PartInt<&XFile::photo, Field>;
template <auto Field>
constexpr auto PhotoText = &PartText<&XFile::photo, Field>;
template <auto Field>
constexpr auto VideoInt = &PartInt<&XFile::video, Field>;
template <auto Field>
constexpr auto VideoText = &PartText<&XFile::video, Field>;

constexpr XFileColumn Int(const char* name, int32_t (*get)(const XFile&)) {
  return {name, XFileColumnType::kInteger, get, nullptr, nullptr};
}
constexpr XFileColumn Text(const char* name, void (*get)(const XFile&, std::string&)) {
  return {name, XFileColumnType::kText, nullptr, get, nullptr};
}
constexpr XFileColumn Real(const char* name, double (*get)(const XFile&)) {
  return {name, XFileColumnType::kReal, nullptr, nullptr, get};
}

// The folders above the entry joined by "|" (an entry adds no separator while the text
// is still empty).
void DisplayPath(const XFile& file, std::string& out) {
  out.clear();
  for (const std::string& folder : file.displayPath) {
    if (!out.empty()) out += '|';
    out += folder;
  }
}

void AlbumArt(const XFile& file, std::string& out) { out = file.music->GetAlbumArt(); }

double AspectRatio(const XFile& file) { return file.video->aspectRatio; }

// The chapter offsets as decimals joined by ",", or "" without chapters.
void ChapterOffsets(const XFile& file, std::string& out) {
  out.clear();
  const XVideo& video = *file.video;
  if (video.numChapters == 0 || !video.chapterOffsets) return;
  for (uint32_t offset : *video.chapterOffsets) {
    if (!out.empty()) out += ',';
    out += std::to_string(offset);
  }
}

const XFileColumn kBaseColumns[] = {
    Text("DisplayName", FileText<&XFile::displayName>),
    Text("DisplayPath", DisplayPath),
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
    Int("MusicDuration", MusicInt<&XMusic::stoptime>),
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
    Text("MusicAlbumArt", AlbumArt),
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

const XFileColumn kVideoColumns[] = {
    Int("TranscodingType", VideoInt<&XVideo::transcodingtype>),
    Text("VideoTitle", VideoText<&XVideo::title>),
    Int("VideoDateTaken", VideoInt<&XVideo::dateTaken>),
    Int("VideoWidth", VideoInt<&XVideo::width>),
    Int("VideoHeight", VideoInt<&XVideo::height>),
    Real("VideoAspectRatio", AspectRatio),
    Int("VideoDuration", VideoInt<&XVideo::duration>),
    Int("VideoAudioChannels", VideoInt<&XVideo::audioChannels>),
    Int("VideoAudioSampleRate", VideoInt<&XVideo::audioSampleRate>),
    Int("VideoBitRate", VideoInt<&XVideo::bitRate>),
    Int("Chapters", VideoInt<&XVideo::numChapters>),
    Text("ChapterOffsets", ChapterOffsets),
};

// The columns every insert starts with, which do not come from the file.
const char kLeadingColumns[] = "RootId, FileHandle, RevisionAdded";
constexpr int kLeadingCount = 3;

// The columns of a media part (none for 0 and unknown kinds).
std::span<const XFileColumn> PartColumns(int mediaType) {
  return mediaType == 0 ? std::span<const XFileColumn>() : XFileColumnsOf(mediaType);
}

bool BindColumns(DatabaseStatement& statement, std::span<const XFileColumn> columns, const XFile& file,
                 int& index, std::vector<std::string>& texts) {
  for (const XFileColumn& column : columns) {
    bool bound = false;
    switch (column.type) {
      case XFileColumnType::kInteger:
        bound = statement.BindInt(index, column.integer(file));
        break;
      case XFileColumnType::kReal:
        bound = statement.BindDouble(index, column.real(file));
        break;
      case XFileColumnType::kText: {
        std::string& text = texts[static_cast<size_t>(index)];
        column.text(file, text);
        bound = statement.BindText(index, text.data(), static_cast<int32_t>(text.size()));
        break;
      }
    }
    if (!bound) return false;
    ++index;
  }
  return true;
}

}  // namespace

std::span<const XFileColumn> XFileColumnsOf(int mediaType) {
  switch (mediaType) {
    case 0:
      return kBaseColumns;
    case XMEDIA_TYPE_MUSIC:
      return kMusicColumns;
    case XMEDIA_TYPE_PHOTO:
      return kPhotoColumns;
    case XMEDIA_TYPE_VIDEO:
      return kVideoColumns;
    default:
      return {};
  }
}

std::string XFileInsertStatement(int mediaType) {
  std::string columns = kLeadingColumns;
  for (const XFileColumn& column : kBaseColumns) columns.append(", ").append(column.name);
  for (const XFileColumn& column : PartColumns(mediaType)) columns.append(",").append(column.name);
  const size_t count = kLeadingCount + std::size(kBaseColumns) + PartColumns(mediaType).size();
  std::string values;
  for (size_t i = 0; i < count; ++i) values += i ? ",?" : "?";
  return "insert into XFILES(" + columns + ") values(" + values + ")";
}

bool BindXFileInsert(DatabaseStatement& statement, int mediaType, const XFile& file, int32_t rootId,
                     const std::string& fileHandle, int32_t revision, std::vector<std::string>& texts) {
  const std::span<const XFileColumn> part = PartColumns(mediaType);
  // Indexed by parameter number (1-based); grown once, then reused.
  const size_t needed = kLeadingCount + std::size(kBaseColumns) + part.size() + 1;
  if (texts.size() < needed) texts.resize(needed);
  if (!statement.BindInt(1, rootId) ||
      !statement.BindText(2, fileHandle.data(), static_cast<int32_t>(fileHandle.size())) ||
      !statement.BindInt(3, revision))
    return false;
  int index = kLeadingCount + 1;
  return BindColumns(statement, kBaseColumns, file, index, texts) && BindColumns(statement, part, file, index, texts);
}
