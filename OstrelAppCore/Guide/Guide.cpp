#include "OstrelAppCore/Guide/Guide.h"

#include <charconv>
#include <ctime>

namespace ostrel::core {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year, month, day;
};

Civil civilFromDays(int64_t days)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool readNumber(std::string_view text, int64_t& out)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

ai::JSON texts(const std::vector<std::string>& list)
{
    ai::JSON::Array out;
    out.reserve(list.size());
    for (const auto& item : list)
        out.emplace_back(item);
    return ai::JSON(std::move(out));
}

ai::JSON elementJson(const GuideElement& element)
{
    ai::JSONObject out;
    out.set("role", ai::JSON(element.role));
    out.set("name", ai::JSON(element.name));
    if (element.selector)
        out.set("selector", ai::JSON(*element.selector));
    return ai::JSON(std::move(out));
}

ai::JSON stepJson(const GuideStep& step)
{
    ai::JSONObject out;
    out.set("id", ai::JSON(step.id));
    out.set("text", ai::JSON(step.text));
    if (step.urlPattern)
        out.set("urlPattern", ai::JSON(*step.urlPattern));
    if (step.element)
        out.set("element", elementJson(*step.element));
    out.set("confirmed", ai::JSON(step.confirmed));
    return ai::JSON(std::move(out));
}

ai::JSON ruleJson(const GuideRule& rule)
{
    ai::JSONObject out;
    out.set("id", ai::JSON(rule.id));
    out.set("kind", ai::JSON(rule.kind));
    out.set("severity", ai::JSON(rule.severity));
    out.set("message", ai::JSON(rule.message));
    if (rule.step)
        out.set("step", ai::JSON(*rule.step));
    if (rule.element)
        out.set("element", elementJson(*rule.element));
    if (rule.values)
        out.set("values", texts(*rule.values));
    if (rule.notSetValues)
        out.set("notSetValues", texts(*rule.notSetValues));
    return ai::JSON(std::move(out));
}

} // namespace

std::optional<GuideDay> GuideDay::parse(std::string_view text)
{
    // Year 0 is no year of the Gregorian era; the calendar reads it back as 1 BC.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    int64_t year = 0, month = 0, day = 0;
    if (!readNumber(text.substr(0, 4), year) || !readNumber(text.substr(5, 2), month)
        || !readNumber(text.substr(8, 2), day) || year == 0)
        return std::nullopt;
    const GuideDay made = of(year, month, day);
    const Civil back = civilFromDays(made.number);
    if (back.year != year || back.month != month || back.day != day)
        return std::nullopt;
    return made;
}

GuideDay GuideDay::of(int64_t year, int64_t month, int64_t day)
{
    year += floorDiv(month - 1, 12);
    month = month - 1 - floorDiv(month - 1, 12) * 12 + 1;
    return GuideDay{daysFromCivil(year, month, 1) + (day - 1)};
}

GuideDay GuideDay::of(std::chrono::system_clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return of(int64_t(local.tm_year) + 1900, int64_t(local.tm_mon) + 1, local.tm_mday);
}

GuideDay GuideDay::today()
{
    return of(std::chrono::system_clock::now());
}

bool Guide::isStale(GuideDay on) const
{
    const auto day = checked();
    return !day || on.number - day->number > staleAfterDays;
}

std::vector<std::string> Guide::origins() const
{
    std::vector<std::string> out;
    out.reserve(sites.size());
    for (const auto& site : sites)
        out.push_back("https://" + site + "/*");
    return out;
}

ai::JSONObject Guide::json() const
{
    ai::JSONObject out;
    out.set("format", ai::JSON(format));
    out.set("service", ai::JSON(service));
    out.set("name", ai::JSON(name));
    out.set("tokenKind", ai::JSON(tokenKind));
    out.set("sites", texts(sites));
    out.set("startUrl", ai::JSON(startUrl));
    out.set("helpTopic", ai::JSON(helpTopic));
    out.set("lastChecked", ai::JSON(lastChecked));
    out.set("sources", texts(sources));
    out.set("notes", ai::JSON(notes));
    ai::JSON::Array stepList, ruleList;
    for (const auto& step : steps)
        stepList.push_back(stepJson(step));
    for (const auto& rule : rules)
        ruleList.push_back(ruleJson(rule));
    out.set("steps", ai::JSON(std::move(stepList)));
    out.set("rules", ai::JSON(std::move(ruleList)));
    return out;
}

} // namespace ostrel::core
