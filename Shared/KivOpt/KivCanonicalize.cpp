#include "Shared/KivOpt/KivCanonicalize.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Folding of a code point 0..255 to the 7-bit alphabet the tokeniser works on.
constexpr std::array<char, 256> MakeFoldTable() {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = ' ';
  t[0] = 0;
  for (int c = 32; c <= 64; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  for (int c : {91, 93, 94, 95}) t[c] = static_cast<char>(c);
  t[92] = '/';
  t[96] = '\'';
  for (int c = 97; c <= 125; ++c) t[c] = static_cast<char>(c);
  struct Range {
    int from, to;
    char folded;
  };
  constexpr Range latin[] = {
      {192, 198, 'a'}, {224, 230, 'a'}, {199, 199, 'c'}, {231, 231, 'c'}, {200, 203, 'e'},
      {232, 235, 'e'}, {204, 207, 'i'}, {236, 239, 'i'}, {208, 208, 'd'}, {240, 240, 'd'},
      {209, 209, 'n'}, {241, 241, 'n'}, {210, 214, 'o'}, {216, 216, 'o'}, {242, 246, 'o'},
      {248, 248, 'o'}, {217, 220, 'u'}, {249, 252, 'u'}, {221, 221, 'y'}, {253, 253, 'y'},
      {255, 255, 'y'}, {222, 222, 't'}, {254, 254, 't'}, {223, 223, 's'},
  };
  for (const Range& r : latin)
    for (int c = r.from; c <= r.to; ++c) t[c] = r.folded;
  return t;
}
constexpr std::array<char, 256> kFold = MakeFoldTable();

enum : uint8_t { kLetter = 1, kDigit = 2, kDelimiter = 4, kJoiner = 8 };

// Classes of folded characters; the zero byte that ends the text has none.
constexpr std::array<uint8_t, 256> MakeClassTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 1; c < 128; ++c) {
    if (c >= 'a' && c <= 'z') {
      t[c] = kLetter;
    } else if (c >= '0' && c <= '9') {
      t[c] = kDigit;
    } else {
      t[c] = kDelimiter;
      if (c != ' ' && c != '&' && c != ',' && c != '.' && c != ':' && c != ';') t[c] |= kJoiner;
    }
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClassTable();

inline uint8_t ClassOf(char c) { return kClass[static_cast<unsigned char>(c)]; }
inline bool IsLetter(char c) { return ClassOf(c) & kLetter; }
inline bool IsDigit(char c) { return ClassOf(c) & kDigit; }
inline bool IsAlnum(char c) { return ClassOf(c) & (kLetter | kDigit); }
inline bool IsDelimiter(char c) { return ClassOf(c) & kDelimiter; }
inline bool IsJoiner(char c) { return ClassOf(c) & kJoiner; }

struct Word {
  const char* text;
  std::size_t length;
};
constexpr Word kArticles[] = {{"a", 1},   {"an", 2},  {"das", 3}, {"dem", 3}, {"den", 3},
                              {"der", 3}, {"des", 3}, {"die", 3}, {"el", 2},  {"l", 1},
                              {"la", 2},  {"las", 3}, {"le", 2},  {"les", 3}, {"li", 2},
                              {"lo", 2},  {"los", 3}, {"the", 3}, {"un", 2},  {"une", 3}};
constexpr Word kConjunctions[] = {{"and", 3}, {"und", 3}, {"et", 2}, {"e", 1}, {"y", 1}};
// Written with "!" for its "i"; stands for the plain spelling when it stands alone.
constexpr char kExceptionWord[] = "p!nk";
constexpr char kExceptionOutput[] = "pink";

[[noreturn]] void OutOfMemory() {
  static const char message[] = "Out of memory while canonicalising a text\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  _exit(2);
}

// The folded working copy: on the stack for the usual short names, on the heap otherwise.
// Two zero bytes follow the text so that the rules may look one or two characters ahead.
class FoldedText {
 public:
  FoldedText(const char* text, std::size_t length) {
    _data = _inline;
    if (length + 2 > sizeof _inline) {
      _data = static_cast<char*>(std::malloc(length + 2));
      if (!_data) OutOfMemory();
    }
    _valid = Fold(reinterpret_cast<const unsigned char*>(text), length);
  }
  ~FoldedText() {
    if (_data != _inline) std::free(_data);
  }
  FoldedText(const FoldedText&) = delete;
  FoldedText& operator=(const FoldedText&) = delete;

  bool Valid() const { return _valid; }
  char* Data() { return _data; }
  // Up to the first zero byte (a folded U+0000 ends the text for the tokeniser).
  std::size_t Length() const { return _length; }

 private:
  bool Fold(const unsigned char* s, std::size_t length) {
    std::size_t out = 0;
    std::size_t end = SIZE_MAX;
    for (std::size_t i = 0; i < length;) {
      unsigned char b = s[i];
      unsigned codePoint;
      if (b < 0x80) {
        if (b == 0) break;
        codePoint = b;
        ++i;
      } else if (b >= 0xC0 && b <= 0xC3 && i + 1 < length && (s[i + 1] & 0xC0) == 0x80) {
        codePoint = ((b & 3u) << 6) | (s[i + 1] & 63u);
        i += 2;
        if (codePoint == 0 && end == SIZE_MAX) end = out;
      } else {
        return false;
      }
      _data[out++] = kFold[codePoint];
    }
    _data[out] = 0;
    _data[out + 1] = 0;
    _length = end == SIZE_MAX ? out : end;
    return true;
  }

  char _inline[256];
  char* _data;
  std::size_t _length = 0;
  bool _valid = false;
};

// Longest-match, first-rule-wins tokeniser over a folded text. Each call of Next yields
// one rule output without its trailing space. Acronym letters are packed in place, so the
// folded text is modified behind the current position only.
class Tokenizer {
 public:
  Tokenizer(char* folded, std::size_t length) : _f(folded), _n(length) {}

  bool Next(const char** piece, std::size_t* pieceLength) {
    while (_p < _n) {
      const std::size_t p = _p;
      const char c = _f[p];
      std::size_t best = 0;
      int rule = 0;
      auto consider = [&](std::size_t length, int r) {
        if (length > best) {
          best = length;
          rule = r;
        }
      };
      if (p == 0) {
        std::size_t lead = 0;
        while (IsDelimiter(_f[lead])) ++lead;
        if (std::size_t acronym = AcronymLength(lead)) consider(lead + acronym, 1);
        if (std::size_t article = ArticleBeforeDelimiter(lead)) consider(lead + article, 2);
      }
      if (c == '#') {
        if (IsDigit(_f[p + 1])) consider(1 + DigitsLength(p + 1), 3);
        if (_f[p + 1] == ' ' && IsDigit(_f[p + 2])) consider(2 + DigitsLength(p + 2), 4);
      }
      if (IsDigit(c)) consider(DigitsLength(p), 5);
      if (c == '&') {
        consider(1, 6);
      } else if (IsDelimiter(c)) {
        consider(ConjunctionLength(p), 6);
      }
      if (c == kExceptionWord[0] && p + 4 <= _n && std::memcmp(_f + p, kExceptionWord, 4) == 0)
        consider(4, 7);
      std::size_t word = 0;
      if (IsLetter(c)) consider(AcronymLength(p), 8);
      if (IsAlnum(c)) {
        word = WordLength(p);
        if (std::size_t suffix = SuffixLength(p + word)) consider(word + suffix, 9);
        consider(word, 10);
      }
      consider(1, 11);
      _p = p + best;

      switch (rule) {
        case 1:
        case 8:
          *pieceLength = PackLetters(p, best);
          *piece = _f + p;
          return true;
        case 3:
        case 4:
        case 5: {
          std::size_t digits = p;
          while (!IsDigit(_f[digits])) ++digits;
          FormatNumber(digits, p + best);
          *piece = _number;
          *pieceLength = sizeof _number;
          return true;
        }
        case 6:
          *piece = "&";
          *pieceLength = 1;
          return true;
        case 7:
          *piece = kExceptionOutput;
          *pieceLength = 4;
          return true;
        case 9:
        case 10:
          *piece = _f + p;
          *pieceLength = word;
          return true;
        default:  // rules 2 and 11 emit nothing
          break;
      }
    }
    return false;
  }

 private:
  std::size_t DigitsLength(std::size_t p) const {
    std::size_t q = p;
    while (IsDigit(_f[q])) ++q;
    return q - p;
  }

  // Alphanumeric runs joined by runs of joiners; never ends in a joiner.
  std::size_t WordLength(std::size_t p) const {
    std::size_t q = p;
    while (IsAlnum(_f[q])) ++q;
    for (;;) {
      std::size_t r = q;
      while (IsJoiner(_f[r])) ++r;
      if (r == q || !IsAlnum(_f[r])) break;
      q = r;
      while (IsAlnum(_f[q])) ++q;
    }
    return q - p;
  }

  // x.y, x.y.z. ...: letter and full stop at least once, a letter, an optional full stop.
  std::size_t AcronymLength(std::size_t p) const {
    std::size_t pairs = 0;
    while (IsLetter(_f[p + 2 * pairs]) && _f[p + 2 * pairs + 1] == '.') ++pairs;
    std::size_t q = p + 2 * pairs;
    if (pairs >= 1 && IsLetter(_f[q])) return 2 * pairs + 1 + (_f[q + 1] == '.' ? 1 : 0);
    // The last "x." serves as the final letter and its optional full stop.
    return pairs >= 2 ? 2 * pairs : 0;
  }

  std::size_t LongestArticle(std::size_t p, bool needDelimiter) const {
    std::size_t best = 0;
    for (const Word& a : kArticles) {
      if (p + a.length > _n || std::memcmp(_f + p, a.text, a.length) != 0) continue;
      std::size_t length = a.length;
      if (needDelimiter) {
        if (!IsDelimiter(_f[p + length])) continue;
        ++length;
      }
      if (length > best) best = length;
    }
    return best;
  }

  // An article and exactly one delimiter after it, or 0.
  std::size_t ArticleBeforeDelimiter(std::size_t p) const { return LongestArticle(p, true); }

  // After a word: a comma, at most one space and an article; the length of that or 0.
  std::size_t SuffixLength(std::size_t afterWord) const {
    if (_f[afterWord] != ',') return 0;
    std::size_t q = afterWord + 1;
    if (_f[q] == ' ') ++q;
    std::size_t article = LongestArticle(q, false);
    return article ? q + article - afterWord : 0;
  }

  // One delimiter, a conjunction, one delimiter.
  std::size_t ConjunctionLength(std::size_t p) const {
    for (const Word& w : kConjunctions) {
      if (p + 1 + w.length > _n) continue;
      if (std::memcmp(_f + p + 1, w.text, w.length) == 0 && IsDelimiter(_f[p + 1 + w.length]))
        return w.length + 2;
    }
    return 0;
  }

  std::size_t PackLetters(std::size_t from, std::size_t length) {
    std::size_t out = from;
    for (std::size_t i = from; i < from + length; ++i)
      if (IsLetter(_f[i])) _f[out++] = _f[i];
    return out - from;
  }

  void FormatNumber(std::size_t from, std::size_t to) {
    int64_t value = 0;
    for (std::size_t i = from; i < to; ++i) {
      value = value * 10 + (_f[i] - '0');
      if (value > 2147483647) {
        value = 2147483647;
        break;
      }
    }
    for (int i = 9; i >= 0; --i) {
      _number[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }

  char* _f;
  std::size_t _n;
  std::size_t _p = 0;
  char _number[10];
};

// The concatenated rule outputs, each followed by its space, as a stream of byte runs.
// Comparing these streams orders texts as their canonical forms: the space is the
// smallest byte a canonical form holds, so the trailing space changes no order.
class CanonicalStream {
 public:
  CanonicalStream(char* folded, std::size_t length) : _tokens(folded, length) {}

  // The next run of bytes; false at the end.
  bool Fill() {
    if (_spacePending) {
      _spacePending = false;
      _run = " ";
      _runLength = 1;
      return true;
    }
    if (!_tokens.Next(&_run, &_runLength)) return false;
    _spacePending = true;
    return true;
  }

  const char* _run = nullptr;
  std::size_t _runLength = 0;

 private:
  Tokenizer _tokens;
  bool _spacePending = false;
};

int CompareBytes(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  int r = std::memcmp(a, b, aLength < bLength ? aLength : bLength);
  if (r != 0) return r < 0 ? -1 : 1;
  return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

int CompareStreams(CanonicalStream& a, CanonicalStream& b) {
  for (;;) {
    bool aMore = a._runLength > 0 || a.Fill();
    bool bMore = b._runLength > 0 || b.Fill();
    if (!aMore || !bMore) return aMore ? 1 : (bMore ? -1 : 0);
    std::size_t n = a._runLength < b._runLength ? a._runLength : b._runLength;
    int r = std::memcmp(a._run, b._run, n);
    if (r != 0) return r < 0 ? -1 : 1;
    a._run += n;
    a._runLength -= n;
    b._run += n;
    b._runLength -= n;
  }
}

}  // namespace

bool CanonicalizeText(const char* text, std::size_t length, std::string& output) {
  if (!text) return false;
  FoldedText folded(text, length);
  if (!folded.Valid()) return false;
  Tokenizer tokens(folded.Data(), folded.Length());
  try {
    std::string canonical;
    canonical.reserve(length + 16);
    const char* piece;
    std::size_t pieceLength;
    while (tokens.Next(&piece, &pieceLength)) {
      canonical.append(piece, pieceLength);
      canonical.push_back(' ');
    }
    if (!canonical.empty()) canonical.pop_back();
    output.append(canonical);
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  return true;
}

int CompareCanonical(const char* first, std::size_t firstLength, const char* second,
                     std::size_t secondLength) {
  if (!first || !second) return first ? 1 : (second ? -1 : 0);
  if (firstLength == 0 || secondLength == 0)
    return firstLength ? 1 : (secondLength ? -1 : 0);
  if (firstLength == secondLength && std::memcmp(first, second, firstLength) == 0) return 0;

  FoldedText a(first, firstLength);
  FoldedText b(second, secondLength);
  if (a.Valid() && b.Valid()) {
    CanonicalStream sa(a.Data(), a.Length());
    CanonicalStream sb(b.Data(), b.Length());
    return CompareStreams(sa, sb);
  }
  if (a.Valid() != b.Valid()) return a.Valid() ? -1 : 1;
  return CompareBytes(first, firstLength, second, secondLength);
}
