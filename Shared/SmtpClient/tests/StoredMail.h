// A message the test SMTP server (tests/support/kiv_smtp_server.py) stored, as Python's email
// parser reads it (mime_dump.py): shared by the suites that send through a real server.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/KivTestSupport.h"

namespace smtptest {

struct StoredPart {
  std::string type;
  std::string fileName;  // empty without one
  std::string body;      // decoded
};

struct StoredMail {
  std::string tree;
  std::vector<std::string> boundaries;
  std::vector<StoredPart> parts;
  std::string subject;
  int defects = -1;
  std::string raw;
  std::string envelope;
};

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Message NUMBER of the server's STORE folder ("<n>.eml" and "<n>.envelope").
inline StoredMail ReadStoredMail(const std::string& store, int number) {
  StoredMail mail;
  const std::string base = store + "/" + std::to_string(number);
  mail.raw = kivtest::ReadFile(base + ".eml");
  mail.envelope = kivtest::ReadFile(base + ".envelope");
  kivtest::TempDir out;
  std::string listing;
  // Debian's python3, which sees the packaged modules.
  EXPECT_EQ(kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() + "/Shared/SmtpClient/tests/mime_dump.py " +
                                    base + ".eml " + out.Path(),
                                &listing),
            0);
  std::istringstream lines(listing);
  std::string word;
  while (lines >> word) {
    if (word == "tree") {
      lines >> mail.tree;
    } else if (word == "boundary") {
      mail.boundaries.emplace_back();
      lines >> mail.boundaries.back();
    } else if (word == "subject") {
      std::string hex;
      lines >> hex;
      mail.subject = Unhex(hex);
    } else if (word == "defects") {
      lines >> mail.defects;
    } else if (word == "part") {
      std::string number, name;
      StoredPart part;
      lines >> number >> part.type >> name;
      if (name != "-") part.fileName = Unhex(name);
      part.body = kivtest::ReadFile(out.File(number));
      mail.parts.push_back(part);
    }
  }
  return mail;
}

}  // namespace smtptest
