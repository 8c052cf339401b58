#include "Ostrel/Transfer/TransferService.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/HostTransfer/HostTransferUI.h"
#include "Ostrel/Import/ImportDialog.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/TabSeams.h"
#include "Ostrel/Import/ImportDialogModel.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelData/Guid.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <sys/stat.h>

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

// How long signing out or quitting waits for a cancelled copy to remove its unfinished files
// before the connections close: removals take a round trip each; a server that stopped
// answering is not waited for longer.
constexpr std::chrono::milliseconds SignOutCopyWait{5'000};

// A made-up ed25519 host key blob: the algorithm name and 32 bytes of the given seed.
std::string demoKey(uint8_t seed)
{
    const std::string type = "ssh-ed25519";
    Bytes blob{0, 0, 0, static_cast<uint8_t>(type.size())};
    blob.insert(blob.end(), type.begin(), type.end());
    blob.insert(blob.end(), {0, 0, 0, 32});
    for (uint8_t i = 0; i < 32; ++i)
        blob.push_back(static_cast<uint8_t>(seed * 37 + i * 11));
    return "ssh-ed25519 " + platform::Crypto::base64(blob);
}

void writeQuietly(const fs::path& path, const std::string& text)
{
    try {
        platform::Files::writeAtomic(path, std::string_view(text), 0600);
    } catch (const std::exception&) {
    }
}

} // namespace

TransferService::TransferService(const std::shared_ptr<AppState>& app)
    : model(TransferModel::make(app, {})), m_app(app)
{
}

void TransferService::open(const std::optional<data::ClientRow>& client, const std::optional<std::string>& leftPath,
                           const std::optional<std::string>& rightPath, const std::optional<std::string>& pattern)
{
    const auto app = m_app.lock();
    if (!app)
        return;
    if (client || leftPath || rightPath || pattern) {
        model.get()->close();
        core::TransferRequest request{client ? std::optional(client->id) : std::nullopt, leftPath, rightPath, pattern};
        model.set(TransferModel::make(app, request));
    }
    app->page.set(Page::Transfer);
}

std::vector<std::string> TransferService::copiesInProgress() const
{
    const auto& current = model.get();
    if (!current || !current->busy.get())
        return {};
    const auto name = [](const TransferModel::Side& side) {
        return side.client ? side.client->name : std::string("This computer");
    };
    return {"Transfer: " + name(*current->left) + " and " + name(*current->right)};
}

std::shared_ptr<TransferService> TransferFeature::transfer(const AppState& app)
{
    return app.services.transfer;
}

void TransferFeature::install(AppState& app)
{
    auto service = std::make_shared<TransferService>(app.shared_from_this());
    app.services.transfer = service;
    // First of the hooks: the others close file windows and connections a copy may share.
    app.signOutHooks.insert(app.signOutHooks.begin(), [weak = std::weak_ptr<TransferService>(service)] {
        if (const auto held = weak.lock())
            held->model.get()->closeAndWait(SignOutCopyWait);
    });
    if (app.workspace.get() && app.isDemo()) {
        service->sources = demoSources(platform::Paths::privateTemp());
        // The demo's files go with its period, so nothing of it is left in the temporary folder.
        app.signOutHooks.push_back([folder = service->sources.homeDirectory] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        });
    }
    const std::weak_ptr<AppState> weak = app.weak_from_this();
    const auto openOn = [weak](const std::optional<data::ClientRow>& client) {
        const auto self = weak.lock();
        if (const auto held = self ? transfer(*self) : nullptr)
            held->open(client, std::nullopt, std::nullopt, std::nullopt);
    };
    app.clientActions.emplace_back(
        "Transfer", [openOn](const data::ClientRow& client) { openOn(client); },
        [](const data::ClientRow& client) { return client.protocol == "ssh"; });
    app.clientActions.emplace_back(
        "Show QR code\u2026",
        [weak](const data::ClientRow& client) {
            if (const auto self = weak.lock())
                HostTransferUI::showQr(*self, {client}, client.name);
        },
        [](const data::ClientRow& client) {
            return client.protocol == "ssh" || client.protocol == "telnet" || client.protocol == "raw"
                || client.protocol == "serial";
        });
    app.terminal().tabActions.emplace_back(
        "Transfer files\u2026", [openOn](TabItem& tab) { openOn(tab.client()); },
        [](const TabItem& tab) {
            const auto client = tab.client();
            return client && client->protocol == "ssh";
        });
    if (const auto center = app.settingsCenter())
        center->openTransfer = [openOn](const std::optional<data::ClientRow>& client) {
            if (client)
                openOn(client);
            else
                openOn(std::nullopt);
        };
}

void TransferFeature::importClients(AppState& app)
{
    const auto workspace = app.workspace.get();
    const auto service = transfer(app);
    if (!workspace || !service)
        return;
    auto model = std::make_shared<ImportDialogModel>(workspace, service->sources);
    auto close = [weak = app.weak_from_this()] {
        if (auto self = weak.lock())
            self->sheet.set(std::nullopt);
    };
    app.sheet.set(AppSheet(std::make_shared<WidgetSheet>([model, close] { return new ImportDialog(model, close); })));
}

core::ImportSources TransferFeature::demoSources(const fs::path& parent)
{
    const fs::path folder = parent / ("ostrel-demo-import-" + data::Guid::random().description().substr(0, 8));
    std::error_code ignored;
    fs::create_directories(folder / "putty", ignored);
    ::chmod(folder.c_str(), 0700);
    writeQuietly(folder / "config",
                 "Host bastion\n"
                 "  HostName bastion.example.com\n"
                 "  User ops\n"
                 "  Port 2222\n"
                 "\n"
                 "Host app-01\n"
                 "  HostName 10.20.0.11\n"
                 "  User deploy\n"
                 "  ProxyJump bastion\n"
                 "  LocalForward 15432 127.0.0.1:5432\n"
                 "\n"
                 "Host nas\n"
                 "  HostName nas.local\n"
                 "  User root\n");
    writeQuietly(folder / "known_hosts", "[bastion.example.com]:2222 " + demoKey(1) + "\n"
                                         "[10.20.0.12]:2222 " + demoKey(2) + "\n"
                                         "nas.local " + demoKey(3) + "\n");
    writeQuietly(folder / "putty" / "Core%20switch",
                 "HostName=switch.example.net\nProtocol=telnet\nPortNumber=23\n");
    return {(folder / "config").string(), (folder / "known_hosts").string(), (folder / "putty").string(),
            folder.string()};
}

} // namespace ostrel::app
