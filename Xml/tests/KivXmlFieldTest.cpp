// The field-table engine: every member kind written and read, reset values against
// constructor values, element names through copies, lists, optional parts and hooks.
#include "Xml/KivXmlField.h"

#include <gtest/gtest.h>

#include "Xml/KivXmlDocument.h"
#include "Xml/KivXmlTypeRegistry.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/KivXmlTestClasses.h"
#include "tests/support/KivTestSupport.h"

namespace {

// Checks what the field tables of the Test classes write and read, going through KivXmlToString,
// KivXmlFromString and ParseXmlMessage and comparing exact text or member values. FullSet builds
// the populated message that the layout, round trip and reset cases start from; other cases spell
// out literal documents, so that they can leave out, repeat or misname elements. kProlog is the
// declaration that KivXmlToString puts in front of the root, while a direct soap_out call writes
// none. The cases share no objects, apart from the static copy and move counters of TestSplit,
// which are therefore compared as differences.
const char kProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Song has its optional part and offsets filled and folder has neither, so one message covers both
// the present and the absent form. Members left alone here, such as delta and embedded.channels,
// keep constructor values, and the expected text relies on them (-3 and 2).
TestSet FullSet() {
  TestSet set;
  set.point.x = -7;
  set.point.y = 8;
  TestEntry song;
  song.id = 11;
  song.displayPath = {"Music", "Jazz & Blues"};
  song.displayName = "Track 1.mp3";
  song.color = TEST_COLOR_RED;
  song.part.emplace();
  song.part->channels = 1;
  song.part->kind = 3;
  song.part->name = "Caf\xC3\xA9";
  song.offsets = std::vector<uint32_t>{0, 1000};
  TestEntry folder;
  folder.id = 12;
  folder.isFolder = true;
  folder.color = TEST_COLOR_GREEN;
  set.entries = std::vector<TestEntry>{song, folder};
  // 4294967295 is the largest uint32_t, so a signed or narrower conversion on either side would
  // show up here.
  set.deletedIds = std::vector<uint32_t>{3, 4294967295u};
  // 0.1 has no exact binary form; the expected text carries seventeen significant digits,
  // 0.10000000000000001, which is enough for a double to read back unchanged.
  set.ratio = 0.1;
  // The empty string in the middle must still get an element, or "c" would move up one place on
  // reading.
  set.names = {"a", "", "c"};
  set.profile.emplace();
  set.profile->profileName = "p";
  // 12 has no name in the code list, so it must be written as a plain number.
  set.profile->colors = {TEST_COLOR_RED, static_cast<TestColor>(12)};
  set.profile->maxBitRate = 128;
  set.embedded.name = "inside";
  return set;
}

TEST(KivXmlFieldTest, WritesEveryKindInTableOrder) {
  std::string text = KivXmlToString(FullSet());
  // Elements follow each other without blanks or line breaks. The plain record point carries
  // neither a type attribute nor a message name, and profile carries a type but no message name.
  // The folder's absent part and empty lists leave no trace, while its empty displayName is still
  // written. In the default mode the two UTF-8 bytes of the accented letter become two references,
  // 195 and 169.
  std::string expected = std::string(kProlog) +
      "<TestSetElement xsi:type=\"TestSet\"><xml-message-name>TestSetElement</xml-message-name>"
      "<point><x>-7</x><y>8</y></point>"
      "<entries xsi:type=\"TestEntry\"><xml-message-name>TestEntry</xml-message-name><id>11</id>"
      "<displayPath>Music</displayPath><displayPath>Jazz &amp; Blues</displayPath>"
      "<displayName>Track 1.mp3</displayName><isFolder>false</isFolder><color>COLOR-RED</color>"
      "<part xsi:type=\"TestPart\"><xml-message-name>TestPart</xml-message-name><channels>1</channels>"
      "<kind>3</kind><name>Caf&#195;&#169;</name></part><offset>0</offset><offset>1000</offset></entries>"
      "<entries xsi:type=\"TestEntry\"><xml-message-name>TestEntry</xml-message-name><id>12</id>"
      "<displayName></displayName><isFolder>true</isFolder><color>2</color></entries>"
      "<deletedIds>3</deletedIds><deletedIds>4294967295</deletedIds>"
      "<ratio>0.10000000000000001</ratio><delta>-3</delta>"
      "<names>a</names><names></names><names>c</names>"
      "<profile xsi:type=\"TestMusicProfile\"><profileName>p</profileName><colors>COLOR-RED</colors>"
      "<colors>12</colors><maxBitRate>128</maxBitRate></profile>"
      "<embedded xsi:type=\"TestPart\"><xml-message-name>TestPart</xml-message-name><channels>2</channels>"
      "<kind>2</kind><name>inside</name></embedded>"
      "</TestSetElement>";
  EXPECT_EQ(text, expected);
}

TEST(KivXmlFieldTest, RoundTripGivesEqualValues) {
  TestSet original = FullSet();
  std::string text = KivXmlToString(original);
  TestSet read;
  ASSERT_TRUE(KivXmlFromString(text, read));
  // Writing the result again compares all written members at once. The checks that follow cover
  // what equal text can't prove, such as an absent list as against an empty one.
  EXPECT_EQ(KivXmlToString(read), text);
  ASSERT_TRUE(read.entries);
  ASSERT_EQ(read.entries->size(), 2u);
  const TestEntry& song = (*read.entries)[0];
  EXPECT_EQ(song.displayPath, (std::vector<std::string>{"Music", "Jazz & Blues"}));
  ASSERT_TRUE(song.part);
  EXPECT_EQ(song.part->name, "Caf\xC3\xA9");
  EXPECT_EQ(song.offsets, (std::vector<uint32_t>{0, 1000}));
  EXPECT_FALSE((*read.entries)[1].part);
  EXPECT_FALSE((*read.entries)[1].offsets);
  EXPECT_EQ((*read.entries)[1].color, TEST_COLOR_GREEN);
  EXPECT_EQ(read.profile->colors[1], 12);
  EXPECT_EQ(read.profile->GetMediaType(), 1);
}

// A whole document keeps constructor values for absent elements; objects the reader
// creates (list entries, optional parts) start from the reset values.
TEST(KivXmlFieldTest, AbsentElementsKeepConstructorOrResetValues) {
  // In a class with a message name the first child is taken as that name. So kind in the part is
  // consumed and stays 0, while name after it is read as a member. The profile class has no
  // message name, hence its first child profileName is an ordinary member.
  const std::string text =
      "<TestSetElement><xml-message-name>TestSetElement</xml-message-name>"
      "<point><x>1</x></point>"
      "<entries><xml-message-name>TestEntry</xml-message-name><part><kind>7</kind><name>n</name></part></entries>"
      "<profile><profileName>q</profileName></profile>"
      "<embedded><name>e</name></embedded></TestSetElement>";
  TestSet set;
  // Set before the read as a marker: soap_default would empty it, so its survival shows that
  // embedded is filled in place without a reset.
  set.embedded.cachedBytes = "kept";
  ASSERT_TRUE(KivXmlFromString(text, set));
  EXPECT_EQ(set.point.x, 1);
  EXPECT_EQ(set.point.y, 6);  // nested record of the root: not reset
  // 1.5 comes from the constructor; a reset would have left 0.0.
  EXPECT_EQ(set.ratio, 1.5);
  EXPECT_EQ(set.delta, -3);
  EXPECT_EQ(set.embedded.channels, 2);
  EXPECT_EQ(set.embedded.cachedBytes, "kept");
  EXPECT_FALSE(set.deletedIds);
  ASSERT_TRUE(set.entries);
  const TestEntry& entry = set.entries->front();
  EXPECT_EQ(entry.color, TEST_COLOR_NONE);  // reset value, not the constructor's INVALID
  ASSERT_TRUE(entry.part);
  EXPECT_EQ(entry.part->channels, 0);
  EXPECT_EQ(entry.part->kind, 0);
  EXPECT_EQ(entry.part->name, "n");
  // The part read "7" as its name, but the entry reached the list as a copy, and a
  // copied part carries its class's name.
  EXPECT_STREQ(entry.part->GetXmlMessageName(), "TestPart");
  ASSERT_TRUE(set.profile);
  // The constructor gives 320 here, so 0 shows that the reader reset the profile after creating
  // it.
  EXPECT_EQ(set.profile->maxBitRate, 0u);
  EXPECT_EQ(set.profile->profileName, "q");
}

TEST(KivXmlFieldTest, ResetSetsTableValuesAndRunsHooks) {
  TestSet set = FullSet();
  set.embedded.cachedBytes = "art";
  set.soap_default();
  // A reset clears the message name as well, so the object no longer carries its class's name.
  EXPECT_EQ(set.GetXmlMessageName(), std::string(""));
  EXPECT_EQ(set.point.x, 0);
  // Reset values come from the table and need not be zero: y goes to -1, although the constructor
  // gives 6.
  EXPECT_EQ(set.point.y, -1);
  EXPECT_FALSE(set.entries);
  EXPECT_FALSE(set.deletedIds);
  EXPECT_FALSE(set.profile);
  EXPECT_TRUE(set.names.empty());
  EXPECT_EQ(set.ratio, 0.0);
  EXPECT_EQ(set.embedded.channels, 0);
  // cachedBytes has no element in the layout checked above, yet the reset must still empty it.
  EXPECT_EQ(set.embedded.cachedBytes, "");
}

// Copy and move construction start again from the class's name, while assignment takes over the
// source's name. Code that hands messages on by construction therefore loses a name set or read
// earlier.
TEST(KivXmlFieldTest, ElementNamesThroughCopies) {
  TestEntry entry;
  entry.SetXmlMessageName("Renamed");
  TestEntry copy(entry);
  EXPECT_STREQ(copy.GetXmlMessageName(), "TestEntry");
  TestEntry assigned;
  assigned = entry;
  EXPECT_STREQ(assigned.GetXmlMessageName(), "Renamed");
  TestEntry moved(std::move(entry));
  EXPECT_STREQ(moved.GetXmlMessageName(), "TestEntry");
  // A renamed message is written under its new name.
  EXPECT_NE(KivXmlToString(assigned).find("<Renamed xsi:type=\"TestEntry\"><xml-message-name>Renamed<"),
            std::string::npos);
}

TEST(KivXmlFieldTest, FirstChildIsTheMessageNameWhateverItsTag) {
  // No message name is given, so id is consumed in its place: the name becomes "5" and id stays 0.
  // The second child is then read as a normal member.
  const std::string text =
      "<TestEntry><id>5</id><displayName>x</displayName></TestEntry>";
  TestEntry entry;
  ASSERT_TRUE(KivXmlFromString(text, entry));
  EXPECT_STREQ(entry.GetXmlMessageName(), "5");
  EXPECT_EQ(entry.id, 0u);
  EXPECT_EQ(entry.displayName, "x");
  // The parse template hands out a copy, which carries the class's name again.
  std::unique_ptr<TestEntry> parsed;
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &parsed));
  EXPECT_STREQ(parsed->GetXmlMessageName(), "TestEntry");
  EXPECT_EQ(parsed->id, 0u);
}

