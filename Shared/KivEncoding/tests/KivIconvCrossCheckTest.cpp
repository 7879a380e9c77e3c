// Conversions of generated text checked against glibc's iconv. The system's own rules
// that iconv does not know (control characters become '?', byte-order marks and the
// non-characters U+FFFE/U+FFFF are dropped) are applied to the code points first.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <gtest/gtest.h>

#include "Shared/KivEncoding/KivLatin1String.h"
#include "Shared/KivEncoding/KivUnicodeConvert.h"
#include "Shared/KivEncoding/KivUtf16String.h"
#include "Shared/KivEncoding/KivUtf8String.h"
#include "Shared/KivEncoding/tests/KivEncodingTestUtil.h"

namespace {

using kivenc::Content;
using kivenc::Hex;
using CodePoints = std::vector<uint32_t>;

const char* const kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
const char* const kUtf32 = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
constexpr int kStrings = 20000;

// iconv on a whole text: 0 on success, else the result code the system's converters give
// for the same fault (1 the text ends inside a character, 3 ill-formed).
int Iconv(const char* from, const char* to, const std::string& in, std::string* out) {
  // One converter per pair for the whole run; opening one costs more than converting.
  struct Converters {
    std::map<std::pair<std::string, std::string>, iconv_t> open;
    ~Converters() {
      for (auto& [pair, cd] : open) {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
      }
    }
  };
  static Converters converters;
  iconv_t& cd = converters.open[{from, to}];
  if (cd == nullptr) cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv_open " << from << " -> " << to;
    return -1;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string buffer(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* op = buffer.data();
  size_t outLeft = buffer.size();
  size_t rc = iconv(cd, &ip, &inLeft, &op, &outLeft);
  int err = errno;
  out->assign(buffer.data(), static_cast<size_t>(op - buffer.data()));
  if (rc != static_cast<size_t>(-1)) return 0;
  return err == EINVAL ? 1 : err == EILSEQ ? 3 : -1;
}

std::string Encode(const CodePoints& text, const char* to) {
  std::string utf32(reinterpret_cast<const char*>(text.data()), text.size() * 4);
  std::string out;
  EXPECT_EQ(Iconv(kUtf32, to, utf32, &out), 0);
  return out;
}

CodePoints Filtered(const CodePoints& text) {
  CodePoints out;
  for (uint32_t c : text) {
    if (c != 0xFEFF && c != 0xFFFE && c != 0xFFFF) out.push_back(KivReplaceControl(c));
  }
  return out;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : _rng(seed) {}

  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(_rng); }

  // Code points from every plane and length class, with the ones the system treats
  // specially mixed in.
  uint32_t CodePoint(uint32_t maximum = 0x10FFFF) {
    static const uint32_t kSpecial[] = {0x00, 0x07, 0x09, 0x0A, 0x0D, 0x1F, 0x7F, 0x80, 0xFF, 0x7FF, 0x800,
                                        0xD7FF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x10FFFF};
    static const uint32_t kRanges[][2] = {{0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF},
                                          {0x10000, 0x10FFFF}};
    for (;;) {
      uint32_t c;
      uint32_t kind = Below(6);
      if (kind == 5) {
        c = kSpecial[Below(sizeof kSpecial / sizeof kSpecial[0])];
      } else {
        c = kRanges[kind][0] + Below(kRanges[kind][1] - kRanges[kind][0] + 1);
      }
      if (c <= maximum) return c;
    }
  }

  CodePoints Text(uint32_t maximum = 0x10FFFF) {
    CodePoints text(Below(33));
    for (uint32_t& c : text) c = CodePoint(maximum);
    return text;
  }

 private:
  std::mt19937 _rng;
};

TEST(IconvCrossCheckTest, Utf8AndUtf16AgreeWithIconv) {
  Generator gen(20261214);
  for (int i = 0; i < kStrings; ++i) {
    CodePoints text = gen.Text();
    std::string utf8 = Encode(text, "UTF-8");
    std::string utf16 = Encode(text, kUtf16);

    KivUtf8String fromBytes(utf8);
    ASSERT_EQ(fromBytes.GetError(), 0) << Hex(utf8);
    ASSERT_EQ(Content(fromBytes), utf8);
    ASSERT_EQ(Hex(Content(KivUtf16String(fromBytes))), Hex(utf16)) << Hex(utf8);

    std::vector<uint16_t> units = kivenc::UnitVector(utf16);
    KivUtf16String fromUnits(units.data(), static_cast<int32_t>(units.size()));
    KivUtf8String back(fromUnits);
    ASSERT_EQ(back.GetError(), 0);
    ASSERT_EQ(Hex(Content(back)), Hex(Encode(Filtered(text), "UTF-8"))) << Hex(utf16);
  }
}

TEST(IconvCrossCheckTest, UnpairedSurrogatesFailLikeIconv) {
  Generator gen(7);
  int failures = 0;
  for (int i = 0; i < kStrings; ++i) {
    std::vector<uint16_t> units = kivenc::UnitVector(Encode(gen.Text(), kUtf16));
    // One to three surrogates, high or low, anywhere (the end included).
    for (uint32_t n = 1 + gen.Below(3); n > 0; --n) {
      uint16_t s = static_cast<uint16_t>(0xD800 + gen.Below(0x800));
      units.insert(units.begin() + gen.Below(static_cast<uint32_t>(units.size()) + 1), s);
    }
    std::string bytes(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    std::string expected;
    int expectedCode = Iconv(kUtf16, "UTF-8", bytes, &expected);
    KivUtf8String converted(KivUtf16String(units.data(), static_cast<int32_t>(units.size())));
    ASSERT_EQ(converted.GetError(), expectedCode) << Hex(bytes);
    if (expectedCode != 0) {
      ++failures;
      ASSERT_EQ(converted.GetOctetCount(), 0);
    }
  }
  EXPECT_GT(failures, kStrings / 2);
}

TEST(IconvCrossCheckTest, Latin1AgreesWithIconv) {
  Generator gen(1);
  for (int i = 0; i < kStrings; ++i) {
    CodePoints text(gen.Below(33));
    for (uint32_t& c : text) c = gen.Below(8) == 0 ? gen.Below(0x20) : gen.Below(0x100);
    std::string latin1(text.begin(), text.end());
    KivLatin1String source(latin1.data(), static_cast<int32_t>(latin1.size()));

    // To UTF-8 the text ends at its first zero byte; to UTF-16 zero bytes are units.
    CodePoints untilZero(text.begin(), std::find(text.begin(), text.end(), 0u));
    ASSERT_EQ(Hex(Content(KivUtf8String(source))), Hex(Encode(Filtered(untilZero), "UTF-8")));
    ASSERT_EQ(Hex(Content(KivUtf16String(source))), Hex(Encode(Filtered(text), kUtf16)));

    // Back to Latin-1 from UTF-8 (ends at zero) and from UTF-16 (does not).
    KivUtf8String utf8(Encode(text, "UTF-8"));
    std::vector<uint16_t> units = kivenc::UnitVector(Encode(text, kUtf16));
    ASSERT_EQ(Hex(Content(KivLatin1String(utf8))), Hex(Encode(Filtered(untilZero), "ISO-8859-1")));
    ASSERT_EQ(Hex(Content(KivLatin1String(KivUtf16String(units.data(), static_cast<int32_t>(units.size()))))),
              Hex(Encode(Filtered(text), "ISO-8859-1")));
  }
}

TEST(IconvCrossCheckTest, ValidityAgreesWithIconvOnDamagedText) {
  Generator gen(99);
  int invalid = 0;
  for (int i = 0; i < kStrings * 3; ++i) {
    std::string bytes = Encode(gen.Text(), "UTF-8");
    // Damage one to three bytes, mostly with bytes from 0x80 up.
    for (uint32_t n = 1 + gen.Below(3); n > 0 && !bytes.empty(); --n) {
      uint32_t at = gen.Below(static_cast<uint32_t>(bytes.size()));
      uint32_t value = gen.Below(4) == 0 ? gen.Below(0x100) : 0x80 + gen.Below(0x80);
      if (gen.Below(2) == 0) {
        bytes[at] = static_cast<char>(value);
      } else {
        bytes.insert(bytes.begin() + at, static_cast<char>(value));
      }
    }
    std::string ignored;
    bool iconvValid = Iconv("UTF-8", kUtf32, bytes, &ignored) == 0;
    ASSERT_EQ(IsValidUtf8(bytes.data(), static_cast<int32_t>(bytes.size())), iconvValid) << Hex(bytes);
    invalid += !iconvValid;
  }
  EXPECT_GT(invalid, kStrings);
}

}  // namespace
