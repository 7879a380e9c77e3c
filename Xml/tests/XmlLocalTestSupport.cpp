/*
 * Lists a document's elements through Python's expat: ExpatList writes the script and the document
 * into a temporary directory, runs python3 on them and returns what was printed, while Hex puts
 * expected texts into the same notation.
 */
#include "Xml/tests/XmlLocalTestSupport.h"

#include "tests/support/KivTestSupport.h"

namespace xmllocaltest {

namespace {

// An element takes its place in out at its start, so parents come before their children. Its last
// field is None until text comes and False once a child starts, which drops the text= part even if
// text came first. A parse error still exits with 0, so its line comes back as a normal listing.
const char kLister[] =
    "import sys, xml.parsers.expat\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "p = xml.parsers.expat.ParserCreate()\n"
    "p.ordered_attributes = True\n"
    "out, stack = [], []\n"
    "def hx(s):\n"
    "    return s.encode('latin-1').hex()\n"
    "def start(tag, attrs):\n"
    "    pairs = ' '.join(attrs[i] + '=' + hx(attrs[i + 1]) for i in range(0, len(attrs), 2))\n"
    "    out.append([len(stack), tag, pairs, None])\n"
    "    stack.append(len(out) - 1)\n"
    "    if len(stack) > 1: out[stack[-2]][3] = False\n"
    "def end(tag):\n"
    "    stack.pop()\n"
    "def chars(text):\n"
    "    e = out[stack[-1]]\n"
    "    if e[3] is not False: e[3] = (e[3] or '') + text\n"
    "p.StartElementHandler = start\n"
    "p.EndElementHandler = end\n"
    "p.CharacterDataHandler = chars\n"
    "try:\n"
    "    p.Parse(data, True)\n"
    "except Exception as e:\n"
    "    print('error', e)\n"
    "    sys.exit(0)\n"
    "for depth, tag, pairs, text in out:\n"
    "    line = '%d %s' % (depth, tag)\n"
    "    if pairs: line += ' ' + pairs\n"
    "    if text is not False: line += ' text=' + hx(text or '')\n"
    "    print(line)\n";

}  // namespace

// Bytes are taken as unsigned, so C3 picks digits 12 and 3 instead of a negative index.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::string ExpatList(const std::string& document) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("lister.py"), kLister);
  kivtest::WriteFile(dir.File("input.xml"), document);
  std::string output;
  int status = kivtest::RunCommand(
      "python3 " + dir.File("lister.py") + " " + dir.File("input.xml"), &output);
  return status == 0 ? output : "error: python3 failed: " + output;
}

}  // namespace xmllocaltest
