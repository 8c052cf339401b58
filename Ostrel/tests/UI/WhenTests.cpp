#include "Ostrel/UI/When.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <locale.h>

using namespace ostrel::app;
using ostrel::data::Timestamp;

namespace {

// Sets the computer's zone for one test and puts the old one back.
class ZoneFor {
public:
    explicit ZoneFor(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneFor()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

} // namespace

TEST(When, LongTextIsEnglishInTheComputersZone)
{
    struct Case { const char* zone; Timestamp stamp; const char* text; };
    const Case cases[] = {
        {"UTC", Timestamp::fromCivil(2026, 11, 13, 8, 55, 0, 0), "Friday 13 November 2026, 08:55"},
        {"UTC", Timestamp::fromCivil(2027, 3, 1, 9, 5, 59, 0), "Monday 1 March 2027, 09:05"},
        // The stamp's own offset is not used: the same instant reads in the computer's zone.
        {"UTC", Timestamp::fromCivil(2027, 3, 1, 11, 5, 0, 120), "Monday 1 March 2027, 09:05"},
        {"Europe/Berlin", Timestamp::fromCivil(2027, 3, 1, 8, 5, 0, 0), "Monday 1 March 2027, 09:05"},
        {"Asia/Tokyo", Timestamp::fromCivil(2026, 12, 31, 23, 30, 0, 0), "Friday 1 January 2027, 08:30"},
        {"America/New_York", Timestamp::fromCivil(2026, 7, 4, 3, 0, 0, 0), "Friday 3 July 2026, 23:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZoneFor zone(c.zone);
        EXPECT_EQ(When::longText(c.stamp), c.text);
    }
}

TEST(When, IgnoresThePersonsLanguage)
{
    ZoneFor zone("UTC");
    const char* previous = setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    setenv("LANG", "de_DE.UTF-8", 1);
    setlocale(LC_ALL, "de_DE.UTF-8");   // may not exist here; the text must not depend on it
    EXPECT_EQ(When::longText(Timestamp::fromCivil(2026, 11, 13, 8, 55, 0, 0)), "Friday 13 November 2026, 08:55");
    setlocale(LC_ALL, saved.c_str());
    unsetenv("LANG");
}
