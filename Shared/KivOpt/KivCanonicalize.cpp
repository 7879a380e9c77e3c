#include "Shared/KivOpt/KivCanonicalize.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <bit>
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

// Classes of narrowed characters (ASCII as it came, Latin-1 folded): those of what they
// fold to, in one look-up.
constexpr std::array<uint8_t, 256> MakeNarrowedClassTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kClass[static_cast<unsigned char>(kFold[c])];
  return t;
}
constexpr std::array<uint8_t, 256> kNarrowedClass = MakeNarrowedClassTable();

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

// Articles and conjunctions in one table, a slot for each by a multiplicative hash (no
// two share one), so that a check is a load and a comparison, without branches.
enum : uint8_t { kArticle = 1, kConjunction = 2 };
constexpr uint32_t kKeyHash = 0x6c9f0d1b;
constexpr unsigned KeySlot(uint32_t key) { return (key * kKeyHash) >> 26; }
struct KeyTable {
  uint32_t keys[64] = {};
  uint8_t kinds[64] = {};
};
constexpr KeyTable MakeKeyTable() {
  KeyTable t;
  const char* articles[] = {"a", "an", "das", "dem", "den", "der", "des", "die", "el", "l",
                            "la", "las", "le", "les", "li", "lo", "los", "the", "un", "une"};
  const char* conjunctions[] = {"and", "und", "et", "e", "y"};
  for (const char* w : articles) {
    t.keys[KeySlot(Key(w))] = Key(w);
    t.kinds[KeySlot(Key(w))] |= kArticle;
  }
  for (const char* w : conjunctions) {
    t.keys[KeySlot(Key(w))] = Key(w);
    t.kinds[KeySlot(Key(w))] |= kConjunction;
  }
  return t;
}
constexpr KeyTable kKeys = MakeKeyTable();
constexpr bool KeyTableHasEveryWord() {
  int n = 0;
  for (uint8_t kind : kKeys.kinds) n += kind == kArticle || kind == kConjunction;
  return n == 25;
}
static_assert(KeyTableHasEveryWord(), "two words share a slot: choose another multiplier");

inline bool IsKindKey(uint32_t key, uint8_t kind) {
  const unsigned slot = KeySlot(key);
  return (kKeys.keys[slot] == key) & ((kKeys.kinds[slot] & kind) != 0);
}
inline bool IsArticleKey(uint32_t key) { return IsKindKey(key, kArticle); }
inline bool IsConjunctionKey(uint32_t key) { return IsKindKey(key, kConjunction); }

// The letters a conjunction can begin with.
inline bool IsConjunctionStart(char c) { return c == 'a' || c == 'u' || c == 'e' || c == 'y'; }

// Unfolded bytes after a delimiter for which it may begin a conjunction: a letter a
// conjunction begins with, in either case.
constexpr std::array<uint8_t, 256> MakeConjunctionStartTable() {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {'a', 'u', 'e', 'y'}) t[c] = t[c - 'a' + 'A'] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kConjunctionStartByte = MakeConjunctionStartTable();

// Bytes of a narrowed text (ASCII) that are delimiters other than an ampersand and #: alone
// they emit nothing.
constexpr std::array<uint8_t, 256> MakePlainDelimiterTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 1; c < 128; ++c) t[c] = (kNarrowedClass[c] & kDelimiter) && c != '&' && c != '#';
  return t;
}
constexpr std::array<uint8_t, 256> kPlainDelimiter = MakePlainDelimiterTable();

// Written with "!" for its "i"; stands for the plain spelling when it stands alone.
constexpr char kExceptionWord[] = "p!nk";
// Constant rule outputs, each in eight bytes so that it can be copied eight at a time.
constexpr char kExceptionOutput[8] = "pink";
constexpr char kConjunctionOutput[8] = "&";

