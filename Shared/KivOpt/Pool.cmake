# The object pool (header only).
kiv_test(KivOptPoolTests
  SOURCES tests/AllocationPoolTest.cpp
  DEPS KivBase
  LABELS thread)

# The holder of one replaceable object with counted references (header only).
kiv_test(KivOptHolderTests
  SOURCES tests/ReferenceCountedPointerTest.cpp
  DEPS KivBase
  LABELS thread)
