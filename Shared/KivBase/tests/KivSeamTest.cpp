#include "Shared/KivBase/KivSeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class Answer {
 public:
  virtual ~Answer() = default;
  virtual int Value() = 0;
  static Answer& DefaultImpl();
};

class FixedAnswer : public Answer {
 public:
  explicit FixedAnswer(int value) : _value(value) {}
  int Value() override { return _value; }

 private:
  int _value;
};

Answer& Answer::DefaultImpl() {
  static FixedAnswer real(42);
  return real;
}

TEST(KivSeamTest, ScopedDoublesNestAndRestoreThePreviousOne) {
  EXPECT_EQ(KivSeam<Answer>::Get().Value(), 42);
  FixedAnswer outer(1), inner(2);
  {
    KivScopedSeam<Answer> a(&outer);
    EXPECT_EQ(KivSeam<Answer>::Get().Value(), 1);
    {
      KivScopedSeam<Answer> b(&inner);
      EXPECT_EQ(KivSeam<Answer>::Get().Value(), 2);
    }
    EXPECT_EQ(KivSeam<Answer>::Get().Value(), 1);
  }
  EXPECT_EQ(KivSeam<Answer>::Get().Value(), 42);
  EXPECT_EQ(KivSeam<Answer>::Installed(), nullptr);
}

// A thread that reads the seam while a test installs and restores doubles sees one of them
// or the real one, whole (ThreadSanitizer reports a plain pointer here). The doubles outlive
// the reader, as every test's must outlive the threads that call through them.
TEST(KivSeamTest, ReadersOnOtherThreadsSeeWholeSwaps) {
  FixedAnswer outer(1), inner(2);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> strange{0};
  std::thread reader([&] {
    while (!done) {
      const int value = KivSeam<Answer>::Get().Value();
      if (value != 42 && value != 1 && value != 2) ++strange;
      ++reads;
    }
  });
  // At least as many reads as swaps, so that reads overlap them.
  for (int round = 0; round < 2000 || reads < 2000; ++round) {
    KivScopedSeam<Answer> a(&outer);
    KivScopedSeam<Answer> b(&inner);
  }
  done = true;
  reader.join();
  EXPECT_EQ(strange, 0);
  EXPECT_EQ(KivSeam<Answer>::Installed(), nullptr);
}

}  // namespace