// Zero bytes after a narrowed text: the rules look ahead a few characters and runs are
// measured and copied eight bytes at a time without checking the length.
constexpr std::size_t kFoldPad = 16;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t Load8(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Index, in memory order, of the first non-zero byte of a non-zero word.
inline std::size_t FirstNonZeroByte(uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(mask) >> 3;
  return std::countl_zero(mask) >> 3;
}

// High bits of the bytes of v, eight characters of a narrowed text (every byte below 0x80),
// that fold to letters: the capitals become small letters, and no other byte does.
inline uint64_t LetterBytes(uint64_t v) {
  const uint64_t lower = v | (0x20 * kOnes);
  return (lower + 0x1F * kOnes) & ~(lower + 0x05 * kOnes) & kHighs;  // 0x61 to 0x7A
}

// Length of the run of letters, or with digits of letters and digits, at s, a narrowed
// text followed by its zero padding.
template <bool kDigitsToo>
inline std::size_t RunAt(const char* s) {
  for (std::size_t n = 0;; n += 8) {
    const uint64_t v = Load8(s + n);
    uint64_t in = LetterBytes(v);
    if (kDigitsToo) in |= (v + 0x50 * kOnes) & ~(v + 0x46 * kOnes) & kHighs;  // 0x30 to 0x39
    if (const uint64_t others = ~in & kHighs) return n + FirstNonZeroByte(others);
  }
}
inline std::size_t AlnumRun(const char* s) { return RunAt<true>(s); }
inline std::size_t RunOfLetters(const char* s) { return RunAt<false>(s); }


[[noreturn]] void OutOfMemory() {
  static const char message[] = "Out of memory while canonicalising a text\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  _exit(2);
}

// Narrows length bytes of UTF-8 (up to a zero byte) to one byte per character into out,
// followed by kFoldPad zero bytes; out holds length + kFoldPad bytes. ASCII is kept as it
// is (the tokeniser folds it as it reads) and a Latin-1 character is folded, so that
// folding the result through the table gives the folded text. False for a character
// beyond Latin-1 or malformed UTF-8. With zeroPadded, s is followed by eight zero bytes,
// which stop the eight-byte steps at its end.
bool Narrow(const unsigned char* s, std::size_t length, char* out, bool zeroPadded = false) {
  std::size_t i = 0;
  for (;;) {
    // Plain ASCII, the common case: eight bytes at a time while none is zero or from 0x80.
    for (uint64_t v; zeroPadded ? i < length : i + 8 <= length; i += 8, out += 8) {
      v = Load8(s + i);
      std::memcpy(out, &v, 8);  // out is never ahead of s + i
      if (const uint64_t stop = (v | ((v - kOnes) & ~v)) & kHighs) {
        const std::size_t plain = FirstNonZeroByte(stop);
        i += plain;
        out += plain;
        break;
      }
    }
    while (i < length && s[i] != 0 && s[i] < 0x80) *out++ = static_cast<char>(s[i++]);
    if (i >= length || s[i] == 0) break;
    unsigned char b = s[i];
    if (b < 0xC0 || b > 0xC3 || i + 1 >= length || (s[i + 1] & 0xC0) != 0x80) return false;
    // A folded U+0000 ends the text for the tokeniser; the rest must still be valid.
    *out++ = kFold[((b & 3u) << 6) | (s[i + 1] & 63u)];
    i += 2;
  }
  std::memset(out, 0, kFoldPad);
  return true;
}

// Writes the ten-digit form of the run of digits at s (its value, taken as 2147483647 when
// larger) to out; returns the length of the run. The digits are copied without their
// leading zeros behind zeros, without arithmetic: most long titles' keys hold two numbers.
inline std::size_t WriteNumber(const char* s, char* out) {
  static constexpr char kLargest[] = "2147483647";
  std::size_t n = 0;
  while (s[n] == '0') ++n;
  const std::size_t zeros = n;
  while (s[n] >= '0' && s[n] <= '9') ++n;
  const std::size_t digits = n - zeros;
  if (digits > 10 || (digits == 10 && std::memcmp(s + zeros, kLargest, 10) > 0)) {
    std::memcpy(out, kLargest, 10);
    return n;
  }
  std::memset(out, '0', 10 - digits);
  for (std::size_t i = 0; i < digits; ++i) out[10 - digits + i] = s[zeros + i];
  return n;
}

// One rule output: bytes of a narrowed text (or of a constant) still to be folded, all of
// them or, for an acronym, only its letters.
struct Piece {
  const char* data;
  std::size_t length;
  bool lettersOnly;
};

// Writes the folded output of a piece to out and returns its length. Writes up to eight
// bytes more, and reads up to seven more from the piece (narrowed texts and constants
// are padded).
inline std::size_t WriteFolded(char* out, const Piece& piece) {
  const char* in = piece.data;
  if (piece.lettersOnly) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < piece.length; ++i)
      if (IsLetter(kFold[static_cast<unsigned char>(in[i])])) out[n++] = kFold[static_cast<unsigned char>(in[i])];
    return n;
  }
  // Inside a piece only capitals, backslashes and grave accents change when folded.
  auto hasByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (std::size_t i = 0; i < piece.length; i += 8) {
    const uint64_t v = Load8(in + i);
    if (hasByte(v ^ (0x5C * kOnes)) | hasByte(v ^ (0x60 * kOnes))) {
      for (int k = 0; k < 8; ++k) out[i + k] = kFold[static_cast<unsigned char>(in[i + k])];
    } else {
      const uint64_t upper = (v + 0x3F * kOnes) & ~(v + 0x25 * kOnes) & kHighs;  // 0x41 to 0x5A
      const uint64_t folded = v | (upper >> 2);
      std::memcpy(out + i, &folded, 8);
    }
  }
  return piece.length;
}

// The narrowed working copy: on the stack for the usual short names, on the heap
// otherwise. Beside it, room for one folded rule output.
class FoldedText {
 public:
  FoldedText(const char* text, std::size_t length) {
    // A length no buffer can have would wrap the size below.
    if (length > (SIZE_MAX / 2) - kFoldPad) OutOfMemory();
    const std::size_t size = 2 * (length + kFoldPad);
    _data = size > sizeof _inline ? static_cast<char*>(std::malloc(size)) : _inline;
    if (!_data) OutOfMemory();
    _valid = Narrow(reinterpret_cast<const unsigned char*>(text), length, _data);
    _scratch = _data + length + kFoldPad;
  }
  ~FoldedText() {
    if (_data != _inline) std::free(_data);
  }
  FoldedText(const FoldedText&) = delete;
  FoldedText& operator=(const FoldedText&) = delete;

  bool Valid() const { return _valid; }
  const char* Data() const { return _data; }
  // Room for the folded form of any one rule output of this text.
  char* Scratch() { return _scratch; }

 private:
  char _inline[512];
  char* _data;
  char* _scratch;
  bool _valid = false;
};

// Longest-match, first-rule-wins tokeniser over a narrowed text, which it folds as it
// reads; it never writes to it. Each call of Next yields one rule output without its
// trailing space.
class Tokenizer {
 public:
  // Over a narrowed text, from a position a previous tokeniser of it stopped at.
  explicit Tokenizer(const char* narrowed, std::size_t position = 0) : _f(narrowed), _p(position) {}
  std::size_t Position() const { return _p; }

