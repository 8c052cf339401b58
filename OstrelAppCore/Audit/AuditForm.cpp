#include "OstrelAppCore/Audit/AuditForm.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::core {

namespace {

using platform::Text::trimWhitespaceAndNewlines;

std::optional<std::string> trimmedIfText(const std::optional<std::string>& value)
{
    if (!AuditQuery::has(value))
        return std::nullopt;
    return trimWhitespaceAndNewlines(*value);
}

std::optional<std::string> trimmedIfNotEmpty(const std::string& value)
{
    std::string trimmed = trimWhitespaceAndNewlines(value);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

bool set(const std::string& text)
{
    return !trimWhitespaceAndNewlines(text).empty();
}

std::string trimmedSpacesAndTabs(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

} // namespace

AuditForm::AuditForm(const AuditQuery& query, AuditGroupBy group)
    : search(query.text.value_or("")),
      mode(query.textMode),
      source(query.source),
      client(query.client),
      tool(query.tool),
      account(query.account.value_or("")),
      event(query.event),
      kind(query.kind),
      result(query.result),
      connection(query.connection),
      device(query.device),
      dateFrom(query.dateFrom ? query.dateFrom->text() : ""),
      dateTo(query.dateTo ? query.dateTo->text() : ""),
      timeFrom(query.timeFrom ? query.timeFrom->text() : ""),
      timeTo(query.timeTo ? query.timeTo->text() : ""),
      aiOnly(query.aiOnly),
      deniedOrFailedOnly(query.deniedOrFailedOnly),
      outsideTimes(query.outsideTimes),
      oldest(query.oldest),
      seqFrom(query.seqFrom),
      seqTo(query.seqTo),
      group(group)
{
    if (query.within)
        for (const auto& [code, seconds] : recentCodes())
            if (seconds == *query.within)
                period = code;
}

AuditQuery AuditForm::query(const AuditDay& today) const
{
    AuditQuery q;
    std::optional<AuditDayRange> range;
    if (period == "today")
        range = AuditPeriods::day(today);
    else if (period == "yesterday")
        range = AuditPeriods::day(today.adding(-1));
    else if (period == "thismonth")
        range = AuditPeriods::thisMonth(today);
    else if (period == "lastmonth")
        range = AuditPeriods::lastMonth(today);
    else if (period)
        q.within = AuditPeriods::parse(std::string_view(*period));
    q.client = trimmedIfText(client);
    q.tool = trimmedIfText(tool);
    q.event = trimmedIfText(event);
    q.kind = trimmedIfText(kind);
    q.connection = trimmedIfText(connection);
    q.device = trimmedIfText(device);
    q.text = trimmedIfNotEmpty(search);
    q.account = trimmedIfNotEmpty(account);
    q.timeFrom = AuditTime::parse(timeFrom);
    q.timeTo = AuditTime::parse(timeTo);
    q.dateFrom = AuditDay::parse(dateFrom);
    if (!q.dateFrom && range)
        q.dateFrom = range->from;
    q.dateTo = AuditDay::parse(dateTo);
    if (!q.dateTo && range)
        q.dateTo = range->to;
    q.textMode = mode;
    q.source = source;
    q.result = result;
    q.aiOnly = aiOnly;
    q.deniedOrFailedOnly = deniedOrFailedOnly;
    q.outsideTimes = outsideTimes;
    q.oldest = oldest;
    q.seqFrom = seqFrom;
    q.seqTo = seqTo;
    return q;
}

std::optional<std::string> AuditForm::problem() const
{
    if (set(timeFrom) && !AuditTime::parse(timeFrom))
        return std::string("The first time should look like 22:30.");
    if (set(timeTo) && !AuditTime::parse(timeTo))
        return std::string("The second time should look like 06:00.");
    if (set(dateFrom) && !AuditDay::parse(dateFrom))
        return std::string("The first date should look like 2026-11-16.");
    if (set(dateTo) && !AuditDay::parse(dateTo))
        return std::string("The second date should look like 2026-11-16.");
    return std::nullopt;
}

std::optional<std::string> AuditForm::timePreset() const
{
    const std::string from = trimmedSpacesAndTabs(timeFrom);
    const std::string to = trimmedSpacesAndTabs(timeTo);
    if (outsideTimes)
        return std::string(from == "08:00" && to == "18:00" ? "outside" : "custom");
    if (from.empty() && to.empty())
        return std::nullopt;
    if (from == "08:00" && to == "18:00")
        return std::string("work");
    if (from == "22:00" && to == "06:00")
        return std::string("night");
    return std::string("custom");
}

void AuditForm::setTimePreset(const std::optional<std::string>& word)
{
    if (word == "custom")
        return;
    if (word == "work" || word == "outside") {
        timeFrom = "08:00";
        timeTo = "18:00";
        outsideTimes = word == "outside";
    } else if (word == "night") {
        timeFrom = "22:00";
        timeTo = "06:00";
        outsideTimes = false;
    } else {
        timeFrom.clear();
        timeTo.clear();
        outsideTimes = false;
    }
}

int AuditForm::moreCount() const
{
    const bool items[] = {AuditQuery::has(tool),       set(account),
                          AuditQuery::has(event),      AuditQuery::has(kind),
                          result != AuditResultKind::Any, AuditQuery::has(connection),
                          AuditQuery::has(device),     set(dateFrom) || set(dateTo),
                          set(timeFrom) || set(timeTo)};
    int count = 0;
    for (const bool item : items)
        count += item;
    return count;
}

AuditForm AuditForm::cleared() const
{
    AuditForm form;
    form.group = group;
    return form;
}

const AuditForm::Options<AuditTextMode>& AuditForm::modes()
{
    static const Options<AuditTextMode> rows = {
        {"Every word", AuditTextMode::Words}, {"Exact phrase", AuditTextMode::Phrase}, {"Regex", AuditTextMode::Regex}};
    return rows;
}

const AuditForm::Options<AuditSource>& AuditForm::sources()
{
    static const Options<AuditSource> rows = {{"Anyone", AuditSource::Any},
                                              {"You", AuditSource::Person},
                                              {"AI tool (MCP)", AuditSource::AiTool},
                                              {"The assistant", AuditSource::Assistant}};
    return rows;
}

const AuditForm::Options<AuditResultKind>& AuditForm::results()
{
    static const Options<AuditResultKind> rows = {{"Any result", AuditResultKind::Any},
                                                  {"Allowed", AuditResultKind::Allowed},
                                                  {"Denied", AuditResultKind::Denied},
                                                  {"Failed", AuditResultKind::Failed},
                                                  {"Denied or failed", AuditResultKind::DeniedOrFailed},
                                                  {"Exit code not zero", AuditResultKind::ExitNonZero},
                                                  {"Elevated (sudo)", AuditResultKind::Elevated}};
    return rows;
}

const AuditForm::Options<std::optional<std::string>>& AuditForm::connections()
{
    static const Options<std::optional<std::string>> rows = {{"Any connection", std::nullopt},
                                                             {"SSH", "ssh"},
                                                             {"Telnet", "telnet"},
                                                             {"Raw TCP", "raw"},
                                                             {"Serial", "serial"},
                                                             {"Local shell, any", "local"},
                                                             {"Local: zsh", "local:zsh"},
                                                             {"Local: bash", "local:bash"},
                                                             {"Local: fish", "local:fish"},
                                                             {"Local: sh", "local:sh"},
                                                             {"Local: other", "local:other"},
                                                             {"Not recorded (older entries)", "unknown"}};
    return rows;
}

const AuditForm::Options<std::optional<std::string>>& AuditForm::periods()
{
    static const Options<std::optional<std::string>> rows = {
        {"Any time", std::nullopt},   {"Last 15 minutes", "15m"}, {"Last hour", "1h"},
        {"Last 24 hours", "24h"},     {"Last 7 days", "7d"},      {"Last 30 days", "30d"},
        {"Today", "today"},           {"Yesterday", "yesterday"}, {"This month", "thismonth"},
        {"Last month", "lastmonth"}};
    return rows;
}

const AuditForm::Options<std::optional<std::string>>& AuditForm::timePresets()
{
    static const Options<std::optional<std::string>> rows = {{"Any time of day", std::nullopt},
                                                             {"Working hours 08:00-18:00", "work"},
                                                             {"Outside working hours", "outside"},
                                                             {"Night 22:00-06:00", "night"}};
    return rows;
}

const AuditForm::Options<bool>& AuditForm::sorts()
{
    static const Options<bool> rows = {{"Newest first", false}, {"Oldest first", true}};
    return rows;
}

const AuditForm::Options<AuditGroupBy>& AuditForm::groups()
{
    static const Options<AuditGroupBy> rows = {{"No grouping", AuditGroupBy::None},
                                               {"By client", AuditGroupBy::Client},
                                               {"By day", AuditGroupBy::Day},
                                               {"By tool", AuditGroupBy::Tool},
                                               {"By source", AuditGroupBy::Source}};
    return rows;
}

const AuditForm::Options<double>& AuditForm::recentCodes()
{
    static const Options<double> rows = {{"15m", 900}, {"1h", 3600}, {"24h", 86400}, {"7d", 604800}, {"30d", 2592000}};
    return rows;
}

AuditForm::Options<std::optional<std::string>> AuditForm::options(std::string_view any, const std::vector<std::string>& values,
                                                                  const std::optional<std::string>& keep)
{
    Options<std::optional<std::string>> rows;
    rows.emplace_back(std::string(any), std::nullopt);
    if (keep && !keep->empty()) {
        const std::string wanted = platform::Text::lowercased(*keep);
        bool held = false;
        for (const auto& value : values)
            held = held || platform::Text::lowercased(value) == wanted;
        if (!held)
            rows.emplace_back(*keep, *keep);
    }
    for (const auto& value : values)
        rows.emplace_back(value, value);
    return rows;
}

std::string AuditForm::status(int64_t matches, int64_t total, int64_t listed, int64_t active)
{
    std::string out = std::to_string(matches) + " of " + std::to_string(total) + " shown";
    if (listed < matches)
        out += " (the first " + std::to_string(listed) + " listed)";
    if (active >= 1)
        out += " \u00B7 " + std::to_string(active) + " filter" + (active == 1 ? "" : "s") + " on";
    return out + ".";
}

} // namespace ostrel::core
