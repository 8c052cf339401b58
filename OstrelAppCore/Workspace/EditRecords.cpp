#include "OstrelAppCore/Workspace/EditRecords.h"

namespace ostrel::core {

using data::JSONObject;
using data::JSONValue;

namespace {

const JSONObject& objectOrEmpty(const JSONValue& json)
{
    static const JSONObject empty;
    const JSONObject* object = json.objectValue();
    return object ? *object : empty;
}

std::vector<std::string> envTexts(const std::optional<std::vector<EnvPair>>& env)
{
    std::vector<std::string> texts;
    if (env)
        for (const auto& pair : *env)
            texts.push_back(pair.key + "=" + pair.value);
    return texts;
}

} // namespace

ClientSecret ClientSecret::fromJson(const JSONValue& json)
{
    const JSONObject& object = objectOrEmpty(json);
    return ClientSecret{object.optStr("password"), object.optStr("private_key"), object.optStr("passphrase"),
                        object.optStr("proxy_password")};
}

JSONValue ClientSecret::json() const
{
    JSONObject object;
    object.put("password", password);
    object.put("private_key", privateKey);
    object.put("passphrase", passphrase);
    object.put("proxy_password", proxyPassword);
    return JSONValue(std::move(object));
}

bool ClientSecret::isEmpty() const
{
    return !password && !privateKey && !passphrase && !proxyPassword;
}

AccountSecret AccountSecret::fromJson(const JSONValue& json)
{
    const JSONObject& object = objectOrEmpty(json);
    AccountSecret secret{object.optStr("private_key"), object.optStr("token"), std::nullopt};
    if (const JSONValue* env = object.find("env"); env && env->objectValue()) {
        std::vector<EnvPair> pairs;
        for (const auto& member : env->objectValue()->members)
            if (auto value = member.value.stringValue())
                pairs.push_back({member.key, std::move(*value)});
        secret.env = std::move(pairs);
    }
    return secret;
}

JSONValue AccountSecret::json() const
{
    JSONObject object;
    object.put("private_key", privateKey);
    object.put("token", token);
    if (env) {
        JSONObject values;
        for (const auto& pair : *env)
            values.set(pair.key, JSONValue(pair.value));
        object.set("env", JSONValue(std::move(values)));
    }
    return JSONValue(std::move(object));
}

bool operator==(const AccountSecret& a, const AccountSecret& b)
{
    return a.privateKey == b.privateKey && a.token == b.token && envTexts(a.env) == envTexts(b.env);
}

} // namespace ostrel::core
