// Independent checks of the command, buddy and profile-list documents through Python.
#pragma once

#include <string>

#include "tests/support/KivTestSupport.h"

namespace xmlcommandstest {

// Python's expat (no namespace processing) lists every element that holds no other
// element as "path=text", the text as a JSON string, in document order.
inline const char kExpatLeaves[] =
    "import sys, json, xml.parsers.expat\n"
    "data = open(sys.argv[1], 'rb').read().rstrip(b'\\0')\n"
    "p = xml.parsers.expat.ParserCreate()\n"
    "out, stack = [], []\n"
    "def start(tag, attrs):\n"
    "    if stack: stack[-1][2] = True\n"
    "    stack.append([tag, '', False])\n"
    "def end(tag):\n"
    "    path = '/'.join(s[0] for s in stack)\n"
    "    t, text, parent = stack.pop()\n"
    "    if not parent: out.append(path + '=' + json.dumps(text))\n"
    "def chars(d):\n"
    "    stack[-1][1] += d\n"
    "p.StartElementHandler, p.EndElementHandler, p.CharacterDataHandler = start, end, chars\n"
    "p.Parse(data, True)\n"
    "print('\\n'.join(out))\n";

// Runs the script with the input written to a file; its output, or a failure text.
inline std::string RunPython(const std::string& script, const std::string& input) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir.File("script.py"), script);
  kivtest::WriteFile(dir.File("input"), input);
  std::string output;
  const int status =
      kivtest::RunCommand("python3 " + dir.File("script.py") + " " + dir.File("input"), &output);
  return status == 0 ? output : "python failed: " + output;
}

inline std::string Leaves(const std::string& document) {
  return RunPython(kExpatLeaves, document);
}

}  // namespace xmlcommandstest
