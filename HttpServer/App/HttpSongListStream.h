// A reply body written while the catalogue is read: each Read that finds nothing left
// takes the cursor's next batch and writes its songs, so only one batch and its text are
// held and the first bytes go out before the last rows are read. The reading happens on
// the thread that sends the body; once it releases the body (the client left or the
// reply ended) or the server interrupts it, no further batch is read.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "HttpKit/KivStream.h"

class HttpSongListText;
class XFile;
class XFileCursor;

class HttpSongListStream : public KivInputStream {
 public:
  // text holds the list's beginning already.
  HttpSongListStream(std::unique_ptr<XFileCursor> cursor, std::unique_ptr<HttpSongListText> text);
  ~HttpSongListStream() override;

  // The text's bytes, then the end of the stream; a failure once interrupted or released,
  // or when a batch could not be read (the list is then cut, never ended as if whole).
  int Read(void* buffer, size_t size, size_t& bytesRead) override;
  void Interrupt() override { _interrupted = true; }
  void Release() override;

 private:
  std::unique_ptr<XFileCursor> _cursor;
  std::unique_ptr<HttpSongListText> _text;
  std::vector<XFile> _batch;
  size_t _offset = 0;  // of _text's bytes, those already read
  bool _ended = false;
  bool _failed = false;
  std::atomic<bool> _interrupted{false};
};
