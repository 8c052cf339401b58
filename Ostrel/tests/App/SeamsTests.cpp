// Every seam of the composition filled, for a signed-in period and for the demo.

#include "ComposedApp.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/App/TerminalHooks.h"

#include <map>
#include <set>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

struct Seam {
    std::string name;
    bool set;
};

// The names of the seams left empty, for the failure message.
std::string empty(const std::vector<Seam>& seams)
{
    std::string out;
    for (const auto& seam : seams)
        if (!seam.set)
            out += (out.empty() ? "" : ", ") + seam.name;
    return out;
}

std::vector<Seam> partSeams(const AppParts& parts)
{
    return {{"makeSession", bool(parts.makeSession)},
            {"makeSignIn", bool(parts.makeSignIn)},
            {"makeWorkspace", bool(parts.makeWorkspace)},
            {"makeConnections", bool(parts.makeConnections)},
            {"startDevicePoller", bool(parts.startDevicePoller)},
            {"seedDemo", bool(parts.seedDemo)},
            {"installBackground", bool(parts.installBackground)},
            {"tabAppearanceSheet", bool(parts.tabAppearanceSheet)},
            {"showTunnels", bool(parts.showTunnels)},
            {"clientAppearanceSheet", bool(parts.clientAppearanceSheet)},
            {"runBench", bool(parts.runBench)},
            {"importClients", bool(parts.importClients)},
            {"moveHosts", bool(parts.moveHosts)}};
}

// What a signed-in period must hold once the features are installed.
std::vector<Seam> periodSeams(AppState& app, WindowedParts& windowed)
{
    std::vector<Seam> seams;
    const auto center = app.settingsCenter();
    seams.push_back({"settings service", center != nullptr});
    seams.push_back({"SettingsCenter.openFiles", center && center->openFiles});
    seams.push_back({"SettingsCenter.openTransfer", center && center->openTransfer});
    seams.push_back({"SettingsCenter.snippetDialog", center && center->snippetDialog});
    const auto& hooks = app.terminal();
    seams.push_back({"TerminalHooks.explainFailure", bool(hooks.explainFailure)});
    seams.push_back({"TerminalHooks.aiComplete", bool(hooks.aiComplete)});
    seams.push_back({"TerminalHooks.aiHasModel", bool(hooks.aiHasModel)});
    seams.push_back({"TerminalHooks.tabActions", !hooks.tabActions.empty()});
    seams.push_back({"AppState.appearanceFor", bool(app.appearanceFor)});
    seams.push_back({"AppState.connections", app.connections != nullptr});
    seams.push_back({"AppState.tabCreated", !app.tabCreated.empty()});
    seams.push_back({"AppState.signOutHooks", !app.signOutHooks.empty()});
    seams.push_back({"AppState.clientActions", !app.clientActions.empty()});
    seams.push_back({"AppState.tabs", !app.tabs.expired()});
    seams.push_back({"AppState.tabModel", !app.tabModel.expired()});
    seams.push_back({"AppTabsRoot.connections", windowed.tabsRoot->connections() != nullptr});
    seams.push_back({"AppTabsRoot.hasExplainHook", windowed.tabsRoot->hasExplainHook()});
    seams.push_back({"AppTabsRoot.hasVault", windowed.tabsRoot->hasVault()});
    RootWindowHost host(app.shared_from_this());
    seams.push_back({"WindowHost.workspace", host.workspace() != nullptr});
    seams.push_back({"WindowHost.session", host.session() != nullptr});
    seams.push_back({"WindowHost.hasSettingsCenter", host.hasSettingsCenter()});
    seams.push_back({"WindowHost.accounts", host.accounts() != nullptr});
    seams.push_back({"WindowHost.homeActions", !host.homeActions().empty()});
    seams.push_back({"WindowHost.clientActions", !host.clientActions().empty()});
    seams.push_back({"WindowHost.shells", !host.shells().empty()});
    seams.push_back({"WindowHost.root", host.root() != nullptr});
    // The AI-tools offer and the people model exist only where there is a backend to reach.
    if (!app.isDemo()) {
        seams.push_back({"WindowHost.aiOffer", host.aiOffer() != nullptr});
        seams.push_back({"WindowHost.people", host.people() != nullptr});
    }
    return seams;
}

// The registry keys every signed-in period has, in the order their features install. The demo
// serves no control socket of its own (it would clash with a running copy) and has no backend
// for phone control. The team's services need a session with the backend, which neither
// period here has (the organisation tests sign in to the backend stand-in).
// The installed services by name: whether each is there.
std::map<std::string, bool> installed(const AppServices& services)
{
    return {{"settings", services.settings != nullptr},   {"completion", services.completion != nullptr},
            {"files", services.files != nullptr},         {"people", services.people != nullptr},
            {"assistant", services.assistant != nullptr}, {"accounts", services.accounts != nullptr},
            {"transfer", services.transfer != nullptr},   {"control", services.control != nullptr},
            {"phone", services.phone != nullptr},         {"phone ui", services.phoneUI != nullptr},
            {"phone hooks", services.claudeHooks != nullptr}, {"connect", services.connect != nullptr}};
}
const std::set<std::string> notInTheDemo = {"control", "phone", "phone ui", "phone hooks"};

class Seams : public ComposedApp {};

} // namespace

TEST_F(Seams, TheCompositionFillsEveryPart)
{
    const auto parts = AppComposition::parts();
    EXPECT_EQ(empty(partSeams(parts)), "");
    // The features in their fixed order: each finds only the services of those before it.
    std::vector<std::string> names;
    for (const auto& feature : parts.features)
        names.push_back(feature.name);
    const std::vector<std::string> order = {"settings", "terminal", "files",   "people", "assistant", "team",
                                            "accounts", "transfer", "control", "phone",  "connect",   "snippets"};
    EXPECT_EQ(names, order);
    for (const auto& feature : parts.features)
        EXPECT_TRUE(feature.install) << feature.name;
}

TEST_F(Seams, ASignedInPeriodAndTheDemoLeaveNoSeamEmpty)
{
    for (const bool demo : {false, true}) {
        SCOPED_TRACE(demo ? "demo" : "signed in");
        if (demo) {
            windowed.model->closeAll();
            delete windowed.window;
            windowed = {};
            app.reset();
            startDemo();
        } else {
            signIn();
        }
        ASSERT_TRUE(app);
        EXPECT_EQ(empty(periodSeams(*app, windowed)), "");
        for (const auto& [name, there] : installed(app->services))
            EXPECT_EQ(there, !(demo && notInTheDemo.count(name))) << name;
    }
}

