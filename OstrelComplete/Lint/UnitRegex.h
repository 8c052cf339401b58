#pragma once
// An ICU regular expression over UTF-16 text with unit offsets, compiled once and safe to use
// from several threads (each search runs on its own clone). A search that runs past its time
// limit counts as no match: the linter's findings are advice and must never hang a keystroke.

#include "OstrelComplete/Text/TextUtil.h"

#include <memory>
#include <optional>

namespace ostrel::complete {

class UnitRegex {
public:
    struct Match {
        int64_t start = 0;
        int64_t end = 0;
    };
    explicit UnitRegex(const char16_t* pattern);
    ~UnitRegex();
    UnitRegex(const UnitRegex&) = delete;
    UnitRegex& operator=(const UnitRegex&) = delete;

    std::optional<Match> firstMatch(TextView text) const;
    bool search(TextView text) const { return firstMatch(text).has_value(); }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::complete
