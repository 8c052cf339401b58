#include "OstrelAppCore/Accounts/ServiceForm.h"

#include "OstrelData/JSONValue.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <filesystem>

namespace ostrel::core {

using data::FieldKind;
using data::ServiceCatalog::cleanSecret;

namespace {

bool isHostName(const std::string& value)
{
    static const platform::Regex host(R"(^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*(:[0-9]{1,5})?$)");
    return host.matches(value);
}

bool isHttpsAddress(const std::string& value)
{
    static const platform::Regex https(R"(^https://[^\s/?#]+([/?#]\S*)?$)", platform::Regex::Option::CaseInsensitive);
    return https.matches(value);
}

bool startsWithAny(const std::string& text, const std::vector<std::string>& prefixes)
{
    for (const auto& prefix : prefixes)
        if (text.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::string value(const std::map<std::string, std::string>& values, const std::string& key)
{
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

} // namespace

ServiceForm::Outcome ServiceForm::evaluate(const data::ServiceKind& kind, const std::map<std::string, std::string>& typed,
                                           const std::map<std::string, std::string>& saved,
                                           const std::optional<std::string>& mode, const std::set<std::string>& warned)
{
    Outcome outcome;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> typedSecrets;
    for (const auto& field : kind.fields) {
        std::string text = field.kind == FieldKind::Secret ? cleanSecret(value(typed, field.env), field.env)
                                                           : platform::Text::trimWhitespace(value(typed, field.env));
        if (field.kind == FieldKind::Secret) {
            if (text.empty())
                text = value(saved, field.env);
            else
                typedSecrets.push_back(text);
        }
        if (text.empty() && field.kind == FieldKind::Choice && field.defaultValue)
            text = *field.defaultValue;
        std::optional<std::string> error;
        if (text.empty()) {
            if (!field.optional)
                error = field.label + " is needed.";
        } else if (field.kind == FieldKind::Url && !isHostName(text) && !isHttpsAddress(text)) {
            error = field.label + " should be a host name such as api.example.com, or an address that starts with https://.";
        } else if (field.kind == FieldKind::Choice
                   && std::none_of(field.choices.begin(), field.choices.end(),
                                   [&](const data::FieldChoice& c) { return c.value == text; })) {
            error = "Pick one of the choices for " + field.label + ".";
        } else if (platform::Text::graphemeCount(text) > 4000) {
            error = field.label + " is too long.";
        }
        if (error) {
            outcome.error = error;
            outcome.errorField = field.env;
            return outcome;
        }
        if (!text.empty())
            pairs.emplace_back(field.env, text);
    }
    if (kind.modes) {
        if (mode != data::ServiceCatalog::testMode && mode != data::ServiceCatalog::liveMode) {
            outcome.error = "Choose Test account or Live account.";
            outcome.errorField = "mode";
            return outcome;
        }
        outcome.mode = mode;
    }

    std::vector<std::string> warnings;
    auto warn = [&](const char* warningKind, std::optional<std::string> text) {
        if (!text || warned.count(warningKind)
            || std::find(outcome.warningKinds.begin(), outcome.warningKinds.end(), warningKind) != outcome.warningKinds.end())
            return;
        warnings.push_back(*text);
        outcome.warningKinds.push_back(warningKind);
    };
    for (const auto& secret : typedSecrets) {
        warn(wrongService, data::ServiceCatalog::mismatchNote(secret, kind.id));
        warn(powerful, data::ServiceCatalog::powerKeyNote(kind.id, secret));
    }
    if (kind.modes && outcome.mode) {
        const bool test = *outcome.mode == data::ServiceCatalog::testMode;
        for (const auto& secret : typedSecrets) {
            if (test && startsWithAny(secret, kind.modes->livePrefixes))
                warn(wrongMode, std::string("This looks like a live key, but Test account is chosen."));
            else if (!test && startsWithAny(secret, kind.modes->testPrefixes))
                warn(wrongMode, std::string("This looks like a test key, but Live account is chosen."));
        }
    }
    if (!warnings.empty()) {
        std::string joined;
        for (const auto& text : warnings)
            joined += (joined.empty() ? "" : " ") + text;
        outcome.warning = joined + " Press the button again to save it anyway.";
        return outcome;
    }
    outcome.env = std::move(pairs);
    return outcome;
}

KeyFile::Loaded KeyFile::load(const std::string& path, const std::optional<std::string>& kind)
{
    std::optional<std::string> read;
    try {
        read = platform::Files::readOutsideText(path, Limit);
    } catch (const platform::OutsideFileError& error) {
        if (error.problem() == platform::OutsideProblem::TooLarge)
            return {std::nullopt, "That file is too big to be a key file."};
        std::error_code ignored;
        if (std::filesystem::is_directory(path, ignored))
            return {std::nullopt, "That file was not found."};
        return {std::nullopt, "That file could not be read."};
    }
    if (!read)
        return {std::nullopt, "That file was not found."};
    std::string text = std::move(*read);
    if (!platform::Text::isValidUtf8(text))
        return {std::nullopt, "That file is not text, so it is not a key file."};
    if (kind == "json") {
        try {
            const auto json = data::JSONValue::parse(text);
            const auto* object = json.objectValue();
            if (object && !object->str("private_key").empty() && !object->str("client_email").empty())
                return {text, std::nullopt};
        } catch (const std::exception&) {
        }
        return {std::nullopt, "That file is not a service account key: it needs a private key and a client e-mail."};
    }
    if (kind == "p8") {
        if (text.find("-----BEGIN PRIVATE KEY-----") != std::string::npos
            && text.find("-----END PRIVATE KEY-----") != std::string::npos)
            return {text, std::nullopt};
        return {std::nullopt, "That file is not a private key in PEM form."};
    }
    return {text, std::nullopt};
}

bool TokenCheck::hasWebCheck(std::string_view)
{
    return false;
}

} // namespace ostrel::core
