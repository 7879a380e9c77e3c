#include "Shared/KivOpt/KivCanonicalize.h"
#include "Shared/KivOpt/tests/CanonicalReference.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivTitles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string Canonical(const std::string& text) {
  std::string out;
  EXPECT_TRUE(CanonicalizeText(text.data(), text.size(), out)) << text;
  return out;
}

int Sign(int v) { return (v > 0) - (v < 0); }

int Compare(const std::string& a, const std::string& b) {
  return Sign(CompareCanonical(a.data(), a.size(), b.data(), b.size()));
}

TEST(CanonicalizeTextTest, Table) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"The Quiet Hours", "quiet hours"},
      {"Quiet Hours, The", "quiet hours"},
      {"Quiet Hours,The", "quiet hours"},
      {"Quiet Hours , The", "quiet hours the"},
      {"Quiet Hours, Thematic", "quiet hours matic"},
      {"(The) Quiet Hours", "quiet hours"},
      {"The", "the"},
      {"The ", ""},
      {"Les Voisins", "voisins"},
      {"Die Nachbarn", "nachbarn"},
      {"L Amour", "amour"},
      {"L'Amour", "l'amour"},
      {"A. Garden", "garden"},
      {"U.S.A. Tour", "usa tour"},
      {"Live at x.y.z.", "live at xyz"},
      {"Rock and Roll", "rock & roll"},
      {"Rock & Roll", "rock & roll"},
      {"Rock y Roll", "rock & roll"},
      {"Rock und Roll", "rock & roll"},
      {"Rock+and+Roll", "rock+and+roll"},
      {"Rock, and Roll", "rock d roll"},
      {"And Then", "and then"},
      {"Track 12", "track 0000000012"},
      {"Track #3", "track 0000000003"},
      {"Track # 3", "track 0000000003"},
      {"Vol. -5", "vol 0000000005"},
      {"99999999999", "2147483647"},
      // Numbers at the edges of their ten-digit form: leading zeros, the largest value kept.
      {"Track 000", "track 0000000000"},
      {"Track 0000000000000000000012", "track 0000000012"},
      {"Track 1000000000", "track 1000000000"},
      {"Track 2147483647", "track 2147483647"},
      {"Track 2147483648", "track 2147483647"},
      {"Track 002147483646", "track 2147483646"},
      {"Track 0002147483648", "track 2147483647"},
      {"Track 9999999999", "track 2147483647"},
      {"Track 12345678901", "track 2147483647"},
      {"12abc", "12abc"},
      {"\xC3\x89lan Stra\xC3\x9F" "e \xC3\x86ther Na\xC3\xAFve", "elan strase ather naive"},
      {"x \xC3\x97 y", "x y"},
      // Beyond the documented examples: shapes the rules meet in real catalogues.
      {"", ""},
      {"   ", ""},
      {"AC/DC", "ac/dc"},
      {"Don't Stop", "don't stop"},
      {"P!nk", "pink"},
      {"P!nkish", "p!nkish"},
      {"a.b.cd", "abc d"},
      {"x.y. and z", "xy & z"},
      {"Beatles, The - Help!", "beatles help"},
      {"Tab\there", "tab here"},
      {"back\\slash `quoted`", "back/slash quoted"},
      {"Caf\xC3\xA9 \xC2\xA0 No\xC3\xABl", "cafe noel"},
      {"0007", "0000000007"},
      {"#", ""},
      {"a\xC0\x80" "b", "a"},  // an encoded U+0000 ends the text
      {"Rock et Roll", "rock & roll"},
      {"Rock&and&Roll", "rock & roll"},  // the ampersands are delimiters around "and"
      {"Et Cetera", "et cetera"},
      // Ties and corners of the longest match.
      {"A.B. Garden", "ab garden"},      // the leading acronym outlasts the article "a."
      {"x.yz", "xy z"},                  // an acronym's last part is one letter
      {"The-End", "the-end"},            // the word outlasts "the-"
      {"12, The", "12"},                 // the suffix takes the digits as a word, unpadded
      {" and then", "& then"},           // a conjunction at the start, after a delimiter
      {"Track #\t3", "track 0000000003"},  // the tab is folded before "# 3" is seen
      {"\xC1\x81" "BBA", "abba"},          // a two-byte form of an ASCII letter folds as it
      {"Love, An", "love"},              // the longest article ends the suffix
      // The same rules past the first token, where plain runs are read in one loop.
      {"Op 12, The End", "op 12 end"},                  // digits with a suffix stay as they are
      {"Op 12, Op 3", "op 0000000012 op 0000000003"},   // without one they are a number
      {"Live AC\\DC`s 7-Inch", "live ac/dc's 7-inch"},  // joined words, joiners folded
      {"Live at p!nk's p!nk", "live at p!nk's pink"},   // the exception word only alone
      {"Go x.y. No. 9", "go xy no 0000000009"},         // an acronym, then "no" before a full stop
      {"Rock (and) Roll & Dance", "rock & roll & dance"},
      {"Track #3 & # 4", "track 0000000003 & 0000000004"},
      {"Live 2147483648 007", "live 2147483647 0000000007"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Canonical(c.input), c.canonical) << c.input;
    EXPECT_EQ(kivtest::ReferenceCanonical(c.input, std::strlen(c.input)), c.canonical) << c.input;
  }
}

