// The port Windows Media Connect players fetch songs from: the second web application
// listens there, and a device that emulates Media Connect points its songs there.
#pragma once

#include <cstdint>

inline constexpr uint16_t kWindowsMediaConnectPort = 10243;