  bool Next(Piece* piece) {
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
            *piece = {_f + p, word, false};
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
          *piece = {_f + p, best, true};
          return true;
        case 3:
        case 4:
        case 5: {
          std::size_t digits = p;
          while (!IsDigit(At(digits))) ++digits;
          WriteNumber(_f + digits, _number);
          *piece = {_number, kNumberDigits, false};
          return true;
        }
        case 6:
          *piece = {kConjunctionOutput, 1, false};
          return true;
        case 7:
          *piece = {kExceptionOutput, 4, false};
          return true;
        case 9:
        case 10:
          *piece = {_f + p, word, false};
          return true;
        default:  // rules 2 and 11 emit nothing
          break;
      }
    }
    return false;
  }

 private:
  char At(std::size_t i) const { return kFold[static_cast<unsigned char>(_f[i])]; }

  std::size_t DigitsLength(std::size_t p) {
    std::size_t q = p;
    while (IsDigit(At(q))) ++q;
    return q - p;
  }

  // Alphanumeric runs joined by runs of joiners; never ends in a joiner.
  std::size_t WordLength(std::size_t p) {
    std::size_t q = p + AlnumRun(_f + p);
    for (;;) {
      std::size_t r = q;
      while (IsJoiner(At(r))) ++r;
      if (r == q || !IsAlnum(At(r))) break;
      q = r + AlnumRun(_f + r);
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
    for (char c; n < 4 && IsLetter(c = At(p + n)); ++n)
      if (n < 3) *key |= static_cast<uint32_t>(static_cast<unsigned char>(c)) << (8 * n);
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

  static constexpr int kNumberDigits = 10;
  const char* _f;
  std::size_t _p;
  char _number[16];  // kNumberDigits, room to be read eight bytes at a time
};

// The concatenated rule outputs, each followed by its space, as a stream of byte runs.
// Comparing these streams orders texts as their canonical forms: the space is the
// smallest byte a canonical form holds, so the trailing space changes no order.
class CanonicalStream {
 public:
  explicit CanonicalStream(FoldedText& folded) : _tokens(folded.Data()), _scratch(folded.Scratch()) {}

  // The next run of bytes; false at the end.
  bool Fill() {
    if (_spacePending) {
      _spacePending = false;
      _run = " ";
      _runLength = 1;
      return true;
    }
    Piece piece;
    if (!_tokens.Next(&piece)) return false;
    _run = _scratch;
    _runLength = WriteFolded(_scratch, piece);
    _spacePending = true;
    return true;
  }

  const char* _run = nullptr;
  std::size_t _runLength = 0;

 private:
  Tokenizer _tokens;
  char* _scratch;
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
  std::size_t position = 0;  // of the tokeniser in tokens
  std::size_t formLength = 0;
  // What the tokeniser reads: text itself when it is plain ASCII, narrowed otherwise.
  const char* tokens = text;
  // The text, followed by zero bytes like a narrowed text.
  char text[kCachedTextMax + kFoldPad];
  char narrowed[kCachedTextMax + kFoldPad];
  // Rule outputs, each followed by its space (ordered as the canonical forms).
  char form[kCachedFormMax + 8];

  [[gnu::noinline]] void Reset(const char* bytes, std::size_t size) {
    // Copied in eight-byte words that overlap where they must, noting any byte from 0x80:
    // up to 32 bytes in four words placed by the size without a branch (sizes vary too
    // much to foresee), longer texts sixteen bytes at a time, the last sixteen overlapping.
    uint64_t high = 0;
    if (size >= 8 && size <= 32) {
      const std::size_t at[4] = {0, size >= 16 ? 8 : size - 8, size >= 24 ? 16 : (size >= 16 ? size - 16 : 0), size - 8};
      uint64_t w[4];
      for (int k = 0; k < 4; ++k) w[k] = Load8(bytes + at[k]);
      for (int k = 0; k < 4; ++k) std::memcpy(text + at[k], &w[k], 8);
      high = w[0] | w[1] | w[2] | w[3];
    } else if (size >= 16) {
      for (std::size_t i = 0; i + 16 < size; i += 16) {
        const uint64_t v = Load8(bytes + i), w = Load8(bytes + i + 8);
        high |= v | w;
        std::memcpy(text + i, &v, 8);
        std::memcpy(text + i + 8, &w, 8);
      }
      const uint64_t v = Load8(bytes + size - 16), w = Load8(bytes + size - 8);
      high |= v | w;
      std::memcpy(text + size - 16, &v, 8);
      std::memcpy(text + size - 8, &w, 8);
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        text[i] = bytes[i];
        high |= static_cast<unsigned char>(bytes[i]);
      }
    }
    std::memset(text + size, 0, kFoldPad);
    if (high & kHighs) {
      valid = Narrow(reinterpret_cast<const unsigned char*>(text), size, narrowed, true);
      tokens = narrowed;
    } else {
      valid = true;  // ASCII needs no narrowing; a zero byte ends it like a narrowed text
      tokens = text;
    }
    complete = !valid;
    position = 0;
    formLength = 0;
  }

  // Appends the next rule output; false once the form is complete.
  [[gnu::always_inline]] bool Extend() {
    if (complete) return false;
    switch (ExtendPlain()) {
      case Step::kEmitted:
        return true;
      case Step::kEnd:
        complete = true;
        return false;
      case Step::kTokenizer:
        break;
    }
    return ExtendGeneral();
  }

  // Appends rule outputs until the form holds at least limit bytes or is complete: the
  // common tokens in one loop that keeps its state in registers, the others one at a time.
  void ExtendTo(std::size_t limit) {
    for (;;) {
      ExtendRun(limit);
      if (formLength >= limit || !Extend()) return;
    }
  }

 private:
  [[gnu::noinline]] bool ExtendGeneral() {
    Tokenizer tokenizer(tokens, position);
    Piece piece;
    if (!tokenizer.Next(&piece)) {
      complete = true;
      return false;
    }
    Append(piece);
    position = tokenizer.Position();
    return true;
  }

  enum class Step { kEmitted, kEnd, kTokenizer };

  void Append(const Piece& piece) {
    char* out = form + formLength;
    const std::size_t length = WriteFolded(out, piece);
    out[length] = ' ';
    formLength += length + 1;
  }

  // Key, as the article and conjunction checks take it, of the first n (1 to 3) bytes of
  // v, eight bytes of a narrowed text that are letters there.
  static uint32_t KeyOf(uint64_t v, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little)
      return static_cast<uint32_t>((v | (0x20 * kOnes)) & ((uint64_t{1} << (8 * n)) - 1));
    uint32_t key = 0;
    for (std::size_t i = 0; i < n; ++i)
      key |= static_cast<uint32_t>(((v >> (56 - 8 * i)) & 0xFF) | 0x20) << (8 * i);
    return key;
  }

  char At(std::size_t i) const { return kFold[static_cast<unsigned char>(tokens[i])]; }

  // Writes the n letters at word in small letters and a space after them, the space in
  // one store with the last letters: the comparison reads them back at once, and a read
  // that spans two pending stores waits for both to reach the cache.
  static void WriteWord(char* out, const char* word, std::size_t n) {
    for (std::size_t i = 0;; i += 8) {
      uint64_t letters = Load8(word + i) | (0x20 * kOnes);
      if (n - i < 8) {
        if constexpr (std::endian::native == std::endian::little) {
          const unsigned shift = static_cast<unsigned>(8 * (n - i));
          letters = (letters & ((uint64_t{1} << shift) - 1)) | (uint64_t{' '} << shift);
          std::memcpy(out + i, &letters, 8);
        } else {
          std::memcpy(out + i, &letters, 8);
          out[n] = ' ';
        }
        return;
      }
      std::memcpy(out + i, &letters, 8);
    }
  }

  // At the comma after a word: the comma, at most one space and the longest article that
  // begins there; the length of all that, or 0.
  std::size_t SuffixLength(std::size_t comma) const {
    const std::size_t q = comma + 1 + (At(comma + 1) == ' ' ? 1 : 0);
    const uint64_t v = Load8(tokens + q);
    const uint64_t others = ~LetterBytes(v) & kHighs;
    std::size_t n = others ? FirstNonZeroByte(others) : 3;
    for (n = n > 3 ? 3 : n; n > 0; --n)
      if (IsArticleKey(KeyOf(v, n))) return q + n - comma;
    return 0;
  }
  uint8_t ClassAt(std::size_t i) const { return kNarrowedClass[static_cast<unsigned char>(tokens[i])]; }

  // Whether a word that has reached q ends there: no joiners followed by a further run of
  // letters and digits continue it.
  bool WordEndsAt(std::size_t q) const {
    uint8_t c = ClassAt(q);
    if (c & (kLetter | kDigit)) return false;
    while (c & kJoiner) c = ClassAt(++q);
    return !(c & (kLetter | kDigit));
  }

  // What most names are made of, without the general tokeniser; each case gives what the
  // longest match gives there:
  // - a run of letters that ends a word and is followed by no comma: no suffix follows
  //   it, and unless it is one letter before a full stop it is no acronym (and no
  //   exception word, which goes on after its "!"), so rule 10 takes it; at the beginning
  //   rule 2 takes it instead when it is an article followed by a space;
  // - a run of digits that ends a word and is followed by no comma: rule 5;
  // - after the beginning, a delimiter other than # followed by a conjunction and a
  //   delimiter: rule 6; otherwise an ampersand: rule 6, any other: rule 11.
  // kTokenizer when the general tokeniser must decide at position; what was skipped up to
  // there emits nothing.
  // (Only the zero byte, a comma, a full stop, an ampersand and # stand for themselves
  // and fold from nothing else, so they are recognised as they are.)
  [[gnu::always_inline]] Step ExtendPlain() {
    std::size_t p = position;
    for (;;) {
      const uint8_t c = ClassAt(p);
      if (c & kLetter) {
        const uint64_t v = Load8(tokens + p);
        const uint64_t others = ~LetterBytes(v) & kHighs;
        const std::size_t n = others ? FirstNonZeroByte(others) : 8 + RunOfLetters(tokens + p + 8);
        const char end = tokens[p + n];
        if ((n == 1 && end == '.') || !WordEndsAt(p + n)) break;
        // At the beginning, tested together: which of these holds is hard to foresee.
        if (p == 0 && ((n <= 3) & (end != 0) & IsArticleKey(KeyOf(v, n < 3 ? n : 3)))) {
          if (At(n) != ' ') break;
          p = n + 1;  // rule 2
          continue;
        }
        WriteWord(form + formLength, tokens + p, n);
        formLength += n + 1;
        position = p + n + (end == ',' ? SuffixLength(p + n) : 0);  // rule 9 or 10
        return Step::kEmitted;
      }
      if (c & kDigit) {
        char* out = form + formLength;  // committed only below
        const std::size_t q = p + WriteNumber(tokens + p, out);
        if (tokens[q] == ',' || !WordEndsAt(q)) break;
        out[10] = ' ';
        formLength += 11;
        position = q;
        return Step::kEmitted;
      }
      if (c == 0) return Step::kEnd;
      if (p == 0 || tokens[p] == '#') break;
      // The letters after the delimiter, counted up to eight (a conjunction has at most three).
      const uint64_t next = Load8(tokens + p + 1);
      const uint64_t notLetters = ~LetterBytes(next) & kHighs;
      const std::size_t m = notLetters ? FirstNonZeroByte(notLetters) : 8;
      const bool conjunction = IsConjunctionKey(KeyOf(next, m < 3 ? m : 3));
      if ((m != 0) & (m <= 3) & conjunction & ((ClassAt(p + 1 + m) & kDelimiter) != 0)) {
        Append({kConjunctionOutput, 1, false});
        position = p + m + 2;
        return Step::kEmitted;
      }
      if (tokens[p] == '&') {
        Append({kConjunctionOutput, 1, false});
        position = p + 1;
        return Step::kEmitted;
      }
      ++p;
    }
    position = p;
    return Step::kTokenizer;
  }

  // After a token: past up to two delimiters that emit nothing (the usual space, ", ",
  // ". "), each neither an ampersand nor # nor before a conjunction's first letter. Without
  // a branch: what follows a token varies too much to foresee.
  std::size_t DelimitersSkipped(std::size_t p) const {
    for (int step = 0; step < 2; ++step)
      p += kPlainDelimiter[static_cast<unsigned char>(tokens[p])] &
           (kConjunctionStartByte[static_cast<unsigned char>(tokens[p + 1])] ^ 1);
    return p;
  }

  // The tokens of plain text in one loop, which keeps the position and the form's length
  // in registers and makes no call per token: words (runs of letters and digits joined by
  // joiners, with their suffix), numbers, delimiters and conjunctions, each as the longest
  // match gives it. Stops before the first token the rules decide otherwise, where the
  // tokeniser takes over: any at the beginning (articles, acronyms after delimiters), a
  // letter before a full stop (acronyms), "p!" (the exception word) and "#" (numbers).
  [[gnu::noinline]] void ExtendRun(std::size_t limit) {
    if (complete || position == 0) return;
    const char* const t = tokens;
    std::size_t p = position, o = formLength;
    while (o < limit) {
      const uint8_t c = ClassAt(p);
      if (c & (kLetter | kDigit)) {
        if (t[p + 1] == '.' ? (c & kLetter) != 0 : ((t[p] | 0x20) == 'p' && t[p + 1] == '!')) break;
        if (c & kDigit) {
          // Digits that are the whole word and take no suffix: a number (a suffix makes
          // the longer match, which keeps the digits as they are).
          const std::size_t q = p + WriteNumber(t + p, form + o);
          if (WordEndsAt(q) && (t[q] != ',' || SuffixLength(q) == 0)) {
            form[o + 10] = ' ';
            o += 11;
            p = DelimitersSkipped(q);
            continue;
          }
        }
        std::size_t q = p;
        for (;;) {
          // Setting 0x20 makes a capital small and leaves small letters and digits as they
          // are; the space goes with the last of them (a joiner that follows overwrites it).
          const std::size_t n = AlnumRun(t + q);
          WriteWord(form + o, t + q, n);
          o += n;
          q += n;
          std::size_t r = q;
          while (ClassAt(r) & kJoiner) ++r;
          if (r == q || !(ClassAt(r) & (kLetter | kDigit))) break;
          for (; q < r; ++q) form[o++] = kFold[static_cast<unsigned char>(t[q])];
        }
        ++o;
        p = DelimitersSkipped(q + (t[q] == ',' ? SuffixLength(q) : 0));  // rule 9 or 10
        continue;
      }
      if (c == 0) {
        complete = true;
        break;
      }
      // A delimiter: a conjunction between delimiters, an ampersand, or nothing; mostly
      // the last, told by a look-up of what follows.
      if (!kConjunctionStartByte[static_cast<unsigned char>(t[p + 1])] & (t[p] != '&') & (t[p] != '#')) {
        ++p;
        continue;
      }
      if (t[p] == '#') break;
      const uint64_t next = Load8(t + p + 1);
      const uint64_t notLetters = ~LetterBytes(next) & kHighs;
      const std::size_t m = notLetters ? FirstNonZeroByte(notLetters) : 8;
      const bool conjunction = IsConjunctionKey(KeyOf(next, m < 3 ? m : 3));
      if ((m != 0) & (m <= 3) & conjunction & ((ClassAt(p + 1 + m) & kDelimiter) != 0)) {
        p += m + 2;
      } else if (t[p] == '&') {
        ++p;
      } else {
        ++p;
        continue;
      }
      form[o] = kConjunctionOutput[0];
      form[o + 1] = ' ';
      o += 2;
    }
    position = p;
    formLength = o;
  }
};

