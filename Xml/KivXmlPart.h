// Accessors of the optional media parts and profiles (XFile, XRequestFileWithProfile):
// a missing part is a coding error of the caller, logged and survived.
#pragma once

#include <optional>

#include "Shared/KivBase/KivTrace.h"

constexpr const char* KIV_XML_PART_MISSING = "Potential coding error, SetMediaType() must be called first";
constexpr const char* KIV_XML_PART_MISSING_SERIOUS = "SERIOUS ERROR. SetMediaType() must be called first";

// For changing: a missing part is logged (its `name`, then the coding
// error) and created at its built values.
template <class T>
T* KivXmlPartForChange(std::optional<T>& part, const char* name) {
  if (!part) {
    KIV_ERROR("The %s part is missing: created at its defaults", name);
    KIV_ERROR("%s", KIV_XML_PART_MISSING);
    part.emplace();
  }
  return &*part;
}

// For reading: a missing part is logged (its `name`, then `message`) and
// answered with null.
template <class T>
const T* KivXmlPartForRead(const std::optional<T>& part, const char* name, const char* message) {
  if (!part) {
    KIV_ERROR("The %s part is missing: nothing to read", name);
    KIV_ERROR("%s", message);
    return nullptr;
  }
  return &*part;
}

// How many of the parts are present.
template <class... T>
int KivXmlPartCount(const std::optional<T>&... parts) {
  return (0 + ... + (parts ? 1 : 0));
}
