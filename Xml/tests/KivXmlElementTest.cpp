// The element tree: the exact page layout, and what a standard parser reads back.
#include <gtest/gtest.h>
#include <string>

#include "Xml/KivXmlElement.h"
#include "Xml/KivXmlElementStream.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(KivXmlElementTest, GoldenPage) {
  KivXmlElement root("Songs");
  root.SetAttribute("PeerId", "3");
  root.SetAttribute("ScreenName", "bob");
  root.SetAttribute("Location", "home");
  root.SetAttribute("PeerId", "4");  // keeps its place
  KivXmlElement& song = root.AddChild("Song");
  song.AddChild("DisplayTitle", "Rock & Roll");
  song.AddChild("Title", "Rock%20%26%20Roll");
  song.AddChild("Album");
  KivXmlElement& folder = root.AddChild("PhotoFolder");
  folder.SetAttribute("Id", "7");
  folder.AddChild("URL", "http://h:1/Browse/Photos/a?b=1&c=<2>");
  std::string page;
  root.Serialize(page);
  EXPECT_EQ(page,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Songs PeerId=\"4\" ScreenName=\"bob\" Location=\"home\">\n"
            "  <Song>\n"
            "    <DisplayTitle>Rock &amp; Roll</DisplayTitle>\n"
            "    <Title>Rock%20%26%20Roll</Title>\n"
            "    <Album></Album>\n"
            "  </Song>\n"
            "  <PhotoFolder Id=\"7\">\n"
            "    <URL>http://h:1/Browse/Photos/a?b=1&amp;c=&lt;2&gt;</URL>\n"
            "  </PhotoFolder>\n"
            "</Songs>\n");
  EXPECT_EQ(*root.GetAttribute("ScreenName"), "bob");
  EXPECT_EQ(root.GetAttribute("Missing"), nullptr);
}

TEST(KivXmlElementTest, MakeXmlSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
      {"a\x01\x1F" "b\t\n\r", "a  b\t\n\r"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFF
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut at the end
      // Runs of plain text around what is replaced, at either end.
      {"\x01" "ab\xFF" "cd\x02", " ab\xEF\xBF\xBD" "cd "},
      {"\xC3\xA9" "x\xC3\xA9" "\x1F" "\xC3", "\xC3\xA9" "x\xC3\xA9 \xEF\xBF\xBD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL stays for the writers to decide
  };
  for (const auto& c : cases) EXPECT_EQ(KivXmlElement::MakeXmlSafe(c.first), c.second);
}

// Python's parser reads every hostile text back as its safe form.
TEST(KivXmlElementTest, StandardParserReadsItBack) {
  const std::string texts[] = {
      "Rock & Roll", "<b>not markup</b>", "say \"hi\" & 'bye'", "ctl\x01\x02\x1f end",
      "tab\tline\ncr\r", "bad \xFF\xC3( utf-8", "caf\xC3\xA9", "]]> end",
  };
  KivXmlElement root("Items");
  for (const std::string& text : texts) {
    KivXmlElement& item = root.AddChild("Item", text);
    item.SetAttribute("value", text);
  }
  kivtest::TempDir dir;
  std::string page;
  root.Serialize(page);
  ASSERT_TRUE(kivtest::WriteFile(dir.File("page.xml"), page));
  std::string output;
  ASSERT_EQ(kivtest::RunCommand(
                "python3 -c 'import sys, xml.etree.ElementTree as E\n"
                "for item in E.parse(sys.argv[1]).getroot():\n"
                "    sys.stdout.buffer.write((item.text or \"\").encode() + b\"|\" + "
                "item.get(\"value\").encode() + b\"\\0\")' " +
                    dir.File("page.xml"),
                &output),
            0)
      << page;
  std::string expected;
  for (const std::string& text : texts) {
    const std::string safe = KivXmlElement::MakeXmlSafe(text);
    expected += safe + "|" + safe + std::string(1, '\0');
  }
  EXPECT_EQ(output, expected);
}

// Written a piece at a time, drained between pieces, a document has the tree's bytes:
// empty and text-only elements, attributes and text with markup, a second level opened
// under the root, and a root without children.
TEST(KivXmlElementTest, StreamGivesTheTreeBytes) {
  auto fillTrack = [](KivXmlElement& track, const std::string& title) {
    track.AddChild("title", title);
    track.AddChild("location", "http://h:1/Play/4/7.mp3?a=1&b=<2>");
    track.AddChild("album");
  };
  const std::string titles[] = {"Rock & Roll", "<script>\"x\"</script>", "bad \xFF\x01 bytes", ""};

  KivXmlElement tree("playlist");
  tree.SetAttribute("version", "1");
  tree.SetAttribute("xmlns", "http://xspf.org/ns/0/");
  tree.SetText("a & b");
  KivXmlElement& list = tree.AddChild("trackList");
  list.SetAttribute("n", "\"4\"");
  for (const std::string& title : titles) fillTrack(list.AddChild("track"), title);
  tree.AddChild("empty");
  std::string whole;
  tree.Serialize(whole);

  std::string streamed, piece;
  KivXmlElementStream stream(piece);
  KivXmlElement root("playlist");
  root.SetAttribute("version", "1");
  root.SetAttribute("xmlns", "http://xspf.org/ns/0/");
  root.SetText("a & b");
  stream.Open(root);
  KivXmlElement opened("trackList");
  opened.SetAttribute("n", "\"4\"");
  stream.Open(opened);
  EXPECT_EQ(stream.Depth(), 2u);
  for (const std::string& title : titles) {
    KivXmlElement track("track");
    fillTrack(track, title);
    stream.Add(track);
    streamed += piece;
    piece.clear();
  }
  stream.Close();
  stream.Add(KivXmlElement("empty"));
  stream.Close();
  EXPECT_EQ(stream.Depth(), 0u);
  streamed += piece;
  EXPECT_EQ(streamed, whole);

  // A root without children, and a root opened with children of its own (not written).
  for (const bool withChild : {false, true}) {
    KivXmlElement lone("Songs");
    lone.SetAttribute("PeerId", "4");
    std::string expected;
    lone.Serialize(expected);
    if (withChild) lone.AddChild("Song");
    std::string out;
    KivXmlElementStream alone(out);
    alone.Open(lone);
    alone.Close();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Songs PeerId=\"4\"></Songs>\n");
  }
}

// Out of turn: nothing is added outside the root, an extra close is refused, both logged.
TEST(KivXmlElementTest, StreamRefusesOutOfTurnCalls) {
  std::string out;
  KivXmlElementStream stream(out);
  const std::string declaration = out;
  stream.Add(KivXmlElement("Song"));
  stream.Close();
  EXPECT_EQ(out, declaration);
  stream.Open(KivXmlElement("Songs"));
  stream.Close();
  stream.Close();
  EXPECT_EQ(out, declaration + "<Songs></Songs>\n");
}

}  // namespace
