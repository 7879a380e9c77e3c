// Small classes of every shape the field tables support, for the core's tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Xml/KivXml.h"
#include "Xml/KivXmlCodeList.h"
#include "Xml/KivXmlField.h"

// Two entries share the value 2: the first ("2") is written, both are read.
enum TestColor : int { TEST_COLOR_INVALID = -1, TEST_COLOR_NONE = 0, TEST_COLOR_RED = 1, TEST_COLOR_GREEN = 2 };
KIV_XML_DECLARE_CODE_LIST(TestColor);

// A plain structure.
struct TestPoint {
  KIV_XML_STRUCT(TestPoint)
 public:
  int32_t x = 5;
  int32_t y = 6;  // resets to -1
};

// Counts the objects that hold one, so tests can see that nothing outlives a read.
struct TestLiveCounter {
  TestLiveCounter() { ++live; }
  TestLiveCounter(const TestLiveCounter&) noexcept { ++live; }
  TestLiveCounter& operator=(const TestLiveCounter&) = default;
  ~TestLiveCounter() { --live; }
  static inline std::atomic<int> live{0};
};

// A message class used as an optional part and as a nested value (like a media part).
class TestPart : public KivXmlMessage<TestPart> {
  KIV_XML_CLASS(TestPart)

 public:
  static constexpr const char* kXmlElementName = "TestPart";
  virtual ~TestPart() = default;
  uint16_t channels = 2;  // resets to 0
  uint8_t kind = 2;       // resets to 0
  std::string name;
  std::string cachedBytes;  // not in the document; emptied by the reset
  TestLiveCounter counter;
};

// A family: base record class and a derived one.
class TestProfile {
  KIV_XML_CLASS(TestProfile)

 public:
  virtual ~TestProfile() = default;
  virtual int GetMediaType() const { return 0; }
  std::string profileName;
  std::vector<TestColor> colors;
};

class TestMusicProfile : public TestProfile {
  KIV_XML_DERIVED_CLASS(TestMusicProfile)

 public:
  int GetMediaType() const override { return 1; }
  uint32_t maxBitRate = 320;  // resets to 0
};

// An entry with a list of texts, an optional part and an optional list.
class TestEntry : public KivXmlMessage<TestEntry> {
  KIV_XML_CLASS(TestEntry)

 public:
  static constexpr const char* kXmlElementName = "TestEntry";
  virtual ~TestEntry() = default;
  uint32_t id = 0;
  std::vector<std::string> displayPath;
  std::string displayName;
  bool isFolder = false;
  TestColor color = TEST_COLOR_INVALID;  // resets to TEST_COLOR_NONE
  std::optional<TestPart> part;
  std::optional<std::vector<uint32_t>> offsets;
};

// A message with a nested structure, optional lists of records and numbers, a double,
// a derived optional part, and an element name that differs from its class name.
class TestSet : public KivXmlMessage<TestSet> {
  KIV_XML_CLASS(TestSet)

 public:
  static constexpr const char* kXmlElementName = "TestSetElement";
  virtual ~TestSet() = default;
  TestPoint point;
  std::optional<std::vector<TestEntry>> entries;
  std::optional<std::vector<uint32_t>> deletedIds;
  double ratio = 1.5;
  int32_t delta = -3;
  std::vector<std::string> names;
  std::optional<TestMusicProfile> profile;
  TestPart embedded;
};

// Children all skipped: the members keep their values.
struct TestOpaque {
  KIV_XML_STRUCT(TestOpaque)
 public:
  uint32_t page = 9;
};

// A hand-written member: a comma-separated list written as one text.
struct TestHooked {
  KIV_XML_STRUCT(TestHooked)
 public:
  std::vector<std::string> words;
};

// Plain members in a second base, so that a hand-written copy can reuse their defaulted
// copy (the shape suggested for classes with a special copy rule).
struct TestSplitFields {
  uint32_t number = 4;
  std::string label;
};

class TestSplit : public KivXmlMessage<TestSplit>, public TestSplitFields {
  KIV_XML_CLASS_OWN_COPY(TestSplit)

 public:
  static constexpr const char* kXmlElementName = "TestSplit";
  TestSplit() = default;
  TestSplit(const TestSplit& other) : KivXmlMessage<TestSplit>(other), TestSplitFields(other) {
    ++copies;
  }
  TestSplit(TestSplit&& other) noexcept
      : KivXmlMessage<TestSplit>(std::move(other)), TestSplitFields(std::move(other)),
        own(other.own) {
    ++moves;
  }
  TestSplit& operator=(const TestSplit&) = delete;
  TestSplit& operator=(TestSplit&&) = delete;
  virtual ~TestSplit() = default;
  uint8_t own = 1;
  static inline int copies = 0;
  static inline int moves = 0;
};
