// Documents stored in files (config.xml, the buddy and client-profile lists): one
// document followed by two line feeds, read whole into an object of the caller's.
#pragma once

#include <cstddef>

#include "Shared/KivEncoding/KivUtf8String.h"
#include "Xml/KivXmlDocument.h"

// Larger files are refused unread: the system's list and configuration files are small.
constexpr std::size_t KIV_XML_MAX_FILE_SIZE = 64u * 1024u * 1024u;

// Writes the document and two line feeds, truncating the file. False (logged) when the
// file cannot be opened or the bytes do not all reach it.
bool KivXmlWriteFile(const KivUtf8String& path, const KivXmlClassInfo& info,
                     const void* object, const char* tag, KivXmlTextMode mode);

// Reads the file's document, whose root is tag, into object without resetting it.
// 1 read, 0 the file cannot be opened, -2 it cannot be read as that document (object
// then partly filled: read into a scratch object). Failures are logged.
int KivXmlReadFile(const KivUtf8String& path, const KivXmlClassInfo& info, void* object,
                   const char* tag, KivXmlTextMode mode);

template <KivXmlRecordType T>
bool KivXmlWriteFile(const KivUtf8String& path, const T& object, const char* tag,
                     KivXmlTextMode mode = KivXmlTextMode::Default) {
  return KivXmlWriteFile(path, T::XmlInfo(), &object, tag, mode);
}

template <KivXmlRecordType T>
int KivXmlReadFile(const KivUtf8String& path, T& object, const char* tag,
                   KivXmlTextMode mode = KivXmlTextMode::Default) {
  return KivXmlReadFile(path, T::XmlInfo(), &object, tag, mode);
}
