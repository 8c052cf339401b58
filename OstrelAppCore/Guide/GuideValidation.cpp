// The acceptance rules of guide files: every check runs, in a fixed order, and each failure
// adds one line of fixed wording. Nothing here is applied when a guide is loaded or started.

#include "OstrelAppCore/Guide/GuideCatalog.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <set>

namespace ostrel::core {

using platform::Regex;
namespace Text = platform::Text;

namespace {

const Regex& sitePattern()
{
    static const Regex pattern("^(\\*\\.)?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$");
    return pattern;
}

const Regex& idPattern()
{
    static const Regex pattern("^[a-z0-9]+(-[a-z0-9]+)*$");
    return pattern;
}

const Regex& reportName()
{
    static const Regex pattern(GuideCatalog::reportNamePattern);
    return pattern;
}

// An address taken apart into its RFC 3986 components; text outside the URI character set
// does not parse.
struct Address {
    std::string scheme;
    bool hasUser = false;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
};

bool isUriCharacter(char c)
{
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || allowed.find(c) != std::string_view::npos;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<Address> parseAddress(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isUriCharacter(text[i]))
            return std::nullopt;
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return std::nullopt;
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || text.find_first_of("/?#") < colon)
        return std::nullopt;
    Address out;
    out.scheme = std::string(text.substr(0, colon));
    if (!((out.scheme[0] >= 'a' && out.scheme[0] <= 'z') || (out.scheme[0] >= 'A' && out.scheme[0] <= 'Z')))
        return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        out.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            out.hasUser = true;
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        size_t portStart = std::string_view::npos;
        if (authority.starts_with('[')) {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            host = authority.substr(0, close + 1);
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != ':')
                    return std::nullopt;
                portStart = close + 2;
            }
        } else if (const size_t portColon = authority.find(':'); portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            portStart = portColon + 1;
        }
        if (portStart != std::string_view::npos)
            for (char c : authority.substr(portStart))
                if (c < '0' || c > '9')
                    return std::nullopt;
        out.host = std::string(host);
    }
    out.path = std::string(rest);
    return out;
}

bool isBlank(std::string_view text)
{
    return Text::trimWhitespace(text).empty();
}

bool blankOrLonger(std::string_view text, size_t limit)
{
    return isBlank(text) || Text::graphemeCount(text) > limit;
}

bool isId(std::string_view id)
{
    return idPattern().matches(id) && Text::graphemeCount(id) <= 40;
}

void checkSites(const Guide& guide, std::vector<std::string>& out)
{
    if (guide.sites.empty())
        out.push_back("it needs at least one site");
    else
        for (const auto& site : guide.sites)
            if (!sitePattern().matches(site))
                out.push_back("the site \"" + site + "\" is not a plain host name (or *.host)");
    std::set<std::string> seen;
    for (const auto& site : guide.sites)
        if (!seen.insert(site).second) {
            out.push_back("a site is listed twice");
            break;
        }
}

void checkAddresses(const Guide& guide, std::string_view site, std::vector<std::string>& out)
{
    const auto start = parseAddress(guide.startUrl);
    if (!start || start->scheme != "https" || start->hasUser || !start->host || start->host->empty())
        out.push_back("the start address must be an https address");
    else if (std::none_of(guide.sites.begin(), guide.sites.end(),
                          [&](const std::string& s) { return GuideCatalog::hostMatchesSite(*start->host, s); }))
        out.push_back("the start address is not on one of the guide's own sites");
    else if (start->query && !start->query->empty())
        out.push_back("the start address must not carry a query");

    const auto help = parseAddress(guide.helpTopic);
    if (!help || help->scheme != "https" || help->host != std::string(site) || !help->path.starts_with("/help"))
        out.push_back("the help topic must be an https address of Ostrel's online help (beginning https://"
                      + std::string(site) + "/help)");
}

void checkDay(const Guide& guide, GuideDay today, std::vector<std::string>& out)
{
    const auto day = guide.checked();
    if (!day)
        out.push_back("lastChecked must be a date like 2026-11-22");
    else if (*day < GuideDay::of(2026, 1, 1) || today.adding(1) < *day)
        out.push_back("lastChecked is outside the sane range (not before 2026, not in the future)");
}

void checkSources(const Guide& guide, std::vector<std::string>& out)
{
    if (guide.sources.empty()) {
        out.push_back("it needs at least one source (the provider's own page it was checked against)");
        return;
    }
    for (const auto& source : guide.sources) {
        const auto address = parseAddress(source);
        if (!address || address->scheme != "https" || !address->host || address->host->empty())
            out.push_back("a source must be an https address");
    }
}

void checkElement(const std::optional<GuideElement>& element, const std::string& owner, std::vector<std::string>& out)
{
    if (!element)
        return;
    if (blankOrLonger(element->role, 30))
        out.push_back(owner + ": the element needs a role");
    if (blankOrLonger(element->name, 100))
        out.push_back(owner + ": the element needs a name");
}

void checkSteps(const Guide& guide, std::vector<std::string>& out)
{
    if (std::any_of(guide.steps.begin(), guide.steps.end(), [](const GuideStep& s) { return !s.confirmed; })
        && guide.notes.find("NOT confirmed") == std::string::npos)
        out.push_back("it has a step that is not confirmed, and its notes do not say so (write NOT confirmed and what)");
    if (guide.steps.size() < 3)
        out.push_back("it needs at least three steps");
    std::set<std::string> seen;
    for (const auto& step : guide.steps) {
        const std::string owner = "step " + step.id;
        if (!isId(step.id))
            out.push_back("the step id \"" + step.id + "\" is not lowercase letters, digits and dashes");
        if (!seen.insert(step.id).second)
            out.push_back("the step id \"" + step.id + "\" is used twice");
        if (blankOrLonger(step.text, 400))
            out.push_back(owner + ": the text is empty or over 400 characters");
        if (step.urlPattern && !GuideCatalog::patternOk(*step.urlPattern, guide.sites))
            out.push_back(owner + ": the page pattern is not an https pattern on the guide's own sites");
        checkElement(step.element, owner, out);
    }
    if (!guide.steps.empty() && !guide.steps.front().urlPattern)
        out.push_back("the first step must name the page it starts on");
}

