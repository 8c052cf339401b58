#include "Ostrel/UI/When.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace ostrel::app {

std::string When::longText(const data::Timestamp& stamp)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8("EEEE d MMMM yyyy, HH:mm"),
                                 icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return {};
    // Asked anew on every call, so a change of the computer's zone shows at once (ICU's own
    // default zone is read once per process).
    format.adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    const double seconds =
        static_cast<double>(stamp.utcTicks() - data::Timestamp::unixEpochTicks) /
        static_cast<double>(data::Timestamp::ticksPerSecond);
    icu::UnicodeString text;
    format.format(seconds * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace ostrel::app
