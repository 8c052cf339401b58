// The secret guard: a name or text passes only when nothing in it looks like a token, a key or
// a password. Web addresses are taken apart first, so a host name or a long path does not look
// like a secret while a secret in a query still does.

#include "OstrelAppCore/Guide/GuideMessages.h"

#include "OstrelAI/Redactor.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

using platform::Regex;

namespace {

struct Patterns {
    Regex word{"[A-Za-z0-9+/=_~\\-]{" + std::string("8") + ",}"};
    Regex longRun{"[A-Za-z0-9+/=_~\\-]{32,}"};
    Regex address{"https?://[^\\s\"']+"};
    Regex afterHostSplit{"[/+=#?&.]"};
    Regex schemeAndHost{"^https?://[A-Za-z0-9.\\-*]+"};
};

const Patterns& patterns()
{
    static const Patterns compiled;
    return compiled;
}

void replaceEvery(std::string& text, std::string_view what, std::string_view with)
{
    if (what.empty())
        return;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size())
        out.append(text, from, at - from).append(with);
    out.append(text, from);
    text = std::move(out);
}

// The text with each web address replaced by its path and query cut into words.
std::string withAddressesTakenApart(std::string_view text)
{
    const Patterns& p = patterns();
    std::string working(text);
    for (const auto& match : p.address.allMatches(text)) {
        const std::string address(text.substr(match.whole.offset, match.whole.length));
        const std::string rest = p.schemeAndHost.replaceAll(address, "");
        const std::string split = p.afterHostSplit.replaceAll(rest, " ");
        replaceEvery(working, address, " " + split + " ");
    }
    return working;
}

std::optional<std::string> runReason(std::string_view run)
{
    const bool digit = std::any_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool upper = std::any_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool lower = std::any_of(run.begin(), run.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (digit && (upper || lower))
        return "it contains a long run of letters and digits";
    if (upper && lower && run.size() >= 40)
        return "it contains a long run of mixed-case letters";
    return std::nullopt;
}

} // namespace

std::optional<std::string> GuideGuard::looksSecret(std::string_view text)
{
    if (platform::Text::graphemeCount(text) > maxStringLength)
        return "a value is too long to be a name or a sentence";
    if (ai::Redactor::redact(text) != text)
        return "it contains something the redactor recognises as a secret";
    if (text.find("-----BEGIN ") != std::string_view::npos)
        return "it contains a key block";
    const Patterns& p = patterns();
    const std::string working = withAddressesTakenApart(text);
    const auto& markers = data::ServiceCatalog::tokenMarkers();
    for (const auto& match : p.word.allMatches(working)) {
        const std::string_view word = std::string_view(working).substr(match.whole.offset, match.whole.length);
        for (const auto& marker : markers)
            if (!marker.prefix.empty() && word.starts_with(marker.prefix) && word.size() >= marker.prefix.size() + 8)
                return "it contains a value that starts with a token marker";
    }
    for (const auto& match : p.longRun.allMatches(working))
        if (auto reason = runReason(std::string_view(working).substr(match.whole.offset, match.whole.length)))
            return reason;
    return std::nullopt;
}

std::optional<std::string> GuideGuard::check(const ai::JSON* value, int depth)
{
    if (depth > maxDepth)
        return "the message is nested too deeply";
    if (value == nullptr)
        return std::nullopt;
    switch (value->kind()) {
    case ai::JSON::Kind::Object:
        for (const auto& member : value->objectValue()->members()) {
            if (auto reason = looksSecret(member.key))
                return "a field name: " + *reason;
            if (auto reason = check(&member.value, depth + 1))
                return reason;
        }
        return std::nullopt;
    case ai::JSON::Kind::Array:
        if (value->items().size() > maxListLength)
            return "a list is too long";
        for (const auto& item : value->items())
            if (auto reason = check(&item, depth + 1))
                return reason;
        return std::nullopt;
    case ai::JSON::Kind::String:
        return looksSecret(*value->stringPointer());
    default:
        return std::nullopt;
    }
}

} // namespace ostrel::core
