/*
 * Checks how a header name is cased, and that the index chosen from a seed is in range, repeatable
 * and, over 64 seeds, covers the whole range.
 */
#include "site/http/headers.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(CanonicalHeaderName, CapitalisesEachHyphenatedWord) {
  EXPECT_EQ(canonicalHeaderName("DNT"), "Dnt");
  EXPECT_EQ(canonicalHeaderName("user-agent"), "User-Agent");
  EXPECT_EQ(canonicalHeaderName("UPGRADE-INSECURE-REQUESTS"), "Upgrade-Insecure-Requests");
  EXPECT_EQ(canonicalHeaderName("Accept-Language"), "Accept-Language");
  // A word may begin with a digit: 1a stays 1a, as the letter after the digit is not capitalised.
  EXPECT_EQ(canonicalHeaderName("x-1a"), "X-1a");
}

TEST(ChooseHeaderSetIndex, GivesEachSetForSomeSeed) {
  std::set<int> seen;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const int index = chooseHeaderSetIndex(seed);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, kHeaderSetCount);
    EXPECT_EQ(chooseHeaderSetIndex(seed), index);
    seen.insert(index);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kHeaderSetCount));
}

}  // namespace
