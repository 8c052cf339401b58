#pragma once
// Judges a password a person chooses: the first rule it breaks, with the sentence shown
// under the field, or none.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

namespace ostrel::security {

enum class PasswordProblem { empty, tooShort, needsUpper, needsLower, needsDigit, tooSimple, common, personal };

inline constexpr std::array<PasswordProblem, 8> allPasswordProblems = {
    PasswordProblem::empty, PasswordProblem::tooShort, PasswordProblem::needsUpper,
    PasswordProblem::needsLower, PasswordProblem::needsDigit, PasswordProblem::tooSimple,
    PasswordProblem::common, PasswordProblem::personal};

std::string_view toString(PasswordProblem problem);   // the raw value, "tooShort"
std::optional<PasswordProblem> parsePasswordProblem(std::string_view raw);
std::string_view code(PasswordProblem problem);       // "too_short"
std::string message(PasswordProblem problem);

enum class PasswordReuse { sameAsOther, sameAsOld };

std::string_view acknowledgement(PasswordReuse reuse);

struct PasswordVerdict {
    struct Refused {
        PasswordProblem problem;
        bool operator==(const Refused&) const = default;
    };
    struct NeedsAcknowledgement {
        PasswordReuse reuse;
        bool operator==(const NeedsAcknowledgement&) const = default;
    };
    struct Accepted {
        bool operator==(const Accepted&) const = default;
    };

    std::variant<Refused, NeedsAcknowledgement, Accepted> value;

    static PasswordVerdict refused(PasswordProblem p) { return {Refused{p}}; }
    static PasswordVerdict needsAcknowledgement(PasswordReuse r) { return {NeedsAcknowledgement{r}}; }
    static PasswordVerdict accepted() { return {Accepted{}}; }
    bool isAccepted() const { return std::holds_alternative<Accepted>(value); }
    bool operator==(const PasswordVerdict&) const = default;
};

// A set of common passwords; texts that are canonically equivalent are one entry.
class PasswordList {
public:
    PasswordList() = default;
    PasswordList(std::initializer_list<std::string_view> entries);
    void insert(std::string_view entry);
    bool contains(std::string_view text) const;
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

private:
    std::unordered_set<std::string> m_entries;   // in NFC
};

class PasswordRules {
public:
    PasswordRules() = delete;

    static constexpr int minLength = 12;
    static constexpr int passphraseLength = 20;

    // The "password-blocklist.txt" resource, read once; empty when it is missing.
    static const PasswordList& shippedList();

    // Lengths count Unicode scalars. `list` absent means the shipped list.
    static std::optional<PasswordProblem> check(std::optional<std::string_view> password,
                                                std::optional<std::string_view> email,
                                                const PasswordList* list = nullptr);
    static PasswordVerdict verdict(std::string_view password, std::optional<std::string_view> email,
                                   std::optional<std::string_view> other,
                                   std::optional<std::string_view> old, bool acknowledged,
                                   const PasswordList* list = nullptr);
    static bool isCommon(std::string_view password, const PasswordList& list);
    static bool isPersonal(std::string_view password, std::optional<std::string_view> email);
    // One entry a line, blanks trimmed; empty on any failure.
    static PasswordList loadList(const std::filesystem::path& file);
    // Without the scalars before the first letter and after the last one.
    static std::string strip(std::string_view text);

private:
    static std::string swap(std::string_view text, char32_t one);
};

} // namespace ostrel::security
