// The memory budget of the big replies: shares within the ceiling at once, past it a
// bounded wait then a refusal, room freed by a reply whose client has it all or left.
#include "HttpServer/HttpReplyBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "Shared/KivBase/KivPort.h"
#include "tests/support/KivTestSupport.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class HttpReplyBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { _budget.SetLimits(10 * kMiB, 2000); }
  KivScopedTestClock _clock;
  HttpReplyBudget _budget;
};

// What a share takes of the ceiling, for sizes below the budgeted minimum, within the
// ceiling and beyond it (capped: it runs alone).
TEST_F(HttpReplyBudgetTest, SharesTakeWhatTheyAskUpToTheCeiling) {
  const struct {
    uint64_t asked;
    uint64_t taken;
  } cases[] = {
      {0, 0},
      {HttpReplyBudget::kMinBudgetedBytes - 1, 0},
      {HttpReplyBudget::kMinBudgetedBytes, HttpReplyBudget::kMinBudgetedBytes},
      {4 * kMiB, 4 * kMiB},
      {10 * kMiB, 10 * kMiB},
      {500 * kMiB, 10 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    std::unique_ptr<HttpReplyBudget::Share> share = _budget.Take(c.asked, "a test reply");
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->Bytes(), c.taken);
    EXPECT_EQ(_budget.GetInUse(), c.taken);
    share.reset();
    EXPECT_EQ(_budget.GetInUse(), 0u);
  }
}

// Past the ceiling a reply waits: room freed within the wait lets it in, none refuses it
// at the wait's end (logged), and small replies never wait.
TEST_F(HttpReplyBudgetTest, ReplyPastTheCeilingWaitsThenIsRefused) {
  kivtest::LogCapture log;
  std::unique_ptr<HttpReplyBudget::Share> first = _budget.Take(6 * kMiB, "a test reply");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(_budget.Take(1000, "a small reply"), nullptr);

  std::unique_ptr<HttpReplyBudget::Share> second;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    second = _budget.Take(6 * kMiB, "a test reply");
    done = true;
  });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  _clock.Advance(1999);
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  EXPECT_FALSE(done.load());
  first.reset();
  waiter.join();
  ASSERT_NE(second, nullptr);

  std::unique_ptr<HttpReplyBudget::Share> refused;
  std::thread late([&] { refused = _budget.Take(6 * kMiB, "a test reply"); });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  _clock.Advance(2000);
  late.join();
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(_budget.GetRefusedCount(), 1u);
  EXPECT_TRUE(log.Contains("a test reply of 6291456 bytes refused after 2000 ms"));
  EXPECT_EQ(_budget.GetInUse(), 6 * kMiB);
}

// A body sent from memory holds its bytes' share until its client has it all or leaves:
// then the share goes back, and its bytes are read whole before that.
TEST_F(HttpReplyBudgetTest, BudgetedBodyHoldsItsShareUntilReleased) {
  const std::string text(3 * kMiB, 'x');
  HttpBudgetedBody body(text, _budget.Take(8 * kMiB, "a page to render"));
  // Moved to what the body holds, once made.
  EXPECT_EQ(_budget.GetInUse(), 3 * kMiB);
  std::string read;
  char buffer[70000];
  size_t count = 0;
  while (body.Read(buffer, sizeof buffer, count) == kKivStreamSuccess) read.append(buffer, count);
  EXPECT_TRUE(read == text);
  EXPECT_EQ(_budget.GetInUse(), 3 * kMiB);
  body.Release();
  EXPECT_EQ(_budget.GetInUse(), 0u);
}

}  // namespace
