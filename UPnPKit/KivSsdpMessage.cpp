/*
 * Turns the bytes of one datagram into a KivSsdpMessage, or into the first reason for refusing it.
 * HttpKit's reader handles the HTTP syntax; Parse then checks the request line, sorts the fields
 * into the struct through kSlots and last applies the rules for searches. The checks run in a
 * fixed order, so a datagram with several faults is reported under the earliest one.
 */
#include "UPnPKit/KivSsdpMessage.h"

#include <strings.h>

#include "HttpKit/KivHttpRequestReader.h"

namespace {

// Indexed by the enum's value, so the order must follow KivSsdpRefusal; the assertion catches a
// missing name but not two swapped ones.
const char* const kRefusalNames[] = {
    "none",         "too large",      "not a request", "body",
    "method",       "too many fields", "duplicate field", "ST too long",
    "missing ST",   "bad MAN",        "bad MX",         "bad source",
};
static_assert(sizeof(kRefusalNames) / sizeof(kRefusalNames[0]) ==
              static_cast<size_t>(KivSsdpRefusal::kRefusalCount));

// The SSDP fields read, each at most once.
struct FieldSlot {
  const char* name;
  std::string KivSsdpMessage::*member;
};
const FieldSlot kSlots[] = {
    {"HOST", &KivSsdpMessage::host}, {"MAN", &KivSsdpMessage::man}, {"ST", &KivSsdpMessage::st},
    {"NT", &KivSsdpMessage::nt},     {"NTS", &KivSsdpMessage::nts}, {"USN", &KivSsdpMessage::usn},
};

// MX: 1 to 9 decimal digits; anything else is kNoMx.
int ParseMx(const std::string& text) {
  // Nine digits at most keep the sum inside a 32-bit int: 999999999 fits, 9999999999 would
  // overflow.
  if (text.empty() || text.size() > 9) return KivSsdpMessage::kNoMx;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return KivSsdpMessage::kNoMx;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

const char* KivSsdpRefusalName(KivSsdpRefusal refusal) {
  const auto index = static_cast<size_t>(refusal);
  return index < static_cast<size_t>(KivSsdpRefusal::kRefusalCount) ? kRefusalNames[index] : "?";
}

KivSsdpRefusal KivSsdpMessage::Parse(const char* bytes, size_t length, KivSsdpMessage& message) {
  message = KivSsdpMessage();
  if (length > kMaxDatagramBytes) return KivSsdpRefusal::kTooLarge;
  KivHttpRequestReader reader(false);
  if (reader.Append(bytes, length) != length) return KivSsdpRefusal::kTooLarge;
  KivHttpRawRequest raw;
  if (reader.Next(raw) != KivHttpRequestReader::kRequest) return KivSsdpRefusal::kNotRequest;
  if (!raw.body.empty() || reader.HasPartialRequest()) return KivSsdpRefusal::kBody;
  if (raw.target != "*") return KivSsdpRefusal::kMethod;
  if (raw.method == "M-SEARCH") {
    message.kind = kSearch;
  } else if (raw.method == "NOTIFY") {
    message.kind = kNotify;
  } else {
    return KivSsdpRefusal::kMethod;
  }
  if (raw.fields.size() > kMaxFields) return KivSsdpRefusal::kTooManyFields;
  bool seen[sizeof(kSlots) / sizeof(kSlots[0]) + 1] = {};
  bool mxSeen = false;
  std::string mxText;
  for (const auto& [name, value] : raw.fields) {
    if (strcasecmp(name.c_str(), "MX") == 0) {
      if (mxSeen) return KivSsdpRefusal::kDuplicateField;
      mxSeen = true;
      mxText = value;
      continue;
    }
    // A field that matches no slot is ignored, even when repeated; it still counts towards
    // kMaxFields.
    for (size_t i = 0; i < sizeof(kSlots) / sizeof(kSlots[0]); ++i) {
      if (strcasecmp(name.c_str(), kSlots[i].name) != 0) continue;
      if (seen[i]) return KivSsdpRefusal::kDuplicateField;
      seen[i] = true;
      message.*kSlots[i].member = value;
    }
  }
  if (message.st.size() > kMaxStBytes) return KivSsdpRefusal::kStTooLong;
  // A search without MX passes with mx left at kNoMx, since Parse is not told whether it came by
  // multicast.
  if (mxSeen) {
    message.mx = ParseMx(mxText);
    if (message.mx == kNoMx) return KivSsdpRefusal::kBadMx;
  }
  if (message.kind == kSearch) {
    // An ST field with an empty value counts as missing too.
    if (message.st.empty()) return KivSsdpRefusal::kMissingSt;
    if (message.man != "\"ssdp:discover\"") return KivSsdpRefusal::kBadMan;
  }
  return KivSsdpRefusal::kNone;
}