constexpr int kCachedForms = 2;

struct FormCache {
  // Lengths apart from the slots, so that a look-up reads one cache line. Length 0 marks
  // an empty slot: empty texts are never canonicalised.
  std::size_t lengths[kCachedForms] = {};
  int lastUsed = 0;
  CachedForm slots[kCachedForms];
  CachedForm keying;  // where a text's key is made
};
thread_local FormCache tFormCache;

// Whether the length bytes of text (length from 1 to kCachedTextMax) equal those of a
// copy: sixteen bytes at a time, the last sixteen overlapping, never beyond the length.
inline bool SameText(const char* text, const char* copy, std::size_t length) {
  if (length < 8) {
    for (std::size_t i = 0; i < length; ++i)
      if (text[i] != copy[i]) return false;
    return true;
  }
  if (length < 16) return ((Load8(text) ^ Load8(copy)) | (Load8(text + length - 8) ^ Load8(copy + length - 8))) == 0;
  for (std::size_t i = 0; i + 16 < length; i += 16)
    if ((Load8(text + i) ^ Load8(copy + i)) | (Load8(text + i + 8) ^ Load8(copy + i + 8))) return false;
  return ((Load8(text + length - 16) ^ Load8(copy + length - 16)) | (Load8(text + length - 8) ^ Load8(copy + length - 8))) == 0;
}

