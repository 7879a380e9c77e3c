// Reads arbitrary bytes as each message a peer receives from a buddy (deltas, requests,
// the file response) and as a peer profile, and decodes a packed peer load. Whatever
// reads must come to a fixed point: written, read and written again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/PeerLoad.h"
#include "Xml/PeerProfile.h"
#include "Xml/XFileSetDelta.h"
#include "Xml/XRequestDatabase.h"
#include "Xml/XRequestFile.h"
#include "Xml/XRequestFileWithProfile.h"
#include "Xml/XResponseFile.h"
#include "Xml/XmlMessageBuffer.h"

namespace {

template <class T>
void CheckMessage(const char* data, size_t size) {
  std::unique_ptr<T> first;
  if (!ParseXmlMessage(data, size, &first)) return;
  if (!first) std::abort();
  const std::string once = KivXmlToString(*first);
  std::unique_ptr<T> second;
  if (!ParseXmlMessage(once.data(), once.size(), &second)) std::abort();
  if (KivXmlToString(*second) != once) std::abort();
  (void)second->GetXmlMessageName();
}

void CheckProfile(const char* data, size_t size) {
  const std::string text(data, strnlen(data, size));
  PeerProfile first;
  if (!first.FromXmlString(text.c_str())) return;
  const std::string once = first.ToXmlString();
  PeerProfile second;
  if (!second.FromXmlString(once.c_str())) std::abort();
  if (second.ToXmlString() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);  // failed reads log warnings: keep the output quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const char* data = reinterpret_cast<const char*>(bytes);
  CheckMessage<XFileSetDelta>(data, size);
  CheckMessage<XRequestDatabase>(data, size);
  CheckMessage<XRequestFile>(data, size);
  CheckMessage<XRequestFileWithProfile>(data, size);
  CheckMessage<XResponseFile>(data, size);
  CheckProfile(data, size);
  if (size >= 4) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    uint8_t load = 0;
    int32_t estimate = 0;
    const bool has = DecodePeerLoad(value, load, estimate);
    if (load > 127 || has != (estimate >= 0) || estimate > static_cast<int32_t>(PEER_LOAD_MAX_ESTIMATE)) {
      std::abort();
    }
  }
  return 0;
}
