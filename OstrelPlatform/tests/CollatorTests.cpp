#include "OstrelPlatform/Collator.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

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

// Under the C and POSIX locales ICU's default is en_US_POSIX, whose order puts every capital
// first ("Alpha, Night AI, Zulu, alpha2, beta").
TEST(Collator, StaysCaseInsensitiveUnderThePosixLocale)
{
    UErrorCode status = U_ZERO_ERROR;
    const std::string saved = uloc_getDefault();
    uloc_setDefault("en_US_POSIX", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (const Collator& collator : {Collator::caseInsensitive(), Collator::caseInsensitive("en_US_POSIX")}) {
        std::vector<std::string> names = {"Zulu", "alpha2", "Night AI", "beta", "Alpha"};
        std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return collator.less(a, b); });
        EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "Night AI", "Zulu"}));
        EXPECT_EQ(collator.compare("Web", "web"), 0);
    }
    uloc_setDefault(saved.c_str(), &status);
}
