#include "OstrelVault/VaultData.h"

#include <fmt/format.h>

namespace ostrel::vault {

using data::JSONObject;
using data::JSONValue;

namespace {

// Keys are unique here, so members are appended without set()'s search.
void add(JSONObject& object, const char* key, JSONValue value)
{
    object.members.emplace_back(key, std::move(value));
}

std::string counted(int64_t count, const char* singular, const char* plural)
{
    return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

// A secret record holding a non-empty "private_key" string, the last exact member deciding.
bool holdsKey(const std::string& secret)
{
    try {
        const JSONValue value = JSONValue::parse(secret);
        const JSONObject* object = value.objectValue();
        if (!object)
            return false;
        for (auto it = object->members.rbegin(); it != object->members.rend(); ++it) {
            if (it->key != "private_key")
                continue;
            const auto text = it->value.kind() == JSONValue::Kind::String ? it->value.stringValue() : std::nullopt;
            return text && !text->empty();
        }
    } catch (const JSONValue::ParseError&) {
    }
    return false;
}

} // namespace

UsageEntry UsageEntry::fromJson(const JSONValue& json)
{
    const JSONObject& object = json.row();
    UsageEntry entry;
    entry.at = object.time("at");
    entry.provider = object.str("provider");
    entry.kind = object.str("kind");
    entry.model = object.str("model");
    entry.tokensIn = object.integer("tokens_in", 0);
    entry.tokensOut = object.integer("tokens_out", 0);
    entry.costUsd = object.real("cost_usd");
    entry.source = object.str("source");
    return entry;
}

JSONValue UsageEntry::json() const
{
    JSONObject object;
    add(object, "at", JSONValue(at));
    add(object, "provider", JSONValue(provider));
    add(object, "kind", JSONValue(kind));
    add(object, "model", JSONValue(model));
    add(object, "tokens_in", JSONValue(tokensIn));
    add(object, "tokens_out", JSONValue(tokensOut));
    add(object, "cost_usd", JSONValue(costUsd));
    add(object, "source", JSONValue(source));
    return JSONValue(std::move(object));
}

std::string VaultSummary::description() const
{
    return fmt::format("{}, {}, {} ({}), {}, {}, {}, {}, {}", counted(hosts, "host", "hosts"),
                       counted(folders, "folder", "folders"), counted(secrets, "saved secret", "saved secrets"),
                       counted(keys, "key", "keys"), counted(snippets, "snippet", "snippets"),
                       counted(accounts, "account", "accounts"), counted(favorites, "favourite", "favourites"),
                       counted(history, "history entry", "history entries"),
                       counted(audit, "audit entry", "audit entries"));
}

VaultData::VaultData() : created(Timestamp::now()) {}

// Written member by member, each row as it comes, so the whole vault never exists twice as a
// JSON tree; the text is what one JSONObject of these members would write.
std::string VaultData::toJson() const
{
    std::string out;
    out.reserve(256 * (clients.size() + history.size() + audit.size()) + 4096);
    bool first = true;
    auto key = [&](const char* name) {
        out += first ? "{\"" : ",\"";
        out += name;
        out += "\":";
        first = false;
    };
    auto rows = [&](const char* name, const auto& list) {
        key(name);
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i)
                out += ',';
            list[i].json().write(out);
        }
        out += ']';
    };
    auto map = [&](const char* name, const auto& entries, auto&& keyText) {
        key(name);
        out += '{';
        bool firstEntry = true;
        for (const auto& [k, v] : entries) {
            if (!firstEntry)
                out += ',';
            firstEntry = false;
            JSONValue(keyText(k)).write(out);
            out += ':';
            JSONValue(v).write(out);
        }
        out += '}';
    };
    key("version");
    JSONValue(version).write(out);
    key("created");
    JSONValue(created).write(out);
    rows("folders", folders);
    rows("clients", clients);
    rows("favorites", favorites);
    rows("snippets", snippets);
    rows("accounts", accounts);
    // Guid order is the order of the lower-case texts; the byte order of UTF-8 keys is the
    // order of their scalars.
    map("secrets", secrets, [](const Guid& id) { return id.description(); });
    rows("history", history);
    rows("audit", audit);
    if (auditHead) {
        key("audit_head");
        JSONValue::obj({{"seq", auditHead->seq}, {"hash", auditHead->hash}}).write(out);
    }
    rows("known_hosts", knownHosts);
    rows("ai_usage", aiUsage);
    map("settings", settings, [](const std::string& k) { return k; });
    map("stamps", stamps, [](const std::string& k) { return k; });
    out += '}';
    return out;
}

