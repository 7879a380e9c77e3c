// Buddy lists: the media kinds taken from each buddy, the names sent to the connection
// server, and the list as text and file.
#include "Xml/BuddyList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Xml/tests/XmlCommandsTestSupport.h"

namespace {

using xmlcommandstest::FilePath;

// The result is a set of bits added up: Music gives 1, Photo 2 and Video 4, so bob with Photo and
// Video gets 6. Entries that share a name are taken together. A name that is not listed, or whose
// entries hold no group at all, gets 1. One group of another name is enough to lose that fallback,
// which is why gus gets 0 although his second entry is empty.
TEST(BuddyListTest, MediaTypesOfEachBuddy) {
  BuddyList list;
  list.buddies = {
      Buddy("ann", {"Music", "Friends"}),
      Buddy("bob", {"Photo", "Video"}),
      Buddy("carl", {"Friends", "Work"}),
      Buddy("dora"),
      Buddy("eve", {"music", "Music ", " Photo", "VIDEO"}),
      Buddy("fred", {"Music"}),
      Buddy("fred", {"Photo"}),
      Buddy("gus", {"Work"}),
      Buddy("gus"),
      Buddy("hal"),
      Buddy("hal", {"Video"}),
      Buddy("", {"Photo"}),
  };
  const struct {
    const char* name;
    int32_t expected;
  } cases[] = {
      {"ann", 1},     // Music and another group
      {"bob", 6},     // Photo and Video
      {"carl", 0},    // only groups of other names
      {"dora", 1},    // no groups at all
      {"eve", 0},     // names compared exactly
      {"fred", 3},    // two entries add up
      {"gus", 0},     // an entry without groups changes nothing
      {"hal", 4},
      {"zoe", 1},     // not listed
      {"Ann", 1},     // names compared byte for byte
      {"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list.GetMediaTypes(c.name), c.expected);
  }
  // An empty list takes the same fallback as a name that is not listed.
  EXPECT_EQ(BuddyList().GetMediaTypes("anyone"), 1);
}

TEST(BuddyListTest, BuddyNamesAreAppendedInListOrder) {
  BuddyList list;
  list.buddies = {Buddy("b"), Buddy("a", {"Music"}), Buddy("b")};
  // The vector starts with a name so that a call that cleared it would show. The names are neither
  // sorted nor made unique: b stays ahead of a and comes twice.
  std::vector<std::string> names = {"kept"};
  list.GetBuddyNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "b", "a", "b"}));
}

TEST(BuddyListTest, TextForm) {
  // The old content must be replaced, not extended; the second call below writes over the first
  // document in the same way.
  std::string text = "old";
  EXPECT_EQ(BuddyList().ToXmlString(text), 1);
  EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BuddyList></BuddyList>\n\n");

  BuddyList list;
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter b is one. In the text the two bytes C3 B6 become two references, 195 and 182.
  list.buddies = {Buddy("ann", {"Music", "R&D"}), Buddy("b\xC3\xB6" "b")};
  EXPECT_EQ(list.ToXmlString(text), 1);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BuddyList>"
            "<buddies><name>ann</name><groups>Music</groups><groups>R&amp;D</groups></buddies>"
            "<buddies><name>b&#195;&#182;b</name></buddies>"
            "</BuddyList>\n\n");
}

TEST(BuddyListTest, FileRoundTripAndIndependentReader) {
  kivtest::TempDir dir;
  BuddyList list;
  list.buddies = {Buddy("ann", {"Music", "Photo"}), Buddy("bob"), Buddy("ann", {"Video"})};
  ASSERT_TRUE(list.WriteToFile(FilePath(dir.File("buddies.xml"))));
  const std::string written = kivtest::ReadFile(dir.File("buddies.xml"));
  EXPECT_EQ(written.substr(written.size() - 2), "\n\n");
  // The two entries for ann stay separate in the file, in list order; they are joined only when
  // GetMediaTypes is asked.
  EXPECT_EQ(xmlcommandstest::Leaves(written),
            "BuddyList/buddies/name=\"ann\"\n"
            "BuddyList/buddies/groups=\"Music\"\n"
            "BuddyList/buddies/groups=\"Photo\"\n"
            "BuddyList/buddies/name=\"bob\"\n"
            "BuddyList/buddies/name=\"ann\"\n"
            "BuddyList/buddies/groups=\"Video\"\n");

  BuddyList back;
  // A read that appended would leave this entry in front and give four buddies instead of three.
  back.buddies = {Buddy("stale")};
  ASSERT_EQ(back.ReadFromFile(FilePath(dir.File("buddies.xml"))), 1);
  ASSERT_EQ(back.buddies.size(), 3u);
  EXPECT_EQ(back.buddies[0].groups, (std::vector<std::string>{"Music", "Photo"}));
  EXPECT_EQ(back.buddies[1].name, "bob");
  EXPECT_TRUE(back.buddies[1].groups.empty());
  // The first entry gives 1 + 2 and the third gives 4.
  EXPECT_EQ(back.GetMediaTypes("ann"), 7);
}

