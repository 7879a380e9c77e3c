// One document written or read through its own context: the prolog and one root element.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Xml/KivXmlField.h"
#include "Xml/KivXmlGzip.h"

struct KivXmlReadOptions {
  KivXmlTextMode mode = KivXmlTextMode::Default;
  std::size_t maxInflatedSize = KIV_XML_MAX_INFLATED_SIZE;
  std::size_t maxCreatedBytes = KIV_XML_MAX_CREATED_BYTES;
};

// Bounds of a message from the network (ParseXmlMessage): its inflated text and the
// objects it creates stay together below 64 MiB, whatever a peer sends. The largest
// messages of the system (catalogue deltas of a few hundred entries) take well under 1 MiB.
constexpr std::size_t KIV_XML_MAX_MESSAGE_INFLATED_SIZE = 16u * 1024 * 1024;
constexpr std::size_t KIV_XML_MAX_MESSAGE_CREATED_BYTES = 32u * 1024 * 1024;

inline KivXmlReadOptions KivXmlMessageReadOptions() {
  KivXmlReadOptions options;
  options.maxInflatedSize = KIV_XML_MAX_MESSAGE_INFLATED_SIZE;
  options.maxCreatedBytes = KIV_XML_MAX_MESSAGE_CREATED_BYTES;
  return options;
}

// Appends the document to out (one gzip member when gzip is set). False when the
// compressor failed.
bool KivXmlWriteDocument(std::string& out, const KivXmlClassInfo& info, const void* object,
                         const char* tag, KivXmlTextMode mode = KivXmlTextMode::Default,
                         bool gzip = false);

// Reads a document (gzip when the first byte is 0x1F) whose root is tag into object,
// which is not reset first. A failure is logged at warning level with its reason, which
// is also stored in error when given.
bool KivXmlReadDocument(const char* data, std::size_t size, const KivXmlClassInfo& info,
                        void* object, const char* tag, const KivXmlReadOptions& options = {},
                        std::string* error = nullptr);

// The root tag of an object: the given tag, else for a message its element name
// (written: the object's current name; read: its class's).
template <class T>
const char* KivXmlRootTag(const T& object, const char* tag, bool reading) {
  if constexpr (std::is_base_of_v<KivXml, T>) {
    if (!tag) return reading ? T::kXmlElementName : object.GetXmlMessageName();
  }
  (void)object;
  (void)reading;
  return tag;
}

// The document text of an object (without a tag: a message's element name, else the
// class name).
template <KivXmlRecordType T>
std::string KivXmlToString(const T& object, const char* tag = nullptr,
                           KivXmlTextMode mode = KivXmlTextMode::Default) {
  std::string out;
  KivXmlWriteDocument(out, T::XmlInfo(), &object, KivXmlRootTag(object, tag, false), mode);
  return out;
}

// Reads a document into object without resetting it (absent members keep their values).
template <KivXmlRecordType T>
bool KivXmlFromString(std::string_view bytes, T& object, const char* tag = nullptr,
                      const KivXmlReadOptions& options = {}, std::string* error = nullptr) {
  return KivXmlReadDocument(bytes.data(), bytes.size(), T::XmlInfo(), &object,
                            KivXmlRootTag(object, tag, true), options, error);
}