// The slot holding the text: found, or reset in the slot used less recently (never the
// one just used for the other side of the comparison).
[[gnu::always_inline]] inline CachedForm& FormOf(FormCache& cache, const char* text, std::size_t length) {
  static_assert(kCachedForms == 2, "the slot used less recently is the other one");
  for (int i = 0; i < kCachedForms; ++i) {
    if (cache.lengths[i] == length && SameText(text, cache.slots[i].text, length)) {
      cache.lastUsed = i;
      return cache.slots[i];
    }
  }
  const int victim = 1 - cache.lastUsed;
  cache.lengths[victim] = length;
  cache.lastUsed = victim;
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
    // Eight bytes at a time; the forms have room beyond their lengths, whose bytes are
    // not compared.
    for (; i < n; i += 8) {
      if (const uint64_t diff = Load8(a.form + i) ^ Load8(b.form + i)) {
        const std::size_t k = i + FirstNonZeroByte(diff);
        if (k >= n) break;
        return static_cast<unsigned char>(a.form[k]) < static_cast<unsigned char>(b.form[k]) ? -1 : 1;
      }
    }
    i = n;
  }
}

// When either text cannot be canonicalised: canonicalisable texts first, the others in
// byte order.
int CompareNotCanonical(bool aValid, bool bValid, const char* a, std::size_t aLength,
                        const char* b, std::size_t bLength) {
  if (aValid != bValid) return aValid ? -1 : 1;
  return CompareBytes(a, aLength, b, bLength);
}

