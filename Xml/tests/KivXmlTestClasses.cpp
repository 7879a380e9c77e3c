/*
 * Builds the field tables through which the core writes, reads and resets the test classes. An
 * entry pairs a tag with a member pointer, and an optional third argument is the value a reset
 * stores. The tables are function-local statics: the first call builds one, C++ runs that
 * initialization once even when threads race for it, and later calls return the same object.
 * Behaviour that a member pointer can't express comes in as lambdas.
 */
#include "Xml/tests/KivXmlTestClasses.h"

#include "Shared/KivBase/KivUtil.h"

KIV_XML_DEFINE_CODE_LIST(TestColor, {TEST_COLOR_INVALID, "COLOR-INVALID"},
                         {TEST_COLOR_NONE, "COLOR-NONE"}, {TEST_COLOR_RED, "COLOR-RED"},
                         {TEST_COLOR_GREEN, "2"}, {TEST_COLOR_GREEN, "COLOR-GREEN"})

const KivXmlClassInfo& TestPoint::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestPoint>(
      "TestPoint", KivXmlField("x", &TestPoint::x), KivXmlField("y", &TestPoint::y, -1));
  return info;
}

// cachedBytes has no tag, so the table can't reach it; the reset lambda is what empties it along
// with the listed members.
const KivXmlClassInfo& TestPart::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestPart>(
      "TestPart", KivXmlField("channels", &TestPart::channels),
      KivXmlField("kind", &TestPart::kind), KivXmlField("name", &TestPart::name),
      KivXmlOnReset<TestPart>([](TestPart& part) { part.cachedBytes.clear(); }));
  return info;
}

const KivXmlClassInfo& TestProfile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestProfile>(
      "TestProfile", KivXmlField("profileName", &TestProfile::profileName),
      KivXmlField("colors", &TestProfile::colors));
  return info;
}

// The base entry brings in profileName and colors from TestProfile's own table; without it only
// maxBitRate would be handled.
const KivXmlClassInfo& TestMusicProfile::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestMusicProfile>(
      "TestMusicProfile", KivXmlBase<TestProfile>(),
      KivXmlField("maxBitRate", &TestMusicProfile::maxBitRate));
  return info;
}

// The tag "offset" is singular while the member is offsets, so the tag can't be derived from the
// member name.
const KivXmlClassInfo& TestEntry::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestEntry>(
      "TestEntry", KivXmlField("id", &TestEntry::id),
      KivXmlField("displayPath", &TestEntry::displayPath),
      KivXmlField("displayName", &TestEntry::displayName),
      KivXmlField("isFolder", &TestEntry::isFolder),
      KivXmlField("color", &TestEntry::color, TEST_COLOR_NONE),
      KivXmlField("part", &TestEntry::part), KivXmlField("offset", &TestEntry::offsets));
  return info;
}

const KivXmlClassInfo& TestSet::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestSet>(
      "TestSet", KivXmlField("point", &TestSet::point),
      KivXmlField("entries", &TestSet::entries), KivXmlField("deletedIds", &TestSet::deletedIds),
      KivXmlField("ratio", &TestSet::ratio), KivXmlField("delta", &TestSet::delta),
      KivXmlField("names", &TestSet::names), KivXmlField("profile", &TestSet::profile),
      KivXmlField("embedded", &TestSet::embedded));
  return info;
}

const KivXmlClassInfo& TestOpaque::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestOpaque>(
      "TestOpaque", KivXmlField("page", &TestOpaque::page), KivXmlSkipChildren());
  return info;
}

const KivXmlClassInfo& TestHooked::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestHooked>(
      "TestHooked",
      KivXmlHookField<TestHooked>(
          "words", false,
          [](KivXmlWriter& writer, const char* tag, const TestHooked& object) {
            std::string joined;
            // The parentheses matter: without them the first word would be lost to the empty
            // branch. {"a", "b"} grows as "a", then "a,b".
            for (const std::string& word : object.words) joined += (joined.empty() ? "" : ",") + word;
            writer.TextElement(tag, joined);
          },
          [](KivXmlReader& reader, const KivXmlTag& tag, TestHooked& object) {
            std::string text;
            // Returning before the clear leaves the old words in place when the text can't be
            // read.
            if (!KivXmlReadString(reader, tag, text)) return false;
            object.words.clear();
            SplitString(object.words, text.c_str(), ',');
            return true;
          },
          [](TestHooked& object) { object.words.clear(); }));
  return info;
}

// number and label live in TestSplitFields, so their member pointers have that base as class type,
// and KivXmlField has to accept this beside TestSplit's own member.
const KivXmlClassInfo& TestSplit::XmlInfo() {
  static const KivXmlClassInfo info = KivXmlDescribe<TestSplit>(
      "TestSplit", KivXmlField("number", &TestSplit::number),
      KivXmlField("label", &TestSplit::label), KivXmlField("own", &TestSplit::own));
  return info;
}