// "AvailableMedia.xml" as another program would write it: indented, groups split around
// the name, a buddy without a name.
TEST(BuddyListTest, ReadsDocumentOfAnIndependentWriter) {
  kivtest::TempDir dir;
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.Element('BuddyList')\n"
      "b = E.SubElement(r, 'buddies')\n"
      "E.SubElement(b, 'groups').text = 'Photo'\n"
      "E.SubElement(b, 'name').text = 'ann'\n"
      "E.SubElement(b, 'groups').text = 'Video'\n"
      "E.SubElement(E.SubElement(r, 'buddies'), 'groups').text = 'Music'\n"
      "E.indent(r)\n"
      "E.ElementTree(r).write(sys.argv[1], encoding='utf-8', xml_declaration=True)\n";
  kivtest::WriteFile(dir.File("w.py"), script);
  ASSERT_EQ(kivtest::RunCommand("python3 " + dir.File("w.py") + " " +
                                dir.File("AvailableMedia.xml")),
            0);
  BuddyList list;
  ASSERT_EQ(list.ReadFromFile(FilePath(dir.File("AvailableMedia.xml"))), 1);
  ASSERT_EQ(list.buddies.size(), 2u);
  // Both groups belong to ann although her name stands between them, so a reader must not expect
  // the members in the order in which WriteToFile puts them.
  EXPECT_EQ(list.buddies[0].groups, (std::vector<std::string>{"Photo", "Video"}));
  EXPECT_EQ(list.buddies[1].name, "");
  EXPECT_EQ(list.GetMediaTypes("ann"), 6);
  EXPECT_EQ(list.GetMediaTypes(""), 1);
}

TEST(BuddyListTest, FailuresLeaveTheListUnchanged) {
  kivtest::TempDir dir;
  kivtest::LogCapture log;
  BuddyList list;
  list.buddies = {Buddy("kept", {"Music"})};
  EXPECT_EQ(list.ReadFromFile(FilePath(dir.File("absent.xml"))), 0);
  // In turn: another root element, a root that is never closed, tags closed in the wrong order,
  // and no content. Each gives -2, while the absent file above gives 0.
  const char* const broken[] = {
      "<?xml version=\"1.0\"?><Buddies><buddies><name>x</name></buddies></Buddies>",
      "<BuddyList><buddies><name>x</name></buddies>",
      "<BuddyList><buddies><name>x</buddies></name></BuddyList>",
      "",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    kivtest::WriteFile(dir.File("bad.xml"), text);
    EXPECT_EQ(list.ReadFromFile(FilePath(dir.File("bad.xml"))), -2);
  }
  ASSERT_EQ(list.buddies.size(), 1u);
  EXPECT_EQ(list.buddies[0].name, "kept");
  // The missing folder is not created for the caller; the write reports false.
  EXPECT_FALSE(list.WriteToFile(FilePath(dir.File("missing/buddies.xml"))));
}

TEST(BuddyListTest, TraceLogsBuddiesAndGroupsEscaped) {
  kivtest::LogCapture log(0);
  BuddyList list;
  list.buddies = {Buddy("ann", {"Music", "Photo"}), Buddy("evil\nname")};
  list.Trace();
  // A buddy gives one line more than it has groups: three for ann with two groups, one for the
  // buddy with none. That makes the four lines counted below.
  EXPECT_EQ(log.Count("BuddyList::Trace(): name=ann"), 3);
  EXPECT_TRUE(log.Contains("BuddyList::Trace(): name=ann group=Photo"));
  EXPECT_EQ(log.Count("BuddyList::Trace(): name=evil"), 1);
  EXPECT_EQ(log.Lines().size(), 4u);  // the line feed did not start a line of its own
}

}  // namespace
