// The transcoders that turn one library file into the data of a file response: a subclass
// produces output pieces through NextBuffer; the base's Stream gathers them into sends of
// more than 4 KiB (at most 128 KiB), XORs them with the session key as one continuous
// sequence over the response, and closes the stream after the last byte.
//
// One worker thread uses a transcoder for one response: Initialize once (false: the
// caller fails the request and deletes the transcoder), then Stream, then delete.
#pragma once

#include <cstdint>

class KivXml;
class ZepConnection;
namespace KivCrypto {
class Key;
}

class MediaTranscoder {
 public:
  // The largest piece Stream takes, and the most one send carries.
  static constexpr uint32_t SEND_BUFFER_SIZE = 131072;
  // A send goes out once the gathered bytes exceed this.
  static constexpr uint32_t SEND_THRESHOLD = 4096;
  // Stream's result on a transcoding error or a dead connection.
  static constexpr int32_t STREAM_FAILED = 10;

  MediaTranscoder() = default;
  MediaTranscoder(const MediaTranscoder&) = delete;
  MediaTranscoder& operator=(const MediaTranscoder&) = delete;
  virtual ~MediaTranscoder() = default;

  // Prepares the source; false when this transcoder cannot serve (logged).
  virtual bool Initialize() = 0;
  // Sends the whole output on streamId. 0: everything sent and the stream closed
  // normally; STREAM_FAILED on a transcoding error or a dead connection; otherwise the
  // transport code of the failed send. Every failure leaves the stream open (the caller
  // closes it with abort). request is not read here.
  virtual int32_t Stream(const KivXml* request, ZepConnection* connection, int streamId,
                         const KivCrypto::Key& key);
  // The next output piece, valid until the next call: *length > 0; at the end null with
  // *length 0 (and so on every later call); on failure null with *length -1.
  virtual const uint8_t* NextBuffer(int32_t* length) = 0;
};

// XORs size bytes with key[(position + i) mod keySize], the scrambling of file data in a
// response; position counts the response's bytes before these. A key of no bytes leaves
// the data as it is.
void XorWithKey(uint8_t* data, uint32_t size, uint64_t position, const KivCrypto::Key& key);
