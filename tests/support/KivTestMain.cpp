#include <gtest/gtest.h>

#include "Shared/KivBase/KivLog.h"

int main(int argc, char** argv) {
  // Tests that assert on the log install a LogCapture; elsewhere every level is formatted
  // and the log goes nowhere.
  KivLogToFile("/dev/null", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