TEST(KivXmlFieldTest, ListEntriesCarryTheirClassName) {
  // The tags n and a show that the name child is recognised by position alone. "Other" is read as
  // the entry's name but doesn't survive the entry's way into the list. The closed second entry
  // has no children and still counts as one.
  const std::string text =
      "<TestSetElement><n>TestSetElement</n><entries><a>Other</a><id>1</id></entries>"
      "<entries/></TestSetElement>";
  TestSet set;
  ASSERT_TRUE(KivXmlFromString(text, set));
  ASSERT_EQ(set.entries->size(), 2u);
  EXPECT_STREQ((*set.entries)[0].GetXmlMessageName(), "TestEntry");
  EXPECT_EQ((*set.entries)[0].id, 1u);
  EXPECT_EQ((*set.entries)[1].color, TEST_COLOR_NONE);  // closed entry: reset values
}

TEST(KivXmlFieldTest, EmptyAndAbsentOptionalListsWriteTheSame) {
  // The difference between an absent and an empty optional list doesn't survive writing: both give
  // no element, and both read back as absent.
  TestSet absent, empty;
  empty.entries.emplace();
  empty.deletedIds.emplace();
  EXPECT_EQ(KivXmlToString(absent), KivXmlToString(empty));
  TestSet read;
  ASSERT_TRUE(KivXmlFromString(KivXmlToString(empty), read));
  EXPECT_FALSE(read.entries);
  EXPECT_FALSE(read.deletedIds);
}

