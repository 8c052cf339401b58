#include "OstrelAppCore/Guide/GuideMessages.h"

#include "OstrelPlatform/Regex.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>

namespace ostrel::core {

using ai::JSON;
using ai::JSONObject;
using platform::Regex;

namespace {

using Detail = std::optional<std::string>;

const Regex& namePattern()
{
    static const Regex pattern("^[A-Za-z0-9][A-Za-z0-9 ._()\\-]{0,39}$");
    return pattern;
}

const Regex& idPattern()
{
    static const Regex pattern("^[a-z0-9]+(-[a-z0-9]+)*$");
    return pattern;
}

const Regex& scopePattern()
{
    static const Regex pattern("^[A-Za-z0-9][A-Za-z0-9 :_.,()/+\\-]{0,63}$");
    return pattern;
}

const Regex& endPattern()
{
    static const Regex pattern("^(finished|cancelled)$");
    return pattern;
}

bool contains(const std::vector<std::string>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

const JSON* presentMember(const JSONObject& object, std::string_view key)
{
    const JSON* value = object.find(key);
    return value == nullptr || value->isNull() ? nullptr : value;
}

Detail only(const JSONObject& message, std::initializer_list<std::string_view> allowed)
{
    for (const auto& member : message.members())
        if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end())
            return "an unexpected field";
    return std::nullopt;
}

enum class Need { Optional, Required };

// Presence, then text, then the pattern; the caller adds any comparison with the guide.
Detail member(const JSONObject& message, std::string_view key, std::string_view label, Need need, const Regex& pattern)
{
    const JSON* value = presentMember(message, key);
    if (value == nullptr)
        return need == Need::Required ? Detail("the " + std::string(label) + " is missing") : std::nullopt;
    if (!value->isString())
        return "the " + std::string(label) + " is not text";
    if (!pattern.matches(*value->stringPointer()))
        return "the " + std::string(label) + " is not a plain value";
    return std::nullopt;
}

Detail stepReachedStep(const JSONObject& message, const Guide* guide)
{
    if (auto detail = member(message, "step", "step", Need::Required, idPattern()))
        return detail;
    const std::string& step = *message.find("step")->stringPointer();
    if (guide && std::none_of(guide->steps.begin(), guide->steps.end(), [&](const GuideStep& s) { return s.id == step; }))
        return "the step is not one of this guide's";
    return std::nullopt;
}

Detail reasonMember(const JSONObject& message)
{
    const JSON* value = message.find("reason");
    if (value == nullptr)
        return std::nullopt;
    if (value->isNull())
        return "the reason is missing";
    if (!value->isString())
        return "the reason is not text";
    if (!endPattern().matches(*value->stringPointer()))
        return "the reason is not a plain value";
    return std::nullopt;
}

Detail checkNames(const JSON* names, const std::string& status)
{
    if (names == nullptr || names->isNull())
        return std::nullopt;
    if (!names->isArray() || names->items().size() > 20)
        return "the names are not a short list";
    for (const auto& name : names->items())
        if (!name.isString() || !scopePattern().matches(*name.stringPointer()))
            return "a name is not a plain scope or permission name";
    if (!names->items().empty() && (status == "ok" || status == "notSet" || status == "unknown"))
        return "this status takes no names";
    return std::nullopt;
}

Detail checkResult(const JSON& item, const Guide* guide)
{
    if (!item.isObject())
        return "a result is not an object";
    const JSONObject& result = *item.objectValue();
    if (auto detail = only(result, {"rule", "status", "names"}))
        return detail;
    if (auto detail = member(result, "rule", "rule", Need::Required, idPattern()))
        return detail;
    const std::string& rule = *result.find("rule")->stringPointer();
    if (guide && std::none_of(guide->rules.begin(), guide->rules.end(), [&](const GuideRule& r) { return r.id == rule; }))
        return "a result names a rule that is not in the guide";
    const JSON* status = presentMember(result, "status");
    if (status == nullptr || !status->isString() || !contains(GuideMessages::statuses(), *status->stringPointer()))
        return "a result has an unknown status";
    return checkNames(result.find("names"), *status->stringPointer());
}

Detail checkResults(const JSON* value, const Guide* guide)
{
    if (value == nullptr || !value->isArray())
        return "the results are missing";
    const auto& items = value->items();
    if (items.empty() || items.size() > 50)
        return "the results list is empty or too long";
    for (const auto& item : items)
        if (auto detail = checkResult(item, guide))
            return detail;
    return std::nullopt;
}

// The schema of each kind; none means it passes its own members.
Detail checkKind(const std::string& type, const JSONObject& message, const Guide* guide)
{
    if (type == GuideMessages::Kind::hello) {
        if (auto d = only(message, {"type", "v", "extension", "version"}))
            return d;
        if (auto d = member(message, "extension", "extension", Need::Optional, namePattern()))
            return d;
        return member(message, "version", "version", Need::Optional, namePattern());
    }
    if (type == GuideMessages::Kind::guideRequest) {
        if (auto d = only(message, {"type", "v", "service", "step"}))
            return d;
        if (auto d = member(message, "service", "service", Need::Required, idPattern()))
            return d;
        return member(message, "step", "step", Need::Optional, idPattern());
    }
    if (type == GuideMessages::Kind::stepReached) {
        if (auto d = only(message, {"type", "v", "service", "step"}))
            return d;
        if (auto d = member(message, "service", "service", Need::Required, idPattern()))
            return d;
        return stepReachedStep(message, guide);
    }
    if (type == GuideMessages::Kind::settingsReport) {
        if (auto d = only(message, {"type", "v", "service", "step", "results"}))
            return d;
        if (auto d = member(message, "service", "service", Need::Required, idPattern()))
            return d;
        if (auto d = member(message, "step", "step", Need::Optional, idPattern()))
            return d;
        return checkResults(message.find("results"), guide);
    }
    if (type == GuideMessages::Kind::end) {
        if (auto d = only(message, {"type", "v", "reason"}))
            return d;
        return reasonMember(message);
    }
    return "an unknown message type";
}

Detail checkCommon(const std::string& type, const JSONObject& message, const Guide* guide)
{
    if (const JSON* v = presentMember(message, "v"); v != nullptr && !(*v == JSON(GuideMessages::version)))
        return "an unsupported version";
    if (guide && (type == GuideMessages::Kind::stepReached || type == GuideMessages::Kind::settingsReport)) {
        const JSON* service = message.find("service");
        if (service && service->isString() && *service->stringPointer() != guide->service)
            return "a message about another service";
    }
    return std::nullopt;
}

std::optional<GuideRefusal> secretRefusal(const JSONObject& message)
{
    const JSON whole(message);
    if (auto reason = GuideGuard::check(&whole, 0))
        return GuideRefusal("A message looked like it held a secret: " + *reason + ".");
    return std::nullopt;
}

} // namespace

const std::vector<std::string>& GuideMessages::statuses()
{
    static const std::vector<std::string> list = {"ok", "missing", "notSet", "tooBroad", "unknown"};
    return list;
}

const std::vector<std::string>& GuideMessages::endReasons()
{
    static const std::vector<std::string> list = {"finished", "cancelled", "timeout", "error",
                                                  "noSession", "notStarted", "refused"};
    return list;
}

std::string GuideMessages::internetTime(std::chrono::system_clock::time_point moment)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(moment));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

