// Independent checks of the command, buddy and profile-list documents through Python.
#pragma once

#include <string>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "tests/support/KivTestSupport.h"

namespace xmlcommandstest {

// Python's expat (no namespace processing) lists every element that holds no other
// element as "path=text", the text as a JSON string, in document order; a gzip document is
// inflated first. With several documents, each listing is followed by a line "--" (a
// listed line ends with the quote of its text).
inline const char kExpatLeaves[] =
    "import sys, json, gzip, xml.parsers.expat\n"
    "def leaves(name):\n"
    "    data = open(name, 'rb').read()\n"
    "    if data[:2] == b'\\x1f\\x8b': data = gzip.decompress(data)\n"
    "    data = data.rstrip(b'\\0')\n"
    "    p = xml.parsers.expat.ParserCreate()\n"
    "    out, stack = [], []\n"
    "    def start(tag, attrs):\n"
    "        if stack: stack[-1][2] = True\n"
    "        stack.append([tag, '', False])\n"
    "    def end(tag):\n"
    "        path = '/'.join(s[0] for s in stack)\n"
    "        t, text, parent = stack.pop()\n"
    "        if not parent: out.append(path + '=' + json.dumps(text))\n"
    "    def chars(d):\n"
    "        stack[-1][1] += d\n"
    "    p.StartElementHandler, p.EndElementHandler, p.CharacterDataHandler = start, end, chars\n"
    "    p.Parse(data, True)\n"
    "    return out\n"
    "for name in sys.argv[1:]:\n"
    "    print('\\n'.join(leaves(name)))\n"
    "    if len(sys.argv) > 2: print('--')\n";

// Runs the script once with each input written to a file named on its command line; its
// output, or a failure text.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& inputs) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("script.py"), script);
  std::string command = "python3 " + dir.File("script.py");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string file = dir.File("input" + std::to_string(i));
    kivtest::WriteFile(file, inputs[i]);
    command += " " + file;
  }
  std::string output;
  const int status = kivtest::RunCommand(command, &output);
  return status == 0 ? output : "python failed: " + output;
}

inline std::string RunPython(const std::string& script, const std::string& input) {
  return RunPython(script, std::vector<std::string>{input});
}

inline std::string Leaves(const std::string& document) {
  return RunPython(kExpatLeaves, document);
}

// The listings of several documents from one run of Python, each as Leaves gives it.
inline std::vector<std::string> Leaves(const std::vector<std::string>& documents) {
  const std::string output = RunPython(kExpatLeaves, documents);
  std::vector<std::string> listings;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find("--\n", start)) != std::string::npos; start = end + 3)
    listings.push_back(output.substr(start, end - start));
  if (listings.size() != documents.size()) return std::vector<std::string>(documents.size(), output);
  return listings;
}

inline KivFilePath FilePath(const std::string& path) { return KivFilePath(KivUtf8String(path)); }

}  // namespace xmlcommandstest
