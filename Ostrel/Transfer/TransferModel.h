#pragma once
// The state behind the two-pane Transfer page: two sides, each this computer or one saved SSH
// client with its own listing, and copies of one side's selection into the other side's folder,
// either host to host (the source host runs scp to the target) or through this computer with
// the copy engine. Opening a side carries a generation, so the last choice wins and a stale
// file system is closed; one copy runs at a time. Main thread; connecting and copying run on
// `background` and come back on the main queue.

#include "Ostrel/Files/FileListModel.h"
#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Files/TransferRequest.h"
#include "OstrelAppCore/Files/Transfers.h"
#include "OstrelData/ClientRows.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::sessions {
class SshConnection;
}

namespace ostrel::app {

class AppState;

class TransferModel : public std::enable_shared_from_this<TransferModel> {
public:
    static constexpr const char* initialStatus = "Pick a place on each side, select files, then copy.";

    class Side {
    public:
        Published<std::optional<data::Guid>> choice;
        const std::shared_ptr<FileListModel> list = std::make_shared<FileListModel>();
        std::optional<data::ClientRow> client;
        std::shared_ptr<sessions::SshConnection> connection;
        std::optional<std::string> start;
        int64_t opening = 0;

        bool isOpen() const { return list->fs.get() != nullptr; }
    };

    struct Place {
        std::string label;
        std::optional<data::Guid> client;
        bool operator==(const Place&) const = default;
    };

    // Opens nothing yet. The root state is held weakly: it owns the service that owns this.
    static std::shared_ptr<TransferModel> make(const std::shared_ptr<AppState>& app, const core::TransferRequest& request);
    TransferModel(const TransferModel&) = delete;
    TransferModel& operator=(const TransferModel&) = delete;

    const std::shared_ptr<Side> left = std::make_shared<Side>();
    const std::shared_ptr<Side> right = std::make_shared<Side>();
    std::optional<std::string> pattern;
    Published<std::string> status{std::string(initialStatus)};
    Published<bool> statusIsError{false};
    Published<bool> busy{false};
    Published<bool> direct{false};

    // Where connecting and copying run; the shared pool unless a test holds them.
    std::function<void(std::function<void()>)> background;
    // The replace question, asked on the main thread for every item that exists at the target.
    std::function<core::TransferConflict(const std::string& name)> askReplace;

    std::vector<Place> places() const;
    void openIfNeeded();
    void open(Side& side);
    void copy(Side& from, Side& to);
    void cancel();
    // Cancels the copy and closes both sides' file systems once the copy has ended (it removes
    // its unfinished temporaries through them as it stops), waiting at most `wait` for that.
    void close(std::chrono::milliseconds wait = CopyEndWait);
    static constexpr std::chrono::milliseconds CopyEndWait{30'000};
    // As close, then waits here at most `wait` for the copy to end: signing out and quitting
    // close every connection right after, which would cut the copy's removals off.
    void closeAndWait(std::chrono::milliseconds wait);
    bool isRunning() const { return m_running != nullptr; }
    void copyDropped(const std::vector<std::string>& paths, Side& side);

private:
    explicit TransferModel(const std::shared_ptr<AppState>& app);
    void copyDirect(Side& from, Side& to, std::vector<core::RemoteFileEntry> items, std::string targetDir);
    void copyThrough(std::shared_ptr<core::RemoteFs> source, std::shared_ptr<Side> target,
                     std::vector<core::RemoteFileEntry> items, std::string targetDir, bool percentages);
    void finish(const std::shared_ptr<platform::CancelSource>& run, std::exception_ptr failure, Side& target,
                std::function<void()> success);
    void applyPattern(Side& side);
    // Marks a copy as running until the returned promise is kept, on the copy's own thread.
    std::shared_ptr<std::promise<void>> startCopy();

    std::weak_ptr<AppState> m_app;
    core::Transfers m_transfers;
    std::shared_ptr<platform::CancelSource> m_running;
    std::shared_future<void> m_copyEnded;
};

} // namespace ostrel::app
