// The memo's generations: what ends one, and that a result is kept in its generation only.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Core/Client/CatalogueMemo.h"

namespace {

TEST(CatalogueMemoTest, AGenerationEndsAtEveryChangeALookCanTell) {
  CatalogueMemo memo(8, 1u << 20);
  int a = 0, b = 0;
  const struct {
    const char* what;
    uint64_t writes;
    const void* connection;
    int64_t dataVersion;
    bool ends;
  } kLooks[] = {
      {"a connection's first look: what was committed before is not known", 0, &a, 5, true},
      {"the same version again", 0, &a, 5, false},
      {"another connection's first look", 0, &b, 9, true},
      {"both unmoved", 0, &b, 9, false},
      {"the first one's version moved", 0, &a, 6, true},
      {"the write count moved", 1, &a, 6, true},
      {"no version (the look failed)", 1, &a, -1, true},
      {"the version again after the failure", 1, &a, 6, true},
  };
  for (const auto& look : kLooks) {
    memo.Store<std::string>("key", std::make_shared<const std::string>("kept"), 4);
    const uint64_t before = memo.Generation();
    memo.Observe(look.writes, look.connection, look.dataVersion);
    EXPECT_EQ(memo.Generation() != before, look.ends) << look.what;
    EXPECT_EQ(memo.Find<std::string>("key") == nullptr, look.ends) << look.what;
  }
  // A result is found as the type it was kept as only.
  EXPECT_EQ(memo.Find<int>("key"), nullptr);
}

}  // namespace
