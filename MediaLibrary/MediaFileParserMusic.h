// The music part of a catalogue entry from an MP3 (id3lib), MPEG-4 (Mp4Reader) or FLAC
// (libFLAC) file: tags, stream values, whether and how large its album art is; and that art
// read back out.
#pragma once

#include <id3/globals.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Xml/XFile.h"

class ID3_Frame;

// Each fills xfile's music part from the file at path (absolute) and answers whether the
// file goes into the catalogue; a refusal is logged with the path.
bool ParseMp3(XFile* xfile, const KivFilePath& path, bool fillDefaults);
bool ParseFLAC(XFile* xfile, const KivFilePath& path, bool fillDefaults);
// M4A, M4B, M4P (and M4V): may change the entry's fileType (Apple Lossless in an M4A file
// becomes ALAC, an M4B file M4A or M4P by its codec).
bool ParseM4x(XFile* xfile, const KivFilePath& path, bool fillDefaults);
// WMA is not read on this platform: always false.
bool ParseSfa(XFile* xfile, const KivFilePath& path);
// Why the last refusal of a parser on this thread was a format the system does not share
// (a static text, e.g. "only 16-bit stereo FLAC is shared"), then forgotten; null when the
// last call gave no such reason (a damaged file, or no refusal).
const char* TakeMusicRefusalReason();

// An empty name becomes the display name, the duration the play time; no channel count
// means 2 and no sample rate 44100; a track number may come from a name like "07 Song.mp3"
// when the entry has an album.
void FillMusicDefaults(XFile* xfile);

// The text of one field of an ID3 frame as UTF-8 (Latin-1 and UTF-16 converted, UTF-8
// validated); empty when the frame or field is missing or the text cannot be decoded.
// UTF-8 that is not valid is a warning naming fileName.
void GetId3FrameText(const ID3_Frame* frame, ID3_FieldID field, std::string* out, const char* fileName = nullptr);

// The album art stored in the file at path, from source 2 (ID3 picture), 5 (MPEG-4 first
// cover) or 7 (FLAC picture), as stored (not shrunk). True with buffer replaced and length set when found;
// false with buffer untouched otherwise. length is 0 after any call that finds nothing.
bool ReadEmbeddedAlbumArt(const KivFilePath& path, int albumArtSource,
                          std::unique_ptr<uint8_t[]>* buffer, uint32_t* length);

// The byte size album art announces: the size of the JPEG that ConvertAlbumArt makes of
// it at 240 pixels a side and quality 75 when that is smaller, else its own. The sizes of
// the art seen last are kept (AlbumArtSizes()).
uint32_t ShrunkAlbumArtSize(const uint8_t* bytes, std::size_t count);
class AlbumArtSizeCache;
AlbumArtSizeCache& AlbumArtSizes();
