// The page renderer on stylesheets of its own: what a stylesheet may read and write, the
// element cap, parameters as text, a page's tree rendered as xsltproc renders its text, a
// stylesheet loaded once, and renders from many threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer/HttpPageRenderer.h"
#include "Xml/KivXmlElement.h"
#include "tests/support/KivTestSupport.h"

namespace {

// <Page Name="p"><Item>one</Item></Page>
std::unique_ptr<KivXmlElement> Page() {
  auto page = std::make_unique<KivXmlElement>("Page");
  page->SetAttribute("Name", "p");
  page->AddChild("Item", "one");
  return page;
}

// Wraps the body in a minimal page. The head goes before xsl:output because XSLT wants xsl:import
// ahead of all other children of the stylesheet.
std::string Stylesheet(const std::string& body, const std::string& head = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" +
         head + "<xsl:output method=\"html\" encoding=\"UTF-8\"/><xsl:template match=\"/\"><html><body>" + body +
         "</body></html></xsl:template></xsl:stylesheet>\n";
}

// The secret text and Outside.xsl lie one level above the Styles folder, where a stylesheet must
// not reach them. GoogleTest builds a new fixture for each test, so files and loaded stylesheets
// do not carry over from one test to the next.
class HttpPageRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(Styles().c_str(), 0755), 0);
    std::ofstream(_dir.File("secret.txt")) << "SECRET-OUTSIDE";
    std::ofstream(_dir.File("Outside.xsl")) << Stylesheet("<p>outside</p>");
    Write("Inside.txt.xml", "<Text>INSIDE-TEXT</Text>");
  }

  std::string Styles() { return _dir.File("Styles"); }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // render reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(Styles() + "/" + name) << text; }

  // The default page is a temporary that lives until the calling expression ends, which is long
  // enough because Render has returned by then.
  bool Render(const std::string& stylesheet, std::string& html,
              const HttpPageRenderer::Parameters& parameters = {},
              const KivXmlElement& page = *Page()) {
    return _renderer.Render(page, Styles(), stylesheet, parameters, html);
  }

  kivtest::TempDir _dir;
  HttpPageRenderer _renderer;
};

// The stylesheets try the ways out of the folder: a relative path, an absolute one, the network,
// import, include, a symbolic link, and a stylesheet name that itself climbs out. Another one
// tries to write files.
TEST_F(HttpPageRendererTest, ReadsOnlyItsOwnFolderAndWritesNothing) {
  Write("Plain.xsl", Stylesheet("<p><xsl:value-of select=\"/Page/Item\"/></p>"));
  Write("Own.xsl", Stylesheet("<p><xsl:value-of select=\"document('Inside.txt.xml')/Text\"/></p>"));
  Write("Secret.xsl", Stylesheet("<p><xsl:value-of select=\"document('../secret.txt')\"/></p>"));
  Write("Absolute.xsl", Stylesheet("<p><xsl:value-of select=\"document('" + _dir.File("secret.txt") + "')\"/></p>"));
  Write("Network.xsl", Stylesheet("<p><xsl:value-of select=\"document('http://127.0.0.1:9/x.xml')\"/></p>"));
  Write("Import.xsl", Stylesheet("<p>imported</p>", "<xsl:import href=\"../Outside.xsl\"/>"));
  Write("Include.xsl", Stylesheet("<p>included</p>", "<xsl:include href=\"" + _dir.File("Outside.xsl") + "\"/>"));
  // A link inside the folder that leads out of it.
  ASSERT_EQ(symlink(_dir.File("Outside.xsl").c_str(), (Styles() + "/Linked.xsl").c_str()), 0);
  // Tries both elements that can write a file, the EXSLT one and xsl:document, each with its own
  // target so that neither can hide behind the other.
  Write("Write.xsl",
        "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
        "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\"><xsl:template match=\"/\">"
        "<exsl:document href=\"" + _dir.File("written.html") + "\"><p>w</p></exsl:document>"
        "<xsl:document href=\"" + _dir.File("written2.html") + "\"><p>w</p></xsl:document><html/></xsl:template>"
        "</xsl:stylesheet>\n");
  std::string html;
  // These two must work first. They show that rendering and document() succeed inside the folder,
  // so the failures below come from the limits and not from a broken setup.
  ASSERT_TRUE(Render("Plain.xsl", html));
  EXPECT_NE(html.find("<p>one</p>"), std::string::npos) << html;
  ASSERT_TRUE(Render("Own.xsl", html));
  EXPECT_NE(html.find("INSIDE-TEXT"), std::string::npos) << html;
  kivtest::LogCapture log;
  for (const char* name : {"Secret.xsl", "Absolute.xsl", "Network.xsl", "Import.xsl", "Include.xsl", "Linked.xsl",
                           "Write.xsl", "Missing.xsl", "../Outside.xsl"}) {
    SCOPED_TRACE(name);
    const bool rendered = Render(name, html);
    EXPECT_EQ(html.find("SECRET-OUTSIDE"), std::string::npos) << html;
    EXPECT_EQ(html.find("outside"), std::string::npos) << html;
    // When document() can't read its target the page may still render without that text, so these
    // three may end either way as long as nothing leaks. The others can't be loaded or try to
    // write, and must fail.
    if (std::string(name) != "Secret.xsl" && std::string(name) != "Absolute.xsl" &&
        std::string(name) != "Network.xsl") {
      EXPECT_FALSE(rendered) << html;
    }
  }
  EXPECT_TRUE(log.Contains("Page renderer: reading <")) << log.Text();
  EXPECT_NE(access(_dir.File("written.html").c_str(), F_OK), 0);
  EXPECT_NE(access(_dir.File("written2.html").c_str(), F_OK), 0);
}

