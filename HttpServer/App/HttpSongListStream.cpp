/*
 * Hands out the song list in pieces no larger than the caller's buffer and refills the text from
 * the cursor once it is used up. _ended and _failed are never reset.
 */
#include "HttpServer/App/HttpSongListStream.h"

#include <algorithm>
#include <cstring>

#include "Core/Client/XFileCursor.h"
#include "HttpServer/HttpSongListText.h"
#include "Shared/KivBase/KivTrace.h"
#include "Xml/XFile.h"

HttpSongListStream::HttpSongListStream(std::unique_ptr<XFileCursor> cursor, std::unique_ptr<HttpSongListText> text)
    : _cursor(std::move(cursor)), _text(std::move(text)) {}

HttpSongListStream::~HttpSongListStream() = default;

int HttpSongListStream::Read(void* buffer, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  if (_interrupted || _failed || _cursor == nullptr) return kKivStreamFailure;
  std::string& text = _text->Text();
  // Loops because a batch may add no text, and a success with zero bytes would tell the reader
  // nothing.
  while (_offset == text.size()) {
    text.clear();
    _offset = 0;
    if (_ended) return kKivStreamEndOfStream;
    if (_cursor->Next(_batch)) {
      for (const XFile& file : _batch) _text->Add(file);
    } else if (_cursor->Failed()) {
      _failed = true;
      return kKivStreamFailure;
    } else {
      // The closing text still has to be handed out, so the end of the stream is reported only
      // once it is drained.
      _text->End();
      _ended = true;
    }
  }
  bytesRead = std::min(size, text.size() - _offset);
  std::memcpy(buffer, text.data() + _offset, bytesRead);
  _offset += bytesRead;
  return kKivStreamSuccess;
}

void HttpSongListStream::Release() {
  if (_cursor == nullptr) return;
  if (!_ended) {
    KIV_INFO_LIMITED("Song list: the reader left after %zu of %zu songs; the rest is not read", _cursor->GetPosition(),
                     _cursor->GetCount());
  }
  // From here on Read fails at its first check, and a second Release returns at once.
  _cursor.reset();
  _batch.clear();
}
