#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/RecoveryKeyCheck.h"

#include "Vectors.h"

#include "OstrelPlatform/Crypto.h"

#include <gtest/gtest.h>

#include <set>

using namespace ostrel;
using namespace ostrel::security;

namespace {

Bytes hex(std::string_view text)
{
    return platform::Crypto::fromHex(text).value();
}

} // namespace

TEST(RecoveryKey, EncodesTwentyBytesAsEightGroups)
{
    EXPECT_EQ(KeyVault::recoveryKey(Bytes(20, 0)), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
    EXPECT_EQ(KeyVault::recoveryKey(Bytes(20, 0xff)), "7777-7777-7777-7777-7777-7777-7777-7777");
    EXPECT_EQ(KeyVault::recoveryKey(hex(vectors::recoveryRawHex)), vectors::recoveryText);
}

TEST(RecoveryKey, NewKeysAreWellFormedAndDiffer)
{
    const std::string key = KeyVault::newRecoveryKey();
    ASSERT_EQ(key.size(), 39u);
    for (size_t i = 0; i < key.size(); ++i) {
        if ((i + 1) % 5 == 0)
            EXPECT_EQ(key[i], '-') << i;
        else
            EXPECT_NE(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567").find(key[i]), std::string_view::npos) << i;
    }
    EXPECT_NE(KeyVault::newRecoveryKey(), key);
    EXPECT_TRUE(KeyVault::recoveryEncryptionKey(key).has_value());
}

TEST(RecoveryKey, TypedFormsNormaliseToTheSameLetters)
{
    const std::string letters = "CEXEW2EFUK75Z6IWGNIG3CVHYTQ74GZY";
    struct Case { const char* name; std::string typed; };
    const Case same[] = {
        {"as shown", vectors::recoveryText},
        {"lower case", "cexe-w2ef-uk75-z6iw-gnig-3cvh-ytq7-4gzy"},
        {"no dashes", letters},
        {"blanks and tabs", "CEXE W2EF\tUK75  Z6IW GNIG 3CVH YTQ7 4GZY"},
        {"over several lines", "CEXE-W2EF\nUK75-Z6IW\r\nGNIG-3CVH\rYTQ7-4GZY\n"},
        {"zero and one for O and I", "CEXE-W2EF-UK75-Z61W-GN1G-3CVH-YTQ7-4GZY"},
        {"dotless i upper-cases to I", "CEXE-W2EF-UK75-Z6\xc4\xb1W-GNIG-3CVH-YTQ7-4GZY"},
    };
    const Bytes expectedKey = hex(vectors::recoveryEncryptionKeyHex);
    for (const auto& c : same) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyVault::normalizeRecoveryKey(c.typed), letters);
        EXPECT_EQ(KeyVault::recoveryEncryptionKey(c.typed), expectedKey);
    }
    const Case refused[] = {
        {"an 8", "CEXE-W2EF-UK75-Z6IW-GNIG-3CVH-YTQ7-4GZ8"},
        {"a 9", "9EXE-W2EF-UK75-Z6IW-GNIG-3CVH-YTQ7-4GZY"},
        {"31 letters", letters.substr(1)},
        {"33 letters", letters + "A"},
        {"a dot", "CEXE.W2EF-UK75-Z6IW-GNIG-3CVH-YTQ7-4GZY"},
        {"a combining mark", "CEXE-W2EF-UK75-Z6IW-GNIG-3CVH-YTQ7-4GZY\xcc\x81"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyVault::normalizeRecoveryKey(c.typed), std::nullopt);
        EXPECT_EQ(KeyVault::recoveryEncryptionKey(c.typed), std::nullopt);
        EXPECT_EQ(KeyVault::openWithRecovery(vectors::recoverySealedText, c.typed), std::nullopt);
        EXPECT_THROW(KeyVault::sealWithRecovery(asBytes("x"), c.typed), NotARecoveryKey);
    }
}

TEST(RecoveryKey, SealsAndOpensUnderTheRecoveryKey)
{
    EXPECT_EQ(KeyVault::openWithRecovery(vectors::recoverySealedText, "cexe w2ef uk75 z6iw gnig 3cvh ytq7 4gzy"),
              toBytes(vectors::recoveryPlainText));
    const std::string key = KeyVault::newRecoveryKey();
    const std::string sealed = KeyVault::sealWithRecovery(asBytes("data key"), key);
    EXPECT_EQ(KeyVault::openWithRecovery(sealed, key), toBytes("data key"));
    EXPECT_EQ(KeyVault::openWithRecovery(sealed, KeyVault::newRecoveryKey()), std::nullopt);

    const UserKeys keys = KeyVault::newUserKeys();
    const std::string locked = KeyVault::lockPrivateKeyForRecovery(keys, key);
    const std::string publicB64 = KeyVault::base64(keys.publicKey);
    EXPECT_EQ(KeyVault::unlockPrivateKeyWithRecovery(publicB64, locked, key), keys);
    EXPECT_EQ(KeyVault::unlockPrivateKeyWithRecovery(publicB64, locked, KeyVault::newRecoveryKey()), std::nullopt);
    EXPECT_EQ(KeyVault::unlockPrivateKeyWithRecovery(publicB64, locked, "nonsense"), std::nullopt);
    EXPECT_EQ(KeyVault::unlockPrivateKeyWithRecovery("%%%", locked, key), std::nullopt);
    EXPECT_EQ(KeyVault::unlockPrivateKeyWithRecovery(KeyVault::base64(KeyVault::newUserKeys().publicKey), locked, key),
              std::nullopt);
    EXPECT_THROW(KeyVault::lockPrivateKeyForRecovery(keys, "nonsense"), NotARecoveryKey);
    EXPECT_EQ(NotARecoveryKey().what(), std::string("Not a recovery key."));
}

TEST(RecoveryKeyCheck, VerifiesOneGroup)
{
    const std::string key = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
    struct Case { const char* name; int start; std::string typed; bool ok; };
    const Case cases[] = {
        {"as the person may type it", 1, "ab-c d", true},
        {"followed by a line break", 1, "ab-c d\n", false},
        {"start 0", 0, "ABCD", false},
        {"start 30", 30, "3456", false},
        {"last group", 29, "4567", true},
        {"a middle group", 9, "i j\tk-l", true},
        {"zero for O", 13, "MN0P", true},
        {"one for I", 9, "1JKL", true},
        {"one letter short", 1, "ABC", false},
        {"one letter more", 1, "ABCDE", false},
        {"wrong group", 5, "ABCD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecoveryKeyCheck::verify(key, c.start, c.typed), c.ok);
    }
    for (int start : {0, 1, 30})
        EXPECT_THROW(RecoveryKeyCheck::verify("ABCD", start, "ABCD"), NotARecoveryKey);
    EXPECT_EQ(RecoveryKeyCheck::plain("abcd efgh ijkl mnop qrst uvwx yz23 4567"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    EXPECT_THROW(RecoveryKeyCheck::plain("ABCD"), NotARecoveryKey);
}

TEST(RecoveryKeyCheck, PromptsForARandomGroup)
{
    EXPECT_EQ(RecoveryKeyCheck::prompt(5), "characters 5 to 8");
    EXPECT_EQ(RecoveryKeyCheck::prompt(29), "characters 29 to 32");
    std::set<int> starts;
    for (int i = 0; i < 2000 && starts.size() < 8; ++i)
        starts.insert(RecoveryKeyCheck::randomStart());
    EXPECT_EQ(starts, (std::set<int>{1, 5, 9, 13, 17, 21, 25, 29}));
}
