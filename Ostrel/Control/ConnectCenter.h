#pragma once
// "AI tools on this computer": the outside AI tools found under a home folder with their
// connection state, connecting or removing one, the one-time offer to connect them all (the
// home page's banner), and Claude Code's always-use mode with its one-time question. Failures
// never throw: they land in the notes with the error flag set. Registered as "connect"; main
// thread only. The file work runs on the center's own queue, never on the main thread: the
// files belong to other programs and may sit on a slow disk. Each call's values change on the
// main thread once its work has ended, in the order the calls were made.

#include "Ostrel/Home/AiOffer.h"
#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Control/McpConnect.h"
#include "OstrelPlatform/SerialQueue.h"

#include <functional>
#include <memory>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
class AppSettings;
}

namespace ostrel::app {

class ConnectCenter : public AiOfferSource, public std::enable_shared_from_this<ConnectCenter> {
public:
    struct Row {
        core::McpConnect::Target target;
        core::McpConnect::State state = core::McpConnect::State::NotInstalled;
        const std::string& id() const { return target.id; }
        bool operator==(const Row&) const = default;
    };

    // No home: the demo without a folder to look in; the center then shows nothing. Reads
    // nothing yet. Held by a shared pointer: finished work finds the center through it.
    ConnectCenter(std::optional<std::string> home, std::string exe, core::AppSettings& settings);

    const std::optional<std::string> home;
    const std::string exe;
    core::AppSettings& settings;

    Published<std::vector<Row>> rows;
    Published<std::string> note;
    Published<bool> noteIsError{false};
    Published<std::vector<core::McpConnect::Target>> offer;
    Published<std::optional<std::string>> offerResult;
    Published<bool> alwaysOn{false};
    Published<std::string> alwaysNote;
    Published<bool> alwaysNoteIsError{false};
    // One more each time a call's work has ended and the values above are set.
    Published<uint64_t> version{0};

    // Rows, the always-use state and the offer, read afresh from the tools' files.
    void refresh();
    void connect(const core::McpConnect::Target& target);
    void remove(const core::McpConnect::Target& target);
    // Asks once (when AI tools are allowed, Claude Code is here and the mode is off) whether
    // Claude Code should always use Ostrel, then tells the outcome.
    void askAlwaysOnce(bool aiToolsAllowed);
    void setAlways(bool on);

    // The home page's banner.
    bool hasOffer() const override { return !offer->empty(); }
    std::string offerText() const override;
    std::optional<std::string> offerOutcome() const override { return offerResult.get(); }
    void acceptOffer() override;
    // "Not now" and "OK": the offer is answered for good.
    void closeOffer() override;

    // The banner sentence for these names.
    static std::string offerSentence(const std::vector<std::string>& names);

    // True while a call's work has not yet ended.
    bool isWorking() const { return m_working > 0; }

private:
    // What one call's work found on the queue, to be shown on the main thread.
    struct Found {
        std::vector<Row> rows;
        bool alwaysOn = false;
        bool claudeCode = false;
        std::optional<std::pair<std::string, bool>> note;         // text, is an error
        std::optional<std::pair<std::string, bool>> alwaysNote;
        std::optional<std::vector<std::string>> alwaysAdded;     // the rules the mode added
        std::optional<std::string> offerResult;
    };
    using Work = std::function<void(Found&)>;
    using After = std::function<void(ConnectCenter&, const Found&)>;

    // Runs `work` on the queue, reads the files afresh, then on the main thread shows what was
    // found and runs `after`.
    void start(Work work, After after = {});
    void show(const Found& found);
    void setAlways(bool on, After after);

    int m_working = 0;
    platform::SerialQueue m_queue{"ostrel.connect"};
};

} // namespace ostrel::app
