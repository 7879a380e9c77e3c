#include "Xml/XmlMessageBuffer.h"

#include <cstring>
#include <utility>

#include "Shared/KivBase/KivTrace.h"

XmlMessageBuffer::XmlMessageBuffer(XmlMessageBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      length(std::exchange(other.length, 0)),
      compressed(other.compressed) {}

XmlMessageBuffer& XmlMessageBuffer::operator=(XmlMessageBuffer&& other) noexcept {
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

void XmlMessageBuffer::Assign(const char* bytes, std::size_t size) {
  Clear();
  if (size == 0) return;
  data = new char[size];
  std::memcpy(data, bytes, size);
  length = static_cast<uint32_t>(size);
}

void XmlMessageBuffer::Adopt(char* bytes, uint32_t size) {
  Clear();
  data = bytes;
  length = bytes ? size : 0;
}

std::string KivXmlMessageBytes(const KivXmlClassInfo& info, const void* object,
                               const char* tag, bool compressed) {
  std::string bytes;
  KivXmlWriteDocument(bytes, info, object, tag, KivXmlTextMode::Default, compressed);
  if (!compressed) bytes.push_back('\0');
  return bytes;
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
  int32_t size = key.GetSize();
  if (size != 8 && size != 16 && size != 32) {
    KIV_ERROR("Unsupported key length = %d", size);
    return false;
  }
  std::string bytes = KivXmlMessageBytes(info, object, tag, buffer.compressed);
  unsigned char* cipher = nullptr;
  uint32_t cipherSize = 0;
  bool ok = key.Encrypt(reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()), &cipher, &cipherSize);
  buffer.Adopt(ok ? reinterpret_cast<char*>(cipher) : nullptr, ok ? cipherSize : 0);
  if (!ok) delete[] cipher;
  return ok;
}
