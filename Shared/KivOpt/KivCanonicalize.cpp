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

// Articles and conjunctions are short letter runs: they are recognised by packing the
// run into one number, so that a check costs no string comparison.
constexpr uint32_t Key(const char* word) {
  uint32_t key = 0;
  for (int i = 0; word[i]; ++i) key |= static_cast<uint32_t>(static_cast<unsigned char>(word[i])) << (8 * i);
  return key;
}

bool IsArticleKey(uint32_t key) {
  switch (key) {
    case Key("a"): case Key("an"): case Key("das"): case Key("dem"): case Key("den"):
    case Key("der"): case Key("des"): case Key("die"): case Key("el"): case Key("l"):
    case Key("la"): case Key("las"): case Key("le"): case Key("les"): case Key("li"):
    case Key("lo"): case Key("los"): case Key("the"): case Key("un"): case Key("une"):
      return true;
    default:
      return false;
  }
}

bool IsConjunctionKey(uint32_t key) {
  switch (key) {
    case Key("and"): case Key("und"): case Key("et"): case Key("e"): case Key("y"):
      return true;
    default:
      return false;
  }
}

// The letters a conjunction can begin with.
inline bool IsConjunctionStart(char c) { return c == 'a' || c == 'u' || c == 'e' || c == 'y'; }

// Written with "!" for its "i"; stands for the plain spelling when it stands alone.
constexpr char kExceptionWord[] = "p!nk";
constexpr char kExceptionOutput[] = "pink";

[[noreturn]] void OutOfMemory() {
  static const char message[] = "Out of memory while canonicalising a text\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  _exit(2);
}

// Eight ASCII bytes (none zero, none from 0x80) folded at once when the table changes
// nothing but the case of their letters; 0 when one of them is a control character, a
// backslash, a grave accent, a tilde or DEL.
inline uint64_t FoldPlainLetters(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto hasByte = [](uint64_t x) { return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull; };
  const uint64_t control = ~(v + 0x60 * kOnes) & kHighs;  // below 0x20
  const uint64_t tildeOrDel = (v + 0x02 * kOnes) & kHighs;  // from 0x7E
  if (control | tildeOrDel | hasByte(v ^ (0x5C * kOnes)) | hasByte(v ^ (0x60 * kOnes))) return 0;
  const uint64_t upper = (v + 0x3F * kOnes) & ~(v + 0x25 * kOnes) & kHighs;  // 0x41 to 0x5A
  return v | (upper >> 2);
}

// Folds length bytes of UTF-8 (up to a zero byte) into out, followed by two zero bytes so
// that the rules may look one or two characters ahead without checking the length; out
// holds length + 2 bytes. False for a character beyond Latin-1 or malformed UTF-8.
bool FoldInto(const unsigned char* s, std::size_t length, char* out) {
  std::size_t i = 0;
  for (;;) {
    // Plain ASCII, the common case: eight bytes at a time while none is zero or from 0x80.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (uint64_t v; i + 8 <= length; i += 8, out += 8) {
      std::memcpy(&v, s + i, 8);
      if ((v | ((v - kOnes) & ~v)) & kHighs) break;
      uint64_t folded = FoldPlainLetters(v);
      if (folded) {
        std::memcpy(out, &folded, 8);
      } else {
        for (int k = 0; k < 8; ++k) out[k] = kFold[s[i + k]];
      }
    }
    while (i < length && s[i] != 0 && s[i] < 0x80) *out++ = kFold[s[i++]];
    if (i >= length || s[i] == 0) break;
    unsigned char b = s[i];
    if (b < 0xC0 || b > 0xC3 || i + 1 >= length || (s[i + 1] & 0xC0) != 0x80) return false;
    // A folded U+0000 ends the text for the tokeniser; the rest must still be valid.
    *out++ = kFold[((b & 3u) << 6) | (s[i + 1] & 63u)];
    i += 2;
  }
  out[0] = 0;
  out[1] = 0;
  return true;
}

