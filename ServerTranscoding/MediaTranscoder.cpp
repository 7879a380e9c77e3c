/*
 * Pulls pieces from a subclass's NextBuffer, packs them into one reusable buffer, XORs each filled
 * buffer with the key and sends it. The running count of sent bytes carries the key position from
 * one send to the next, so the receiver sees one unbroken key sequence however the pieces were
 * grouped. A round that gathers nothing marks the end and closes the stream, whereas errors return
 * with the stream still open.
 */
#include "ServerTranscoding/MediaTranscoder.h"

#include <cstring>
#include <memory>

#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Shared/ZepProtocol/Zep.h"
#include "Shared/ZepProtocol/ZepConnection.h"

void XorWithKey(uint8_t* data, uint32_t size, uint64_t position, const KivCrypto::Key& key) {
  const uint32_t keySize = key.GetSize() > 0 ? static_cast<uint32_t>(key.GetSize()) : 0;
  if (keySize == 0 || data == nullptr) return;
  const unsigned char* keyData = key.GetData();
  // Starting inside the key makes the result independent of how the data is split: with a 4-byte
  // key and position 10, the first byte uses key byte 2.
  uint32_t k = static_cast<uint32_t>(position % keySize);
  for (uint32_t i = 0; i < size; ++i) {
    data[i] ^= keyData[k];
    if (++k == keySize) k = 0;
  }
}

int32_t MediaTranscoder::Stream(const KivXml* /*request*/, ZepConnection* connection, int streamId,
                                const KivCrypto::Key& key) {
  if (connection == nullptr) {
    KIV_ASSERT(connection != nullptr);
    return STREAM_FAILED;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[SEND_BUFFER_SIZE]);
  uint64_t sent = 0;
  // A piece that did not fit behind the gathered bytes: the start of the next send. It
  // stays valid because NextBuffer is not called again before it is copied.
  const uint8_t* heldPiece = nullptr;
  uint32_t heldLength = 0;
  for (;;) {
    uint32_t used = 0;
    if (heldPiece != nullptr) {
      // A piece is held only when it overflows a buffer of at most 4096 gathered bytes, so it is
      // longer than 126976 bytes. It therefore passes the threshold alone and goes out without
      // another NextBuffer call.
      std::memcpy(buffer.get(), heldPiece, heldLength);
      used = heldLength;
      heldPiece = nullptr;
    }
    bool failed = false;
    // Pieces of 4095 bytes go out in pairs: one stays below the threshold, the second brings the
    // buffer to 8190.
    while (used <= SEND_THRESHOLD && !connection->IsDeadOrClosed()) {
      int32_t length = -1;
      const uint8_t* piece = NextBuffer(&length);
      if (length < 0 || (length > 0 && piece == nullptr)) {
        failed = true;
        break;
      }
      // Bytes already gathered are still sent. The next round asks again, gets 0 again and closes
      // the stream.
      if (length == 0) break;
      const uint32_t size = static_cast<uint32_t>(length);
      if (size > SEND_BUFFER_SIZE) {
        KIV_ERROR("StreamProcessing::processXRequestFileWithProfile(): FATAL TRANSCODING ERROR. "
                  "Transcoded buffer size=%d is larger than ZEP buffer size=%d",
                  length, static_cast<int>(SEND_BUFFER_SIZE));
        KIV_ASSERT(false);
        return STREAM_FAILED;
      }
      if (used + size > SEND_BUFFER_SIZE) {
        KIV_WARNING("StreamProcessing::processXRequestFileWithProfile(): CORNER CASE (1/2). "
                    "Transcoded buffer size=%d + existing ZEP buffer size=%d is larger than ZEP "
                    "buffer size=%d. New buffer postponed until ZEP buffer has been streamed. A "
                    "corresponding trace should appear below",
                    length, static_cast<int>(used), static_cast<int>(SEND_BUFFER_SIZE));
        heldPiece = piece;
        heldLength = size;
        break;
      }
      std::memcpy(buffer.get() + used, piece, size);
      used += size;
    }
    // Must come before the test for an empty buffer, or a dead connection would pass for a normal
    // end. Bytes gathered in this round are dropped.
    if (failed || connection->IsDeadOrClosed()) return STREAM_FAILED;
    if (used == 0) {
      // All data has been handed over by now, so a failed close is only logged and the result
      // stays 0.
      const int32_t closed = connection->CloseStream(streamId, false);
      if (closed != Zep::E_OK) {
        KIV_WARNING("Closing stream %d after %llu transcoded bytes failed with error %d", streamId,
                    static_cast<unsigned long long>(sent), closed);
      }
      return 0;
    }
    XorWithKey(buffer.get(), used, sent, key);
    const int32_t result = connection->Send(streamId, buffer.get(), used);
    if (result != Zep::E_OK) {
      KIV_ERROR("StreamProcessing::processXRequestFileWithProfile: ZEP::send( buffer ) failed with "
                "error %d",
                result);
      return result;
    }
    sent += used;
    if (heldPiece != nullptr) {
      KIV_WARNING("StreamProcessing::processXRequestFileWithProfile(): CORNER CASE (2/2). Done "
                  "with delay write of transcoded buffer to ZEP buffer has been streamed. A "
                  "corresponding trace should have appeared above.");
    }
  }
}
