// One cell of the photo map: the grid point photos of a buddy fall on, their mean
// position, how many there are and one of them. Coordinates in micro-degrees.
#pragma once

#include <cstdint>

struct PhotoGeoCluster {
  int32_t clusterLatitude = 0;
  int32_t clusterLongitude = 0;
  int32_t avgLatitude = 0;
  int32_t avgLongitude = 0;
  int32_t count = 0;
  int32_t oneRemoteId = 0;
};
