#include "OstrelPlatform/Collator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using ostrel::platform::Collator;

TEST(Collator, IgnoresCaseAndFollowsTheLanguage)
{
    const Collator en = Collator::caseInsensitive("en");
    EXPECT_EQ(en.compare("Web", "web"), 0);
    EXPECT_LT(en.compare("alpha", "Beta"), 0);
    EXPECT_NE(en.compare("resume", "r\u00e9sum\u00e9"), 0);   // accents still count
    EXPECT_LT(Collator::caseInsensitive("de").compare("\u00f6l", "zeta"), 0);
    EXPECT_GT(Collator::caseInsensitive("sv").compare("\u00f6l", "zeta"), 0);

    // Sort keys order exactly as comparisons do.
    std::vector<std::string> words = {"zeta", "\u00f6l", "Alpha", "beta", "alpha", "B", "", "10", "9"};
    for (const auto& a : words)
        for (const auto& b : words) {
            const int byKey = en.sortKey(a) < en.sortKey(b) ? -1 : en.sortKey(a) > en.sortKey(b) ? 1 : 0;
            EXPECT_EQ(byKey, en.compare(a, b)) << a << " / " << b;
        }
    // An unknown locale still orders, by the root rules.
    EXPECT_LT(Collator::caseInsensitive("xx_NOWHERE").compare("a", "B"), 0);
}