TEST(CanonicalizeTextTest, RejectsWhatIsNotLatin1) {
  const std::string rejected[] = {
      "Price 5\xE2\x82\xAC",    // euro sign
      "\xE6\x97\xA5\xE6\x9C\xAC",  // CJK
      "bad \x80 continuation",
      "lead at end \xC3",
      "\xC3" "A not a continuation",
      "\xC4\x80 beyond Latin-1",
  };
  for (const std::string& text : rejected) {
    std::string out = "kept";
    EXPECT_FALSE(CanonicalizeText(text.data(), text.size(), out)) << text;
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  EXPECT_FALSE(CanonicalizeText(nullptr, 3, out));
  // A length that ends right after a lead byte.
  const char* cut = "Caf\xC3\xA9";
  EXPECT_FALSE(CanonicalizeText(cut, 4, out));
  EXPECT_TRUE(CanonicalizeText(cut, 5, out));
  EXPECT_EQ(out, "cafe");
}

TEST(FoldTextForSearchTest, EveryLetterInOneCase) {
  const struct {
    const char* input;
    const char* folded;
  } cases[] = {
      {"Plain ASCII, 100% Kept", "Plain ASCII, 100% Kept"},
      {"BJÖRK", "BJoRK"},
      {"Sigur Rós", "Sigur Ros"},
      {"Ærø Straße", "aro Strase"},
      {"×÷", "×÷"},  // not letters
      {"ГЛИНКА Глинка", "глинка глинка"},
      {"ΕΛΈΝΗ", "ελένη"},
      {"ĄĆĘ Łódź", "ąćę łodź"},
      {"\xC5\xB8 \xE2\x84\xAB \xE1\xBA\x9E", "y a s"},  // capitals beyond Latin-1 of Latin-1 letters
      {"日本 €", "日本 €"},
      {"\xF0\x9D\x84\x9E clef", "\xF0\x9D\x84\x9E clef"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    EXPECT_TRUE(FoldTextForSearch(c.input, std::strlen(c.input), out)) << c.input;
    EXPECT_EQ(out, std::string(">") + c.folded);
  }
  const std::string malformed[] = {
      "bad \x80 continuation", "lead at end \xC3", "\xC3" "A", "\xC0\x80 overlong",
      "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80 beyond U+10FFFF", "\xF8\x88\x80\x80\x80",
  };
  for (const std::string& text : malformed) {
    std::string out = "kept";
    EXPECT_FALSE(FoldTextForSearch(text.data(), text.size(), out)) << text;
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  EXPECT_FALSE(FoldTextForSearch(nullptr, 3, out));
  static const char kZero[] = "\xC3\x96 after zero\0\xC3";
  EXPECT_TRUE(FoldTextForSearch(kZero, sizeof kZero - 1, out));  // stops at the zero byte
  EXPECT_EQ(out, "o after zero");
}

TEST(CanonicalizeTextTest, ReadsOnlyTheGivenLengthAndStopsAtZero) {
  std::string out;
  EXPECT_TRUE(CanonicalizeText("The Quiet Hours", 9, out));
  EXPECT_EQ(out, "quiet");
  out.clear();
  const char withZero[] = "Rock\0Roll";
  EXPECT_TRUE(CanonicalizeText(withZero, sizeof withZero - 1, out));
  EXPECT_EQ(out, "rock");
  out = "prefix:";
  EXPECT_TRUE(CanonicalizeText("Hey", 3, out));
  EXPECT_EQ(out, "prefix:hey");  // appended
}

TEST(CanonicalizeTextTest, CStringWithUnboundedLength) {
  // Only the bytes before the zero are read, whatever length is given.
  std::string out;
  EXPECT_TRUE(CanonicalizeText("The Quiet Hours", SIZE_MAX, out));
  EXPECT_EQ(out, "quiet hours");
  std::string heap(300, 'x');  // beyond the on-stack copy
  out.clear();
  EXPECT_TRUE(CanonicalizeText(heap.c_str(), SIZE_MAX, out));
  EXPECT_EQ(out, heap);
  out = "kept";
  EXPECT_FALSE(CanonicalizeText("lead \xC3", SIZE_MAX, out));
  EXPECT_EQ(out, "kept");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_TEST_SANITIZED 1
#endif
#endif

// Running out of memory in the middle of a name cannot be reported through the result
// (false means "not canonicalisable"), so the process ends with status 2 after one line.
TEST(CanonicalizeTextDeathTest, OutOfMemoryEndsTheProcessWithStatusTwo) {
#ifdef KIV_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string text(8 << 20, 'a');  // too long for the on-stack copy
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
          std::fclose(statm);
        }
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (4 << 20);
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        std::string out;
        CanonicalizeText(text.data(), text.size(), out);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "^Out of memory while canonicalising a text\n$");
#endif
}

// Every ASCII byte, and bytes from 0x80, at the edges of the plain runs read in one loop:
// alone, inside a word, after a number, after a space, and around the end of the form's
// kept first bytes. Forms as the literal rules give them; comparisons of neighbours (their
// kept keys) as their forms order them.
TEST(CanonicalizeTextTest, EdgesOfPlainRunsAgreeWithTheLiteralRules) {
  std::vector<std::string> fragments;
  for (int b = 1; b < 0x80; ++b) fragments.push_back(std::string(1, static_cast<char>(b)));
  // Latin-1, beyond it, malformed; numbers at and past the largest kept; the rules' marks.
  const char* const others[] = {"\xC3\xA9",
                                "\xC3\x96",
                                "\xC3\x9F",
                                "\xC3\x97",
                                "\xE2\x80\x93",
                                "\xC3",
                                "\xC0\x80",
                                "9999999999",
                                "2147483647",
                                "2147483648",
                                "00000000000000000001",
                                "12345678901",
                                "p!nk",
                                "and",
                                "a.",
                                ", a",
                                ",the",
                                "#1",
                                "# 1",
                                "& y &",
                                "x.y."};
  for (const char* f : others) fragments.push_back(f);
  // Where a fragment goes: %s stands for it.
  const char* contexts[] = {"%s",           "Word %s",     "Word ab%scd",      "Word 125%s",       "Word 125 %s",
                            "Word %s9 end", "Word ab %s,", "Word ab-%s-cd ef", "Word a%s.b. No. 9"};
  const std::string filler = "Symphony No. 9 in D minor, Op. 125 Choral: IV. Presto Allegro ";
  std::vector<std::string> texts;
  for (const char* context : contexts) {
    for (const std::string& fragment : fragments) {
      const std::string format = context;
      const std::size_t at = format.find("%s");
      const std::string text = format.substr(0, at) + fragment + format.substr(at + 2);
      texts.push_back(text);
      // Behind the filler the fragment falls around the end of the kept key.
      for (std::size_t cut : {38u, 39u, 40u, 41u, 42u, 44u, 55u}) texts.push_back(filler.substr(0, cut) + text);
    }
  }
  std::vector<std::optional<std::string>> literal;
  for (const std::string& text : texts) {
    std::string form;
    const bool ok = CanonicalizeText(text.data(), text.size(), form);
    literal.push_back(kivtest::ReferenceCanonical(text.data(), text.size()));
    ASSERT_EQ(ok, literal.back().has_value()) << text;
    if (ok) ASSERT_EQ(form, *literal.back()) << text;
  }
  for (std::size_t i = 1; i < texts.size(); ++i) {
    for (std::size_t j : {i - 1, i / 2}) {
      const std::optional<std::string>&a = literal[i], &b = literal[j];
      const int expected = a && b ? Sign(a->compare(*b)) : a != b ? (a ? -1 : 1) : Sign(texts[i].compare(texts[j]));
      ASSERT_EQ(Compare(texts[i], texts[j]), expected) << texts[i] << " | " << texts[j];
    }
  }
}

TEST(CanonicalizeTextTest, LongTextsAndHugeNumbers) {
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "The Word " + std::to_string(i) + " ";
  std::string out = Canonical(longText);
  EXPECT_EQ(out.substr(0, 26), "word 0000000000 the word 0");
  EXPECT_EQ(out.back(), '9');
  EXPECT_EQ(Canonical(std::string(5000, '9')), "2147483647");
}

TEST(CompareCanonicalTest, CheapOutcomesAndClasses) {
  EXPECT_EQ(CompareCanonical(nullptr, 0, nullptr, 0), 0);
  EXPECT_LT(CompareCanonical(nullptr, 0, "a", 1), 0);
  EXPECT_GT(CompareCanonical("a", 1, nullptr, 0), 0);
  EXPECT_EQ(CompareCanonical("", 0, "", 0), 0);
  EXPECT_LT(CompareCanonical("", 0, "The ", 4), 0);  // empty text before an empty form
  EXPECT_EQ(Compare("The ", "!!!"), 0);
  EXPECT_EQ(Compare("The Quiet Hours", "Quiet Hours, The"), 0);
  EXPECT_EQ(Compare("quiet hours", "Quiet Hours,The"), 0);
  EXPECT_LT(Compare("Track 9", "Track 10"), 0);  // numbers by value
  EXPECT_LT(Compare("zzz", "\xE2\x82\xAC"), 0);   // canonicalisable first
  EXPECT_GT(Compare("\xE2\x82\xAC", "zzz"), 0);
  EXPECT_LT(Compare("\xE2\x82\xAC" "a", "\xE2\x82\xAC" "b"), 0);  // then byte order
  EXPECT_LT(Compare("ab", "ab c"), 0);
  EXPECT_LT(Compare("ab c", "abc"), 0);  // the space sorts before every other byte
  // Forms of recent texts are kept per thread: a buffer that changes is seen as changed.
  char reused[] = "Apple";
  EXPECT_LT(CompareCanonical(reused, 5, "Mango", 5), 0);
  std::memcpy(reused, "Zebra", 5);
  EXPECT_GT(CompareCanonical(reused, 5, "Mango", 5), 0);
  EXPECT_GT(CompareCanonical("Mango", 5, "Apple", 5), 0);
  // Never reads beyond the lengths: the bytes after them differ.
  EXPECT_EQ(CompareCanonical("abcX", 3, "abcY", 3), 0);
}

// Random texts built from the pieces the rules react to, so that triples often tie.
std::string RandomText(std::mt19937& rng) {
  static const char* pieces[] = {"The ", "the", "A", "a.", "L'", "Les ", ", The", ",the",
                                 " and ", "&", " y ", "Rock", "rock", "ROCK", "Roll",
                                 " ", "  ", "#", "# ", "1", "01", "12", "99999999999",
                                 "-", "+", "u.s.a.", "x.y", "p!nk", "\xC3\xA9", "e",
                                 "\xC3\x89", "\xE2\x82\xAC", "\xC3", "(", ")", ",", "."};
  std::uniform_int_distribution<int> count(0, 5);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string text;
  for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
  return text;
}

TEST(CompareCanonicalTest, IsATotalPreorderConsistentWithTheCanonicalForm) {
  std::mt19937 rng(20261214);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(RandomText(rng));
  for (const std::string& a : texts) {
    ASSERT_EQ(Compare(a, a), 0) << a;
    std::string ca;
    bool okA = CanonicalizeText(a.data(), a.size(), ca);
    std::optional<std::string> reference = kivtest::ReferenceCanonical(a.data(), a.size());
    ASSERT_EQ(okA, reference.has_value()) << a;
    if (okA) {
      ASSERT_EQ(ca, *reference) << a;
    }
    for (const std::string& b : texts) {
      int ab = Compare(a, b);
      ASSERT_EQ(ab, -Compare(b, a)) << a << " | " << b;
      std::string cb;
      bool okB = CanonicalizeText(b.data(), b.size(), cb);
      if (okA && okB && !a.empty() && !b.empty() && a != b) {
        ASSERT_EQ(ab, Sign(ca.compare(cb))) << a << " | " << b;
      }
    }
  }
  std::uniform_int_distribution<std::size_t> pick(0, texts.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    const std::string& a = texts[pick(rng)];
    const std::string& b = texts[pick(rng)];
    const std::string& c = texts[pick(rng)];
    int ab = Compare(a, b), bc = Compare(b, c), ac = Compare(a, c);
    if (ab <= 0 && bc <= 0) {
      ASSERT_LE(ac, 0) << a << " | " << b << " | " << c;
    }
    if (ab == 0 && bc == 0) {
      ASSERT_EQ(ac, 0) << a << " | " << b << " | " << c;
    }
  }
  // Texts too long for the per-thread cache take the streaming comparison; it must agree.
  const std::string longPrefix(40, 'x');
  std::string longPrefixText;
  for (int i = 0; i < 5; ++i) longPrefixText += longPrefix + " ";
  for (int i = 0; i < 3000; ++i) {
    std::string a = longPrefixText + texts[pick(rng)];
    std::string b = longPrefixText + texts[pick(rng)];
    std::string ca, cb;
    bool okA = CanonicalizeText(a.data(), a.size(), ca);
    bool okB = CanonicalizeText(b.data(), b.size(), cb);
    int expected = a == b ? 0 : okA && okB ? Sign(ca.compare(cb)) : okA != okB ? (okA ? -1 : 1) : Sign(a.compare(b));
    ASSERT_EQ(Compare(a, b), expected) << a << " | " << b;
  }
  // And std::sort accepts it as a strict weak order.
  std::sort(texts.begin(), texts.end(),
            [](const std::string& x, const std::string& y) { return Compare(x, y) < 0; });
  for (std::size_t i = 1; i < texts.size(); ++i) ASSERT_LE(Compare(texts[i - 1], texts[i]), 0);
}

// Expected order of two texts from the literal canonicaliser and the rules of the
// comparison: empty first, canonicalisable next by canonical form, the others last in
// byte order.
// `ca` and `cb` are the literal canonical forms of `a` and `b`.
int ReferenceOrder(const std::string& a, const std::optional<std::string>& ca, const std::string& b,
                   const std::optional<std::string>& cb) {
  if (a.empty() || b.empty()) return Sign(static_cast<int>(!a.empty()) - static_cast<int>(!b.empty()));
  if (a == b) return 0;
  if (ca && cb) return Sign(ca->compare(*cb));
  if (ca || cb) return ca ? -1 : 1;
  return Sign(a.compare(b));
}
int ReferenceCompare(const std::string& a, const std::string& b) {
  return ReferenceOrder(a, kivtest::ReferenceCanonical(a.data(), a.size()), b,
                        kivtest::ReferenceCanonical(b.data(), b.size()));
}

// Titles shaped like a catalogue's, in any case: leading and trailing articles, the
// conjunctions and ampersands, numbers, accents, punctuation, acronyms, control bytes.
std::string RandomTitle(std::mt19937& rng) {
  static const char* words[] = {
      "the", "a", "an", "les", "la", "l", "die", "el", "une", "los", "and", "und", "et",
      "e", "y", "love", "night", "heart", "paradise", "acoustic", "highwayman", "rock",
      "roll", "ab", "abc", "abcdefgh", "abcdefghi", "x", "p!nk", "pink", "ac/dc", "don't",
      "u.s.a.", "x.y", "mr.", "st.", "vol.", "caf\xC3\xA9", "\xC3\x9C" "ber", "stra\xC3\x9F" "e",
      "na\xC3\xAFve", "12", "007", "3", "99999999999", "#1", "# 2", "12abc", "a1", "rock+and+roll",
      "back\\slash", "`quoted`", "\xE2\x82\xAC", "\xE6\x97\xA5"};
  static const char* joins[] = {" ", " ", " ", "  ", ", ", ",", " , ", " & ", "&", " - ",
                                "-", " (", ") ", ".", ": ", "\t", " \xC2\xA0", "~", "\xC3\x97"};
  std::uniform_int_distribution<int> count(1, 6);
  std::uniform_int_distribution<std::size_t> word(0, std::size(words) - 1);
  std::uniform_int_distribution<std::size_t> join(0, std::size(joins) - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  std::string text;
  if (coin(rng) == 0) text += joins[join(rng)];
  for (int n = count(rng); n > 0; --n) {
    std::string w = words[word(rng)];
    switch (coin(rng)) {  // as typed: lower, capitalised, upper case
      case 1:
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        break;
      case 2:
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      default:
        break;
    }
    text += w;
    if (n > 1 || coin(rng) == 0) text += joins[join(rng)];
  }
  return text;
}

// The comparison, with its shortcuts for plain words and its per-thread forms, orders
// realistic titles exactly as the literal canonicaliser does, whichever side was seen
// last and wherever a text ends relative to the eight-byte steps.
TEST(CompareCanonicalTest, AgreesWithTheLiteralRulesOnRandomTitles) {
  std::mt19937 rng(4);
  std::vector<std::string> titles;
  for (int i = 0; i < 3000; ++i) titles.push_back(RandomTitle(rng));
  // Each title's literal form, made once: the pairs below meet every title many times.
  std::vector<std::optional<std::string>> literal;
  for (const std::string& title : titles) literal.push_back(kivtest::ReferenceCanonical(title.data(), title.size()));
  std::uniform_int_distribution<std::size_t> pick(0, titles.size() - 1);
  for (int i = 0; i < 60000; ++i) {
    // Runs against one text, as a merge compares, and fresh pairs.
    const std::size_t at = i % 5 == 0 ? pick(rng) : (i / 7) % titles.size();
    const std::size_t other = pick(rng);
    const std::string& a = titles[at];
    const std::string& b = titles[other];
    ASSERT_EQ(Compare(a, b), ReferenceOrder(a, literal[at], b, literal[other])) << a << " | " << b;
    ASSERT_EQ(Compare(b, a), ReferenceOrder(b, literal[other], a, literal[at])) << b << " | " << a;
  }
  // Texts differing only far into them, across the length beyond which no form is kept.
  for (std::size_t prefix : {150u, 155u, 159u, 160u, 161u, 200u}) {
    const std::string head(prefix - 10, 'q');
    for (int i = 0; i < 500; ++i) {
      std::string a = head + " " + titles[pick(rng)];
      std::string b = head + " " + titles[pick(rng)];
      ASSERT_EQ(Compare(a, b), ReferenceCompare(a, b)) << a << " | " << b;
    }
  }
}

// Texts of every kind the comparison meets, piece by piece: ASCII and Latin-1 letters in
// any case, the rules' own words where the rules look for them, numbers, punctuation,
// control and zero bytes, characters beyond Latin-1, broken sequences and stray bytes;
// empty, short, and now and then longer than the forms kept per thread.
std::string RandomMixedText(std::mt19937& rng) {
  using namespace std::string_view_literals;
  static const std::string_view pieces[] = {
      "the"sv, "The"sv, "THE"sv, "a"sv, "A"sv, "an"sv, "les"sv, "La"sv, "l"sv, "die"sv, "el"sv,
      "une"sv, "and"sv, "AND"sv, "und"sv, "et"sv, "e"sv, "y"sv, "p!nk"sv, "P!nk"sv, "love"sv,
      "Night"sv, "HEART"sv, "abcdefgh"sv, "Abcdefghijklmnop"sv, "caf\xC3\xA9"sv, "\xC3\x89lan"sv,
      "Stra\xC3\x9F" "e"sv, "\xC3\x86"sv, "\xC3\xBF"sv, "\xC3\x97"sv, "\xC2\xA0"sv, "\xC3\x80"sv,
      "0"sv, "7"sv, "12"sv, "007"sv, "99999999999"sv, "#1"sv, "# 2"sv, "12abc"sv, " "sv, " "sv,
      " "sv, "  "sv, ","sv, ", "sv, " , "sv, "."sv, "&"sv, " & "sv, "-"sv, "'"sv, "`"sv, "\\"sv,
      "/"sv, "("sv, ")"sv, ":"sv, "~"sv, "\t"sv, "!"sv, "x."sv, "u.s.a."sv, "\xE2\x82\xAC"sv,
      "\xC3"sv, "\x80"sv, "\0"sv, "\xC0\x80"sv};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 8);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string text;
  const int kind = percent(rng);
  const std::size_t longer = kind < 5 ? 150 + static_cast<std::size_t>(percent(rng)) : 0;
  for (int n = count(rng); n > 0 || text.size() < longer; --n) {
    if (percent(rng) < 3) {
      text += static_cast<char>(rng() & 0xFF);  // any byte at all
    } else {
      text += pieces[pick(rng)];
    }
  }
  return text;
}

// The comparison, with its shortcuts and its forms kept per thread, never disagrees in sign
// with the comparison of the canonical forms made in full by the literal rules, whichever
// side is new and however far each kept form was built before.
TEST(CompareCanonicalTest, AgreesWithTheFullComparisonOnRandomMixedTexts) {
  std::mt19937 rng(93);
  std::vector<std::string> texts{std::string(), "The", "the", "The ", "A", " "};
  while (texts.size() < 2500) texts.push_back(RandomMixedText(rng));
  std::vector<std::optional<std::string>> literal;
  for (const std::string& text : texts) {
    literal.push_back(kivtest::ReferenceCanonical(text.data(), text.size()));
    std::string form;
    const bool ok = CanonicalizeText(text.data(), text.size(), form);
    ASSERT_EQ(ok, literal.back().has_value()) << text;
    if (ok) {
      ASSERT_EQ(form, *literal.back()) << text;
    }
  }
  std::uniform_int_distribution<std::size_t> pick(0, texts.size() - 1);
  std::uniform_int_distribution<int> run(1, 12);
  for (int pairs = 0; pairs < 100000;) {
    // One text against a run of others, as a merge compares, on either side.
    const std::size_t kept = pick(rng);
    const bool keptFirst = rng() & 1;
    for (int n = run(rng); n > 0; --n, pairs += 2) {
      const std::size_t other = pick(rng);
      const std::size_t a = keptFirst ? kept : other, b = keptFirst ? other : kept;
      ASSERT_EQ(Compare(texts[a], texts[b]), ReferenceOrder(texts[a], literal[a], texts[b], literal[b]))
          << texts[a] << " | " << texts[b];
      ASSERT_EQ(Compare(texts[b], texts[a]), ReferenceOrder(texts[b], literal[b], texts[a], literal[a]))
          << texts[b] << " | " << texts[a];
    }
  }
}

// Each thread keeps the first sixteen bytes of the forms of the texts it met lately (each
// form's pieces followed by a space), for texts of up to 44 bytes. Pairs whose forms end,
// or first differ, around those sixteen bytes, around the longest text kept, and texts
// with no form, each in both orders, first met and then kept.
TEST(CompareCanonicalTest, KeptKeysDecideAsTheWholeFormsDo) {
  const std::string letters15 = "abcdefghijklmno";  // its form and space: sixteen bytes
  const std::string text43(43, 'q'), text44(44, 'q'), text45(45, 'q');
  const std::pair<std::string, std::string> pairs[] = {
      {letters15, letters15 + " x"},               // a whole key against a longer form
      {letters15, letters15 + "p"},                // two whole forms, the second of seventeen
      {"abcdefghijklmn", letters15},               // fifteen bytes against sixteen
      {letters15 + "p", letters15 + "q"},          // equal keys, both forms longer
      {letters15 + " b", letters15 + " a"},
      {"The " + letters15, letters15},             // equal forms, different texts
      {"The Quiet Hours of the Night", "Quiet Hours of the Night, The"},
      {"LOVE SONG OF THE NIGHT", "love song of the night"},
      {"Love Song of the Night a", "Love Song of the Night b"},
      {"Track 1 2", "Track 1 3"},                  // numbers: ten digits each
      {"Track 9", "Track 10"},
      {text43 + "a", text43 + "b"},                // the longest text kept against one
      {text44 + "a", text44},                      // that is not, and two that are not
      {text45 + "a", text45 + "b"},
      {text44, text43 + "Q"},
      {"zzz", "\xE2\x82\xAC"},                     // no form: after every form
      {"\xE2\x82\xAC" "a", "\xE2\x82\xAC" "b"},    // then in byte order
      {text43 + "\xC3", text43},
      {std::string("ab\0c", 4), "ab"},             // a form ends at a zero byte
      {std::string("ab\0c", 4), std::string("ab\0d", 4)},
      {"Caf\xC3\xA9 de Flore", "cafe de flore"},
      {"A", "a"},
      // Longer texts keep sixteen bytes more than four times over: forms that end, or first
      // differ, around those 64 bytes, and a kept short key against a long one.
      {letters15 + letters15 + letters15 + letters15.substr(0, 14), text45},
      {std::string(63, 'r'), std::string(63, 'r') + "s"},      // a whole long key against 65 bytes
      {std::string(62, 'r') + "a", std::string(62, 'r') + "b"},
      {std::string(70, 'r') + "a", std::string(70, 'r') + "b"}, // equal long keys, both longer
      {std::string(64, 'r') + " x", std::string(64, 'r')},
      {letters15, letters15 + std::string(40, 'z')},          // a short text's whole form against a long one
      {letters15, letters15 + " " + std::string(40, 'z')},    // ... that begins with it
      {letters15 + " abcdefghijklmno", letters15 + " " + letters15 + " " + std::string(30, 'z')},
      {letters15 + "p", letters15 + "p" + std::string(40, 'z')},
      {"Symphony No. 9 in D minor, Op. 125 \"Choral\": I. Allegro ma non troppo, un poco maestoso",
       "Symphony No. 9 in D minor, Op. 125 \"Choral\": II. Molto vivace"},
      {"Symphony No. 9 in D minor, Op. 125 \"Choral\": IV. Presto - Allegro assai",
       "Symphony No. 10 in D minor, Op. 125 \"Choral\": IV. Presto - Allegro assai"},
      {"The Symphony No. 9 in D minor, Op. 125: II. Molto vivace (Live)",
       "Symphony No. 9 in D minor, Op. 125: II. Molto vivace (Live), The"},
      {std::string(50, 'q') + "\xE2\x82\xAC", std::string(50, 'q')},  // no form, among long texts
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [a, b] : pairs) {
      const int expected = ReferenceCompare(a, b);
      EXPECT_EQ(Compare(a, b), expected) << a << " | " << b << " round " << round;
      EXPECT_EQ(Compare(b, a), -expected) << b << " | " << a << " round " << round;
    }
  }
  // A text whose buffer changes in place is met again as the new text.
  char reused[] = "Apple Pie Of The Sixteen Bytes";
  EXPECT_LT(CompareCanonical(reused, sizeof reused - 1, "Mango", 5), 0);
  reused[0] = 'Z';
  EXPECT_GT(CompareCanonical(reused, sizeof reused - 1, "Mango", 5), 0);
}

// A merge sort, as SQLite's sorter does one, of many more texts than a thread keeps keys
// for: every comparison of every level, with texts met again long after their keys were
// replaced, agrees with the literal forms; so does the order it ends with.
void ExpectMergeSortAgreesWithTheLiteralForms(const std::vector<std::string>& texts) {
  std::vector<std::optional<std::string>> literal;
  for (const std::string& text : texts) literal.push_back(kivtest::ReferenceCanonical(text.data(), text.size()));
  std::size_t mismatches = 0;
  std::string firstMismatch;
  auto compare = [&](std::size_t a, std::size_t b) {
    const int got = Compare(texts[a], texts[b]);
    if (got != ReferenceOrder(texts[a], literal[a], texts[b], literal[b]) && mismatches++ == 0)
      firstMismatch = texts[a] + " | " + texts[b];
    return got;
  };
  std::vector<std::size_t> order(texts.size()), merged(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t lo = 0; lo < order.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, order.size()), hi = std::min(lo + 2 * width, order.size());
      std::size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi) merged[out++] = compare(order[i], order[j]) <= 0 ? order[i++] : order[j++];
      while (i < mid) merged[out++] = order[i++];
      while (j < hi) merged[out++] = order[j++];
    }
    order.swap(merged);
  }
  ASSERT_EQ(mismatches, 0u) << "first: " << firstMismatch;
  for (std::size_t i = 1; i < order.size(); ++i) {
    ASSERT_LE(ReferenceOrder(texts[order[i - 1]], literal[order[i - 1]], texts[order[i]], literal[order[i]]), 0)
        << texts[order[i - 1]] << " | " << texts[order[i]];
  }
}

