/*
 * Reads the file in fixed blocks into one buffer that each NextBuffer call overwrites. Initialize
 * opens the file and, for a start within the song, moves to a proportional position; NextBuffer
 * then reads on from there. The open handle belongs to the object and is closed by the destructor,
 * also after an Initialize that failed while seeking.
 */
#include "ServerTranscoding/MediaTranscoderRaw.h"

#include <cerrno>
#include <cstdio>

#include "ServerTranscoding/PcmDecoder.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XRequestConstants.h"

MediaTranscoderRaw::MediaTranscoderRaw(const KivFilePath& path, uint32_t offsetInSeconds,
                                       uint32_t offsetInBytes)
    : _path(path), _offsetInSeconds(offsetInSeconds), _offsetInBytes(offsetInBytes) {}

MediaTranscoderRaw::~MediaTranscoderRaw() {
  if (_file != nullptr) fclose(_file);
}

bool MediaTranscoderRaw::Initialize() {
  if (_file != nullptr) return false;
  _file = _path.OpenFile(0, 1);
  if (_file == nullptr) {
    KIV_ERROR("Error %d opening file <%s>", errno, PcmDecoderPathText(_path).Get());
    return false;
  }
  _buffer.reset(new uint8_t[READ_SIZE]);
  // The seconds only tell whether to seek at all; the place comes from _offsetInBytes.
  if (_offsetInSeconds != 0) {
    off_t size = -1;
    if (fseeko(_file, 0, SEEK_END) == 0) size = ftello(_file);
    // Calculated in floating point, so the product cannot overflow an integer. For 1000000 bytes
    // and an offset of 16384, the start is byte 500015. A size that could not be found gives -1
    // and fails below.
    const off_t start =
        size < 0 ? -1
                 : static_cast<off_t>(static_cast<double>(size) * _offsetInBytes /
                                      static_cast<double>(XRequestMaxFileRatio));
    if (start < 0 || fseeko(_file, start, SEEK_SET) != 0) {
      KIV_ERROR("Error %d seeking in file <%s>", errno, PcmDecoderPathText(_path).Get());
      return false;
    }
  }
  return true;
}

const uint8_t* MediaTranscoderRaw::NextBuffer(int32_t* length) {
  *length = 0;
  if (_atEnd) return nullptr;
  if (_file == nullptr) {
    KIV_ERROR("Raw transcoder of <%s> used before Initialize", PcmDecoderPathText(_path).Get());
    *length = -1;
    return nullptr;
  }
  // A short block is passed on as it is. The stream's error flag stays set, so a read error behind
  // it is still reported once a call reads nothing.
  const size_t got = fread(_buffer.get(), 1, READ_SIZE, _file);
  if (got == 0) {
    if (ferror(_file)) {
      // A read error is no end: the player must not take a cut file for a whole one.
      KIV_ERROR("Error %d reading file <%s>", errno, PcmDecoderPathText(_path).Get());
      *length = -1;
      return nullptr;
    }
    _atEnd = true;
    return nullptr;
  }
  *length = static_cast<int32_t>(got);
  return _buffer.get();
}
