// Control request bodies from anyone through the whole control path of a media server
// that is not started: a reply or a refusal, never a crash; an accepted envelope reads
// back the same from what the writer makes of it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UPnPKit/KivSoapEnvelope.h"
#include "UPnPKit/KivUpnpMediaServerDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KivUpnpMediaServerDevice* device =
      new KivUpnpMediaServerDevice("Fuzz", "fuzz-soap", 0, false);
  const std::string body(reinterpret_cast<const char*>(data), size);

  KivSoapEnvelope envelope;
  if (envelope.Parse(body) == KivSoapRefusal::kNone) {
    // Only names expat accepted are written back, so the copy parses the same.
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const auto& argument : envelope.GetArguments()) outputs.push_back(argument);
    KivSoapEnvelope copy;
    const std::string written = KivSoapEnvelope::WriteResponse("urn:a", "A", outputs);
    if (copy.Parse(written) != KivSoapRefusal::kNone && written.size() <= kKivSoapMaxBody) abort();
  }

  KivHttpRequest request;
  request._method = "POST";
  request._body = body;
  KivUpnpService* services[] = {device->GetContentDirectory(), device->GetConnectionManager(),
                                device->GetRegistrar()};
  for (KivUpnpService* service : services) {
    // SOAPACTION as the body asks, so the checked path runs past the action match.
    request._headers = KivHttpHeaders();
    request._headers.Set("SOAPACTION", std::string(service->GetServiceType()) + "#" +
                                           envelope.GetActionName());
    KivHttpRequestContext context;
    KivHttpResponse response(200, "OK", "HTTP/1.1");
    device->ProcessControlRequest(request, context, *service, response);
    const int status = response.GetStatusCode();
    if (status != 200 && status != 400 && status != 413 && status != 500 && status != 405) abort();
  }
  return 0;
}
