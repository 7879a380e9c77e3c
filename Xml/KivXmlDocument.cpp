/*
 * Wraps the record engine into whole documents: a writer or reader is made for one call, and gzip
 * data is inflated before parsing. Members are read straight into the caller's object, so a
 * failure halfway leaves those already read in it.
 */
#include "Xml/KivXmlDocument.h"

#include "Shared/KivBase/KivTrace.h"

bool KivXmlWriteDocument(std::string& out, const KivXmlClassInfo& info, const void* object,
                         const char* tag, KivXmlTextMode mode, bool gzip) {
  KivXmlWriter writer(out, mode, gzip);
  writer.BeginDocument();
  KivXmlWriteRecord(writer, tag, info, object);
  return writer.EndDocument();
}

bool KivXmlReadDocument(const char* data, std::size_t size, const KivXmlClassInfo& info,
                        void* object, const char* tag, const KivXmlReadOptions& options,
                        std::string* error) {
  std::string why;
  KivXmlThreadInflateBuffer inflated;
  bool ok = false;
  if (!data) {
    why = "no input";
  } else if (size > 0 && static_cast<unsigned char>(data[0]) == 0x1F &&
             !KivXmlGunzip(data, size, options.maxInflatedSize, inflated.Get(), why)) {
    // why says what was wrong with the gzip data
  } else {
    // The condition above has already inflated gzip data; the reader gets the result in place of
    // the input.
    if (size > 0 && static_cast<unsigned char>(data[0]) == 0x1F) {
      data = inflated.Get().Data();
      size = inflated.Get().Size();
      // An empty result may have no buffer, and the reader is given a non-null pointer.
      if (!data) data = "";
    }
    KivXmlReader reader(data, size, options.mode);
    reader.SetMaxCreatedBytes(options.maxCreatedBytes);
    ok = KivXmlReadRoot(reader, tag, info, object);
    if (!ok) why = reader.Error();
  }
  if (!ok) {
    KIV_WARNING("XML document <%s> not read: %s", tag ? tag : "*", why.c_str());
    if (error) *error = why;
  }
  return ok;
}
