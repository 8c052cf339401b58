#pragma once
// A tab model with real terminal widgets over fake sessions, a root state that records what it
// is asked, and the terminal area drawn offscreen: shared by the area and tab strip tests.

#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/tests/FakeSession.h"
#include "Ostrel/tests/QtApp.h"
#include "Ostrel/Tabs/TabBar.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "Ostrel/Tabs/TerminalArea.h"

#include "OstrelTerminalView/TerminalView.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace ostrel::app::test {

struct RecordingRoot : TabsRoot {
    bool vault = false;
    bool explainHook = false;
    std::vector<data::ClientRow> clients;
    int newClients = 0;
    std::vector<TabMenuEntry> actions;

    bool showsPage() const override { return false; }
    std::shared_ptr<TabLauncher> connections() const override { return nullptr; }
    bool hasVault() const override { return vault; }
    std::optional<data::ClientRow> savedClient(const data::Guid&) const override { return std::nullopt; }
    std::vector<data::ClientRow> savedClients() const override { return clients; }
    std::optional<std::string> storedPassword(const data::Guid&) const override { return std::nullopt; }
    void addHistory(const std::optional<data::Guid>&, const std::string&) override {}
    void audit(const std::string&, const std::string&, const std::string&, const data::JSONValue&) override {}
    void applyAppearance(SessionTab&) override {}
    void tabCreated(SessionTab&) override {}
    bool hasExplainHook() const override { return explainHook; }
    void explainFailure(SessionTab&, const std::string&, int64_t) override {}
    std::vector<TabMenuEntry> tabActions(const std::shared_ptr<SessionTab>&) const override { return actions; }
    void newClient() override { ++newClients; }
};

struct TabViewsFixture {
    std::shared_ptr<RecordingRoot> root = std::make_shared<RecordingRoot>();
    std::shared_ptr<TabsModel> model;
    std::map<const SessionTab*, std::shared_ptr<std::shared_ptr<FakeSession>>> sessions;
    std::vector<Alert> alerts;
    std::vector<sessions::LocalShellOptions> launched;   // every local shell a tab started
    std::unique_ptr<TerminalArea> area;

    explicit TabViewsFixture(std::vector<sessions::LocalShellProfile> shells = {})
    {
        qtApp();
        model = std::make_shared<TabsModel>(std::move(shells));
        model->app = root;
        model->makeView = [] { return std::make_unique<TabTerminalView>(); };
        // sudo is never run for real here: as root it asks nothing and starts a root shell.
        model->startLocal = [this](const sessions::LocalShellOptions& options)
            -> std::shared_ptr<sessions::TerminalSession> {
            launched.push_back(options);
            if (options.executable == "/usr/bin/sudo")
                return std::make_shared<FakeSession>();
            return std::make_shared<sessions::LocalShellSession>(options);
        };
        model->present = [this](const Alert& alert) {
            alerts.push_back(alert);
            return AlertAnswer{size_t{0}, false, {}};
        };
        area = std::make_unique<TerminalArea>(TabViews{model, root, {}});
        area->resize(1000, 600);
        area->show();
    }
    ~TabViewsFixture()
    {
        model->closeAll();
        area.reset();
    }

    std::shared_ptr<SessionTab> tab(const std::string& name, std::optional<std::string> protocol = std::nullopt)
    {
        auto holder = std::make_shared<std::shared_ptr<FakeSession>>();
        std::optional<data::Guid> clientId;
        if (protocol)
            clientId = data::Guid::random();
        auto made = SessionTab::create(name, clientId, std::nullopt, std::nullopt,
                                       [holder](int64_t, int64_t) {
                                           *holder = std::make_shared<FakeSession>();
                                           return std::static_pointer_cast<sessions::TerminalSession>(*holder);
                                       },
                                       std::make_unique<TabTerminalView>());
        if (protocol) {
            data::ClientRow row;
            row.id = *clientId;
            row.name = name;
            row.protocol = *protocol;
            made->client = row;
        }
        model->adopt(made);
        sessions[made.get()] = holder;
        return made;
    }
    std::shared_ptr<SessionTab> added(const std::string& name, std::optional<std::string> protocol = std::nullopt)
    {
        auto made = tab(name, std::move(protocol));
        model->add(made);
        EXPECT_TRUE(waitFor([&] { return !made->connecting.get(); }));
        return made;
    }
    std::shared_ptr<SessionTab> pane(const std::shared_ptr<SessionTab>& root, const std::string& name)
    {
        auto made = tab(name);
        made->owner = root;
        auto list = root->splits.get();
        list.push_back(made);
        root->splits.set(list);
        made->connect();
        EXPECT_TRUE(waitFor([&] { return !made->connecting.get(); }));
        return made;
    }
    FakeSession& session(const std::shared_ptr<SessionTab>& of) { return **sessions.at(of.get()); }
    static terminal::TerminalView* widget(const std::shared_ptr<SessionTab>& of)
    {
        return dynamic_cast<TabTerminalView&>(of->view()).widget();
    }
    // Lets deferred deletions and layouts run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
};

} // namespace ostrel::app::test