TEST(CompareCanonicalTest, AMergeSortOfManyMoreTextsThanKeptAgreesWithTheLiteralForms) {
  std::mt19937 rng(1217);
  std::vector<std::string> texts;
  for (int i = 0; i < 16000; ++i) texts.push_back(i % 4 ? RandomTitle(rng) : RandomMixedText(rng));
  ExpectMergeSortAgreesWithTheLiteralForms(texts);
}

// Long titles that share long beginnings, more than the thread keeps keys for, mixed with
// short ones and some that cannot be canonicalised.
TEST(CompareCanonicalTest, AMergeSortOfLongClassicalTitlesAgreesWithTheLiteralForms) {
  std::vector<std::string> texts = kivtest::MakeClassicalTitles(6000, 7);
  std::mt19937 rng(1218);
  for (int i = 0; i < 1500; ++i) texts.push_back(i % 3 ? RandomTitle(rng) : RandomMixedText(rng));
  for (int i = 0; i < 200; ++i) texts.push_back(texts[static_cast<std::size_t>(i) * 7] + "\xE2\x82\xAC");
  std::shuffle(texts.begin(), texts.end(), rng);
  ExpectMergeSortAgreesWithTheLiteralForms(texts);
}

// Threads keep keys of their own: several sorting different texts at once each get the
// literal order.
TEST(CompareCanonicalTest, ThreadsComparingAtOnceKeepKeysOfTheirOwn) {
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> sorted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &sorted] {
      std::mt19937 rng(static_cast<uint32_t>(300 + t));
      std::vector<std::string> texts;
      for (int i = 0; i < 3000; ++i) texts.push_back(RandomTitle(rng));
      std::stable_sort(texts.begin(), texts.end(),
                       [](const std::string& x, const std::string& y) { return Compare(x, y) < 0; });
      sorted[static_cast<std::size_t>(t)] = std::move(texts);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<std::string>& texts : sorted) {
    ASSERT_EQ(texts.size(), 3000u);
    for (std::size_t i = 1; i < texts.size(); ++i) ASSERT_LE(ReferenceCompare(texts[i - 1], texts[i]), 0);
  }
}