TEST(KivXmlFieldTest, RepeatedSingleValuesKeepTheFirstAndListRunsKeepOrder) {
  // The closed n stands in for the message name; without it the first id would be consumed and id
  // would become 2. The runs of displayPath and offset are interrupted on purpose, to show that
  // later elements are appended to the same list.
  const std::string text =
      "<TestEntry><n/><id>1</id><displayPath>a</displayPath><id>2</id>"
      "<displayName>first</displayName><displayPath>b</displayPath>"
      "<displayName>second</displayName><offset>9</offset><part><m/><name>p1</name></part>"
      "<offset>8</offset><part><m/><name>p2</name></part><displayPath>c</displayPath></TestEntry>";
  TestEntry entry;
  ASSERT_TRUE(KivXmlFromString(text, entry));
  EXPECT_EQ(entry.id, 1u);
  EXPECT_EQ(entry.displayName, "first");
  EXPECT_EQ(entry.displayPath, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(entry.offsets, (std::vector<uint32_t>{9, 8}));
  // The second part is dropped as a whole and not merged into the first.
  EXPECT_EQ(entry.part->name, "p1");
  // Created at reset values; its first child was closed, so its name stays empty.
  EXPECT_STREQ(entry.part->GetXmlMessageName(), "");
}

TEST(KivXmlFieldTest, CodeListsWithSharedValuesAndUnknownNumbers) {
  // Names must match in letter case, blanks around them are ignored, a number without a name is
  // accepted, and empty text reads as 0. The value column is compared just for the texts that are
  // accepted.
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"COLOR-GREEN", true, 2}, {"2", true, 2},       {"COLOR-RED", true, 1},
      {"12", true, 12},         {"-1", true, -1},     {"COLOR-INVALID", true, -1},
      {"color-red", false, 0},  {"COLOR-BLUE", false, 0}, {" COLOR-RED ", true, 1},
      {"", true, 0},
  };
  for (const auto& c : cases) {
    TestEntry entry;
    // Starts at a value other than 0, so that the 0 expected for empty text must come from the
    // read.
    entry.color = TEST_COLOR_RED;
    std::string text = std::string("<TestEntry><n/><color>") + c.text + "</color></TestEntry>";
    EXPECT_EQ(KivXmlFromString(text, entry), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(static_cast<int>(entry.color), c.value) << c.text;
    }
  }
  TestEntry entry;
  entry.color = static_cast<TestColor>(12);
  EXPECT_NE(KivXmlToString(entry).find("<color>12</color>"), std::string::npos);
  // GREEN is accepted by name on reading but written as its number, so a document holding the name
  // doesn't come back letter for letter.
  entry.color = TEST_COLOR_GREEN;
  EXPECT_NE(KivXmlToString(entry).find("<color>2</color>"), std::string::npos);
}