TEST_F(HttpPageRendererTest, ParametersAreTextAndDocumentsAreCapped) {
  // The inner quotes make the default an XPath string. Without them "none" would be looked up as
  // an element name and give nothing.
  Write("Param.xsl", Stylesheet("<p id=\"{$term}\"><xsl:value-of select=\"$term\"/></p>",
                                "<xsl:param name=\"term\" select=\"'none'\"/>"));
  std::string html;
  ASSERT_TRUE(Render("Param.xsl", html));
  EXPECT_NE(html.find("<p id=\"none\">none</p>"), std::string::npos) << html;
  // Quotes of both kinds, markup, an XPath that would read the document, invalid UTF-8.
  ASSERT_TRUE(Render("Param.xsl", html, {{"term", "'\"<b>/Page/Item\xff"}}));
  EXPECT_NE(html.find("<p id=\"'&quot;&lt;b&gt;/Page/Item\xef\xbf\xbd\">'\"&lt;b&gt;/Page/Item\xef\xbf\xbd</p>"),
            std::string::npos)
      << html;
  // Evaluated as XPath this would read the item "one" and give "onex".
  ASSERT_TRUE(Render("Param.xsl", html, {{"term", "concat(/Page/Item, 'x')"}}));
  EXPECT_EQ(html.find("onex"), std::string::npos) << html;
  // Catalogue text is text in the tree: markup and an entity reference stay characters.
  KivXmlElement page("Page");
  page.AddChild("Item", "&x; <b>bold</b> ]]>");
  Write("Item.xsl", Stylesheet("<p><xsl:value-of select=\"/Page/Item\"/></p>"));
  ASSERT_TRUE(Render("Item.xsl", html, {}, page));
  EXPECT_NE(html.find("<p>&amp;x; &lt;b&gt;bold&lt;/b&gt; ]]&gt;</p>"), std::string::npos) << html;
  // Too many elements: nothing rendered, the caller sends the XML.
  HttpPageRenderer capped(3);
  kivtest::LogCapture log;
  // Page and two items make three elements, exactly the cap, and still render. The third item
  // makes four and is refused.
  KivXmlElement three("Page");
  three.AddChild("Item", "one");
  three.AddChild("Item", "two");
  EXPECT_TRUE(capped.Render(three, Styles(), "Item.xsl", {}, html));
  three.AddChild("Item", "three");
  EXPECT_FALSE(capped.Render(three, Styles(), "Item.xsl", {}, html));
  // The string still held the page rendered before, so being empty shows that a refused render
  // clears it.
  EXPECT_TRUE(html.empty());
  EXPECT_TRUE(log.Contains("Page renderer: a page of more than 3 elements is sent as XML"))
      << log.Text();
}