void checkRules(const Guide& guide, std::vector<std::string>& out)
{
    if (guide.rules.empty()) {
        out.push_back("it needs at least one rule");
        return;
    }
    static const std::vector<std::string> valueKinds = {"scopesInclude", "scopesIncludeAny", "scopesExclude",
                                                        "choiceNot"};
    std::set<std::string> seen;
    for (const auto& rule : guide.rules) {
        const std::string owner = "rule " + rule.id;
        const bool takesValues = std::find(valueKinds.begin(), valueKinds.end(), rule.kind) != valueKinds.end();
        if (!isId(rule.id))
            out.push_back("the rule id \"" + rule.id + "\" is not lowercase letters, digits and dashes");
        if (!seen.insert(rule.id).second)
            out.push_back("the rule id \"" + rule.id + "\" is used twice");
        if (!takesValues && rule.kind != "fieldSet")
            out.push_back(owner + ": unknown kind \"" + rule.kind + "\"");
        if (rule.severity != "error" && rule.severity != "warn" && rule.severity != "info")
            out.push_back(owner + ": severity must be error, warn or info");
        if (blankOrLonger(rule.message, 300))
            out.push_back(owner + ": the message is empty or over 300 characters");
        if (rule.step && std::none_of(guide.steps.begin(), guide.steps.end(),
                                      [&](const GuideStep& s) { return s.id == *rule.step; }))
            out.push_back(owner + ": it names the step \"" + *rule.step + "\", which does not exist");
        if (rule.element)
            checkElement(rule.element, owner, out);
        else
            out.push_back(owner + ": it needs an element to read");
        if (takesValues && (!rule.values || rule.values->empty()))
            out.push_back(owner + ": kind " + rule.kind + " needs values");
        if (rule.kind == "fieldSet" && rule.values)
            out.push_back(owner + ": a fieldSet rule takes notSetValues, not values");
        if (rule.kind != "fieldSet" && rule.notSetValues)
            out.push_back(owner + ": only a fieldSet rule takes notSetValues");
        for (const auto* list : {&rule.values, &rule.notSetValues})
            if (*list)
                for (const auto& value : **list)
                    if (!GuideCatalog::isReportName(value))
                        out.push_back(owner + ": the value \"" + value + "\" is not a plain name");
    }
}

} // namespace

std::vector<std::string> GuideCatalog::problems(const Guide& guide, GuideDay today, std::string_view site)
{
    std::vector<std::string> lines;
    if (guide.format != 1)
        lines.push_back("format must be 1");
    if (guide.service != "github" && guide.service != "gitlab" && data::ServiceCatalog::find(guide.service) == nullptr)
        lines.push_back("the service id is not one of Ostrel's account types");
    if (isBlank(guide.name))
        lines.push_back("it needs a display name");
    if (isBlank(guide.tokenKind))
        lines.push_back("it needs a token kind");
    checkSites(guide, lines);
    checkAddresses(guide, site, lines);
    checkDay(guide, today, lines);
    checkSources(guide, lines);
    checkSteps(guide, lines);
    checkRules(guide, lines);
    for (auto& line : lines)
        line = guide.service + ": " + line;
    return lines;
}

std::vector<std::string> GuideCatalog::allProblems(GuideDay today, std::string_view site) const
{
    std::vector<std::string> out;
    for (const auto& guide : m_guides) {
        auto lines = problems(guide, today, site);
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
}

bool GuideCatalog::hostMatchesSite(std::string_view host, std::string_view site)
{
    const std::string lower = Text::asciiLowercased(host);
    if (site.starts_with("*.")) {
        const std::string_view dotted = site.substr(1);
        return lower.ends_with(dotted) || lower == site.substr(2);
    }
    return lower == Text::asciiLowercased(site);
}

bool GuideCatalog::patternOk(std::string_view pattern, const std::vector<std::string>& sites)
{
    if (!pattern.starts_with("https://") || Text::graphemeCount(pattern) > 200)
        return false;
    const std::string_view rest = pattern.substr(8);
    const std::string_view host = rest.substr(0, rest.find('/'));
    // A bare "*" would match every host, which is what this check exists to refuse.
    if (host.empty() || host == "*" || host.find_first_of("@:") != std::string_view::npos)
        return false;
    std::string expression = "^";
    for (char c : host) {
        if (c == '*')
            expression += "[a-z0-9.-]*";
        else if (std::string_view("\\^$.|?+()[]{}").find(c) != std::string_view::npos)
            expression += std::string("\\") + c;
        else
            expression += c;
    }
    expression += "$";
    try {
        const Regex matcher(expression, Regex::Option::CaseInsensitive);
        for (const auto& site : sites) {
            const std::string first = site.starts_with("*.") ? "www." + site.substr(2) : site;
            const std::string second = site.substr(std::min(site.find_first_not_of("*."), site.size()));
            if (matcher.matches(first) || matcher.matches(second))
                return true;
        }
    } catch (const platform::RegexError&) {
        return false;
    }
    return false;
}

bool GuideCatalog::isReportName(std::string_view name)
{
    return reportName().matches(name);
}

} // namespace ostrel::core