TEST(KivXmlFieldTest, DerivedClassesWriteTheirTypeWhereverTheyStand) {
  TestMusicProfile profile;
  profile.profileName = "x";
  // The second argument names the root, as this class has no message name of its own to supply
  // one.
  EXPECT_EQ(KivXmlToString(profile, "Profile"),
            std::string(kProlog) +
                "<Profile xsi:type=\"TestMusicProfile\"><profileName>x</profileName>"
                "<maxBitRate>320</maxBitRate></Profile>");
  TestProfile base;
  EXPECT_EQ(KivXmlToString(base, "Profile"),
            std::string(kProlog) + "<Profile><profileName></profileName></Profile>");
  // Virtual operations reach the derived table through the base.
  TestProfile& asBase = profile;
  std::string out;
  KivXmlWriter writer(out);
  // Called through the base reference, this must still write maxBitRate and the derived type. It
  // writes straight to the writer, so no prolog appears.
  asBase.soap_out(writer, "p", 0, nullptr);
  EXPECT_EQ(out, "<p xsi:type=\"TestMusicProfile\"><profileName>x</profileName>"
                 "<maxBitRate>320</maxBitRate></p>");
}

TEST(KivXmlFieldTest, TypeAttributeIsIgnoredOnReading) {
  // A base element naming a derived type reads as the base; the derived member is
  // skipped as unknown.
  TestProfile base;
  ASSERT_TRUE(KivXmlFromString(
      "<P xsi:type=\"TestMusicProfile\"><profileName>x</profileName><maxBitRate>1</maxBitRate></P>",
      base, "P"));
  EXPECT_EQ(base.profileName, "x");
}

