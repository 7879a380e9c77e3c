// Canonicaliser and collation on arbitrary bytes: no crash, no read beyond the lengths,
// a canonical form of the documented alphabet and equal to the literal reading of the
// rules, comparisons agreeing with the comparison of the full canonical forms, and the search
// folding stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Shared/KivOpt/KivCanonicalize.h"
#include "Shared/KivOpt/tests/CanonicalReference.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

int Sign(int v) { return (v > 0) - (v < 0); }

void CheckCanonicalForm(const std::string& form) {
  if (form.empty()) return;
  Check(form.front() != ' ' && form.back() != ' ');
  for (std::size_t i = 0; i < form.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(form[i]);
    Check(c >= 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
    Check(c != ',' && c != '.' && c != ':' && c != ';' && c != '\\' && c != '`' && c != '~');
    if (c == ' ') Check(form[i + 1] != ' ');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Two texts: the bytes before and after the first 0xFF (or the whole input twice).
  const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0xFF, size));
  std::size_t firstLength = split ? static_cast<std::size_t>(split - data) : size;
  // Exact-size heap copies so that AddressSanitizer sees any read past a length.
  std::vector<char> first(data, data + firstLength);
  std::vector<char> second(split ? split + 1 : data, data + size);
  const char* a = first.empty() ? "" : first.data();
  const char* b = second.empty() ? "" : second.data();

  std::string formA, formB;
  bool okA = CanonicalizeText(a, first.size(), formA);
  bool okB = CanonicalizeText(b, second.size(), formB);
  if (okA) CheckCanonicalForm(formA);
  if (okB) CheckCanonicalForm(formB);
  // The fast canonicaliser gives what the literal reading of the rules gives.
  std::optional<std::string> reference = kivtest::ReferenceCanonical(a, first.size());
  Check(okA == reference.has_value() && (!okA || formA == *reference));

  int ab = Sign(CompareCanonical(a, first.size(), b, second.size()));
  int ba = Sign(CompareCanonical(b, second.size(), a, first.size()));
  Check(ab == -ba);
  Check(CompareCanonical(a, first.size(), a, first.size()) == 0);
  if (first.empty() || second.empty()) {
    Check(ab == Sign(static_cast<int>(!first.empty()) - static_cast<int>(!second.empty())));
  } else if (first == second) {
    Check(ab == 0);
  } else if (okA && okB) {
    Check(ab == Sign(formA.compare(formB)));
  } else if (okA != okB) {
    Check(ab == (okA ? -1 : 1));
  }
  // The search folding: folding a folded text changes nothing (a pattern and a text folded
  // alike match alike); a refused text leaves nothing.
  std::string folded;
  if (FoldTextForSearch(a, first.size(), folded)) {
    std::string again;
    Check(FoldTextForSearch(folded.data(), folded.size(), again) && again == folded);
  } else {
    Check(folded.empty());
  }
  return 0;
}
