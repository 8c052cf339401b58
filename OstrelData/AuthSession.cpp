#include "OstrelData/AuthSession.h"

namespace ostrel::data {

std::vector<MfaFactor> MfaFactor::parseList(const JSONValue* value)
{
    std::vector<MfaFactor> factors;
    const auto* array = value ? value->arrayValue() : nullptr;
    if (!array)
        return factors;
    const auto text = [](const JSONObject& object, std::string_view key) -> std::optional<std::string> {
        const JSONValue* member = object.find(key);
        return member ? member->stringValue() : std::nullopt;
    };
    for (const auto& element : *array) {
        const JSONObject* object = element.objectValue();
        if (!object)
            continue;
        auto id = text(*object, "id");
        if (!id || id->empty())
            continue;
        MfaFactor factor;
        factor.id = std::move(*id);
        factor.type = text(*object, "factor_type").value_or(text(*object, "type").value_or(""));
        factor.status = text(*object, "status").value_or("");
        factor.friendlyName = text(*object, "friendly_name");
        factors.push_back(std::move(factor));
    }
    return factors;
}

} // namespace ostrel::data
