/*
 * Serialises messages to bytes, optionally encrypts them, and manages the buffer that owns the
 * result. Every path gets its bytes from KivXmlMessageBytes, so the vector and buffer forms agree.
 * Encryption works on those finished bytes, after any compression.
 */
#include "Xml/XmlMessageBuffer.h"

#include <cstring>
#include <utility>

#include "Shared/KivBase/KivTrace.h"

// Emptying the source leaves its destructor nothing to free, so the bytes have one owner. The
// source keeps its compressed setting and can be filled again.
XmlMessageBuffer::XmlMessageBuffer(XmlMessageBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      length(std::exchange(other.length, 0)),
      compressed(other.compressed) {}

XmlMessageBuffer& XmlMessageBuffer::operator=(XmlMessageBuffer&& other) noexcept {
  // Without this test a self-move would free the bytes and then keep the dangling pointer.
  if (this != &other) {
    delete[] data;
    data = std::exchange(other.data, nullptr);
    length = std::exchange(other.length, 0);
    compressed = other.compressed;
  }
  return *this;
}

void XmlMessageBuffer::Clear() {
  delete[] data;
  data = nullptr;
  length = 0;
}

// The old bytes are freed first, so the source must not point into this buffer. With size 0 the
// source is not read and data stays null.
void XmlMessageBuffer::Assign(const char* bytes, std::size_t size) {
  Clear();
  if (size == 0) return;
  data = new char[size];
  std::memcpy(data, bytes, size);
  length = static_cast<uint32_t>(size);
}

namespace {

bool KeySizeSupported(const KivCrypto::Key& key) {
  return key.GetSize() == 8 || key.GetSize() == 16 || key.GetSize() == 32;
}

}  // namespace

std::string KivXmlMessageBytes(const KivXmlClassInfo& info, const void* object,
                               const char* tag, bool compressed) {
  std::string bytes;
  KivXmlWriteDocument(bytes, info, object, tag, KivXmlTextMode::Default, compressed);
  // A text of 100 characters gives 101 bytes. The NUL counts in the length and is encrypted with
  // the rest; gzip data gets none.
  if (!compressed) bytes.push_back('\0');
  return bytes;
}

bool KivXmlSerializeMessage(const KivXmlClassInfo& info, const void* object, const char* tag,
                            bool compressed, std::vector<unsigned char>& out) {
  const std::string bytes = KivXmlMessageBytes(info, object, tag, compressed);
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool KivXmlSerializeAndEncryptMessage(const KivXmlClassInfo& info, const void* object,
                                      const char* tag, const KivCrypto::Key& key,
                                      bool compressed, std::vector<unsigned char>& out) {
  // Checked before anything is written, so a 24-byte key, for example, leaves out as it was.
  if (!KeySizeSupported(key)) {
    KIV_ERROR("Unsupported key length = %d", key.GetSize());
    return false;
  }
  const std::string bytes = KivXmlMessageBytes(info, object, tag, compressed);
  return key.Encrypt(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size()),
      out);
}

bool KivXmlSerializeMessage(const KivXmlClassInfo& info, const void* object, const char* tag,
                            XmlMessageBuffer& buffer) {
  std::string bytes = KivXmlMessageBytes(info, object, tag, buffer.compressed);
  buffer.Assign(bytes.data(), bytes.size());
  return true;
}

bool KivXmlSerializeAndEncryptMessage(const KivXmlClassInfo& info, const void* object,
                                      const char* tag, const KivCrypto::Key& key,
                                      XmlMessageBuffer& buffer) {
  // The cipher text is collected apart, so the buffer keeps its old bytes until the outcome is
  // known.
  std::vector<unsigned char> cipher;
  if (!KivXmlSerializeAndEncryptMessage(info, object, tag, key, buffer.compressed, cipher)) {
    // False has two causes, told apart by the key size: a 24-byte key leaves the old bytes, while
    // a failed cipher with a 16-byte key empties the buffer.
    if (KeySizeSupported(key)) buffer.Clear();  // the cipher failed
    return false;
  }
  buffer.Assign(reinterpret_cast<const char*>(cipher.data()), cipher.size());
  return true;
}
