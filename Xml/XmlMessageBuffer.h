// The bytes of one serialised message, and the templates that turn a message into bytes
// (plain text with a closing NUL, or one gzip member) and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Shared/KivCrypto/KivCryptoKey.h"
#include "Xml/KivXml.h"
#include "Xml/KivXmlDocument.h"

struct XmlMessageBuffer {
  char* data = nullptr;     // owned; released with delete[]
  uint32_t length = 0;      // bytes at data
  bool compressed = false;  // set by the caller: ask for the gzip form

  XmlMessageBuffer() = default;
  explicit XmlMessageBuffer(bool compress) : compressed(compress) {}
  ~XmlMessageBuffer() { delete[] data; }
  XmlMessageBuffer(const XmlMessageBuffer&) = delete;
  XmlMessageBuffer& operator=(const XmlMessageBuffer&) = delete;
  XmlMessageBuffer(XmlMessageBuffer&& other) noexcept;
  XmlMessageBuffer& operator=(XmlMessageBuffer&& other) noexcept;

  // Frees the bytes; `compressed` stays.
  void Clear();
  // Replaces the bytes with a copy of the given ones.
  void Assign(const char* bytes, std::size_t size);
  // The bytes held, as a span.
  std::span<const unsigned char> Bytes() const {
    return {reinterpret_cast<const unsigned char*>(data), data ? length : 0};
  }
};

// The bytes of a message on a vector the caller owns: one gzip member when compressed,
// otherwise the text followed by one NUL. object is the message as its described class;
// tag its element name. Replaces out; always true (the writer only fails when memory
// runs out).
bool KivXmlSerializeMessage(const KivXmlClassInfo& info, const void* object, const char* tag,
                            bool compressed, std::vector<unsigned char>& out);
// The same bytes encrypted with the session key (8 bytes DES-CBC, 16 or 32 bytes
// AES-CBC). Another key size logs "Unsupported key length = %d" and leaves out untouched;
// a failing cipher leaves it empty. The plain bytes never reach out.
bool KivXmlSerializeAndEncryptMessage(const KivXmlClassInfo& info, const void* object,
                                      const char* tag, const KivCrypto::Key& key,
                                      bool compressed, std::vector<unsigned char>& out);

template <class T>
bool SerializeXmlMessage(const T& message, bool compressed, std::vector<unsigned char>& out) {
  static_assert(std::is_base_of_v<KivXml, T>, "a message class");
  return KivXmlSerializeMessage(T::XmlInfo(), &message, message.GetXmlMessageName(),
                                compressed, out);
}

template <class T>
bool SerializeAndEncryptXmlMessage(const T& message, const KivCrypto::Key& key, bool compressed,
                                   std::vector<unsigned char>& out) {
  static_assert(std::is_base_of_v<KivXml, T>, "a message class");
  return KivXmlSerializeAndEncryptMessage(T::XmlInfo(), &message, message.GetXmlMessageName(),
                                          key, compressed, out);
}

// The forms on XmlMessageBuffer: the same bytes, copied into the buffer
// (buffer.compressed chooses the form).
bool KivXmlSerializeMessage(const KivXmlClassInfo& info, const void* object, const char* tag,
                            XmlMessageBuffer& buffer);
// The bytes that KivXmlSerializeMessage puts in the buffer, as a string.
std::string KivXmlMessageBytes(const KivXmlClassInfo& info, const void* object,
                               const char* tag, bool compressed);

// Always true: write errors are not reported (the writer only fails when memory runs out).
template <class T>
bool SerializeXmlMessage(const T& message, XmlMessageBuffer& buffer, int /*flags*/ = 0) {
  static_assert(std::is_base_of_v<KivXml, T>, "a message class");
  KivXmlSerializeMessage(T::XmlInfo(), &message, message.GetXmlMessageName(), buffer);
  return true;
}

// Another key size leaves the buffer untouched; a failing cipher leaves it empty.
bool KivXmlSerializeAndEncryptMessage(const KivXmlClassInfo& info, const void* object,
                                      const char* tag, const KivCrypto::Key& key,
                                      XmlMessageBuffer& buffer);

template <class T>
bool SerializeAndEncryptXmlMessage(const T& message, const KivCrypto::Key& key,
                                   XmlMessageBuffer& buffer) {
  static_assert(std::is_base_of_v<KivXml, T>, "a message class");
  return KivXmlSerializeAndEncryptMessage(T::XmlInfo(), &message, message.GetXmlMessageName(),
                                          key, buffer);
}

// Reads one message of type T: gzip when the first byte is 0x1F, leading blanks skipped,
// a closing NUL ignored, within the bounds of a message from the network
// (KivXmlMessageReadOptions). The document is read into a default-constructed T (absent
// members keep their constructor values); on success it is moved into *out, and carries
// T's own element name. On failure *out is emptied, the reason logged.
// Null bytes or a null out answer false and leave *out untouched.
template <class T>
bool ParseXmlMessage(const char* bytes, std::size_t count, std::unique_ptr<T>* out,
                     int /*flags*/ = 0) {
  static_assert(std::is_base_of_v<KivXml, T>, "a message class");
  if (!bytes || !out) return false;
  T local;
  if (!KivXmlReadDocument(bytes, count, T::XmlInfo(), &local, T::kXmlElementName,
                          KivXmlMessageReadOptions())) {
    out->reset();
    return false;
  }
  *out = std::make_unique<T>(std::move(local));
  return true;
}

// The same on a span of bytes the caller owns.
template <class T>
bool ParseXmlMessage(std::span<const unsigned char> bytes, std::unique_ptr<T>* out) {
  static const char kNothing = '\0';
  const char* data = bytes.empty() ? &kNothing : reinterpret_cast<const char*>(bytes.data());
  return ParseXmlMessage(data, bytes.size(), out);
}
