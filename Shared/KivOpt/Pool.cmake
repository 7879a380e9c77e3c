# The object pool (header only).
kiv_test(KivOptPoolTests
  SOURCES tests/AllocationPoolTest.cpp
  DEPS KivBase
  LABELS thread)