// Texts too long to keep: canonicalised only as far as the first difference. Apart, so
// that its working copies do not weigh on the usual comparison.
[[gnu::noinline]] int CompareLongTexts(const char* first, std::size_t firstLength,
                                       const char* second, std::size_t secondLength) {
  FoldedText a(first, firstLength);
  FoldedText b(second, secondLength);
  if (a.Valid() && b.Valid()) {
    CanonicalStream sa(a);
    CanonicalStream sb(b);
    return CompareStreams(sa, sb);
  }
  return CompareNotCanonical(a.Valid(), b.Valid(), first, firstLength, second, secondLength);
}

// The first bytes of the canonical forms of many texts met lately on this thread, each
// kept beside the text it belongs to (a copy: a caller's buffer may be used again for
// another text). A sort meets each text again at every level of its merges, and most of
// its comparisons are decided within these bytes; without them, every comparison built
// the form of a text the last two comparisons had not met. Two tables: texts of up to 44
// bytes keep 16 bytes of their forms, 4,096 entries of one cache line (256 KiB a thread
// that compares, which fit in a core's own cache); longer texts, up to those whose forms
// are kept whole, keep 64 bytes (long titles such as "Symphony No. 9 in D minor, Op. 125:
// II. Molto vivace" share long beginnings), 2,048 entries of four lines (512 KiB, made at
// a thread's first comparison of such a text).
template <std::size_t KeyWords, std::size_t TextMax, std::size_t EntriesLog2>
struct alignas(64) KeyedText {
  static constexpr std::size_t kWords = KeyWords;
  static constexpr std::size_t kBytes = 8 * KeyWords;
  static constexpr std::size_t kTextMax = TextMax;
  static constexpr std::size_t kEntriesLog2 = EntriesLog2;
  enum : uint8_t { kOpen, kComplete, kNotCanonical };
  // The form's first kBytes bytes as big-endian words, zero bytes past its end (no form
  // holds one), so that comparing words compares forms.
  uint64_t key[KeyWords];
  uint8_t length;  // of text; 0: an empty entry
  uint8_t state;   // kComplete: the whole form is in key
  char text[TextMax + 2];
};
using ShortKeyedText = KeyedText<2, 44, 12>;
using LongKeyedText = KeyedText<8, 188, 11>;
constexpr std::size_t kKeyedTextMax = ShortKeyedText::kTextMax;
constexpr std::size_t kLongKeyedTextMax = kCachedTextMax;
static_assert(sizeof(ShortKeyedText) == 64, "one cache line an entry");
static_assert(sizeof(LongKeyedText) == 256, "four cache lines an entry");
static_assert(kLongKeyedTextMax <= LongKeyedText::kTextMax && kLongKeyedTextMax <= 255,
              "a long text fits its entry and its length byte");

template <class Entry>
struct KeyCache {
  Entry entries[std::size_t{1} << Entry::kEntriesLog2];
};

// The key caches of this thread, each made at its first use; none if memory ran out, or
// once the thread's own objects are being destroyed (a destructor may still compare).
template <class Entry>
struct ThreadKeyCache {
  static inline thread_local KeyCache<Entry>* tCache = nullptr;
  static inline thread_local bool tEnded = false;
  struct Owner {
    ~Owner() {
      std::free(tCache);
      tCache = nullptr;
      tEnded = true;
    }
  };
  static KeyCache<Entry>* Get() {
    if (KeyCache<Entry>* cache = tCache) return cache;
    if (tEnded) return nullptr;
    static thread_local Owner owner;
    (void)owner;
    tCache = static_cast<KeyCache<Entry>*>(std::calloc(1, sizeof(KeyCache<Entry>)));
    return tCache;
  }
};

// Eight bytes of a form, of which the first n are its own, as a big-endian word with
// zero bytes in place of the others.
inline uint64_t KeyWord(const char* bytes, std::size_t n) {
  uint64_t v = Load8(bytes);
  if constexpr (std::endian::native == std::endian::little) {
    if (n < 8) v &= (uint64_t{1} << (8 * n)) - 1;
    return __builtin_bswap64(v);
  }
  if (n < 8) v &= n ? ~uint64_t{0} << (8 * (8 - n)) : 0;
  return v;
}

