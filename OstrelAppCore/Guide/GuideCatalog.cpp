#include "OstrelAppCore/Guide/GuideCatalog.h"

#include "OstrelAppCore/Help/ResourceFinder.h"
#include "OstrelPlatform/Resources.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::core {

namespace fs = std::filesystem;
using ai::JSON;
using ai::JSONObject;

namespace {

// The readers stop at the first fault; W below is the label of what is being read.
[[noreturn]] void fail(const std::string& message)
{
    throw GuideParseError(message);
}

std::string inQuotes(std::string_view key)
{
    return "\"" + std::string(key) + "\"";
}

// A member that is missing or JSON null.
const JSON* present(const JSONObject& object, std::string_view key)
{
    const JSON* value = object.find(key);
    return value == nullptr || value->isNull() ? nullptr : value;
}

template <size_t N>
void only(const JSONObject& object, const std::array<std::string_view, N>& allowed, const std::string& label)
{
    for (const auto& member : object.members())
        if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end())
            fail(label + " has a field it should not have (" + inQuotes(member.key) + ").");
}

int64_t readInt(const JSONObject& object, std::string_view key, const std::string& label)
{
    const JSON* value = present(object, key);
    if (value == nullptr || value->kind() != JSON::Kind::Int)
        fail(label + " needs " + inQuotes(key) + " as a whole number.");
    return *value->intCase();
}

std::optional<std::string> readOptStr(const JSONObject& object, std::string_view key, const std::string& label)
{
    const JSON* value = present(object, key);
    if (value == nullptr)
        return std::nullopt;
    if (!value->isString())
        fail(label + ": " + inQuotes(key) + " must be text.");
    return *value->stringPointer();
}

std::string readStr(const JSONObject& object, std::string_view key, const std::string& label)
{
    auto value = readOptStr(object, key, label);
    if (!value)
        fail(label + " needs " + inQuotes(key) + ".");
    return std::move(*value);
}

std::optional<std::vector<std::string>> readStrings(const JSONObject& object, std::string_view key,
                                                    const std::string& label)
{
    const JSON* value = present(object, key);
    if (value == nullptr)
        return std::nullopt;
    if (!value->isArray())
        fail(label + ": " + inQuotes(key) + " must be a list.");
    std::vector<std::string> out;
    for (const JSON& item : value->items()) {
        if (!item.isString())
            fail(label + ": " + inQuotes(key) + " must be a list of text.");
        out.push_back(*item.stringPointer());
    }
    return out;
}

std::vector<const JSONObject*> readList(const JSONObject& object, std::string_view key, const std::string& label)
{
    const JSON* value = present(object, key);
    if (value == nullptr)
        return {};
    if (!value->isArray())
        fail(label + ": " + inQuotes(key) + " must be a list.");
    std::vector<const JSONObject*> out;
    for (const JSON& item : value->items()) {
        if (!item.isObject())
            fail(label + ": an item of " + inQuotes(key) + " is not an object.");
        out.push_back(item.objectValue());
    }
    return out;
}

std::optional<GuideElement> readElement(const JSONObject& owner, const std::string& label)
{
    const JSON* value = present(owner, "element");
    if (value == nullptr)
        return std::nullopt;
    if (!value->isObject())
        fail(label + ": \"element\" must be an object.");
    const JSONObject& object = *value->objectValue();
    const std::string inner = label + " element";
    only(object, std::array<std::string_view, 3>{"role", "name", "selector"}, inner);
    GuideElement element;
    element.role = readStr(object, "role", inner);
    element.name = readStr(object, "name", inner);
    element.selector = readOptStr(object, "selector", inner);
    return element;
}

GuideStep readStep(const JSONObject& object)
{
    only(object, std::array<std::string_view, 5>{"id", "text", "urlPattern", "element", "confirmed"}, "a step");
    GuideStep step;
    step.id = readStr(object, "id", "a step");
    const std::string label = "step " + step.id;
    if (const JSON* confirmed = present(object, "confirmed")) {
        if (confirmed->kind() != JSON::Kind::Bool)
            fail(label + ": \"confirmed\" must be true or false.");
        step.confirmed = confirmed->isTrue();
    }
    step.text = readStr(object, "text", label);
    step.urlPattern = readOptStr(object, "urlPattern", label);
    step.element = readElement(object, label);
    return step;
}

GuideRule readRule(const JSONObject& object)
{
    only(object,
         std::array<std::string_view, 8>{"id", "kind", "severity", "message", "step", "element", "values",
                                         "notSetValues"},
         "a rule");
    GuideRule rule;
    rule.id = readStr(object, "id", "a rule");
    const std::string label = "rule " + rule.id;
    rule.kind = readStr(object, "kind", label);
    rule.severity = readStr(object, "severity", label);
    rule.message = readStr(object, "message", label);
    rule.step = readOptStr(object, "step", label);
    rule.element = readElement(object, label);
    rule.values = readStrings(object, "values", label);
    rule.notSetValues = readStrings(object, "notSetValues", label);
    return rule;
}

