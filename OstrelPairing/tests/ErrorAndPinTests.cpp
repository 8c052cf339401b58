#include "OstrelPairing/TransferError.h"
#include "OstrelPairing/TransferPin.h"

#include <gtest/gtest.h>

namespace ostrel::pairing {
namespace {

TEST(TransferError, RawValuesCoverTwoRangesOnly)
{
    const std::pair<int, std::optional<TransferError>> cases[] = {
        {0, TransferError::none},         {11, TransferError::tooManyAttempts},
        {12, std::nullopt},               {99, std::nullopt},
        {100, TransferError::unreachable}, {106, TransferError::newerVault},
        {107, std::nullopt},              {255, std::nullopt},
    };
    for (const auto& [raw, expected] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(transferErrorFromRaw(static_cast<uint8_t>(raw)), expected);
    }
}

TEST(TransferError, ExceptionTakesTheStandardSentenceUnlessGivenOne)
{
    const TransferException damaged(TransferError::integrity);
    EXPECT_EQ(damaged.message(), "The copy was damaged on the way, so nothing was kept. Try again.");
    EXPECT_STREQ(damaged.what(), damaged.message().c_str());

    const TransferException exchange(TransferError::wrongPin, "The key exchange didn't check out.");
    EXPECT_EQ(exchange.message(), Words::keyExchangeFailed);
    EXPECT_FALSE(exchange == TransferException(TransferError::wrongPin));
    EXPECT_TRUE(TransferException(TransferError::wrongPin) == TransferException(TransferError::wrongPin));
}

TEST(TransferError, NetworkSentencesEndWithTheFallbackAndNameNoForeignSetting)
{
    for (TransferError error : {TransferError::unreachable, TransferError::notPrivateAddress, TransferError::timeout,
                                TransferError::connectionLost}) {
        const std::string& text = Words::forError(error);
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.ends_with(" " + std::string(Words::fallback)));
        EXPECT_EQ(text.find("System Settings"), std::string::npos);
    }
    EXPECT_EQ(Words::forError(TransferError::unreachable),
              "Ostrel couldn't reach the other computer. Check both are on the same network, and that no firewall "
              "on either of them blocks Ostrel. If the two computers can't reach each other, use a backup and "
              "restore instead (Settings, Backup).");
    EXPECT_EQ(Words::forError(TransferError::newerVault),
              "The other computer has a newer vault format. Update Ostrel on this one and try again.");
    EXPECT_EQ(Words::forError(TransferError::none), "The transfer failed.");
}

TEST(TransferPin, FromBytesUsesTheLowFiveBits)
{
    EXPECT_EQ(TransferPin::fromBytes(Bytes{0, 32, 31, 255, 8, 9}), "22ZZAB");
    EXPECT_EQ(TransferPin::generate([](size_t n) { return Bytes(n, 0x21); }), "33333333");
}

TEST(TransferPin, FormatSplitsOnlyEightCharacters)
{
    EXPECT_EQ(TransferPin::format("ABCDEFGH"), "ABCD EFGH");
    EXPECT_EQ(TransferPin::format("ABC"), "ABC");
    EXPECT_EQ(TransferPin::format("ABCDEFGHJ"), "ABCDEFGHJ");
}

TEST(TransferPin, NormalizeAcceptsTypingVariantsAndRefusesLookAlikes)
{
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"abcdefgh", "ABCDEFGH"},
        {"ABCD-EFGH", "ABCDEFGH"},
        {"A B C D E F G H", "ABCDEFGH"},
        {"ABCD\nEFGH", "ABCDEFGH"},
        {" \tABCD EFGH\u3000\n", "ABCDEFGH"},
        {"ABCDEFG", std::nullopt},
        {"ABCDEFGHJ", std::nullopt},
        {"ABCDEFG0", std::nullopt},
        {"ABCDEFG1", std::nullopt},
        {"ABCDEFGO", std::nullopt},
        {"ABCDEFGI", std::nullopt},
        {"ABCDEFG\u00c9", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE(typed.value_or("(absent)"));
        EXPECT_EQ(TransferPin::normalize(typed), expected);
    }
    const std::string pin = TransferPin::fromBytes(Bytes{1, 2, 3, 4, 5, 6, 7, 30});
    EXPECT_EQ(TransferPin::normalize(TransferPin::format(pin)), pin);
}

} // namespace
} // namespace ostrel::pairing
