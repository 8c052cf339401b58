#include "OstrelAppCore/Accounts/CheckDiagnosis.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

namespace {

// AWS IAM's documented prefixes: temporary (STS) keys and long-term user keys.
constexpr const char* TemporaryKeyPrefix = "ASIA";
constexpr const char* LongTermKeyPrefix = "AKIA";

struct Rule {
    std::optional<std::string> pattern;   // a regular expression, tried first
    std::vector<std::string> texts;       // substrings, ignoring case
    std::string reason;
    std::string hint;
};

const std::vector<Rule>& rules()
{
    static const std::vector<Rule> table = {
        {std::nullopt, {"InvalidClientTokenId"}, "AWS doesn't recognise this access key ID.",
         "Check the access key ID was copied in full and that the key is still active (IAM, Security credentials). A "
         "deleted or deactivated key gives this error."},
        {std::nullopt, {"SignatureDoesNotMatch"}, "The secret access key doesn't match this access key ID.",
         "Paste the secret again with no spaces or line breaks. AWS shows a secret only once, when the key is created; "
         "if it was lost, create a new key."},
        {std::nullopt,
         {"ExpiredToken", "token included in the request is expired", "token has expired", "expired token", "token is expired"},
         "The key or token has expired.",
         std::string("Temporary keys (an access key ID starting with ") + TemporaryKeyPrefix
             + ") and some access tokens expire after a while. Make a new one and update the account."},
        {std::nullopt, {"InvalidToken", "security token included in the request is invalid"},
         "The service says the token is not valid.",
         std::string("Temporary AWS keys (") + TemporaryKeyPrefix
             + "\u2026) also need a session token, which this account doesn't hold. Use a long-term key ("
             + LongTermKeyPrefix + "\u2026) or update the account with a fresh one."},
        {std::nullopt, {"AuthFailure"}, "AWS rejected the request's signature.",
         "Check the access key ID and secret, and that this computer's clock is correct (a clock more than 5 minutes "
         "off breaks signatures)."},
        {std::nullopt, {"AccessDenied", "UnauthorizedOperation", "not authorized to perform", "is not authorized", "forbidden"},
         "The login is valid but isn't allowed to do this.",
         "Check the permissions of the user or token (for AWS, the IAM policy attached to the user). Some tokens are "
         "limited to one project or one action."},
        {std::nullopt, {"Unable to locate credentials", "NoCredentialProviders", "Missing credentials", "no credentials"},
         "The tool didn't receive the login's values.", "Edit the account and check every required field is filled in and saved."},
        {std::nullopt, {"must specify a region", "InvalidRegion", "Could not connect to the endpoint URL", "invalid endpoint"},
         "The region isn't set or isn't valid.", "Edit the account and fill in a valid default region, such as us-east-1."},
        {std::nullopt,
         {"getaddrinfo", "Name or service not known", "could not resolve", "no such host", "Connect timeout", "timed out",
          "Could not connect to the endpoint", "SSL", "certificate", "proxy"},
         "The tool couldn't reach the service.",
         "Check the internet connection, a VPN, a proxy or a firewall, then test again. A company network that inspects "
         "traffic can also break the certificate check."},
        {std::nullopt, {"Unknown options", "unrecognized arguments", "invalid choice", "unknown command", "is not a valid command"},
         "The installed tool doesn't know the check command.", "It may be an old version. Update the tool, then test again."},
        {std::string(R"(\b401\b)"),
         {"unauthorized", "unauthenticated", "invalid token", "bad credentials", "not logged in", "authentication failed",
          "invalid api key", "invalid access token"},
         "The service rejected the login.",
         "The token was probably copied wrong, has expired or was revoked. Create a new one, edit the account and paste it again."},
        {std::string(R"(\b429\b)"), {"rate limit", "too many requests"}, "The service is limiting requests right now.",
         "Wait a minute and test again."},
    };
    return table;
}

std::string trimmedBlanks(const std::string& text)
{
    // Spaces and tabs only: line breaks were split on already.
    return platform::Text::trimWhitespace(text);
}

std::vector<std::string> nonEmptyLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmedBlanks(text.substr(start, end - start));
        if (!line.empty())
            lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string cut(const std::string& text, size_t limit)
{
    const std::u16string wide = platform::Text::toUtf16(text);
    if (wide.size() <= limit)
        return text;
    return platform::Text::toUtf8(wide.substr(0, limit)) + "\u2026";
}

} // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> CheckDiagnosis::classify(const std::string& output)
{
    for (const auto& rule : rules()) {
        bool matched = false;
        if (rule.pattern) {
            try {
                matched = platform::Regex(*rule.pattern).contains(output);
            } catch (const platform::RegexError&) {
            }
        }
        for (size_t i = 0; !matched && i < rule.texts.size(); ++i)
            matched = platform::Text::containsCaseInsensitive(output, rule.texts[i]);
        if (matched)
            return {rule.reason, rule.hint};
    }
    return {std::nullopt, std::nullopt};
}

std::string CheckDiagnosis::failed(const std::string& cli, const std::string& command, int exitCode, const std::string& output)
{
    const auto [reason, hint] = classify(output);
    std::string text = reason ? *reason
        : exitCode != 0       ? cli + " failed (exit code " + std::to_string(exitCode) + ") without saying why."
                              : std::string("The tool accepted the login.");
    if (hint)
        text += "\nTry: " + *hint;
    const auto lines = nonEmptyLines(output);
    std::string excerpt;
    for (size_t i = 0; i < lines.size() && i < 4; ++i)
        excerpt += (i ? " " : "") + lines[i];
    text += "\nDetails: " + (excerpt.empty() ? std::string("the tool printed nothing.") : cut(excerpt, 500));
    text += "\nRan: " + command + "  (exit code " + std::to_string(exitCode) + ")";
    return text;
}

std::string CheckDiagnosis::timedOut(const std::string& cli, int seconds)
{
    return cli + " didn't answer in " + std::to_string(seconds)
        + " seconds.\nTry: check the internet connection, VPN or proxy, then test again. A first run of some tools is slow.";
}

std::string CheckDiagnosis::toolMissing(const std::string& cli, size_t foldersSearched)
{
    return cli + " " + missingMarker + ".\nTry: press Install " + cli
        + " on this account's card. If you installed it yourself a moment ago, press Test login again.\nDetails: looked in "
          "Ostrel's tools folder, the usual Homebrew folders and the "
        + std::to_string(foldersSearched) + " folders on this computer's PATH.";
}

bool CheckDiagnosis::isToolMissing(const std::string& message)
{
    return message.find(missingMarker) != std::string::npos;
}

std::string CheckDiagnosis::oneLine(const std::string& message)
{
    std::string result;
    for (const auto& line : nonEmptyLines(message)) {
        if (line.rfind("Details:", 0) == 0 || line.rfind("Ran:", 0) == 0)
            continue;
        result += (result.empty() ? "" : " ") + line;
    }
    return result;
}

std::vector<std::pair<std::string, std::string>> CheckDiagnosis::parts(const std::string& message)
{
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& line : nonEmptyLines(message)) {
        std::pair<std::string, std::string> part{"", line};
        for (const char* label : {"Try", "Details", "Ran"}) {
            const std::string prefix = std::string(label) + ":";
            if (line.rfind(prefix, 0) == 0) {
                part = {label, trimmedBlanks(line.substr(prefix.size()))};
                break;
            }
        }
        result.push_back(std::move(part));
    }
    return result;
}

} // namespace ostrel::core