JSONObject GuideMessages::guideFor(const Guide& guide, const std::optional<std::string>& step,
                                   std::chrono::system_clock::time_point expires, GuideDay today)
{
    JSON::Array origins;
    for (const auto& origin : guide.origins())
        origins.emplace_back(origin);
    JSONObject out;
    out.set("type", JSON(Kind::guide));
    out.set("v", JSON(version));
    out.set("service", JSON(guide.service));
    out.set("guide", JSON(guide.json()));
    out.set("startUrl", JSON(guide.startUrl));
    out.set("permission", JSON{{"origins", JSON(std::move(origins))}});
    out.set("step", step ? JSON(*step) : JSON(nullptr));
    out.set("expiresAt", JSON(internetTime(expires)));
    out.set("stale", JSON(guide.isStale(today)));
    return out;
}

JSONObject GuideMessages::end(std::string_view reason, const std::optional<std::string>& error)
{
    JSONObject out;
    out.set("type", JSON(Kind::end));
    out.set("v", JSON(version));
    out.set("reason", JSON(reason));
    if (error)
        out.set("error", JSON(*error));
    return out;
}

std::optional<GuideRefusal> GuideMessages::checkFromExtension(const JSONObject& message, const Guide* guide)
{
    if (auto refusal = secretRefusal(message))
        return refusal;
    const JSON* type = message.find("type");
    if (type == nullptr || !type->isString())
        return GuideRefusal("A message had no type.");
    Detail detail = checkKind(*type->stringPointer(), message, guide);
    if (!detail)
        detail = checkCommon(*type->stringPointer(), message, guide);
    if (detail)
        return GuideRefusal("A message was refused: " + *detail + ".");
    return std::nullopt;
}

std::optional<GuideRefusal> GuideMessages::checkToExtension(const JSONObject& message)
{
    if (auto refusal = secretRefusal(message))
        return refusal;
    const JSON* type = message.find("type");
    if (type == nullptr || !type->isString())
        return GuideRefusal("An outgoing message was refused: an unknown type.");
    const std::string& kind = *type->stringPointer();
    if (kind == Kind::end) {
        if (only(message, {"type", "v", "reason", "error"}))
            return GuideRefusal("An outgoing message was refused: an unexpected field.");
        const JSON* reason = message.find("reason");
        if (reason == nullptr || !reason->isString() || !contains(endReasons(), *reason->stringPointer()))
            return GuideRefusal("An outgoing message was refused: an unknown reason.");
        return std::nullopt;
    }
    if (kind == Kind::guide) {
        if (only(message, {"type", "v", "service", "guide", "startUrl", "permission", "step", "expiresAt", "stale"}))
            return GuideRefusal("An outgoing message was refused: an unexpected field.");
        return std::nullopt;
    }
    return GuideRefusal("An outgoing message was refused: an unknown type.");
}

} // namespace ostrel::core
