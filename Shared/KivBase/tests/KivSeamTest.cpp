#include "Shared/KivBase/KivSeam.h"

#include <gtest/gtest.h>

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

}  // namespace