// Makes the entry that of text. Apart, so that the look-up stays small where it is inlined.
template <class Entry>
[[gnu::noinline]] void FillKey(Entry& entry, const char* text, std::size_t length) {
  CachedForm& form = tFormCache.keying;
  form.Reset(text, length);
  if (!form.valid) {
    entry.state = Entry::kNotCanonical;
  } else {
    form.ExtendTo(Entry::kBytes);
    const bool complete = form.formLength <= Entry::kBytes && !form.Extend();
    for (std::size_t w = 0; w < Entry::kWords; ++w) {
      const std::size_t at = 8 * w;
      entry.key[w] = KeyWord(form.form + at, form.formLength > at ? form.formLength - at : 0);
    }
    entry.state = complete ? Entry::kComplete : Entry::kOpen;
  }
  if constexpr (sizeof entry.text <= sizeof form.text) {
    std::memcpy(entry.text, form.text, sizeof entry.text);  // padded: a copy of fixed size
  } else {
    std::memcpy(entry.text, form.text, length);
  }
  entry.length = static_cast<uint8_t>(length);
}

// The entry a text (1 to Entry::kTextMax bytes) has its place in.
template <class Entry>
[[gnu::always_inline]] inline Entry& PlaceOf(KeyCache<Entry>& cache, const char* text, std::size_t length) {
  uint64_t head = 0, tail = 0;
  if (length >= 8) {
    head = Load8(text);
    tail = Load8(text + length - 8);
  } else {
    std::memcpy(&head, text, length);
  }
  uint64_t mixed = head ^ ((tail << 29) | (tail >> 35)) ^ length;
  if (length > 16) {
    // Long texts often share their first and last bytes ("Symphony No. ...: Allegro").
    const uint64_t middle = Load8(text + length / 2 - 4);
    mixed ^= (middle << 17) | (middle >> 47);
  }
  mixed *= 0x9E3779B97F4A7C15ull;
  return cache.entries[mixed >> (64 - Entry::kEntriesLog2)];
}

// The entry of text at its place: found, or made there.
template <class Entry>
[[gnu::always_inline]] inline const Entry& KeyAt(Entry& entry, const char* text, std::size_t length) {
  if (entry.length == length && SameText(text, entry.text, length)) return entry;
  FillKey(entry, text, length);
  return entry;
}

// What a comparison takes of an entry: copied out, as the second text may take the
// first's entry.
struct KeyView {
  uint64_t words[LongKeyedText::kWords];
  std::size_t count;
  uint8_t state;
};

template <class Entry>
[[gnu::always_inline]] inline void ViewOf(const Entry& entry, KeyView& view) {
  for (std::size_t w = 0; w < Entry::kWords; ++w) view.words[w] = entry.key[w];
  view.count = Entry::kWords;
  view.state = entry.state;
}

constexpr int kUndecided = 2;

// The order of two canonical texts from their keys, or kUndecided when their forms must
// be read.
inline int CompareKeys(const KeyView& a, const KeyView& b) {
  using E = ShortKeyedText;  // the states are the same in every table
  const std::size_t n = a.count < b.count ? a.count : b.count;
  for (std::size_t w = 0; w < n; ++w)
    if (a.words[w] != b.words[w]) return a.words[w] < b.words[w] ? -1 : 1;
  // Equal as far as the shorter key goes: a form that goes on past it sorts after one that
  // ends there (a longer key's next word is zero once its form has ended).
  const bool aMore = a.count > n ? a.words[n] != 0 : a.state == E::kOpen;
  const bool bMore = b.count > n ? b.words[n] != 0 : b.state == E::kOpen;
  if (aMore != bMore) return aMore ? 1 : -1;
  if (!aMore) return 0;
  return kUndecided;
}

// A text's place in the table its length belongs to, whose lines are fetched from memory
// at once: both texts' places are found before either is read, so that their misses overlap.
struct KeyPlace {
  ShortKeyedText* shortEntry = nullptr;
  LongKeyedText* longEntry = nullptr;
};

template <class Entry>
[[gnu::always_inline]] inline Entry* PlaceFetched(const char* text, std::size_t length) {
  KeyCache<Entry>* keys = ThreadKeyCache<Entry>::Get();
  if (!keys) return nullptr;
  Entry* place = &PlaceOf(*keys, text, length);
  for (std::size_t line = 0; line < sizeof(Entry); line += 64) __builtin_prefetch(reinterpret_cast<char*>(place) + line);
  return place;
}

[[gnu::always_inline]] inline bool FindPlace(const char* text, std::size_t length, KeyPlace& place) {
  if (length <= kKeyedTextMax) return (place.shortEntry = PlaceFetched<ShortKeyedText>(text, length)) != nullptr;
  return (place.longEntry = PlaceFetched<LongKeyedText>(text, length)) != nullptr;
}

// The key of a text at its place: found, or made there.
[[gnu::always_inline]] inline void KeyOf(const KeyPlace& place, const char* text, std::size_t length, KeyView& view) {
  if (place.shortEntry) {
    ViewOf(KeyAt(*place.shortEntry, text, length), view);
  } else {
    ViewOf(KeyAt(*place.longEntry, text, length), view);
  }
}

// Texts of which one, or both, have more bytes than the short table keeps.
[[gnu::noinline]] int CompareLongKeys(const char* first, std::size_t firstLength, const char* second,
                                      std::size_t secondLength) {
  KeyPlace aPlace, bPlace;
  if (!FindPlace(first, firstLength, aPlace) || !FindPlace(second, secondLength, bPlace)) return kUndecided;
  KeyView a, b;
  KeyOf(aPlace, first, firstLength, a);
  KeyOf(bPlace, second, secondLength, b);
  if ((a.state == ShortKeyedText::kNotCanonical) | (b.state == ShortKeyedText::kNotCanonical))
    return CompareNotCanonical(a.state != ShortKeyedText::kNotCanonical, b.state != ShortKeyedText::kNotCanonical,
                               first, firstLength, second, secondLength);
  return CompareKeys(a, b);
}

}  // namespace

