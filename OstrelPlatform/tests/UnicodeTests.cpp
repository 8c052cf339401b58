#include "OstrelPlatform/Resources.h"
#include "OstrelPlatform/Unicode.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace ostrel::platform;

TEST(Unicode, ScalarsAndCategories)
{
    EXPECT_EQ(Unicode::scalars("a\u00e9\U0001F511"), U"a\u00e9\U0001F511");
    EXPECT_EQ(Unicode::scalars("a\xff" "b"), U"a\ufffd" "b");
    EXPECT_EQ(Unicode::utf8(U"a\u00e9\U0001F511"), "a\u00e9\U0001F511");
    struct Case { char32_t c; Unicode::Category category; };
    const Case cases[] = {
        {U'A', Unicode::Category::upperLetter},  {U'z', Unicode::Category::lowerLetter},
        {U'\u01c5', Unicode::Category::titleLetter}, {U'\u02b0', Unicode::Category::modifierLetter},
        {U'\u5bc6', Unicode::Category::otherLetter}, {U'\u0663', Unicode::Category::decimalDigit},
        {U'!', Unicode::Category::other},        {U'\u0301', Unicode::Category::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Unicode::category(c.c), c.category) << static_cast<uint32_t>(c.c);
}

TEST(Unicode, NormalisationAndCanonicalContainment)
{
    EXPECT_EQ(Unicode::nfc("e\u0301"), "\u00e9");
    EXPECT_EQ(Unicode::nfkc("\uff21\u00a0\ufb01"), "A fi");
    EXPECT_EQ(Unicode::nfc("\uff21"), "\uff21");
    EXPECT_TRUE(Unicode::containsCanonically("caf\u00e9s", "cafe\u0301"));
    EXPECT_TRUE(Unicode::containsCanonically("xcafe\u0301", "caf\u00e9"));
    EXPECT_FALSE(Unicode::containsCanonically("cafe\u0301", "cafe"));      // é is not e
    EXPECT_FALSE(Unicode::containsCanonically("abl\u0330c", "abl"));        // l with tilde below
    EXPECT_TRUE(Unicode::containsCanonically("anything", ""));
}

TEST(Resources, FoundThroughTheEnvironmentFirst)
{
    ostrel::testsupport::TempDir dir;
    std::ofstream(dir / "sample.txt") << "x";
    setenv("OSTREL_RESOURCES", dir.path().c_str(), 1);
    EXPECT_EQ(Resources::folder(), dir.path());
    EXPECT_EQ(Resources::find("sample", "txt"), dir / "sample.txt");
    EXPECT_EQ(Resources::find("absent", "txt"), std::nullopt);
    unsetenv("OSTREL_RESOURCES");
    EXPECT_NE(Resources::folder(), dir.path());
}

// Resource files steer the program (help pages, completion specs, the backend's settings): a
// folder another account can write to is never one, wherever it is named.
TEST(Resources, AFolderOthersCanChangeIsNoResourcesFolder)
{
    ostrel::testsupport::TempDir dir;
    std::ofstream(dir / "sample.txt") << "x";
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);   // 0777
    setenv("OSTREL_RESOURCES", dir.path().c_str(), 1);
    EXPECT_NE(Resources::folder(), dir.path());
    EXPECT_EQ(Resources::find("sample", "txt"), std::nullopt);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(Resources::folder(), dir.path());
    unsetenv("OSTREL_RESOURCES");
}
