#include "HttpServer/HttpListingMeasures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Inputs and generation both name a measure; the least recently used goes past the bound;
// a listing of no generation is neither kept nor found; a forgotten one is gone.
TEST(HttpListingMeasuresTest, KeptByInputsAndGenerationWithinTheBound) {
  HttpListingMeasures measures(3);
  HttpListingMeasure found;
  measures.Keep("a", 1, {100, 10});
  measures.Keep("b", 1, {200, 20});
  measures.Keep("a", std::nullopt, {999, 99});
  EXPECT_FALSE(measures.Find("a", std::nullopt, found));
  EXPECT_FALSE(measures.Find("a", 2, found));
  ASSERT_TRUE(measures.Find("a", 1, found));  // "a" is now the most recently used
  EXPECT_EQ(found.bytes, 100u);
  EXPECT_EQ(found.items, 10u);
  measures.Keep("c", 1, {300, 30});
  measures.Keep("d", 1, {400, 40});  // past the bound: "b" goes
  EXPECT_EQ(measures.Size(), 3u);
  EXPECT_FALSE(measures.Find("b", 1, found));
  EXPECT_TRUE(measures.Find("a", 1, found));
  measures.Forget("a", 1);
  EXPECT_FALSE(measures.Find("a", 1, found));
  EXPECT_TRUE(measures.Find("d", 1, found));
  EXPECT_EQ(found.bytes, 400u);
  EXPECT_EQ(measures.Hits(), 3u);
}

}  // namespace
