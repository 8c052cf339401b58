#pragma once
// What outlives one visit of the Transfer page: the page's model, replaced only when the page
// is opened with a preset, and the places where the client import looks for other programs'
// saved connections. Registered as "transfer" at every vault entry. The feature's install step
// makes it, adds the client and tab actions and, in the demo, points the import at made-up
// files. Main thread.

#include "Ostrel/Transfer/TransferModel.h"
#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Import/ClientImport.h"
#include "OstrelData/ClientRows.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace ostrel::app {

class AppState;

class TransferService {
public:
    explicit TransferService(const std::shared_ptr<AppState>& app);

    Published<std::shared_ptr<TransferModel>> model;
    core::ImportSources sources = core::ImportSources::standard();

    // Shows the Transfer page; with anything preset, over a fresh model (the old one closed).
    void open(const std::optional<data::ClientRow>& client, const std::optional<std::string>& leftPath,
              const std::optional<std::string>& rightPath, const std::optional<std::string>& pattern);
    // One line while the page copies: "Transfer: <left> and <right>".
    std::vector<std::string> copiesInProgress() const;

private:
    std::weak_ptr<AppState> m_app;
};

namespace TransferFeature {
    void install(AppState& app);
    // The installed transfer service, or nothing.
    std::shared_ptr<TransferService> transfer(const AppState& app);
    // Shows the client import sheet; nothing without an open vault or a transfer service.
    void importClients(AppState& app);
    // The demo's import files, written into a new private folder under `parent`; a file that
    // cannot be written is left out.
    core::ImportSources demoSources(const std::filesystem::path& parent);
} // namespace TransferFeature

} // namespace ostrel::app
