// Entry type of a list inside PeerProfile that nothing fills: its element is always
// empty and whatever content a received one has is skipped.
#pragma once

#include <cstdint>
#include <string>

#include "Xml/KivXmlField.h"

class BuddyListMediaTypes {
  KIV_XML_CLASS(BuddyListMediaTypes)

 public:
  virtual ~BuddyListMediaTypes() = default;

  // Not serialised.
  std::string name;
  int32_t mediaTypes = 0;
};