// An object of a thread's own may compare texts as the thread ends, after its kept keys
// are gone: the comparison still answers, from the forms alone.
int gComparedAtThreadEnd = 2;
struct ComparesAtThreadEnd {
  ~ComparesAtThreadEnd() { gComparedAtThreadEnd = Compare("Beta", "The Alpha"); }
};

TEST(CompareCanonicalTest, ComparesWhileItsThreadEnds) {
  std::thread([] {
    // Made before the thread's first comparison: destroyed after its keys.
    static thread_local ComparesAtThreadEnd atEnd;
    (void)atEnd;
    EXPECT_LT(Compare("Alpha", "Beta"), 0);
  }).join();
  EXPECT_EQ(gComparedAtThreadEnd, 1);
}

// The literal canonicaliser above and the fast one were written by one hand; a second
// reading of the rules, as regular expressions in Python, guards against a misreading
// that both share.
TEST(CanonicalizeTextTest, AgreesWithAnIndependentReadingOfTheRules) {
  std::mt19937 rng(1115);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) texts.push_back(i % 2 ? RandomTitle(rng) : RandomText(rng));
  // Every article and conjunction, and near misses, where each rule looks for them.
  for (const char* word : {"a", "an", "das", "dem", "den", "der", "des", "die", "el", "l", "la",
                           "las", "le", "les", "li", "lo", "los", "the", "un", "une", "il", "and",
                           "und", "et", "e", "y", "o", "ands", "th"}) {
    for (const char* shape : {"%s x", "%s.x", "%sx", " %s-x", "x, %s", "x,%sx", "x %s y", "x&%s&y"}) {
      char text[32];
      std::snprintf(text, sizeof text, shape, word);
      texts.push_back(text);
    }
  }
  for (int i = 0; i < 40; ++i) {  // beyond the length of the kept forms
    std::string text;
    while (text.size() < 200) text += RandomTitle(rng) + " ";
    texts.push_back(text);
  }
  std::string lines;
  for (const std::string& text : texts) {
    for (unsigned char c : text) {
      static const char kHex[] = "0123456789abcdef";
      lines += kHex[c >> 4];
      lines += kHex[c & 15];
    }
    lines += '\n';
  }
  kivtest::TempDir dir;
  const std::string in = dir.File("texts"), out = dir.File("forms");
  ASSERT_TRUE(kivtest::WriteFile(in, lines));
  ASSERT_EQ(kivtest::RunCommand("python3 " + kivtest::SourceDir() +
                                "/Shared/KivOpt/tests/canonical_reference.py " + in + " " + out),
            0);
  const std::string forms = kivtest::ReadFile(out);
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t end = forms.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string expected = forms.substr(at, end - at);
    at = end + 1;
    std::string form;
    const bool ok = CanonicalizeText(text.data(), text.size(), form);
    EXPECT_EQ(ok ? "=" + form : std::string("!"), expected) << text;
  }
}

}  // namespace