namespace {

std::shared_ptr<VaultData> fromValue(const JSONValue& parsed)
{
    const JSONObject* root = parsed.objectValue();
    if (!root)
        throw JSONValue::ParseError("Expected a JSON object.");

    auto vault = std::make_shared<VaultData>();
    if (const JSONValue* member = root->find("version"))
        vault->version = member->intValue().value_or(1);
    if (auto stamp = root->optTime("created"))
        vault->created = *stamp;
    vault->folders = root->list<data::Folder>("folders");
    vault->clients = root->list<data::ClientRow>("clients");
    vault->favorites = root->list<data::FavoriteRow>("favorites");
    vault->snippets = root->list<data::SnippetRow>("snippets");
    vault->accounts = root->list<data::AccountRow>("accounts");
    if (const JSONValue* member = root->find("secrets"); member && member->objectValue()) {
        for (const auto& [name, value] : member->objectValue()->members) {
            auto id = Guid::parse(name);
            if (id && value.kind() == JSONValue::Kind::String)
                vault->secrets[*id] = *value.stringValue();
        }
    }
    vault->history = root->list<data::HistoryRow>("history");
    vault->audit = root->list<data::AuditEntry>("audit");
    if (const JSONValue* member = root->find("audit_head"); member && member->objectValue()) {
        const auto seq = member->objectValue()->find("seq");
        const auto hash = member->objectValue()->find("hash");
        if (seq && seq->intValue() && hash && hash->stringValue())
            vault->auditHead = AuditHead{*seq->intValue(), *hash->stringValue()};
    }
    vault->knownHosts = root->list<data::KnownHostRow>("known_hosts");
    vault->aiUsage = root->list<UsageEntry>("ai_usage");
    if (const JSONValue* member = root->find("settings"); member && member->objectValue()) {
        for (const auto& [name, value] : member->objectValue()->members)
            if (value.kind() == JSONValue::Kind::String)
                vault->settings[name] = *value.stringValue();
    }
    if (const JSONValue* member = root->find("stamps"); member && member->objectValue()) {
        for (const auto& [name, value] : member->objectValue()->members) {
            if (value.kind() != JSONValue::Kind::String)
                continue;
            if (auto stamp = Timestamp::parse(*value.stringValue()))
                vault->stamps[name] = *stamp;
        }
    }
    return vault;
}

} // namespace

std::shared_ptr<VaultData> VaultData::fromJson(std::string_view text)
{
    return fromValue(JSONValue::parse(text));
}

std::shared_ptr<VaultData> VaultData::fromJsonTaking(std::string&& text)
{
    return fromValue(JSONValue::parseTaking(std::move(text)));
}

std::shared_ptr<VaultData> VaultData::clone() const
{
    return fromJson(toJson());
}

VaultSummary VaultData::summary() const
{
    VaultSummary summary;
    for (const auto& client : clients)
        if (client.protocol != "local")
            ++summary.hosts;
    summary.folders = static_cast<int64_t>(folders.size());
    for (const auto& [id, text] : secrets)
        if (holdsKey(text))
            ++summary.keys;
    summary.secrets = static_cast<int64_t>(secrets.size());
    summary.snippets = static_cast<int64_t>(snippets.size());
    summary.accounts = static_cast<int64_t>(accounts.size());
    summary.favorites = static_cast<int64_t>(favorites.size());
    summary.history = static_cast<int64_t>(history.size());
    summary.audit = static_cast<int64_t>(audit.size());
    return summary;
}

} // namespace ostrel::vault
