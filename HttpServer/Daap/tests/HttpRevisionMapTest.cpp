/*
 * Feeds pairs of catalogue signature and revision to HttpRevisionMap and checks that the revision
 * it shows does not fall when the catalogue is replaced. A shown value is normally the copy's
 * revision added to a start, and a replacement moves that start to one above the last value shown.
 * The map keeps its state between calls, so the order of the steps matters.
 */
#include "HttpServer/HttpRevisionMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

struct Step {
  int32_t signature;
  int32_t revision;
  int32_t current;  // shown after the step
  // The shown revision that stands for revision 0 of the present catalogue; 0 for the first one.
  int32_t start;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(HttpRevisionMapTest, ShownRevisionKeepsRising) {
  // After {7, 5} is shown as 5, signature 8 starts at 6, so its revision 2 shows as 6 + 2 = 8. A
  // sum that would pass INT32_MAX stays at INT32_MAX.
  const Case cases[] = {
      {"first catalogue shows its own revisions", {{7, 2, 2, 0}, {7, 5, 5, 0}, {7, 5, 5, 0}}},
      {"copy arriving: no signature yet, then one", {{0, 0, 0, 0}, {7, 0, 0, 0}, {7, 3, 3, 0}}},
      {"new signature starts above the last shown",
       {{7, 5, 5, 0}, {8, 0, 6, 6}, {8, 2, 8, 6}, {8, 4, 10, 6}}},
      {"new signature seen only once its copy is ahead", {{7, 2, 2, 0}, {8, 9, 12, 3}}},
      {"a lower revision under the same signature: the copy was dropped",
       {{7, 5, 5, 0}, {7, 1, 7, 6}, {7, 2, 8, 6}}},
      {"a signature read as none changes nothing", {{7, 4, 4, 0}, {0, 4, 4, 0}, {7, 5, 5, 0}}},
      {"two replacements", {{7, 3, 3, 0}, {8, 1, 5, 4}, {9, 1, 7, 6}}},
      {"negative revision reads as 0", {{7, -5, 0, 0}, {7, 1, 1, 0}}},
      {"stops at the top of 32 bits", {{7, INT32_MAX - 1, INT32_MAX - 1, 0}, {8, 5, INT32_MAX, INT32_MAX}}},
  };
  for (const Case& c : cases) {
    HttpRevisionMap map;
    EXPECT_EQ(map.Last().current, 0) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const HttpShownRevision shown = map.Observe(step.signature, step.revision);
      EXPECT_EQ(shown.current, step.current) << c.name << " step " << i;
      EXPECT_EQ(shown.start, step.start) << c.name << " step " << i;
      EXPECT_EQ(map.Last().current, shown.current) << c.name << " step " << i;
    }
  }
}

TEST(HttpRevisionMapTest, EarlierCatalogueAndCopyRevisions) {
  HttpRevisionMap map;
  map.Observe(7, 5);
  const HttpShownRevision shown = map.Observe(8, 2);  // shown 8, start 6
  // Revisions below the start of 6 belong to an earlier catalogue. From 6 on, ToCopy takes the
  // start off again, so 8 gives 2.
  EXPECT_TRUE(shown.IsOfEarlierCatalogue(5));
  EXPECT_TRUE(shown.IsOfEarlierCatalogue(1));
  EXPECT_FALSE(shown.IsOfEarlierCatalogue(6));
  EXPECT_FALSE(shown.IsOfEarlierCatalogue(8));
  EXPECT_EQ(shown.ToCopy(6), 0);
  EXPECT_EQ(shown.ToCopy(8), 2);
  // The first catalogue: nothing is earlier.
  HttpRevisionMap fresh;
  EXPECT_FALSE(fresh.Observe(7, 3).IsOfEarlierCatalogue(0));
}

}  // namespace
