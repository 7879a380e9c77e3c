// The framing on a stream between two connected transports, as one table of cases that
// each transport's test runs over its own real pair (UDP on loopback, TCP through socat).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/ZepProtocol/ZepConnection.h"

namespace zeputils {

// writer runs on its own thread with a stream it opened; reader gets the same stream on the
// other side once its first bytes arrived.
using Side = std::function<void(ZepConnection& connection, int streamId)>;

struct Case {
  const char* name;
  Side writer;
  Side reader;
};

// gtest names a failing case by this, not by its bytes.
inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::vector<Case>& Cases();

// Runs one case over a connected pair and closes the stream on both sides.
void Run(const Case& c, ZepConnection& from, ZepConnection& to);

}  // namespace zeputils
