#pragma once
// Ordering text as a person expects in their language, on ICU's collation. Letter case is
// ignored (secondary strength: accents still count). A value; any thread may compare with it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

class Collator {
public:
    // The person's locale (ICU's default, from the environment), or the one named ("de",
    // "sv_SE"); the root order when ICU has none for it, and for the C and POSIX locales.
    static Collator caseInsensitive(std::optional<std::string_view> locale = std::nullopt);

    // -1, 0 or 1.
    int compare(std::string_view a, std::string_view b) const;
    bool less(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
    // Bytes whose plain order is the collator's, for sorting many texts.
    std::string sortKey(std::string_view text) const;

    struct Impl;

private:
    explicit Collator(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<const Impl> m_impl;
};

} // namespace ostrel::platform
