#include "OstrelAppCore/Control/ControlListing.h"

#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAI/Json/JSON.h"

#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/TimeZone.h"

#include <cmath>
#include <ctime>

#include <algorithm>
#include <map>

namespace ostrel::core {

namespace ControlListing {

namespace {

using ai::JSON;
using platform::Text::lowercased;

std::string_view trimmedSpacesAndTabs(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string searchText(const std::optional<std::string>& query)
{
    return query ? lowercased(trimmedSpacesAndTabs(*query)) : std::string();
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

template <class Row, class Key> void sortByName(std::vector<Row>& rows, Key key)
{
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return platform::Text::compareCaseInsensitive(key(a), key(b)) < 0;
    });
}

// A secret the person once typed on a command line or into a snippet, in a client's tab or in a
// shell here (sshpass -p, sudo -S), may be any client's. Keys are left to the PEM rule: nobody
// types one, and their many forms would make every listing slow. Short secrets are left too:
// every "admin" or "test" in the listing would be masked.
std::vector<std::string> typedSecrets(Workspace& workspace)
{
    std::vector<std::string> out;
    for (const auto& client : workspace.clients())
        if (const auto saved = workspace.secret(client, SecretRead::Unrecorded))
            for (const auto& value : {saved->password, saved->passphrase, saved->proxyPassword})
                if (value && value->size() >= 8)
                    out.push_back(*value);
    return out;
}

// Masks the texts in one pass, joined by line breaks (no piece of a secret spans one); should a
// secret holding a line break take one with it, each text is masked alone.
void maskEach(const std::vector<std::string*>& texts, const std::vector<std::string>& secrets)
{
    if (secrets.empty() || texts.empty())
        return;
    const auto breaks = [](const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); };
    std::string all;
    size_t expected = 0;
    for (const std::string* text : texts) {
        all += *text + "\n";
        expected += breaks(*text) + 1;
    }
    const std::string masked = ControlElevation::hide(all, secrets);
    if (breaks(masked) != expected) {
        for (std::string* text : texts)
            *text = ControlElevation::hide(*text, secrets);
        return;
    }
    size_t at = 0;
    for (std::string* text : texts) {
        size_t end = at;
        for (size_t left = breaks(*text) + 1; left > 0; --left)
            end = masked.find('\n', end) + 1;
        *text = masked.substr(at, end - 1 - at);
        at = end;
    }
}

} // namespace

std::string clients(const Workspace& workspace, const std::optional<std::string>& query)
{
    std::map<data::Guid, std::string> folders;
    for (const auto& folder : workspace.folders())
        folders[folder.id] = folder.name;
    const std::string search = searchText(query);
    std::vector<data::ClientRow> rows = workspace.clients();
    sortByName(rows, [](const data::ClientRow& row) -> const std::string& { return row.name; });
    const platform::TimeZone zone = platform::TimeZone::current();
    JSON::Array out;
    for (const auto& row : rows) {
        const auto folder = row.folderId ? folders.find(*row.folderId) : folders.end();
        const std::string folderName = folder == folders.end() ? std::string() : folder->second;
        if (!search.empty() && !contains(lowercased(row.name), search) && !contains(lowercased(row.host.value_or("")), search)
            && !contains(lowercased(folderName), search) && !contains(lowercased(row.username.value_or("")), search))
            continue;
        ai::JSONObject object{{"id", row.id.description()}, {"name", row.name}, {"protocol", row.protocol},
                              {"address", row.address()}};
        if (!folderName.empty())
            object.set("folder", JSON(folderName));
        object.set("login_saved", JSON(row.credentialId.has_value()));
        // What run_command's "elevated" needs: the person's sudo setting for this client.
        if (row.protocol == "ssh")
            object.set("elevation", JSON(ControlElevation::label(row.settings(), data::Timestamp::now(), zone)));
        out.push_back(JSON(std::move(object)));
    }
    if (!out.empty())
        return JSON(std::move(out)).text();
    if (!search.empty())
        return "No saved client matches \"" + query.value_or("") + "\".";
    return "No clients are saved in Ostrel.";
}

std::string snippets(Workspace& workspace)
{
    std::vector<data::SnippetRow> rows = workspace.snippets();
    std::vector<std::string*> texts;
    for (auto& row : rows)
        texts.insert(texts.end(), {&row.name, &row.description, &row.body});
    maskEach(texts, typedSecrets(workspace));
    JSON::Array out;
    for (const auto& row : rows)
        out.push_back(JSON{{"id", row.id.description()}, {"name", row.name}, {"description", row.description}, {"body", row.body}});
    return out.empty() ? "No snippets are saved." : JSON(std::move(out)).text();
}

std::string accounts(const Workspace& workspace)
{
    std::vector<data::AccountRow> rows = workspace.accounts();
    sortByName(rows, [](const data::AccountRow& row) -> const std::string& { return row.label; });
    JSON::Array out;
    for (const auto& row : rows) {
        ai::JSONObject object{{"id", row.id.description()}, {"label", row.label}, {"service", row.service}};
        if (!row.host.empty())
            object.set("host", JSON(row.host));
        if (!row.username.empty())
            object.set("username", JSON(row.username));
        if (row.mode)
            object.set("mode", JSON(*row.mode));
        object.set("usable_here", JSON(workspace.canUse(row)));
        out.push_back(JSON(std::move(object)));
    }
    return out.empty() ? "No accounts are saved in Ostrel." : JSON(std::move(out)).text();
}

std::string history(Workspace& workspace, const std::optional<std::string>& query, int64_t limit)
{
    const std::string search = searchText(query);
    std::map<data::Guid, std::string> names;
    const std::vector<std::string> secrets = typedSecrets(workspace);
    for (const auto& client : workspace.clients())
        names[client.id] = client.name;
    std::vector<data::HistoryRow> rows = workspace.history(2000);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
    std::vector<std::string*> commands;
    for (auto& row : rows)
        commands.push_back(&row.command);
    maskEach(commands, secrets);
    const auto wanted = static_cast<size_t>(std::clamp<int64_t>(limit, 1, 200));
    std::string out;
    size_t kept = 0;
    for (const auto& row : rows) {
        if (kept == wanted)
            break;
        if (!search.empty() && !contains(lowercased(row.command), search))
            continue;
        const auto name = row.clientId ? names.find(*row.clientId) : names.end();
        out += (kept ? "\n" : "") + std::string("[") + (name == names.end() ? "this computer" : name->second) + "] " + row.command;
        ++kept;
    }
    if (kept > 0)
        return out;
    if (!search.empty())
        return "No command in the history contains \"" + query.value_or("") + "\".";
    return "The command history is empty.";
}

data::ClientRow client(const Workspace& workspace, const std::optional<std::string>& given)
{
    const std::string reference(trimmedSpacesAndTabs(given.value_or("")));
    if (reference.empty())
        throw ControlError("Say which client (its id or name from list_clients).");
    const std::vector<data::ClientRow> rows = workspace.clients();
    for (const auto& row : rows)
        if (platform::Text::asciiLowercased(row.id.description()) == platform::Text::asciiLowercased(reference))
            return row;
    std::vector<const data::ClientRow*> named;
    for (const auto& row : rows)
        if (platform::Text::equalsCaseInsensitive(row.name, reference))
            named.push_back(&row);
    if (named.empty())
        throw ControlError("No saved client has the id or name \"" + reference + "\". Use list_clients.");
    if (named.size() > 1)
        throw ControlError("More than one saved client is called \"" + reference + "\". Use its id from list_clients.");
    return *named.front();
}


data::AccountRow account(const Workspace& workspace, const std::optional<std::string>& given)
{
    const std::string reference(trimmedSpacesAndTabs(given.value_or("")));
    if (reference.empty())
        throw ControlError("Say which account (its id or label from list_accounts).");
    const std::vector<data::AccountRow> rows = workspace.accounts();
    for (const auto& row : rows)
        if (platform::Text::asciiLowercased(row.id.description()) == platform::Text::asciiLowercased(reference))
            return row;
    std::vector<const data::AccountRow*> named;
    for (const auto& row : rows)
        if (platform::Text::equalsCaseInsensitive(row.label, reference))
            named.push_back(&row);
    if (named.empty())
        throw ControlError("No saved account has the id or label \"" + reference + "\". Use list_accounts.");
    if (named.size() > 1)
        throw ControlError("More than one saved account is called \"" + reference + "\". Use its id from list_accounts.");
    return *named.front();
}

std::string clientMessage(const data::ClientRow& client, const data::Timestamp& now)
{
    std::string text = "It asked to use the saved client " + client.name + " (" + client.address()
        + "). It will be able to open sessions on it, run commands, read and change files there and open tunnels, "
          "signed in with the login you saved, and copy files between it and this computer: it reads and writes files "
          "of this computer too, though never your keys, credential stores or Ostrel's own folders, and a start-up "
          "file only when you allow it each time. It does not see the password or key.";
    if (ControlElevation::state(client.settings(), now) == ControlElevation::State::Active)
        text += "\n\nElevation is ON for this client: it can also run commands as root, through sudo rules that ask no "
                "password. Ostrel never gives it the saved password.";
    return text;
}

std::string files(const std::vector<sessions::RemoteFileEntry>& entries, const std::string& path)
{
    if (entries.empty())
        return path + " is empty.";
    std::string out = path;
    for (const auto& entry : FileListing::arrange(entries, FileSort::name, true, true)) {
        const char type = entry.isDirectory ? 'd' : entry.isLink ? 'l' : '-';
        const auto seconds = static_cast<std::time_t>(std::floor(entry.modified.time_since_epoch().count()));
        std::tm parts{};
        ::localtime_r(&seconds, &parts);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &parts);
        std::string size = std::to_string(entry.size);
        if (size.size() < 10)
            size.insert(0, 10 - size.size(), ' ');
        out += "\n" + std::string(1, type) + sessions::UnixPermissions::format(entry.permissions) + "  " + size + "  " + when
            + "  " + entry.name + (entry.isDirectory ? "/" : "");
    }
    return out;
}

bool enabled(const Workspace& workspace)
{
    return workspace.setting(enabledSetting) != "off";
}

} // namespace ControlListing

} // namespace ostrel::core