// xsi:nil is not interpreted: the element creates its part at reset values, as any.
TEST(KivXmlFieldTest, NilAttributeStillCreatesTheOptionalPart) {
  TestEntry entry;
  ASSERT_TRUE(KivXmlFromString(
      "<TestEntry><n/><part xsi:nil=\"true\"/><offset xsi:nil=\"true\"/></TestEntry>", entry));
  ASSERT_TRUE(entry.part);
  EXPECT_EQ(entry.part->channels, 0);
  // The marked offset still adds an entry, with the value 0 that empty content gives.
  EXPECT_EQ(entry.offsets, (std::vector<uint32_t>{0}));
}

TEST(KivXmlFieldTest, SkipChildrenAndHooks) {
  TestOpaque opaque;
  ASSERT_TRUE(KivXmlFromString("<o><page>3</page><x><y/></x></o>", opaque, "o"));
  // The document says 3, but the class skips its children and ends with 9 from its own code.
  EXPECT_EQ(opaque.page, 9u);
  // Skipped children must still be well formed: page is never closed here, so the read fails.
  EXPECT_FALSE(KivXmlFromString("<o><page>3</o>", opaque, "o"));

  TestHooked hooked;
  hooked.words = {"a", "b"};
  std::string text = KivXmlToString(hooked, "h");
  // The list becomes one element with its words joined by a comma, instead of an element for each
  // word as names has; reading must split it again.
  EXPECT_EQ(text, std::string(kProlog) + "<h><words>a,b</words></h>");
  TestHooked read;
  ASSERT_TRUE(KivXmlFromString(text, read, "h"));
  EXPECT_EQ(read.words, hooked.words);
}

TEST(KivXmlFieldTest, MembersOfASecondBase) {
  TestSplit split;
  split.number = 9;
  split.label = "l";
  split.own = 2;
  std::string text = KivXmlToString(split);
  EXPECT_NE(text.find("<xml-message-name>TestSplit</xml-message-name><number>9</number>"
                      "<label>l</label><own>2</own></TestSplit>"),
            std::string::npos);
  // The counters are static and keep running across cases, so the values before the read are noted
  // and differences compared.
  const int copies = TestSplit::copies;
  const int moves = TestSplit::moves;
  std::unique_ptr<TestSplit> read;
  ASSERT_TRUE(ParseXmlMessage(text.data(), text.size(), &read));
  EXPECT_EQ(TestSplit::copies, copies);  // the read object is handed over, not copied
  EXPECT_EQ(TestSplit::moves, moves + 1);  // by the hand-written move
  EXPECT_EQ(read->own, 2);
  EXPECT_EQ(read->number, 9u);
  EXPECT_EQ(read->label, "l");
  read->soap_default();
  EXPECT_EQ(read->number, 0u);
  EXPECT_EQ(read->own, 0);
}

TEST(KivXmlFieldTest, RegistryGivesDistinctStableIdentities) {
  TestMusicProfile derived;
  TestProfile base;
  EXPECT_NE(derived.soap_type(), base.soap_type());
  EXPECT_EQ(base.soap_type(), KivXmlTypeIdOf("TestProfile"));
  TestProfile& asBase = derived;
  // soap_type is virtual: the base reference reports the derived identity.
  EXPECT_EQ(asBase.soap_type(), derived.soap_type());
  KivXmlTypeRecord record;
  ASSERT_TRUE(KivXmlFindType("TestEntry", record));
  EXPECT_EQ(record.typeId, TestEntry::XmlInfo().typeId);
  // create returns an untyped pointer, which must be cast to the class that was looked up. It goes
  // back through destroy of the same record, because deleting a void pointer would not run the
  // destructor.
  void* created = record.create();
  EXPECT_STREQ(static_cast<TestEntry*>(created)->GetXmlMessageName(), "TestEntry");
  record.destroy(created);
  EXPECT_FALSE(KivXmlFindType("NoSuchType", record));
}

}  // namespace