// The tree is what a parser makes of the page's text, whitespace between elements
// included: a stylesheet that copies the whole document gives the same bytes from both.
TEST_F(HttpPageRendererTest, TreeRendersAsItsTextParsed) {
  KivXmlElement page("Songs");
  // A parser turns a raw tab or line feed in an attribute into a space. Tree and text can only
  // agree here if the serialized form writes them as character references or the tree makes the
  // same change.
  page.SetAttribute("Name", "tab\there, line\nfeed, cr\r, \"quoted\" & <angled>");
  // The length is given because a plain literal would end at the NUL: 3 characters, the NUL and 5
  // more make 9.
  page.SetAttribute("Bad", std::string("nul\0after", 9));
  page.SetText("text before children");
  KivXmlElement& song = page.AddChild("Song");
  // Mixes valid UTF-8 with what XML 1.0 can't carry: broken bytes, a control character, U+FFFE and
  // an encoded surrogate. The tree must treat them just as the serialized text does.
  song.AddChild("DisplayTitle",
                "caf\xc3\xa9 \xff\xfe invalid, \x01control, \xef\xbf\xbe, \xed\xa0\x80 surrogate");
  song.AddChild("Empty");
  song.AddChild("Nul", std::string("cut\0here", 8));
  KivXmlElement& parent = song.AddChild("NulBeforeChildren", std::string("kept\0cut", 8));
  parent.AddChild("First", "1");
  parent.AddChild("Second");
  song.AddChild("Deep").AddChild("Deeper").AddChild("Deepest", "  spaced  ");
  page.AddChild("Song").SetAttribute("Id", "2");
  // The count covers text nodes too, also those that hold only the whitespace between elements, so
  // a tree without the indentation would give another number as well as another copy.
  Write(
      "Copy.xsl",
      "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:output method=\"xml\" encoding=\"UTF-8\"/><xsl:template match=\"/\"><out count=\"{count(//node())}\">"
      "<xsl:copy-of select=\"/\"/></out></xsl:template></xsl:stylesheet>\n");
  std::string html;
  ASSERT_TRUE(Render("Copy.xsl", html, {}, page));
  std::string text;
  page.Serialize(text);
  std::ofstream(_dir.File("page.xml"), std::ios::binary) << text;
  std::string expected;
  // Error output is joined to the result so that a failure shows its reason. A mere warning would
  // therefore also break the comparison below.
  ASSERT_EQ(kivtest::RunCommand(
                "xsltproc " + Styles() + "/Copy.xsl " + _dir.File("page.xml") + " 2>&1", &expected),
            0)
      << expected;
  EXPECT_EQ(html, expected);
  // Equal output alone would not show that the indentation is there, so this looks for the line
  // break and two spaces before the first song.
  EXPECT_NE(html.find("text before children\n  <Song>"), std::string::npos) << html;
}

// Loaded once: a stylesheet changed on disk keeps its first form; many threads render at once.
TEST_F(HttpPageRendererTest, LoadedOnceAndSharedByThreads) {
  Write("Shared.xsl", Stylesheet("<p><xsl:value-of select=\"/Page/Item\"/>-first</p>"));
  std::string first;
  // This render loads the stylesheet and must come before the file is rewritten; its output is
  // what the threads compare with.
  ASSERT_TRUE(Render("Shared.xsl", first));
  Write("Shared.xsl", Stylesheet("<p>second</p>"));
  std::vector<std::thread> threads;
  // One int for each thread, so they count without a lock. A vector<bool> would pack several
  // counters into one byte and make them race.
  std::vector<int> same(8, 0);
  for (size_t t = 0; t < same.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string html;
        // The stylesheet declares no parameter "n", so the value that changes with each round must
        // not alter the page.
        if (_renderer.Render(*Page(), Styles(), "Shared.xsl", {{"n", std::to_string(i)}}, html) &&
            html == first) {
          ++same[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Read only after the joins, so no thread is still writing. Anything below 25 means a render
  // failed or differed, for example by picking up the second form.
  for (int count : same) EXPECT_EQ(count, 25);
}

}  // namespace
