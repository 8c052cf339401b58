#include "OstrelComplete/Model/CompletionModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel::complete;

TEST(CompletionModel, SpansIncludeTheirEndAndMayBeInverted)
{
    const TextSpan span{3, 7};
    EXPECT_TRUE(span.contains(7));
    EXPECT_FALSE(span.contains(8));
    EXPECT_EQ(span.toString(), "[3, 7)");
    EXPECT_EQ(TextSpan::at(5).length(), 0);
    EXPECT_TRUE(TextSpan::at(5).contains(5));
    EXPECT_EQ((TextSpan{7, 3}).length(), -4);
}

TEST(CompletionModel, SuggestionsWithANotANumberScoreAreNeverEqual)
{
    Suggestion a{.text = u"ls", .score = 1};
    Suggestion b = a;
    EXPECT_EQ(a, b);
    b.score = 2;
    EXPECT_NE(a, b);
    a.score = b.score = std::nan("");
    EXPECT_NE(a, b);
}

TEST(CompletionModel, ResultIsCompleteOnceItsLookupsAreGone)
{
    EXPECT_TRUE(CompletionResult::empty().isComplete());
    CompletionResult result;
    result.pendingLookups.push_back(std::make_shared<DirectoryLookup>(u".", false));
    EXPECT_FALSE(result.isComplete());
    EXPECT_FALSE(result.pendingLookups.front()->continuation);
    result.pendingLookups.clear();
    EXPECT_TRUE(result.isComplete());

    const CompletionOptions options;
    EXPECT_EQ(options.maxSuggestions, 200);
    EXPECT_EQ(options.maxHistorySuggestions, 3);
    EXPECT_EQ(options.remoteEscaping, RemotePathEscaping::modern);
    EXPECT_FALSE(options.strictValidation);
    const CompletionContext context;
    EXPECT_EQ(context.cursor, -1);
    EXPECT_EQ(context.shell, ShellKind::posix);
}
