#include "OstrelPlatform/Collator.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

namespace ostrel::platform {

struct Collator::Impl {
    std::unique_ptr<icu::Collator> collator;
};

namespace {

icu::UnicodeString unicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

} // namespace

Collator Collator::caseInsensitive(std::optional<std::string_view> locale)
{
    icu::Locale where = locale ? icu::Locale(std::string(*locale).c_str()) : icu::Locale::getDefault();
    // The C and POSIX locales (ICU's en_US_POSIX) collate in code-point order, every capital
    // before every small letter, which no case-insensitive order allows: the root order
    // stands in for them.
    if (std::string_view(where.getVariant()) == "POSIX")
        where = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(where, status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (collator)
        collator->setStrength(icu::Collator::SECONDARY);
    return Collator(std::make_shared<const Impl>(Impl{std::move(collator)}));
}

int Collator::compare(std::string_view a, std::string_view b) const
{
    if (!m_impl->collator)
        return a < b ? -1 : a > b ? 1 : 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU's const comparisons may run on several threads at once.
    const UCollationResult result = m_impl->collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<int32_t>(a.size())), icu::StringPiece(b.data(), static_cast<int32_t>(b.size())),
        status);
    if (U_FAILURE(status))
        return a < b ? -1 : a > b ? 1 : 0;
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

std::string Collator::sortKey(std::string_view text) const
{
    if (!m_impl->collator)
        return std::string(text);
    const icu::UnicodeString source = unicode(text);
    std::vector<uint8_t> key(64);
    int32_t length = m_impl->collator->getSortKey(source, key.data(), static_cast<int32_t>(key.size()));
    if (length > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<size_t>(length));
        length = m_impl->collator->getSortKey(source, key.data(), length);
    }
    // The key ends with its own zero byte, which plain byte order needs no part of.
    return std::string(reinterpret_cast<const char*>(key.data()), length > 0 ? static_cast<size_t>(length - 1) : 0);
}

} // namespace ostrel::platform
