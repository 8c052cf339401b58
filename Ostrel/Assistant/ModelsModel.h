#pragma once
// The state behind the AI models page: the person's provider configuration, changed on their
// behalf and saved at once; provider tests; the page's one note line; the plans' programs; the
// month's spending and the cap. `version` rises whenever a freshly loaded or saved
// configuration replaces what the page shows: the entries are changed in place, so the page
// rebuilds on it. Main thread; a test runs on a worker and reports back on the main queue.

#include "Ostrel/SignIn/SignInPage.h"
#include "Ostrel/UI/Published.h"

#include "OstrelAI/Assistant/AssistantRecords.h"
#include "OstrelAI/Providers/ProviderCatalog.h"
#include "OstrelAI/Providers/ProviderConfig.h"
#include "OstrelAI/Providers/ProviderEntries.h"
#include "OstrelAI/Usage/Pricing.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
class AiService;
}

namespace ostrel::ai {
class CliLogin;
class SubscriptionCli;
}

namespace ostrel::app {

class AppState;

// The progress line of one plan card.
struct PlanProgress {
    std::string line;
    bool isError = false;
    std::optional<std::string> url;
    bool pasteBack = false;
    bool busy = false;
    bool operator==(const PlanProgress&) const = default;
};

class ModelsModel : public std::enable_shared_from_this<ModelsModel> {
    struct Private {};

public:
    using Confirm = std::function<bool(const std::string& title, const std::string& message, const std::string& yes)>;

    // `confirm`: the removal question; the application's destructive alert when empty.
    static std::shared_ptr<ModelsModel> make(std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app,
                                             Confirm confirm = {});
    ModelsModel(Private, std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app, Confirm confirm);

    const std::shared_ptr<core::AiService> ai;
    Published<ai::ProviderConfigPtr> config{std::make_shared<ai::ProviderConfig>()};
    Published<std::map<std::string, ai::CliStatus>> planStatus;
    Published<std::map<std::string, PlanProgress>> progress;
    Published<std::string> note;
    Published<bool> noteIsError{false};
    // This month's spending; none while no figure could be read yet.
    Published<std::optional<double>> spent;
    Published<std::vector<ai::UsageSummaryRow>> rows;
    Published<std::string> capText;
    Published<int64_t> version{0};

    void reload();
    void move(int64_t position, int64_t step);
    void setEnabled(const ai::ProviderEntry& entry, bool on);
    void setPhoneAllowed(const ai::ProviderEntry& entry, bool on);
    void setInline(const ai::ProviderEntry& entry, bool on);
    // Asks first; its saved key goes with it.
    void remove(const ai::ProviderEntry& entry);
    void test(const std::string& id);
    void saveAndTest(const ai::ProviderForm& form);

    std::string summary() const;
    struct Status {
        std::string text;
        bool good = false;
        bool bad = false;
        bool operator==(const Status&) const = default;
    };
    Status status(const ai::ProviderEntry& entry) const;
    std::string detail(const ai::ProviderEntry& entry) const;
    static const std::vector<ai::ProviderDescriptor>& plans();
    static const std::vector<ai::ProviderDescriptor>& apis();

    // Plans.
    std::string planLine(const ai::ProviderDescriptor& plan) const;
    void addPlan(const ai::ProviderDescriptor& plan);
    void install(const ai::ProviderDescriptor& plan);
    void signIn(const ai::ProviderDescriptor& plan);
    void submitCode(const ai::ProviderDescriptor& plan, const std::string& code);
    void openSignInPage(const ai::ProviderDescriptor& plan);
    void signOut(const ai::ProviderDescriptor& plan);
    void stopAll();
    // Opens a plan's sign-in address in the person's browser, through a page of ours that lives
    // as long as the object given back (Desktop::openSignIn in the application); the model keeps
    // it until that sign-in ends.
    std::function<std::unique_ptr<SignInPage>(const std::string& url)> openSignIn;
    // Runs `tick` every `interval` until the function it gives back is called: a main-queue
    // timer unless a test steps its own.
    using Timer = std::function<std::function<void()>(std::chrono::milliseconds interval, std::function<void()> tick)>;
    Timer timer;
    // The sign-in running for a plan; the card's Cancel cancels it.
    std::map<std::string, std::shared_ptr<ai::CliLogin>> logins;

    // Spending and cap.
    void reloadSpending();
    void setCap();

    static constexpr const char* plansUnavailable = "Plan programs aren't available in this window of Ostrel.";
    static constexpr const char* capRefusal = "The cap must be a number of dollars, or empty for no cap.";
    static constexpr const char* spendingUnread = "This month's spending couldn't be read.";

private:
    void change(const std::function<void(ai::ProviderConfig&)>& body);
    void runTest(const std::string& id);
    void loadSpending();
    void refreshChat();
    void fail(const std::string& message);
    // Saves the configuration; on failure says so and shows what is stored again.
    bool saved();
    void bump() { version.set(version.get() + 1); }
    std::shared_ptr<ai::SubscriptionCli> programs() const;
    void setProgress(const std::string& kind, std::optional<PlanProgress> line);
    // The sign-in of the plan is over: it and its page go.
    void endLogin(const std::string& kind);
    // The card's one watcher: `step` runs at each tick until it answers false; a new watcher
    // for the same card stops the old one.
    void follow(const std::string& kind, std::chrono::milliseconds interval, std::function<bool(ModelsModel&)> step);
    void stopWatching(const std::string& kind);

    std::weak_ptr<AppState> m_app;
    Confirm m_confirm;
    struct Watcher {
        std::shared_ptr<bool> stopped;
        std::function<void()> stopTimer;
    };
    std::map<std::string, Watcher> m_watchers;
    // The page each plan's sign-in reached the browser through, until that sign-in ends.
    std::map<std::string, std::unique_ptr<SignInPage>> m_signInPages;
};

// The shortest decimal text that reads back as the value ("3.999", "0.075", "5").
std::string shortestDecimal(double value);

} // namespace ostrel::app
