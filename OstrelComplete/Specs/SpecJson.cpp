#include "OstrelComplete/Specs/SpecJson.h"

namespace ostrel::complete::SpecJson {

using data::JSONObject;
using data::JSONValue;

namespace {

std::vector<SpecSuggestionPtr> suggestions(const JSONObject* object, std::string_view key)
{
    std::vector<SpecSuggestionPtr> out;
    const JSONValue* list = member(object, key);
    const JSONValue::Array* array = list ? list->arrayValue() : nullptr;
    if (!array)
        return out;
    for (const auto& entry : *array) {
        auto suggestion = std::make_shared<SpecSuggestion>();
        if (const auto text = entry.stringValue(); text && entry.kind() == JSONValue::Kind::String) {
            suggestion->names = {fromUtf8(*text)};
        } else if (const JSONObject* fields = entry.objectValue()) {
            suggestion->names = strings(fields, "name");
            suggestion->description = str(fields, "description");
            suggestion->insertValue = str(fields, "insertValue");
            suggestion->displayName = str(fields, "displayName");
            suggestion->hidden = boolean(fields, "hidden");
        }
        out.push_back(std::move(suggestion));
    }
    return out;
}

template <class Ptr, class Read>
std::vector<Ptr> entries(const JSONObject* object, std::string_view key, Read read)
{
    std::vector<Ptr> out;
    const JSONValue* list = member(object, key);
    const JSONValue::Array* array = list ? list->arrayValue() : nullptr;
    if (!array)
        return out;
    out.reserve(array->size());
    for (const auto& entry : *array)
        out.push_back(read(entry));
    return out;
}

} // namespace

const JSONValue* member(const JSONObject* object, std::string_view key)
{
    if (!object)
        return nullptr;
    for (auto it = object->members.rbegin(); it != object->members.rend(); ++it)
        if (it->key == key)
            return it->value.isNull() ? nullptr : &it->value;
    return nullptr;
}

std::vector<Text> strings(const JSONObject* object, std::string_view key)
{
    const JSONValue* value = member(object, key);
    if (!value)
        return {};
    if (value->kind() == JSONValue::Kind::String)
        return {fromUtf8(*value->stringValue())};
    std::vector<Text> out;
    if (const auto* array = value->arrayValue()) {
        out.reserve(array->size());
        for (const auto& element : *array)
            out.push_back(element.kind() == JSONValue::Kind::String ? fromUtf8(*element.stringValue()) : Text());
    }
    return out;
}

std::optional<Text> str(const JSONObject* object, std::string_view key)
{
    const JSONValue* value = member(object, key);
    if (!value || value->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return fromUtf8(*value->stringValue());
}

bool isTrue(const JSONValue* value)
{
    return value && value->kind() == JSONValue::Kind::Bool && *value->boolValue();
}

bool boolean(const JSONObject* object, std::string_view key) { return isTrue(member(object, key)); }

SpecArgPtr arg(const JSONValue& value)
{
    const JSONObject* object = value.objectValue();
    SpecArgFields fields;
    fields.name = str(object, "name");
    fields.description = str(object, "description");
    fields.isOptional = boolean(object, "isOptional");
    fields.isVariadic = boolean(object, "isVariadic");
    fields.templates = strings(object, "template");
    fields.suggestions = suggestions(object, "suggestions");
    fields.generator = boolean(object, "generator");
    fields.isCommand = boolean(object, "isCommand");
    fields.isScript = boolean(object, "isScript");
    fields.defaultValue = str(object, "default");
    return std::make_shared<SpecArg>(std::move(fields));
}

SpecOptionPtr option(const JSONValue& value)
{
    const JSONObject* object = value.objectValue();
    SpecOptionFields fields;
    fields.names = strings(object, "name");
    fields.description = str(object, "description");
    fields.args = entries<SpecArgPtr>(object, "args", arg);
    fields.isRequired = boolean(object, "isRequired");
    fields.isPersistent = boolean(object, "isPersistent");
    fields.exclusiveOn = strings(object, "exclusiveOn");
    fields.dependsOn = strings(object, "dependsOn");
    fields.separator = str(object, "separator").value_or(u"=");
    if (const JSONValue* separatorFlag = member(object, "requiresSeparator")) {
        if (isTrue(separatorFlag)) {
            fields.requiresSeparator = true;
        } else if (separatorFlag->kind() == JSONValue::Kind::String) {
            fields.requiresSeparator = true;
            fields.separator = fromUtf8(*separatorFlag->stringValue());
        }
    }
    if (const JSONValue* repeatable = member(object, "isRepeatable")) {
        if (repeatable->kind() == JSONValue::Kind::Bool)
            fields.isRepeatable = *repeatable->boolValue();
        else
            fields.isRepeatable = repeatable->kind() == JSONValue::Kind::Number;
    }
    fields.hidden = boolean(object, "hidden");
    fields.deprecated = boolean(object, "deprecated");
    return std::make_shared<SpecOption>(std::move(fields));
}

SpecCommandPtr command(const JSONValue& value)
{
    const JSONObject* object = value.objectValue();
    SpecCommandFields fields;
    fields.names = strings(object, "name");
    fields.description = str(object, "description");
    fields.subcommands = entries<SpecCommandPtr>(object, "subcommands", command);
    fields.options = entries<SpecOptionPtr>(object, "options", option);
    fields.args = entries<SpecArgPtr>(object, "args", arg);
    fields.additionalSuggestions = suggestions(object, "additionalSuggestions");
    fields.loadSpec = str(object, "loadSpec");
    fields.generator = boolean(object, "generator");
    fields.hidden = boolean(object, "hidden");
    fields.deprecated = boolean(object, "deprecated");
    fields.requiresSubcommand = boolean(object, "requiresSubcommand");
    const JSONValue* directives = member(object, "parserDirectives");
    const JSONObject* directiveObject = directives ? directives->objectValue() : nullptr;
    fields.posixNoncompliantFlags = boolean(directiveObject, "flagsArePosixNoncompliant");
    fields.optionsMustPrecedeArguments = boolean(directiveObject, "optionsMustPrecedeArguments");
    return std::make_shared<SpecCommand>(std::move(fields));
}

SpecCommandPtr parse(std::string_view bytes) { return command(JSONValue::parse(bytes)); }

} // namespace ostrel::complete::SpecJson