// The folded working copy: on the stack for the usual short names, on the heap otherwise.
class FoldedText {
 public:
  FoldedText(const char* text, std::size_t length) {
    _data = _inline;
    if (length + 2 > sizeof _inline) {
      _data = static_cast<char*>(std::malloc(length + 2));
      if (!_data) OutOfMemory();
    }
    _valid = FoldInto(reinterpret_cast<const unsigned char*>(text), length, _data);
  }
  ~FoldedText() {
    if (_data != _inline) std::free(_data);
  }
  FoldedText(const FoldedText&) = delete;
  FoldedText& operator=(const FoldedText&) = delete;

  bool Valid() const { return _valid; }
  char* Data() { return _data; }

 private:
  char _inline[256];
  char* _data;
  bool _valid = false;
};

// Longest-match, first-rule-wins tokeniser over a folded text. Each call of Next yields
// one rule output without its trailing space. Acronym letters are packed in place, so the
// folded text is modified behind the current position only.
class Tokenizer {
 public:
  // Over a folded text, from a position a previous tokeniser of it stopped at.
  explicit Tokenizer(char* folded, std::size_t position = 0) : _f(folded), _p(position) {}
  std::size_t Position() const { return _p; }

  bool Next(const char** piece, std::size_t* pieceLength) {
    for (char c; (c = At(_p)) != 0;) {
      const std::size_t p = _p;
      // Shortcuts for what most names are made of; they give what the rules below give.
      if (c == ' ' && p != 0 && !IsConjunctionStart(At(p + 1))) {
        ++_p;  // rule 11
        continue;
      }
      if (IsLetter(c) && c != kExceptionWord[0] && At(p + 1) != '.') {
        bool plainWord = true;
        if (p == 0) {
          uint32_t key;
          std::size_t n = LetterRun(0, &key);
          if (n <= 3 && IsDelimiter(At(n)) && IsArticleKey(key)) {
            if (At(n) == ' ') {  // rule 2: no word or suffix can be longer
              _p = n + 1;
              continue;
            }
            plainWord = false;
          }
        }
        if (plainWord) {
          std::size_t word = WordLength(p);
          if (At(p + word) != ',') {  // rule 10; only rule 9 could take more
            _p = p + word;
            *piece = _f + p;
            *pieceLength = word;
            return true;
          }
        }
      }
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
        while (IsDelimiter(At(lead))) ++lead;
        if (At(lead + 1) == '.') {
          if (std::size_t acronym = AcronymLength(lead)) consider(lead + acronym, 1);
        }
        if (std::size_t article = ArticleBeforeDelimiter(lead)) consider(lead + article, 2);
      }
      if (c == '#') {
        if (IsDigit(At(p + 1))) consider(1 + DigitsLength(p + 1), 3);
        if (At(p + 1) == ' ' && IsDigit(At(p + 2))) consider(2 + DigitsLength(p + 2), 4);
      }
      if (IsDigit(c)) consider(DigitsLength(p), 5);
      if (c == '&') consider(1, 6);
      if (IsDelimiter(c)) consider(ConjunctionLength(p), 6);  // "&e&" too
      if (c == kExceptionWord[0] && At(p + 1) == kExceptionWord[1] && At(p + 2) == kExceptionWord[2] &&
          At(p + 3) == kExceptionWord[3])
        consider(4, 7);
      std::size_t word = 0;
      if (IsLetter(c) && At(p + 1) == '.') consider(AcronymLength(p), 8);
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
  char At(std::size_t i) const { return _f[i]; }

  std::size_t DigitsLength(std::size_t p) {
    std::size_t q = p;
    while (IsDigit(At(q))) ++q;
    return q - p;
  }

  // Alphanumeric runs joined by runs of joiners; never ends in a joiner.
  std::size_t WordLength(std::size_t p) {
    std::size_t q = p;
    while (IsAlnum(At(q))) ++q;
    for (;;) {
      std::size_t r = q;
      while (IsJoiner(At(r))) ++r;
      if (r == q || !IsAlnum(At(r))) break;
      q = r;
      while (IsAlnum(At(q))) ++q;
    }
    return q - p;
  }

  // x.y, x.y.z. ...: letter and full stop at least once, a letter, an optional full stop.
  std::size_t AcronymLength(std::size_t p) {
    std::size_t pairs = 0;
    while (IsLetter(At(p + 2 * pairs)) && At(p + 2 * pairs + 1) == '.') ++pairs;
    if (pairs == 0) return 0;
    std::size_t q = p + 2 * pairs;
    if (IsLetter(At(q))) return 2 * pairs + 1 + (At(q + 1) == '.' ? 1 : 0);
    // The last "x." serves as the final letter and its optional full stop.
    return pairs >= 2 ? 2 * pairs : 0;
  }

  // Length of the run of letters at p, up to 4 (articles and conjunctions are shorter),
  // and the packed key of its first three letters.
  std::size_t LetterRun(std::size_t p, uint32_t* key) {
    *key = 0;
    std::size_t n = 0;
    for (; n < 4 && IsLetter(At(p + n)); ++n)
      if (n < 3) *key |= static_cast<uint32_t>(static_cast<unsigned char>(_f[p + n])) << (8 * n);
    return n;
  }

  // An article and exactly one delimiter after it: the length of both, or 0.
  std::size_t ArticleBeforeDelimiter(std::size_t p) {
    uint32_t key;
    std::size_t n = LetterRun(p, &key);
    return n >= 1 && n <= 3 && IsDelimiter(At(p + n)) && IsArticleKey(key) ? n + 1 : 0;
  }

  // After a word: a comma, at most one space and the longest article that begins there
  // (it needs nothing after it); the length of all that, or 0.
  std::size_t SuffixLength(std::size_t afterWord) {
    if (At(afterWord) != ',') return 0;
    std::size_t q = afterWord + 1;
    if (At(q) == ' ') ++q;
    uint32_t key;
    std::size_t n = LetterRun(q, &key);
    for (n = n > 3 ? 3 : n; n > 0; --n, key &= (1u << (8 * n)) - 1)
      if (IsArticleKey(key)) return q + n - afterWord;
    return 0;
  }

  // One delimiter, a conjunction, one delimiter.
  std::size_t ConjunctionLength(std::size_t p) {
    uint32_t key;
    std::size_t n = LetterRun(p + 1, &key);
    return n >= 1 && n <= 3 && IsDelimiter(At(p + 1 + n)) && IsConjunctionKey(key) ? n + 2 : 0;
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
  std::size_t _p;
  char _number[10];
};

// The concatenated rule outputs, each followed by its space, as a stream of byte runs.
// Comparing these streams orders texts as their canonical forms: the space is the
// smallest byte a canonical form holds, so the trailing space changes no order.
class CanonicalStream {
 public:
  explicit CanonicalStream(FoldedText& folded) : _tokens(folded.Data()) {}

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
    for (std::size_t i = 0; i < n; ++i) {
      if (a._run[i] != b._run[i])
        return static_cast<unsigned char>(a._run[i]) < static_cast<unsigned char>(b._run[i]) ? -1 : 1;
    }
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
  Tokenizer tokens(folded.Data());
  try {
    const std::size_t start = output.size();
    const char* piece;
    std::size_t pieceLength;
    while (tokens.Next(&piece, &pieceLength)) {
      output.append(piece, pieceLength);
      output.push_back(' ');
    }
    if (output.size() > start) output.pop_back();
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  return true;
}

namespace {

// Canonical forms of the texts last compared on this thread. A sort compares the head of
// a run with successive heads of others, so most comparisons meet a text compared just
// before; it is recognised by its bytes. A form is produced only as far as a comparison
// needs it, and extended later.
constexpr std::size_t kCachedTextMax = 160;
constexpr std::size_t kCachedFormMax = 11 * kCachedTextMax + 2;  // "1 1 1" grows elevenfold

struct CachedForm {
  bool valid = false;
  bool complete = false;
  std::size_t position = 0;  // of the tokeniser in folded
  std::size_t formLength = 0;
  char text[kCachedTextMax];
  char folded[kCachedTextMax + 2];
  // Rule outputs, each followed by its space (ordered as the canonical forms).
  char form[kCachedFormMax];

  void Reset(const char* bytes, std::size_t size) {
    std::memcpy(text, bytes, size);
    valid = FoldInto(reinterpret_cast<const unsigned char*>(bytes), size, folded);
    complete = !valid;
    position = 0;
    formLength = 0;
  }

  // Appends the next rule output; false once the form is complete.
  bool Extend() {
    if (complete) return false;
    Tokenizer tokens(folded, position);
    const char* piece;
    std::size_t pieceLength;
    if (!tokens.Next(&piece, &pieceLength)) {
      complete = true;
      return false;
    }
    char* out = form + formLength;
    for (std::size_t i = 0; i < pieceLength; ++i) out[i] = piece[i];
    out[pieceLength] = ' ';
    formLength += pieceLength + 1;
    position = tokens.Position();
    return true;
  }
};

constexpr int kCachedForms = 2;

struct FormCache {
  // Lengths and last uses apart from the slots, so that a look-up reads one cache line.
  // Length 0 marks an empty slot: empty texts are never canonicalised.
  std::size_t lengths[kCachedForms] = {};
  uint32_t lastUse[kCachedForms] = {};
  uint32_t clock = 0;
  CachedForm slots[kCachedForms];
};
thread_local FormCache tFormCache;

// The slot holding the text: found, or reset in the least recently used slot (never the
// one just used for the other side of the comparison).
CachedForm& FormOf(FormCache& cache, const char* text, std::size_t length) {
  ++cache.clock;
  for (int i = 0; i < kCachedForms; ++i) {
    if (cache.lengths[i] == length && std::memcmp(cache.slots[i].text, text, length) == 0) {
      cache.lastUse[i] = cache.clock;
      return cache.slots[i];
    }
  }
  int victim = 0;
  for (int i = 1; i < kCachedForms; ++i)
    if (cache.clock - cache.lastUse[i] > cache.clock - cache.lastUse[victim]) victim = i;
  cache.lengths[victim] = length;
  cache.lastUse[victim] = cache.clock;
  cache.slots[victim].Reset(text, length);
  return cache.slots[victim];
}

int CompareCachedForms(CachedForm& a, CachedForm& b) {
  for (std::size_t i = 0;;) {
    while (i >= a.formLength && a.Extend()) {
    }
    while (i >= b.formLength && b.Extend()) {
    }
    const bool aMore = i < a.formLength;
    const bool bMore = i < b.formLength;
    if (!aMore || !bMore) return aMore ? 1 : (bMore ? -1 : 0);
    const std::size_t n = a.formLength < b.formLength ? a.formLength : b.formLength;
    for (uint64_t x, y; i + 8 <= n; i += 8) {
      std::memcpy(&x, a.form + i, 8);
      std::memcpy(&y, b.form + i, 8);
      if (x != y) break;
    }
    for (; i < n; ++i) {
      if (a.form[i] != b.form[i])
        return static_cast<unsigned char>(a.form[i]) < static_cast<unsigned char>(b.form[i]) ? -1 : 1;
    }
  }
}

// When either text cannot be canonicalised: canonicalisable texts first, the others in
// byte order.
int CompareNotCanonical(bool aValid, bool bValid, const char* a, std::size_t aLength,
                        const char* b, std::size_t bLength) {
  if (aValid != bValid) return aValid ? -1 : 1;
  return CompareBytes(a, aLength, b, bLength);
}

}  // namespace

int CompareCanonical(const char* first, std::size_t firstLength, const char* second,
                     std::size_t secondLength) {
  if (!first || !second) return first ? 1 : (second ? -1 : 0);
  if (firstLength == 0 || secondLength == 0)
    return firstLength ? 1 : (secondLength ? -1 : 0);
  if (firstLength == secondLength && std::memcmp(first, second, firstLength) == 0) return 0;

  if (firstLength <= kCachedTextMax && secondLength <= kCachedTextMax) {
    FormCache& cache = tFormCache;
    CachedForm& a = FormOf(cache, first, firstLength);
    CachedForm& b = FormOf(cache, second, secondLength);
    if (a.valid && b.valid) return CompareCachedForms(a, b);
    return CompareNotCanonical(a.valid, b.valid, first, firstLength, second, secondLength);
  }
  // Long texts: canonicalised only as far as the first difference.
  FoldedText a(first, firstLength);
  FoldedText b(second, secondLength);
  if (a.Valid() && b.Valid()) {
    CanonicalStream sa(a);
    CanonicalStream sb(b);
    return CompareStreams(sa, sb);
  }
  return CompareNotCanonical(a.Valid(), b.Valid(), first, firstLength, second, secondLength);
}
