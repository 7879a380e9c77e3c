// A slow, literal canonicaliser written straight from the rules (every rule tried at every
// position, the longest piece and then the first rule winning), so that tests and the
// fuzzer can hold the fast one to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kivtest {

// Folds the text into one-byte characters in f, then walks f from left to right. At each position
// the rules offer a match length and an output through consider; the longest match wins, and on a
// tie the one offered first, so the order of the calls matters. Input that is not one- or two-byte
// UTF-8 up to U+00FF gives nullopt.
inline std::optional<std::string> ReferenceCanonical(const char* text, std::size_t length) {
  auto fold = [](unsigned cp) -> char {
    if (cp == 0) return 0;
    if (cp < 32 || cp == 126 || cp == 127 || (cp >= 128 && cp < 192) || cp == 215 || cp == 247) return ' ';
    if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
    if (cp == 92) return '/';
    if (cp == 96) return '\'';
    if (cp < 128) return static_cast<char>(cp);
    // 192 to 223, then 224 to 255.
    const char* latin = "aaaaaaaceeeeiiiidnooooo ouuuuyts" "aaaaaaaceeeeiiiidnooooo ouuuuyty";
    return latin[cp - 192];
  };
  std::string f;
  bool ended = false;
  for (std::size_t i = 0; i < length;) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    unsigned cp;
    if (b == 0) break;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b >= 0xC0 && b <= 0xC3 && i + 1 < length &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      cp = ((b & 3u) << 6) | (static_cast<unsigned char>(text[i + 1]) & 63u);
      i += 2;
    } else {
      return std::nullopt;
    }
    // The two-byte form C0 80 also ends the text, but the bytes after it are still checked and can
    // refuse it; after a plain zero byte nothing is looked at.
    if (cp == 0) ended = true;
    if (!ended) f.push_back(fold(cp));
  }

  const std::size_t n = f.size();
  auto at = [&](std::size_t i) { return i < n ? f[i] : '\0'; };
  auto letter = [&](std::size_t i) { return at(i) >= 'a' && at(i) <= 'z'; };
  auto digit = [&](std::size_t i) { return at(i) >= '0' && at(i) <= '9'; };
  auto alnum = [&](std::size_t i) { return letter(i) || digit(i); };
  // The end of the text is no delimiter, so a title that is just "the" keeps its word.
  auto delimiter = [&](std::size_t i) { return i < n && !alnum(i); };
  auto joiner = [&](std::size_t i) {
    return delimiter(i) && std::string(" &,.:;").find(at(i)) == std::string::npos;
  };
  auto startsWith = [&](std::size_t i, const std::string& w) {
    return i + w.size() <= n && f.compare(i, w.size(), w) == 0;
  };
  const std::vector<std::string> articles = {"a", "an", "das", "dem", "den", "der", "des",
                                             "die", "el", "l", "la", "las", "le", "les",
                                             "li", "lo", "los", "the", "un", "une"};
  const std::vector<std::string> conjunctions = {"and", "und", "et", "e", "y"};
  auto word = [&](std::size_t p) {
    std::size_t q = p;
    while (alnum(q)) ++q;
    if (q == p) return std::size_t{0};
    for (;;) {
      std::size_t r = q;
      while (joiner(r)) ++r;
      // Joiners count only with a letter or digit after them: "ac/dc!" gives the five characters
      // "ac/dc".
      if (r == q || !alnum(r)) break;
      for (q = r; alnum(q);) ++q;
    }
    return q - p;
  };
  auto acronym = [&](std::size_t p) {  // ([a-z]\.)+[a-z]\.?
    std::size_t m = 0;
    while ((m % 2 == 0) ? letter(p + m) : at(p + m) == '.') ++m;
    // An odd count ends on a letter ("r.e.m", 5), an even one on a dot ("r.e.m.", 6); "a." alone
    // is too short.
    if (m % 2 == 1) return m >= 3 ? m : 0;
    return m >= 4 ? m : 0;
  };
  auto digits = [&](std::size_t p) {
    std::size_t q = p;
    while (digit(q)) ++q;
    return q - p;
  };
  auto number = [&](std::size_t p, std::size_t count) {
    long long value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      value = value * 10 + (f[p + i] - '0');
      // Clamping inside the loop keeps long digit runs from overflowing and the result within the
      // ten padded digits that make 9 sort before 10.
      if (value > 2147483647) value = 2147483647;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%010lld ", value);
    return std::string(buf);
  };
  auto lettersOf = [&](std::size_t p, std::size_t len) {
    std::string out;
    for (std::size_t i = p; i < p + len; ++i)
      if (f[i] >= 'a' && f[i] <= 'z') out.push_back(f[i]);
    return out + " ";
  };

  std::string out;
  for (std::size_t p = 0; p < n;) {
    std::size_t best = 0;
    std::string emit;
    auto consider = [&](std::size_t len, const std::string& output) {
      if (len > best) {
        best = len;
        emit = output;
      }
    };
    if (p == 0) {
      std::size_t d = 0;
      while (delimiter(d)) ++d;
      if (std::size_t a = acronym(d)) consider(d + a, lettersOf(d, a));
      std::size_t art = 0;
      // The match takes in the delimiter after the article. "a-ha" still stays whole, as its word
      // match of 4 beats the 2 of "a-".
      for (const std::string& a : articles)
        if (startsWith(d, a) && delimiter(d + a.size())) art = std::max(art, d + a.size() + 1);
      consider(art, "");
    }
    if (at(p) == '#' && digits(p + 1)) consider(1 + digits(p + 1), number(p + 1, digits(p + 1)));
    if (at(p) == '#' && at(p + 1) == ' ' && digits(p + 2))
      consider(2 + digits(p + 2), number(p + 2, digits(p + 2)));
    // "42" ties with the word rule and becomes a number by coming first; "7up" is longer as a word
    // and stays one.
    if (digits(p)) consider(digits(p), number(p, digits(p)));
    if (at(p) == '&') consider(1, "& ");
    // Both delimiters are consumed, so "rock and roll" and "rock & roll" come out alike.
    if (delimiter(p))
      for (const std::string& c : conjunctions)
        if (startsWith(p + 1, c) && delimiter(p + 1 + c.size())) consider(c.size() + 2, "& ");
    if (startsWith(p, "p!nk")) consider(4, "pink ");
    if (std::size_t a = acronym(p)) consider(a, lettersOf(p, a));
    if (std::size_t w = word(p)) {
      if (at(p + w) == ',') {
        std::size_t q = p + w + 1;
        if (at(q) == ' ') ++q;
        std::size_t art = 0;
        for (const std::string& a : articles)
          if (startsWith(q, a)) art = std::max(art, a.size());
        if (art) consider(q + art - p, f.substr(p, w) + " ");
      }
      consider(w, f.substr(p, w) + " ");
    }
    // Drops a character no rule matched, and guarantees that p advances.
    consider(1, "");
    out += emit;
    p += best;
  }
  // Each non-empty output ends in one space, so only the last is surplus.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace kivtest
