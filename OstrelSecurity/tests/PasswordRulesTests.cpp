#include "OstrelSecurity/PasswordRules.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ostrel::security;

namespace {

const PasswordList noList;

std::optional<PasswordProblem> checkWith(std::string_view password, const PasswordList& list = noList,
                                         std::optional<std::string_view> email = std::nullopt)
{
    return PasswordRules::check(password, email, &list);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

TEST(PasswordRules, ProblemsHaveTheirTexts)
{
    struct Row { PasswordProblem p; const char* raw; const char* code; const char* message; };
    const Row rows[] = {
        {PasswordProblem::empty, "empty", "empty", "Enter a password."},
        {PasswordProblem::tooShort, "tooShort", "too_short", "Use at least 12 characters."},
        {PasswordProblem::needsUpper, "needsUpper", "needs_upper", "Add a capital letter, or make it 20 characters or longer."},
        {PasswordProblem::needsLower, "needsLower", "needs_lower", "Add a lower-case letter, or make it 20 characters or longer."},
        {PasswordProblem::needsDigit, "needsDigit", "needs_digit", "Add a number, or make it 20 characters or longer."},
        {PasswordProblem::tooSimple, "tooSimple", "too_simple", "That repeats too much. Mix it up."},
        {PasswordProblem::common, "common", "common", "That one is on the list of passwords attackers try first. Choose another."},
        {PasswordProblem::personal, "personal", "personal", "Don't use your email or the word Ostrel in it."},
    };
    ASSERT_EQ(std::size(rows), allPasswordProblems.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(allPasswordProblems[i], r.p);
        EXPECT_EQ(toString(r.p), r.raw);
        EXPECT_EQ(code(r.p), r.code);
        EXPECT_EQ(message(r.p), r.message);
        EXPECT_EQ(parsePasswordProblem(r.raw), r.p);
    }
    EXPECT_EQ(parsePasswordProblem("too_short"), std::nullopt);
    EXPECT_EQ(parsePasswordProblem("Empty"), std::nullopt);
    EXPECT_EQ(acknowledgement(PasswordReuse::sameAsOld),
              "A fresh password is best practice. I understand and choose to keep the same one.");
    EXPECT_EQ(acknowledgement(PasswordReuse::sameAsOther),
              "Using the same password for your account and your vault is not best practice: if one leaks, "
              "so does the other. I understand and choose to use the same one.");
}

TEST(PasswordRules, LengthAndComposition)
{
    struct Case { const char* name; std::optional<std::string_view> password; std::optional<PasswordProblem> problem; };
    const Case cases[] = {
        {"absent", std::nullopt, PasswordProblem::empty},
        {"empty", "", PasswordProblem::empty},
        {"11 scalars", "Ab3defghijk", PasswordProblem::tooShort},
        {"11 scalars of anything", "aaaaaaaaaaa", PasswordProblem::tooShort},
        {"lower and digits", "abcdefgh1234", PasswordProblem::needsUpper},
        {"upper and digits", "ABCDEFGH1234", PasswordProblem::needsLower},
        {"no digit", "ABCDefghijkl", PasswordProblem::needsDigit},
        {"19 scalars still needs a digit", "ABCDefghijklmnopqrs", PasswordProblem::needsDigit},
        {"all three", "ABCDefgh1234", std::nullopt},
        {"Chinese with a digit", "\u5bc6\u7801\u662f\u4ec0\u4e48\u5462\u4f60\u731c\u731c\u770b\u54e61", std::nullopt},
        {"20 lower-case letters", "abcdefghijklmnopqrst", std::nullopt},
        // e + combining acute is two scalars: 11 visible characters, 12 scalars.
        {"combining accent counts twice", "Abcdefghij1e\u0301", std::nullopt},
        {"precomposed accent counts once", "Abcdefghij\u00e9", PasswordProblem::tooShort},
        {"four different scalars", "AaAa1111AaAa", PasswordProblem::tooSimple},
        {"four different at 20", "abcdabcdabcdabcdabcd", PasswordProblem::tooSimple},
        {"five different", "AaAa1111AaBc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasswordRules::check(c.password, std::nullopt, &noList), c.problem);
    }
}

TEST(PasswordRules, CommonPasswordsThroughTheirDisguises)
{
    const PasswordList list{"password", "letmein", "correcthorse", "lilian", "Capital", "with space"};
    struct Case { const char* name; const char* password; bool common; };
    const Case cases[] = {
        {"look-alikes and digits at the end", "P@ssw0rd2024!", true},
        {"symbols at both ends", "##Password99", true},
        {"spaces and hyphens removed", "Correct Horse-1", true},
        {"capitals lowered", "LETMEIN12345", true},
        {"one as l", "L1lian-2024!", true},
        {"one as i", "Letme1n123456", true},
        {"digits inside are kept", "Letme1n12345X", false},
        {"a letter inside is kept", "Passxword12345", false},
        {"entries with capitals never match", "Capital12345", false},
        {"entries with spaces never match", "With Space1234", false},
        {"compatibility forms", "\uff30assword12345", true},   // full-width P
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasswordRules::isCommon(c.password, list), c.common);
    }
    EXPECT_EQ(checkWith("P@ssw0rd2024!", list), PasswordProblem::common);
    EXPECT_FALSE(PasswordRules::isCommon("P@ssw0rd2024!", PasswordList{}));
    // Canonical equivalence: a listed decomposed entry matches a precomposed password.
    EXPECT_TRUE(PasswordRules::isCommon("Cafe\u0301123456", PasswordList{"caf\u00e9"}));
    EXPECT_TRUE(PasswordRules::isCommon("Caf\u00e9123456", PasswordList{"cafe\u0301"}));
}

TEST(PasswordRules, PersonalPasswords)
{
    struct Case { const char* name; const char* password; std::optional<std::string_view> email; bool personal; };
    const Case cases[] = {
        {"product name", "MyOstrelKey2024", std::nullopt, true},
        {"product name split", "my-OST rel-key-24", std::nullopt, true},
        {"product name in capitals", "XOSTRELX12ab", std::nullopt, true},
        {"e-mail name", "Zoe.Brown-2024!", "zoe.brown@example.com", true},
        {"e-mail name before the last @", "AbcXyz#2024q", "weird@abcxyz@example.com", false},
        {"e-mail name of the last @", "Weird@abc#2024q", "weird@abc@example.com", true},
        {"three-letter name", "ZoeRocks2024!", "zoe@example.com", false},
        {"four-letter name", "ZoeyRocks2024!", "zoey@example.com", true},
        {"no @", "ZoeyRocks2024!", "zoey", false},
        {"unrelated", "Tulip-Garden-42", "zoey@example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasswordRules::isPersonal(c.password, c.email), c.personal);
    }
    EXPECT_EQ(checkWith("ZoeyRocks2024!", noList, "zoey@example.com"), PasswordProblem::personal);
    // A letter that merely starts with the name is not the name.
    EXPECT_FALSE(PasswordRules::isPersonal("Tostrel\u0301e", std::nullopt));
}

TEST(PasswordRules, StripKeepsTheLettersAndWhatIsBetween)
{
    EXPECT_EQ(PasswordRules::strip("12ab3c!!"), "ab3c");
    EXPECT_EQ(PasswordRules::strip("1234!?"), "");
    EXPECT_EQ(PasswordRules::strip(""), "");
    EXPECT_EQ(PasswordRules::strip("\u00e9t\u00e9 2"), "\u00e9t\u00e9");
}

TEST(PasswordRules, Verdicts)
{
    const std::string good = "Tulip-Garden-42";
    using V = PasswordVerdict;
    EXPECT_EQ(PasswordRules::verdict("short", std::nullopt, std::nullopt, std::nullopt, true, &noList),
              V::refused(PasswordProblem::tooShort));
    EXPECT_EQ(PasswordRules::verdict(good, std::nullopt, good, good, false, &noList),
              V::needsAcknowledgement(PasswordReuse::sameAsOld));
    EXPECT_EQ(PasswordRules::verdict(good, std::nullopt, good, good, true, &noList), V::accepted());
    EXPECT_EQ(PasswordRules::verdict(good, std::nullopt, good, "Other-Pass-99", false, &noList),
              V::needsAcknowledgement(PasswordReuse::sameAsOther));
    EXPECT_EQ(PasswordRules::verdict(good, std::nullopt, "Other-Pass-99", std::nullopt, false, &noList),
              V::accepted());
    // Equal by canonical equivalence.
    EXPECT_EQ(PasswordRules::verdict("Caf\u00e9-Garden-42", std::nullopt, std::nullopt, "Cafe\u0301-Garden-42",
                                     false, &noList),
              V::needsAcknowledgement(PasswordReuse::sameAsOld));
    EXPECT_TRUE(V::accepted().isAccepted());
    EXPECT_FALSE(V::refused(PasswordProblem::empty).isAccepted());
}

TEST(PasswordRules, LoadsListsLineByLine)
{
    ostrel::testsupport::TempDir dir;
    writeFile(dir / "list.txt", "alpha\r\n\t bravo \u3000\n\ncharlie\u2028delta\rEcho\n# not a comment\n");
    const PasswordList list = PasswordRules::loadList(dir / "list.txt");
    EXPECT_EQ(list.size(), 6u);
    for (const char* entry : {"alpha", "bravo", "charlie", "delta", "Echo", "# not a comment"})
        EXPECT_TRUE(list.contains(entry)) << entry;
    EXPECT_FALSE(list.contains("echo"));

    writeFile(dir / "latin1.txt", "caf\xe9\n");
    EXPECT_TRUE(PasswordRules::loadList(dir / "latin1.txt").empty());
    EXPECT_TRUE(PasswordRules::loadList(dir / "missing.txt").empty());
    EXPECT_TRUE(PasswordRules::loadList(dir.path()).empty());
}

TEST(PasswordRules, ShippedListIsLoaded)
{
    const PasswordList& shipped = PasswordRules::shippedList();
    ASSERT_FALSE(shipped.empty());
    EXPECT_TRUE(shipped.contains("password"));
    EXPECT_EQ(PasswordRules::check("P@ssw0rd2024!", std::nullopt), PasswordProblem::common);
    EXPECT_EQ(PasswordRules::check("Tulip-Garden-42", std::nullopt), std::nullopt);
}
