// Reads arbitrary bytes as messages and records of every member kind. Whatever reads must
// write back to a fixed point: writing what was read, reading that and writing again
// gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFile.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"
#include "Xml/XmlCommand.h"
#include "Xml/XmlCommandList.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/fuzz/KivXmlFuzzFixedPoint.h"
#include "Xml/tests/KivXmlTestClasses.h"

namespace {

template <class T>
void CheckMessage(const char* data, std::size_t size, bool compressed) {
  std::unique_ptr<T> first;
  if (!ParseXmlMessage(data, size, &first)) return;
  XmlMessageBuffer once(compressed);
  SerializeXmlMessage(*first, once);
  std::unique_ptr<T> second;
  if (!ParseXmlMessage(once.data, once.length, &second)) std::abort();
  XmlMessageBuffer twice(compressed);
  SerializeXmlMessage(*second, twice);
  if (once.length != twice.length || std::string(once.data, once.length) != std::string(twice.data, twice.length)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);  // failed reads log warnings: keep the output quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const char* data = reinterpret_cast<const char*>(bytes);
  CheckMessage<TestSet>(data, size, false);
  CheckMessage<TestEntry>(data, size, true);
  // The messages the system parses from peers and the connection server.
  CheckMessage<XRequestFile>(data, size, false);
  CheckMessage<XRequestFileWithProfile>(data, size, true);
  CheckMessage<XRequestDatabase>(data, size, false);
  CheckMessage<XResponseFile>(data, size, false);
  CheckMessage<XFileSetDelta>(data, size, true);
  CheckMessage<XmlCommand>(data, size, false);
  CheckMessage<XmlCommandListResponse>(data, size, false);
  const std::string_view input(data, size);
  KivXmlCheckRecordFixedPoint<TestMusicProfile>(input, nullptr, KivXmlTextMode::Utf8);
  KivXmlCheckRecordFixedPoint<TestPoint>(input, "TestPoint", KivXmlTextMode::Default);
  return 0;
}
