// The demo vault's seed: everything goes through the ordinary workspace operations, so each
// item gets its change stamp, save, audit entry and notification, the favourite included.

#include "OstrelAppCore/Demo/DemoContent.h"

#include "OstrelAppCore/Workspace/Workspace.h"

#include <exception>
#include <optional>
#include <string>

namespace ostrel::core::DemoContent {

namespace {

struct SeedClient {
    const char* name;
    const char* host;
    int64_t port;
    const char* user;
    bool inServers;
    std::optional<std::string> color;
};

} // namespace

void seed(Workspace& workspace)
{
    std::optional<data::Guid> servers;
    try {
        servers = workspace.addFolder("Servers", std::nullopt).id;
    } catch (const std::exception&) {
    }
    data::ClientOptions options;
    options.auth = "ask";

    const SeedClient clients[] = {
        {"web-01", "web-01.example.com", 22, "deploy", true, "#FF6B6B"},
        {"db-01", "10.0.0.12", 2222, "admin", true, std::nullopt},
        {"NAS", "nas.local", 22, "root", false, "#60A5FA"},
    };
    std::optional<data::ClientRow> web;
    for (const auto& client : clients) {
        ClientDraft draft;
        draft.name = client.name;
        draft.protocolName = "ssh";
        draft.host = client.host;
        draft.port = client.port;
        draft.username = client.user;
        draft.folderId = client.inServers ? servers : std::nullopt;
        draft.color = client.color;
        draft.aiAllowed = false;
        draft.options = options;
        try {
            auto saved = workspace.saveClient(draft);
            if (saved.name == "web-01")
                web = std::move(saved);
        } catch (const std::exception&) {
        }
    }

    const char* snippets[][3] = {
        {"Restart a service", "sudo systemctl restart {{service}}", "Asks which service"},
        {"Listen check", "ss -ltnp | grep {{port:8080}}", "Who is listening on a port"},
        {"Disk usage", "df -h", ""},
    };
    for (const auto& snippet : snippets) {
        try {
            workspace.saveSnippet(std::nullopt, snippet[0], snippet[1], snippet[2]);
        } catch (const std::exception&) {
        }
    }

    // pin() stamps the favourite, gives it the next sort place and the organisation's id (the
    // empty one without an organisation), saves under the store's lock and notifies only after
    // a save that worked.
    if (web && workspace.session().vault()) {
        try {
            workspace.pin("client", web->id, web->name, std::string(), web->color, data::JSONValue(data::JSONObject{}));
        } catch (const std::exception&) {
        }
    }
}

} // namespace ostrel::core::DemoContent