int CompareCanonical(const char* first, std::size_t firstLength, const char* second,
                     std::size_t secondLength) {
  if (!first || !second) return first ? 1 : (second ? -1 : 0);
  if (firstLength == 0 || secondLength == 0)
    return firstLength ? 1 : (secondLength ? -1 : 0);
  if (firstLength == secondLength && std::memcmp(first, second, firstLength) == 0) return 0;

  if (firstLength <= kKeyedTextMax && secondLength <= kKeyedTextMax) {
    if (KeyCache<ShortKeyedText>* keys = ThreadKeyCache<ShortKeyedText>::Get()) {
      using E = ShortKeyedText;
      // Both places first, so that their reads from memory overlap.
      E& aPlace = PlaceOf(*keys, first, firstLength);
      E& bPlace = PlaceOf(*keys, second, secondLength);
      __builtin_prefetch(&bPlace);
      // Copied out: the second may take the first's entry.
      const E& a = KeyAt(aPlace, first, firstLength);
      const uint64_t a0 = a.key[0], a1 = a.key[1];
      const uint8_t aState = a.state;
      const E& b = KeyAt(bPlace, second, secondLength);
      const uint8_t bState = b.state;
      if ((aState == E::kNotCanonical) | (bState == E::kNotCanonical))
        return CompareNotCanonical(aState != E::kNotCanonical, bState != E::kNotCanonical,
                                   first, firstLength, second, secondLength);
      if (a0 != b.key[0]) return a0 < b.key[0] ? -1 : 1;
      if (a1 != b.key[1]) return a1 < b.key[1] ? -1 : 1;
      // Equal keys: a form complete in its key is the other's beginning, or the same.
      if ((aState == E::kComplete) | (bState == E::kComplete))
        return (bState == E::kComplete) - (aState == E::kComplete);
    }
  } else if (firstLength <= kLongKeyedTextMax && secondLength <= kLongKeyedTextMax) {
    const int order = CompareLongKeys(first, firstLength, second, secondLength);
    if (order != kUndecided) return order;
  }
  if (firstLength <= kCachedTextMax && secondLength <= kCachedTextMax) {
    FormCache& cache = tFormCache;
    CachedForm& a = FormOf(cache, first, firstLength);
    CachedForm& b = FormOf(cache, second, secondLength);
    if (a.valid && b.valid) return CompareCachedForms(a, b);
    return CompareNotCanonical(a.valid, b.valid, first, firstLength, second, secondLength);
  }
  return CompareLongTexts(first, firstLength, second, secondLength);
}

bool CanonicalizeText(const char* text, std::size_t length, std::string& output) {
  if (!text) return false;
  // Nothing after a zero byte counts, so a caller may pass a C string with a length that
  // runs past its end (SIZE_MAX, say); the copies below must not read or size by it.
  if (const void* zero = std::memchr(text, 0, length)) length = static_cast<const char*>(zero) - text;
  if (length <= kCachedTextMax) {  // the comparison's engine, on the stack
    CachedForm form;
    form.Reset(text, length);
    if (!form.valid) return false;
    form.ExtendTo(SIZE_MAX);
    try {
      if (form.formLength > 0) output.append(form.form, form.formLength - 1);  // without the last space
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
    return true;
  }
  FoldedText folded(text, length);
  if (!folded.Valid()) return false;
  Tokenizer tokens(folded.Data());
  try {
    const std::size_t start = output.size();
    Piece piece;
    while (tokens.Next(&piece)) {
      const std::size_t at = output.size();
      output.resize(at + piece.length + 8);
      output.resize(at + WriteFolded(&output[at], piece));
      output.push_back(' ');
    }
    if (output.size() > start) output.pop_back();
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  return true;
}

namespace {

// Small letters of any script, from the C library's Unicode locale (no locale of the
// process changes); identity when the system has none.
wint_t SmallLetter(wint_t c) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return unicode ? towlower_l(c, unicode) : c;
}

void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 63)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 63)));
    out.push_back(static_cast<char>(0x80 | (c & 63)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 63)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 63)));
    out.push_back(static_cast<char>(0x80 | (c & 63)));
  }
}

}  // namespace

bool FoldTextForSearch(const char* text, std::size_t length, std::string& output) {
  if (!text) return false;
  if (const void* zero = std::memchr(text, 0, length)) length = static_cast<const char*>(zero) - text;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::size_t start = output.size();
  try {
    output.reserve(start + length);
    for (std::size_t i = 0; i < length;) {
      const unsigned char b = s[i];
      if (b < 0x80) {
        output.push_back(static_cast<char>(b));
        ++i;
        continue;
      }
      // One character of two to four bytes: its lead byte, continuation bytes, and no
      // overlong form, surrogate or value beyond U+10FFFF.
      const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
      if (n == 0 || b > 0xF4 || i + n > length) {
        output.resize(start);
        return false;
      }
      uint32_t c = b & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
          output.resize(start);
          return false;
        }
        c = c << 6 | (s[i + k] & 63u);
      }
      if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
        output.resize(start);
        return false;
      }
      i += n;
      // Small first: some letters beyond Latin-1 are capitals of Latin-1 ones ("Ÿ", "Å").
      if (c > 0xFF) c = static_cast<uint32_t>(SmallLetter(static_cast<wint_t>(c)));
      if (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7) {
        output.push_back(kFold[c]);  // the Latin-1 letters, as the canonical form folds them
      } else {
        AppendUtf8(c, output);
      }
    }
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  return true;
}