namespace {

// Hostile names as a buddy may send them, each in a heap block of its exact size, so that
// AddressSanitizer stops any read past a text.
std::vector<std::vector<char>> HostileNames() {
  std::vector<std::string> texts;
  const std::string same(10000, 'a');
  for (const char* tail : {"b", "c", " b", "", "\xC3\xA9", "\xE2\x82\xAC", " and b", " 12", ", The"})
    texts.push_back(same + tail);
  std::string big(64 * 1024, 'x');
  texts.push_back(big);
  big.back() = 'y';
  texts.push_back(big);
  texts.push_back("The " + big);
  for (int i = 0; i < 4; ++i) texts.push_back(std::string(64 * 1024, 'z'));  // all equal
  std::vector<std::vector<char>> names;
  for (const std::string& text : texts) names.emplace_back(text.begin(), text.end());
  return names;
}

}  // namespace

// Long, equal and nearly equal names: the comparison reads each within its length, agrees
// with the canonical forms and orders them as a total preorder.
TEST(CompareCanonicalTest, HostileNamesAreReadWithinTheirLengths) {
  const std::vector<std::vector<char>> names = HostileNames();
  std::vector<std::string> forms;
  for (const std::vector<char>& name : names) {
    std::string form;
    forms.push_back(CanonicalizeText(name.data(), name.size(), form) ? "=" + form : "!");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = 0; j < names.size(); ++j) {
      const int r = Sign(CompareCanonical(names[i].data(), names[i].size(), names[j].data(), names[j].size()));
      const int back = Sign(CompareCanonical(names[j].data(), names[j].size(), names[i].data(), names[i].size()));
      EXPECT_EQ(r, -back) << i << " " << j;
      if (forms[i] != "!" && forms[j] != "!") {
        EXPECT_EQ(r, Sign(forms[i].compare(forms[j]))) << i << " " << j;
      }
      if (forms[i] == "!" && forms[j] != "!") {
        EXPECT_EQ(r, 1) << i << " " << j;
      }
    }
  }
}
