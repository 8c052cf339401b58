#include "OstrelPhoneControl/PhoneTime.h"

#include <fmt/format.h>

namespace ostrel::phonecontrol {

namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, size_t& at, size_t count)
{
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

bool expect(std::string_view text, size_t& at, char c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

} // namespace

int64_t PhoneTimes::ms(PhoneTime time)
{
    return floor<milliseconds>(time.time_since_epoch()).count();
}

std::string PhoneTimes::iso(PhoneTime time)
{
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date(day);
    const hh_mm_ss clock(millis - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::optional<PhoneTime> PhoneTimes::parse(std::string_view text)
{
    size_t at = 0;
    const auto y = digits(text, at, 4);
    if (!y || !expect(text, at, '-'))
        return std::nullopt;
    const auto mo = digits(text, at, 2);
    if (!mo || !expect(text, at, '-'))
        return std::nullopt;
    const auto d = digits(text, at, 2);
    if (!d || !(expect(text, at, 'T') || expect(text, at, 't')))
        return std::nullopt;
    const auto h = digits(text, at, 2);
    if (!h || !expect(text, at, ':'))
        return std::nullopt;
    const auto mi = digits(text, at, 2);
    if (!mi || !expect(text, at, ':'))
        return std::nullopt;
    const auto s = digits(text, at, 2);
    if (!s || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    if (!date.ok())
        return std::nullopt;

    nanoseconds fraction{0};
    if (expect(text, at, '.')) {
        const size_t start = at;
        int64_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += nanoseconds((text[at] - '0') * scale);   // digits past nanoseconds add nothing
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }

    minutes offset{0};
    if (expect(text, at, 'Z') || expect(text, at, 'z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool east = text[at++] == '+';
        const auto oh = digits(text, at, 2);
        if (!oh || !expect(text, at, ':'))
            return std::nullopt;
        const auto om = digits(text, at, 2);
        if (!om || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = minutes(*oh * 60 + *om) * (east ? 1 : -1);
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;

    const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
    return time_point_cast<PhoneClock::duration>(local - offset);
}

std::optional<Uuid> PhoneIds::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex)
            return std::nullopt;
    }
    return Uuid::parse(text);
}

} // namespace ostrel::phonecontrol
