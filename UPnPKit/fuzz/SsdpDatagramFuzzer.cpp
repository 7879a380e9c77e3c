// Datagrams from anyone into a core with two devices: nothing crashes, and every reply or
// notification names one of those devices only.
#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "UPnPKit/KivSsdpCore.h"
#include "UPnPKit/KivSsdpMessage.h"

namespace {

// The state starts at 1 in each run and wraps in 32 bits, so the same input meets the same numbers
// on every replay; the first is 1103527590.
class CountingRandom : public KivSsdpRandom {
 public:
  uint32_t Next() override { return _value = _value * 1103515245u + 12345u; }

 private:
  uint32_t _value = 1;
};

KivSsdpDevice Device(const char* uuid, uint16_t port) {
  KivSsdpDevice device;
  device.uuid = uuid;
  device.deviceType = "urn:schemas-upnp-org:device:MediaServer:1";
  device.serviceTypes = {"urn:schemas-upnp-org:service:ContentDirectory:1",
                         "urn:schemas-upnp-org:service:ConnectionManager:1"};
  device.httpPort = port;
  // Parity decides: 50001 gives a device that is not local only, 50002 one that is, so both kinds
  // meet each datagram.
  device.localOnly = port % 2 == 0;
  return device;
}

bool NamesOurDevice(const std::string& bytes) {
  const size_t at = bytes.find("\r\nUSN: uuid:");
  if (at == std::string::npos) return false;
  // 12 is the length of the searched text. The line end is sought from at + 2, past the CR LF that
  // opens the match.
  const std::string usn = bytes.substr(at + 12, bytes.find("\r\n", at + 2) - at - 12);
  return usn.rfind("fuzz-a", 0) == 0 || usn.rfind("fuzz-b", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  KivSsdpMessage message;
  (void)KivSsdpMessage::Parse(reinterpret_cast<const char*>(data + 2), size - 2, message);

  CountingRandom random;
  KivSsdpCore core(KivSsdpCoreSettings(), random);
  in_addr local{};
  inet_pton(AF_INET, "192.168.7.1", &local);
  core.SetInterfaces({local});
  core.AddDevice(0, Device("fuzz-a", 50001));
  core.AddDevice(0, Device("fuzz-b", 50002));
  // The first byte picks the sender, the second how it came.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(static_cast<uint16_t>(data[0] * 7));
  from.sin_addr.s_addr = htonl(0xc0a80700u + data[0]);
  const bool multicast = (data[1] & 1) != 0;
  // Bits 1 and 2 give 0 to 3, so the same datagram arrives one to four times, at times 0 up to 3.
  for (int round = 0; round <= (data[1] >> 1 & 3); ++round) {
    core.OnDatagram(static_cast<uint32_t>(round), reinterpret_cast<const char*>(data + 2),
                    size - 2, from, local, multicast);
  }
  if ((data[1] & 0x10) != 0) core.RemoveDevice(1, "fuzz-a");
  uint32_t deadline = 0;
  for (uint32_t now = 0; core.GetNextDeadline(now, deadline) && now < 10000000;) {
    // Time moves only forward: a deadline already due, judged by signed difference, is collected
    // at the present time.
    if (static_cast<int32_t>(deadline - now) > 0) now = deadline;
    for (const auto& datagram : core.Collect(now)) {
      if (!NamesOurDevice(datagram.bytes)) abort();
    }
    // Deadlines may remain after the last reply; they are not followed further.
    if (core.GetPendingReplies() == 0) break;
  }
  return 0;
}
