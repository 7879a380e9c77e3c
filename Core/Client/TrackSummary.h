// What a list of tracks shows of one track without loading the whole file record.
#pragma once

#include <string>
#include <vector>

struct TrackSummary {
  std::string name;
  std::string artist;
  std::vector<std::string> displayPath;  // folder names, outermost first
  std::string displayName;
};
