#include "OstrelAppCore/AiService/AssistantSupport.h"

#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>

#include <charconv>
#include <cmath>

namespace ostrel::core {

namespace {

// A whole text in the syntax strtod reads in the C locale (sign, digits, point, fraction,
// exponent; "inf" and "nan" too), with nothing before or after it.
std::optional<double> number(std::string_view text)
{
    if (text.empty() || text.front() == ' ' || text.front() == '\t')
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || text.front() == '-')
            return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size() || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::nullopt;
    if (error == std::errc::result_out_of_range && std::fabs(value) < 1)
        value = 0;
    return negative ? -value : value;
}

} // namespace

namespace AssistantSupport {

ai::AssistantContext context(const std::optional<data::ClientRow>& client, const std::optional<std::string>& screen,
                             const std::optional<std::string>& localShell)
{
    ai::AssistantContext out = ai::AssistantContext::none(screen);
    if (localShell && !localShell->empty())
        out.localShell = *localShell;
    if (client) {
        out.clientName = client->name;
        out.protocolName = client->protocol;
        out.host = client->host;
        out.username = client->username;
        out.port = client->port;
        if (!out.port && client->protocol == "ssh")
            out.port = 22;
        else if (!out.port && client->protocol == "telnet")
            out.port = 23;
    }
    return out;
}

std::optional<std::string> screen(bool share, const std::optional<data::ClientRow>& client,
                                  const std::function<std::string()>& recent)
{
    if (!share || !client || !client->aiAllowed)
        return std::nullopt;
    std::string text = recent();
    return text.empty() ? std::nullopt : std::optional(std::move(text));
}

constexpr size_t OtherSecretFloor = 8;   // bytes

std::vector<std::string> savedSecrets(Workspace& workspace, const data::ClientRow& client)
{
    std::vector<std::string> out;
    if (const auto secret = workspace.secret(client, core::SecretRead::Unrecorded))
        for (const auto& value : {secret->password, secret->privateKey, secret->passphrase, secret->proxyPassword})
            if (value && !value->empty())
                out.push_back(*value);
    // Other clients' keys are left to the PEM rule: their many forms would slow every read. Their
    // short secrets are left too: every "admin" or "test" in the text would be masked.
    for (const auto& other : workspace.clients())
        if (other.id != client.id)
            if (const auto secret = workspace.secret(other, core::SecretRead::Unrecorded))
                for (const auto& value : {secret->password, secret->passphrase, secret->proxyPassword})
                    if (value && value->size() >= OtherSecretFloor)
                        out.push_back(*value);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

std::optional<std::string> screen(Workspace& workspace, bool share, const std::optional<data::ClientRow>& client,
                                  const std::function<std::string()>& recent)
{
    auto text = screen(share, client, recent);
    if (text)
        text = ai::Redactor::redact(*text, savedSecrets(workspace, *client));
    return text;
}

std::string explainQuestion(const std::string& command, std::optional<int64_t> exitCode)
{
    return "This command failed" + (exitCode ? " with exit code " + std::to_string(*exitCode) : std::string()) + ":\n" +
           command + "\nWhat went wrong, and what should I run to fix it?";
}

std::string fixed(double value, int places)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, places);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0");
}

std::string metaLine(const ai::AnswerMeta& meta)
{
    std::string out = meta.provider;
    if (!meta.model.empty())
        out += " \u00B7 " + meta.model;
    out += " \u00B7 " + fixed(meta.seconds, 1) + "s";
    if (meta.costUsd > 0)
        out += " \u00B7 $" + fixed(meta.costUsd, 4);
    return out;
}

Cap parseCap(std::string_view given)
{
    std::string text = platform::Text::trimWhitespace(given);
    size_t dollars = 0;
    while (dollars < text.size() && text[dollars] == '$')
        ++dollars;
    text.erase(0, dollars);
    if (text.empty())
        return {Cap::Kind::None, 0};
    const auto value = number(text);
    if (!value || !std::isfinite(*value) || *value < 0)
        return {Cap::Kind::Invalid, 0};
    return {Cap::Kind::Amount, *value};
}

std::string trimmed(double value)
{
    std::string text = fixed(value, 2);
    if (text.find('.') == std::string::npos)
        return text;
    while (text.ends_with('0'))
        text.pop_back();
    if (text.ends_with('.'))
        text.pop_back();
    return text;
}

} // namespace AssistantSupport

} // namespace ostrel::core
