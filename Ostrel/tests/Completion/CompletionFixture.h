#pragma once
// A completion controller under the test's control: a tab on a session the test holds, a
// surface that shows nothing but remembers everything, and timers the test advances by hand.

#include "Ostrel/App/AppState.h"
#include "Ostrel/Completion/CompletionController.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/tests/FakeSession.h"
#include "Ostrel/tests/QtApp.h"

#include "OstrelComplete/Specs/SpecStore.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::app::test {

using namespace std::chrono_literals;

class FakeSurface final : public CompletionSurface {
public:
    std::string ghost;
    // The screen before the cursor; by default a prompt followed by what the tracker holds.
    std::function<std::string()> row;
    bool scrolledBack = false;
    bool visible = false;
    PopupSize size{300, 120};
    PopupPoint anchor{40, 100};
    PopupSize view{800, 400};
    double cell = 16;
    std::optional<std::array<double, 4>> placed;
    std::function<bool(const CompletionKey&)> filter;
    std::string recent = "$ make\nmake: *** No rule to make target";

    std::string ghostText() const override { return ghost; }
    void setGhostText(const std::string& text) override { ghost = text; }
    std::string textBeforeCursor() const override { return row ? row() : std::string(); }
    std::string recentText(int64_t) const override { return recent; }
    bool isScrolledBack() const override { return scrolledBack; }
    bool popupVisible() const override { return visible; }
    void hidePopup() override { visible = false; }
    PopupSize showPopup() override
    {
        visible = true;
        return size;
    }
    void placePopup(double x, double y, double width, double height) override { placed = {x, y, width, height}; }
    PopupPoint cursorAnchor() const override { return anchor; }
    PopupSize bounds() const override { return view; }
    double cellHeight() const override { return cell; }
    void setKeyFilter(std::function<bool(const CompletionKey&)> f) override { filter = std::move(f); }
};

// Work runs only when the test moves the clock past it, in the order it is due.
class FakeTimers final : public MainTimers {
public:
    struct Entry {
        std::chrono::milliseconds due;
        std::function<void()> work;
        bool cancelled = false;
    };
    struct Handle final : Pending {
        std::shared_ptr<Entry> entry;
        ~Handle() override { entry->cancelled = true; }
    };

    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> work) override
    {
        auto entry = std::make_shared<Entry>(Entry{now + delay, std::move(work)});
        entries.push_back(entry);
        auto handle = std::make_unique<Handle>();
        handle->entry = entry;
        return handle;
    }
    // Moves the clock by `step`, running what falls due on the way.
    void advance(std::chrono::milliseconds step)
    {
        const auto until = now + step;
        for (;;) {
            std::shared_ptr<Entry> next;
            for (const auto& e : entries)
                if (!e->cancelled && e->due <= until && (!next || e->due < next->due))
                    next = e;
            if (!next)
                break;
            now = next->due;
            next->cancelled = true;
            next->work();
        }
        now = until;
    }
    size_t waiting() const
    {
        return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e->cancelled; }));
    }

    std::chrono::milliseconds now{0};
    std::vector<std::shared_ptr<Entry>> entries;
};

inline std::shared_ptr<complete::InMemorySpecProvider> testSpecs()
{
    auto specs = std::make_shared<complete::InMemorySpecProvider>();
    specs->addJson(R"({"name": "git", "subcommands": [
        {"name": "status", "description": "Show the working tree status"}, {"name": "stash"},
        {"name": "checkout", "args": [{"name": "branch", "generator": true}]},
        {"name": "commit", "options": [{"name": ["-m", "--message"], "args": [{"name": "message"}]}]}]})");
    specs->addJson(R"({"name": "ls", "args": [{"name": "path", "template": "filepaths", "isOptional": true}]})");
    specs->addJson(R"({"name": "rm", "args": [{"name": "file", "isVariadic": true}]})");
    specs->addJson(R"({"name": "cd", "args": [{"name": "directory", "template": "folders", "isOptional": true}]})");
    return specs;
}

// A connected tab on a fake session, with its controller.
struct ControllerFixture {
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<SessionTab> tab;
    std::shared_ptr<AppState> app;
    FakeSurface* surface = nullptr;
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    std::shared_ptr<complete::HistoryRanker> history = std::make_shared<complete::HistoryRanker>();
    std::shared_ptr<complete::SnippetLibrary> snippets = std::make_shared<complete::SnippetLibrary>();
    std::shared_ptr<CompletionController> controller;
    std::vector<std::pair<std::string, std::string>> snippetAsks;
    std::optional<std::string> snippetAnswer;
    bool answerSnippetWithBody = true;
    // Plays the tab's shell for generated values; called on a worker. Nothing runs by default.
    std::function<std::optional<std::string>(const DynamicValues::Shell&, const complete::ValueSource&)> values;

    explicit ControllerFixture(std::optional<std::string> protocol = std::nullopt, std::shared_ptr<AppState> root = nullptr,
                               std::chrono::milliseconds ghostLimit = CompletionController::GhostLimit)
        : app(std::move(root))
    {
        qtApp();
        tab = SessionTab::create("bash", protocol ? std::optional(data::Guid::random()) : std::nullopt, std::nullopt,
                                 std::nullopt, [this](int64_t, int64_t) {
                                     return std::static_pointer_cast<sessions::TerminalSession>(session);
                                 });
        if (protocol) {
            data::ClientRow row;
            row.id = *tab->clientId;
            row.name = "box";
            row.protocol = *protocol;
            row.host = "box.example";
            row.aiAllowed = true;
            tab->client = row;
        }
        tab->connect();
        EXPECT_TRUE(waitFor([&] { return !tab->connecting.get(); }));
        CompletionController::Environment environment;
        environment.makeSurface = [this](SessionTab& t, CompletionPopupModel&) {
            auto made = std::make_unique<FakeSurface>();
            made->row = [weak = t.weak_from_this()] {
                auto self = weak.lock();
                return self ? "$ " + self->prompt.line : std::string();
            };
            surface = made.get();
            return made;
        };
        environment.timers = timers;
        environment.askSnippet = [this](const std::string& name, const std::string& body) -> std::optional<std::string> {
            snippetAsks.emplace_back(name, body);
            return answerSnippetWithBody ? std::optional(body) : snippetAnswer;
        };
        environment.ghostLimit = ghostLimit;
        environment.runValues = [this](const DynamicValues::Shell& shell, const complete::ValueSource& source) {
            return values ? values(shell, source) : std::nullopt;
        };
        controller = CompletionController::create(tab, app, testSpecs(), history, snippets, environment);
    }

    // Keys the person types, as the tab passes them on: tracked, then written.
    void type(const std::string& text) { tab->view().send(text); }
    bool key(CompletionKey::Key k, bool control = false, bool shift = false)
    {
        CompletionKey key;
        key.key = k;
        key.control = control;
        key.shift = shift;
        return surface->filter && surface->filter(key);
    }
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (const auto& s : controller->shown())
            out.push_back(complete::toUtf8(s.kind == complete::SuggestionKind::hint ? s.display : s.text));
        return out;
    }
    std::string written() const { return session->written(); }
};

} // namespace ostrel::app::test
