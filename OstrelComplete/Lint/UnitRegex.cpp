#include "OstrelComplete/Lint/UnitRegex.h"

#include "OstrelPlatform/Error.h"

#include <unicode/uregex.h>

namespace ostrel::complete {

namespace {

// ICU counts its limit in steps of roughly a millisecond.
constexpr int32_t TimeLimitSteps = 100;

struct RegexCloser {
    void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
using RegexHandle = std::unique_ptr<URegularExpression, RegexCloser>;

} // namespace

struct UnitRegex::Impl {
    RegexHandle compiled;
};

UnitRegex::UnitRegex(const char16_t* pattern) : m_impl(std::make_unique<Impl>())
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    m_impl->compiled.reset(uregex_open(reinterpret_cast<const UChar*>(pattern), -1, 0, &where, &status));
    if (U_FAILURE(status))
        throw ostrel::Error("A built-in pattern of the command checker does not compile.");
}

UnitRegex::~UnitRegex() = default;

std::optional<UnitRegex::Match> UnitRegex::firstMatch(TextView text) const
{
    UErrorCode status = U_ZERO_ERROR;
    RegexHandle regex(uregex_clone(m_impl->compiled.get(), &status));
    if (U_FAILURE(status))
        return std::nullopt;
    uregex_setTimeLimit(regex.get(), TimeLimitSteps, &status);
    uregex_setText(regex.get(), reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                   &status);
    if (U_FAILURE(status) || !uregex_find(regex.get(), 0, &status) || U_FAILURE(status))
        return std::nullopt;
    const int32_t start = uregex_start(regex.get(), 0, &status);
    const int32_t end = uregex_end(regex.get(), 0, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return Match{start, end};
}

} // namespace ostrel::complete
