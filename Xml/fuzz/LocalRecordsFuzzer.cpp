// Reads arbitrary bytes as the records of the local interface, attributes included.
// Whatever reads must write back to a fixed point: writing what was read, reading that
// and writing again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Shared/KivBase/KivTrace.h"
#include "Xml/BrowseLists.h"
#include "Xml/DaapServerList.h"
#include "Xml/HttpXPlayLists.h"
#include "Xml/HttpXmlPeerList.h"
#include "Xml/KivXmlDocument.h"
#include "Xml/PeerClientDpapLimitEvent.h"
#include "Xml/PeerClientMusicEvent.h"
#include "Xml/Peers.h"
#include "Xml/Stats.h"
#include "Xml/XPageRequest.h"
#include "Xml/fuzz/KivXmlFuzzFixedPoint.h"

namespace {

// Reads the input under the root tag the input itself names, so that every class is
// reached without the fuzzer having to guess tags.
template <class T>
void Check(std::string_view input, const char* tag) {
  KivXmlCheckRecordFixedPoint<T>(input, tag, KivXmlTextMode::Default);
  KivXmlCheckRecordFixedPoint<T>(input, tag, KivXmlTextMode::Utf8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivSetTraceLevel(3);  // failed reads log warnings: keep the output quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  Check<Songs>(input, "Songs");
  Check<Albums>(input, "Albums");
  Check<Artists>(input, "Artists");
  Check<Genres>(input, "Genres");
  Check<Containers>(input, "Containers");
  Check<Peers>(input, "Peers");
  Check<XPageRequest>(input, "XPageRequest");
  Check<Stats>(input, "Stats");
  Check<DaapServerList>(input, "DaapServerList");
  Check<HttpXmlPeerList>(input, "HttpXmlPeerList");
  Check<HttpXPlayLists>(input, "HttpPlayLists");
  Check<PeerClientMusicEvent>(input, "PeerClientMusicEvent");
  Check<PeerClientDpapLimitEvent>(input, "PeerClientDpapLimitEvent");
  return 0;
}