// The file's text, or the reason it cannot be had.
struct FileText {
    std::optional<std::string> text;
    std::string reason;
};

FileText readFile(const fs::path& path)
{
    const auto failed = [](const char* what) {
        return FileText{std::nullopt, std::string(what) + " (" + std::strerror(errno) + ")."};
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed("the file could not be opened");
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            FileText result = failed("the file could not be read");
            ::close(fd);
            return result;
        }
        if (got == 0)
            break;
        text.append(buffer, size_t(got));
    }
    ::close(fd);
    if (!platform::Text::isValidUtf8(text))
        return FileText{std::nullopt, "the file is not UTF-8 text."};
    return FileText{std::move(text), {}};
}

} // namespace

GuideCatalog::GuideCatalog(std::vector<Guide> guides, std::vector<std::string> errors)
    : m_guides(std::move(guides)), m_errors(std::move(errors))
{
}

const Guide* GuideCatalog::find(const std::optional<std::string>& service) const
{
    if (!service)
        return nullptr;
    for (const auto& guide : m_guides)
        if (guide.service == *service)
            return &guide;
    return nullptr;
}

std::optional<fs::path> GuideCatalog::folder(const std::optional<fs::path>& resources, const std::vector<fs::path>& starts)
{
    return ResourceFinder::find(resourceFolder, resources, repositoryFolder, starts, 8);
}

GuideCatalog GuideCatalog::load(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".json"))
            names.push_back(name);
    }
    if (error)
        names.clear();
    std::sort(names.begin(), names.end());

    std::vector<Guide> guides;
    std::vector<std::string> errors;
    for (const auto& name : names) {
        const FileText file = readFile(folder / name);
        if (!file.text) {
            errors.push_back(name + ": " + file.reason);
            continue;
        }
        try {
            guides.push_back(parse(*file.text));
        } catch (const GuideParseError& fault) {
            errors.push_back(name + ": " + fault.message());
        }
    }
    return GuideCatalog(std::move(guides), std::move(errors));
}

Guide GuideCatalog::parse(std::string_view text)
{
    const auto parsed = JSON::parse(text);
    if (!parsed || !parsed->isObject())
        fail("The guide is not a JSON object.");
    const JSONObject& top = *parsed->objectValue();
    const std::string label = "the guide";
    only(top,
         std::array<std::string_view, 12>{"format", "service", "name", "tokenKind", "sites", "startUrl", "helpTopic",
                                          "lastChecked", "sources", "notes", "steps", "rules"},
         label);
    Guide guide;
    guide.format = readInt(top, "format", label);
    guide.service = readStr(top, "service", label);
    guide.name = readStr(top, "name", label);
    guide.tokenKind = readStr(top, "tokenKind", label);
    guide.sites = readStrings(top, "sites", label).value_or(std::vector<std::string>{});
    guide.startUrl = readStr(top, "startUrl", label);
    guide.helpTopic = readStr(top, "helpTopic", label);
    guide.lastChecked = readStr(top, "lastChecked", label);
    guide.sources = readStrings(top, "sources", label).value_or(std::vector<std::string>{});
    guide.notes = readStr(top, "notes", label);
    for (const JSONObject* step : readList(top, "steps", label))
        guide.steps.push_back(readStep(*step));
    for (const JSONObject* rule : readList(top, "rules", label))
        guide.rules.push_back(readRule(*rule));
    return guide;
}

std::shared_ptr<const GuideCatalog> GuideCatalog::shipped()
{
    static const std::shared_ptr<const GuideCatalog> catalog = [] {
        const auto found = folder(platform::Resources::folder(), ResourceFinder::defaultStarts());
        return std::make_shared<const GuideCatalog>(found ? load(*found) : GuideCatalog());
    }();
    return catalog;
}

std::string GuideCatalog::warning(const Guide& guide)
{
    std::vector<std::string> hosts;
    for (const auto& site : guide.sites) {
        std::string host = site.starts_with("*.") ? site.substr(2) : site;
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(std::move(host));
    }
    std::string list;
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0)
            list += i + 1 == hosts.size() ? " and " : ", ";
        list += hosts[i];
    }
    return "Ostrel wants to read " + list
        + ". To guide you to the token page and check your settings. It never reads, copies or sends the token."
          " Access ends when the guide finishes.";
}

} // namespace ostrel::core
