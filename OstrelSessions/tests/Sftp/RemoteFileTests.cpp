#include "OstrelSessions/Sftp/RemoteFile.h"

#include <gtest/gtest.h>

using namespace ostrel::sessions;

TEST(UnixPermissions, FormatsModes)
{
    const std::pair<int64_t, const char*> cases[] = {
        {0755, "rwxr-xr-x"}, {0644, "rw-r--r--"}, {0, "---------"},   {04755, "rwsr-xr-x"},
        {04644, "rwSr--r--"}, {02750, "rwxr-s---"}, {01777, "rwxrwxrwt"}, {01776, "rwxrwxrwT"},
        {040755, "rwxr-xr-x"},
    };
    for (const auto& [mode, text] : cases)
        EXPECT_EQ(UnixPermissions::format(mode), text) << std::oct << mode;
}

TEST(UnixPermissions, ParsesTextsAndRefusesMisplacedLetters)
{
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"rwxr-xr-x", 0755},     {"rwsr-xr-x", 04755},    {"rwSr--r--", 04644},
        {"rwxrwxrwt", 01777},    {"rwtr-xr-x", 04755},    {"---------", 0},
        {"drwxr-xr-x", std::nullopt}, {"rwxr-xr-", std::nullopt}, {"", std::nullopt},
        {"rwxr-xr-r", std::nullopt},  {"RWXRWXRWX", std::nullopt}, {"rwxr-xr-\xC3\xA9", std::nullopt},
    };
    for (const auto& [text, mode] : cases)
        EXPECT_EQ(UnixPermissions::parse(text), mode) << text;
}

TEST(UnixPermissions, RoundTripsEveryMode)
{
    for (int64_t mode = 0; mode <= 07777; ++mode)
        ASSERT_EQ(UnixPermissions::parse(UnixPermissions::format(mode)), mode) << mode;
}

TEST(RemoteFileRecords, EqualityLooksAtEveryField)
{
    RemoteFileEntry a("a", "/a", false, true, 1, distantPast(), 0644, "u", "g");
    RemoteFileEntry b = a;
    EXPECT_EQ(a, b);
    b.linkTarget = "x";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.permissionString(), "rw-r--r--");
    EXPECT_FALSE(RemoteFileError("m", true) == RemoteFileError("m", false));
    EXPECT_STREQ(RemoteFileError("m").what(), "m");
}
