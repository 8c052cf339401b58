#include "OstrelSecurity/PasswordRules.h"

#include "OstrelPlatform/Resources.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <fstream>
#include <iterator>
#include <set>

namespace ostrel::security {

namespace Unicode = platform::Unicode;

namespace {

struct ProblemText {
    PasswordProblem problem;
    std::string_view raw;
    std::string_view code;
};

constexpr ProblemText problemTexts[] = {
    {PasswordProblem::empty, "empty", "empty"},
    {PasswordProblem::tooShort, "tooShort", "too_short"},
    {PasswordProblem::needsUpper, "needsUpper", "needs_upper"},
    {PasswordProblem::needsLower, "needsLower", "needs_lower"},
    {PasswordProblem::needsDigit, "needsDigit", "needs_digit"},
    {PasswordProblem::tooSimple, "tooSimple", "too_simple"},
    {PasswordProblem::common, "common", "common"},
    {PasswordProblem::personal, "personal", "personal"},
};

const ProblemText& textsOf(PasswordProblem problem)
{
    return problemTexts[static_cast<size_t>(problem)];
}

// NFKC, lower case, no spaces or hyphen-minus; then NFC so comparisons are canonical.
std::string normalised(std::string_view text)
{
    const std::string lowered = platform::Text::lowercased(Unicode::nfkc(text));
    std::string out;
    out.reserve(lowered.size());
    for (char c : lowered)
        if (c != ' ' && c != '-')
            out += c;
    return Unicode::nfc(out);
}

// The look-alike characters and what they stand for; "1" is tried as both "l" and "i".
char32_t swapped(char32_t c)
{
    switch (c) {
    case U'@': return U'a';
    case U'4': return U'a';
    case U'3': return U'e';
    case U'0': return U'o';
    case U'5': return U's';
    case U'$': return U's';
    case U'7': return U't';
    case U'!': return U'i';
    default: return c;
    }
}

bool isLineBreak(char32_t c)
{
    return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

std::string_view toString(PasswordProblem problem)
{
    return textsOf(problem).raw;
}

std::optional<PasswordProblem> parsePasswordProblem(std::string_view raw)
{
    for (const auto& t : problemTexts)
        if (t.raw == raw)
            return t.problem;
    return std::nullopt;
}

std::string_view code(PasswordProblem problem)
{
    return textsOf(problem).code;
}

std::string message(PasswordProblem problem)
{
    const std::string longer = std::to_string(PasswordRules::passphraseLength);
    switch (problem) {
    case PasswordProblem::empty: return "Enter a password.";
    case PasswordProblem::tooShort:
        return "Use at least " + std::to_string(PasswordRules::minLength) + " characters.";
    case PasswordProblem::needsUpper:
        return "Add a capital letter, or make it " + longer + " characters or longer.";
    case PasswordProblem::needsLower:
        return "Add a lower-case letter, or make it " + longer + " characters or longer.";
    case PasswordProblem::needsDigit:
        return "Add a number, or make it " + longer + " characters or longer.";
    case PasswordProblem::tooSimple: return "That repeats too much. Mix it up.";
    case PasswordProblem::common:
        return "That one is on the list of passwords attackers try first. Choose another.";
    case PasswordProblem::personal: return "Don't use your email or the word Ostrel in it.";
    }
    return {};
}

std::string_view acknowledgement(PasswordReuse reuse)
{
    switch (reuse) {
    case PasswordReuse::sameAsOther:
        return "Using the same password for your account and your vault is not best practice: if one "
               "leaks, so does the other. I understand and choose to use the same one.";
    case PasswordReuse::sameAsOld:
        return "A fresh password is best practice. I understand and choose to keep the same one.";
    }
    return {};
}

PasswordList::PasswordList(std::initializer_list<std::string_view> entries)
{
    for (std::string_view e : entries)
        insert(e);
}

void PasswordList::insert(std::string_view entry)
{
    m_entries.insert(Unicode::nfc(entry));
}

bool PasswordList::contains(std::string_view text) const
{
    return m_entries.count(Unicode::nfc(text)) > 0;
}

const PasswordList& PasswordRules::shippedList()
{
    static const PasswordList list = [] {
        const auto file = platform::Resources::find("password-blocklist", "txt");
        return file ? loadList(*file) : PasswordList{};
    }();
    return list;
}

std::optional<PasswordProblem> PasswordRules::check(std::optional<std::string_view> password,
                                                    std::optional<std::string_view> email,
                                                    const PasswordList* list)
{
    if (!password || password->empty())
        return PasswordProblem::empty;
    const std::u32string scalars = Unicode::scalars(*password);
    if (scalars.size() < minLength)
        return PasswordProblem::tooShort;
    if (scalars.size() < passphraseLength) {
        bool upper = false, lower = false, digit = false;
        for (char32_t c : scalars) {
            switch (Unicode::category(c)) {
            case Unicode::Category::upperLetter: upper = true; break;
            case Unicode::Category::lowerLetter: lower = true; break;
            case Unicode::Category::titleLetter:
            case Unicode::Category::modifierLetter:
            case Unicode::Category::otherLetter: upper = lower = true; break;
            case Unicode::Category::decimalDigit: digit = true; break;
            case Unicode::Category::other: break;
            }
        }
        if (!upper)
            return PasswordProblem::needsUpper;
        if (!lower)
            return PasswordProblem::needsLower;
        if (!digit)
            return PasswordProblem::needsDigit;
    }
    if (std::set<char32_t>(scalars.begin(), scalars.end()).size() < 5)
        return PasswordProblem::tooSimple;
    if (isCommon(*password, list ? *list : shippedList()))
        return PasswordProblem::common;
    if (isPersonal(*password, email))
        return PasswordProblem::personal;
    return std::nullopt;
}

PasswordVerdict PasswordRules::verdict(std::string_view password, std::optional<std::string_view> email,
                                       std::optional<std::string_view> other,
                                       std::optional<std::string_view> old, bool acknowledged,
                                       const PasswordList* list)
{
    if (const auto problem = check(password, email, list))
        return PasswordVerdict::refused(*problem);
    const std::string mine = Unicode::nfc(password);
    if (old && Unicode::nfc(*old) == mine)
        return acknowledged ? PasswordVerdict::accepted()
                            : PasswordVerdict::needsAcknowledgement(PasswordReuse::sameAsOld);
    if (other && Unicode::nfc(*other) == mine)
        return acknowledged ? PasswordVerdict::accepted()
                            : PasswordVerdict::needsAcknowledgement(PasswordReuse::sameAsOther);
    return PasswordVerdict::accepted();
}

std::string PasswordRules::strip(std::string_view text)
{
    const std::u32string s = Unicode::scalars(text);
    size_t first = 0;
    while (first < s.size() && !Unicode::isLetter(s[first]))
        ++first;
    if (first == s.size())
        return {};
    size_t last = s.size();
    while (!Unicode::isLetter(s[last - 1]))
        --last;
    return Unicode::utf8(std::u32string_view(s).substr(first, last - first));
}

std::string PasswordRules::swap(std::string_view text, char32_t one)
{
    std::u32string s = Unicode::scalars(text);
    for (char32_t& c : s)
        c = c == U'1' ? one : swapped(c);
    return Unicode::utf8(s);
}

bool PasswordRules::isCommon(std::string_view password, const PasswordList& list)
{
    if (list.empty())
        return false;
    const std::string n = normalised(password);
    for (const std::string& base : {n, strip(n)}) {
        for (const std::string& variant : {base, swap(base, U'l'), swap(base, U'i')}) {
            if (list.contains(variant) || list.contains(strip(variant)))
                return true;
        }
    }
    return false;
}

bool PasswordRules::isPersonal(std::string_view password, std::optional<std::string_view> email)
{
    const std::string p = normalised(password);
    if (Unicode::containsCanonically(p, "ostrel"))
        return true;
    if (!email)
        return false;
    const size_t at = email->rfind('@');
    if (at == std::string_view::npos)
        return false;
    const std::string name = normalised(email->substr(0, at));
    return Unicode::scalars(name).size() >= 4 && Unicode::containsCanonically(p, name);
}

PasswordList PasswordRules::loadList(const std::filesystem::path& file)
{
    std::string bytes;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return {};
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return {};
    } catch (const std::exception&) {
        return {};   // a read error, such as a folder in the file's place
    }
    if (!platform::Text::isValidUtf8(bytes))
        return {};
    PasswordList list;
    const std::u32string text = Unicode::scalars(bytes);
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i]))
            continue;
        const std::string line = platform::Text::trimWhitespace(
            Unicode::utf8(std::u32string_view(text).substr(start, i - start)));
        if (!line.empty())
            list.insert(line);
        start = i + 1;
    }
    return list;
}

} // namespace ostrel::security
