// One SSDP datagram read as a request head (M-SEARCH or NOTIFY) by HttpKit's request reader:
// exactly one head, no body, then the SSDP fields. No I/O.
#pragma once

#include <cstddef>
#include <string>

// Why a datagram was refused; each reason has its own counter in the core.
enum class KivSsdpRefusal : int {
  kNone = 0,
  kTooLarge,        // more than kMaxDatagramBytes (or truncated on receipt)
  kNotRequest,      // not one HTTP request head
  kBody,            // a body, or bytes after the head
  kMethod,          // neither M-SEARCH nor NOTIFY, or a target other than "*"
  kTooManyFields,   // more than kMaxFields fields
  kDuplicateField,  // an SSDP field given twice
  kStTooLong,       // ST longer than kMaxStBytes
  kMissingSt,       // a search without ST
  kBadMan,          // a search whose MAN is not "ssdp:discover" (quotes included)
  kBadMx,           // MX present but not a number, or a multicast search without one
  kBadSource,       // port 0, 0.0.0.0, multicast or broadcast sender
  kRefusalCount
};

// The name of a reason, for log lines and test output.
const char* KivSsdpRefusalName(KivSsdpRefusal refusal);

struct KivSsdpMessage {
  static constexpr size_t kMaxDatagramBytes = 8192;
  static constexpr size_t kMaxFields = 32;
  static constexpr size_t kMaxStBytes = 256;
  static constexpr int kNoMx = -1;

  enum Kind { kSearch, kNotify };

  // kNone with the message filled, or the reason of the refusal.
  static KivSsdpRefusal Parse(const char* bytes, size_t length, KivSsdpMessage& message);

  Kind kind = kSearch;
  std::string host;
  std::string man;
  int mx = kNoMx;  // absent (or not checked yet)
  std::string st;
  std::string nt;
  std::string nts;
  std::string usn;
};
