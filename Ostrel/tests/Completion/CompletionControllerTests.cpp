// The completion controller on a tab whose session the test holds: the debounce, the key table,
// accepting (the keys written and the tracker's line), the status line, the placement, hiding,
// snippets and the command history.

#include "CompletionFixture.h"

#include "Ostrel/Completion/SnippetPrompt.h"
#include "Ostrel/UI/Prompts.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using Key = CompletionKey::Key;

namespace {

// Answers every alert with one button (or Cancel) and keeps the alerts.
class ScriptedAlerts final : public AlertPresenter {
public:
    size_t button = 0;
    std::vector<std::string> texts;
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        AlertAnswer answer;
        answer.button = button;
        answer.texts = texts;
        if (answer.texts.size() < alert.fields.size())
            answer.texts.resize(alert.fields.size());
        return answer;
    }
};

struct AlertsInstalled {
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    AlertsInstalled() { Prompts::setPresenter(alerts); }
    ~AlertsInstalled() { Prompts::setPresenter(nullptr); }
};

const std::string DELs(size_t n) { return std::string(n, '\x7f'); }

} // namespace

TEST(CompletionController, RefreshesOnce70MillisecondsAfterTheLastChange)
{
    ControllerFixture f;
    for (const char c : std::string("git st")) {
        f.type(std::string(1, c));
        f.timers->advance(30ms);
        EXPECT_FALSE(f.surface->visible) << c;
        EXPECT_EQ(f.timers->waiting(), 2u);   // one refresh and one AI suggestion, each restarted
    }
    f.timers->advance(39ms);
    EXPECT_FALSE(f.surface->visible);
    f.timers->advance(1ms);
    ASSERT_TRUE(f.surface->visible);
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"status", "stash"}));
    EXPECT_EQ(complete::toUtf8(f.controller->model().rows.get().front().description.value_or(u"")),
              "Show the working tree status");

    // A line the screen does not show, a scrolled-back view or an unsure tracker offer nothing.
    f.surface->row = [] { return std::string("$ something else"); };
    f.type("a");
    f.timers->advance(70ms);
    EXPECT_FALSE(f.surface->visible);
    f.surface->row = [&] { return "$ " + f.tab->prompt.line; };
    f.surface->scrolledBack = true;
    f.type("\x7f");
    f.timers->advance(70ms);
    EXPECT_FALSE(f.surface->visible);
    f.surface->scrolledBack = false;
    f.type("\x1b[D");   // an arrow key: the tracker no longer knows the line
    f.timers->advance(70ms);
    EXPECT_FALSE(f.surface->visible);
}

// A generated argument's values are looked up on a worker once per prompt and folder; the
// keystroke that asks shows what is known at once, the values follow when they arrive, a run
// that gave nothing is not repeated, and a new prompt asks again.
// A shell that echoes later than the refresh (a busy machine, a distant host): the rows come
// with the echo, not with the next key; a line dismissed meanwhile stays dismissed.
TEST(CompletionController, RowsFollowAnEchoThatComesAfterTheRefresh)
{
    ControllerFixture f;
    std::string echoed;
    f.surface->row = [&] { return "$ " + echoed; };
    const auto echo = [&](const std::string& text) {
        echoed += text;
        std::thread([s = f.session, text] { s->output(text); }).join();
    };
    f.type("git st");
    f.timers->advance(70ms);
    EXPECT_FALSE(f.surface->visible) << "the screen does not show the line yet";
    echo("git s");
    waitFor([] { return false; }, 50ms);
    EXPECT_FALSE(f.surface->visible) << "half an echo is not the line";
    echo("t");
    ASSERT_TRUE(waitFor([&] { return f.surface->visible; }));
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"status", "stash"}));

    const struct {
        const char* name;
        std::function<void()> dismiss;
    } dismissals[] = {
        {"focus lost", [&] { f.tab->view().focusChanged(false); }},
        {"state changed", [&] { for (const auto& callback : f.tab->stateChanged) callback(); }},
    };
    for (const auto& d : dismissals) {
        SCOPED_TRACE(d.name);
        echoed.clear();
        f.type("\x15git st");
        f.timers->advance(70ms);
        EXPECT_FALSE(f.surface->visible);
        d.dismiss();
        echo("git st");
        waitFor([] { return false; }, 50ms);
        EXPECT_FALSE(f.surface->visible);
    }
}

TEST(CompletionController, GeneratedValuesFollowWithoutHoldingTheKeystroke)
{
    ControllerFixture f;
    f.tab->workingDirectory = "/srv/repo";
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::vector<std::pair<std::string, std::string>> runs;   // folder, source
    f.values = [&](const DynamicValues::Shell& shell, const complete::ValueSource& source) -> std::optional<std::string> {
        std::unique_lock held(lock);
        runs.emplace_back(shell.folder.value_or(""), source.name);
        released.wait(held, [&] { return release; });
        if (!shell.local)
            return std::nullopt;
        return std::optional<std::string>("main\nfeature/login\n");
    };
    f.type("git checkout ");
    f.timers->advance(70ms);   // returns at once, the run still held
    ASSERT_TRUE(waitFor([&] { std::lock_guard held(lock); return !runs.empty(); }, 5s));
    EXPECT_TRUE(f.rows().empty());
    {
        std::lock_guard held(lock);
        EXPECT_EQ(runs, (std::vector<std::pair<std::string, std::string>>{{"/srv/repo", "git local and remote branches"}}));
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(waitFor([&] { return f.rows() == std::vector<std::string>{"main", "feature/login"}; }, 5s))
        << testing::PrintToString(f.rows());

    f.type("fe");
    f.timers->advance(70ms);
    EXPECT_EQ(f.rows(), std::vector<std::string>{"feature/login"});
    EXPECT_EQ(runs.size(), 1u) << "known for this prompt";

    // Leaving the tab dismisses: values arriving afterwards do not bring the popup back.
    f.type("\x15");   // Ctrl-U: a new line
    f.type("git checkout ");
    f.timers->advance(70ms);
    for (const auto& changed : f.tab->focusChanged)
        changed(false);
    ASSERT_TRUE(waitFor([&] { std::lock_guard held(lock); return runs.size() == 2u; }, 5s));
    waitFor([] { return false; }, 200ms);
    EXPECT_FALSE(f.surface->visible);

    // An argument nothing is known for runs nothing.
    f.type("\x15");
    f.type("git commit -m ");
    f.timers->advance(70ms);
    waitFor([] { return false; }, 100ms);
    std::lock_guard held(lock);
    EXPECT_EQ(runs.size(), 2u);
}

TEST(CompletionController, KeyTable)
{
    ControllerFixture f;
    f.type("git st");
    f.timers->advance(70ms);
    ASSERT_EQ(f.controller->shown().size(), 2u);

    EXPECT_TRUE(f.key(Key::down));
    EXPECT_EQ(f.controller->index(), 1);
    EXPECT_TRUE(f.key(Key::down));   // past the last: the first
    EXPECT_EQ(f.controller->index(), 0);
    EXPECT_TRUE(f.key(Key::up));     // before the first: the last
    EXPECT_EQ(f.controller->index(), 1);
    EXPECT_EQ(f.controller->model().index.get(), 1);

    // Never consumed: Shift+Tab, Control+Tab, Alt+Right, Control with another key.
    EXPECT_FALSE(f.key(Key::backtab, false, true));
    EXPECT_FALSE(f.key(Key::tab, true));
    CompletionKey altRight;
    altRight.key = Key::right;
    altRight.alt = true;
    EXPECT_FALSE(f.surface->filter(altRight));
    EXPECT_FALSE(f.key(Key::other, true));

    // Escape closes the popup and sends nothing.
    const std::string before = f.written();
    EXPECT_TRUE(f.key(Key::escape));
    EXPECT_FALSE(f.surface->visible);
    EXPECT_EQ(f.written(), before);
    // With no popup and no ghost text, Tab, Escape and Right go to the shell.
    EXPECT_FALSE(f.key(Key::tab));
    EXPECT_FALSE(f.key(Key::escape));
    EXPECT_FALSE(f.key(Key::right));

    // Return with rows closes the popup and still reaches the shell.
    f.type("a");
    f.timers->advance(70ms);
    ASSERT_TRUE(f.surface->visible);
    EXPECT_FALSE(f.key(Key::returnKey));
    EXPECT_FALSE(f.surface->visible);
}

TEST(CompletionController, AcceptingTypesTheKeysThatMakeTheNewLine)
{
    ControllerFixture f;
    f.type("git stat");
    f.timers->advance(70ms);
    ASSERT_EQ(f.rows(), (std::vector<std::string>{"status"}));
    const size_t before = f.written().size();
    EXPECT_TRUE(f.key(Key::tab));
    EXPECT_EQ(f.written().substr(before), DELs(4) + "status");
    EXPECT_EQ(f.tab->prompt.line, "git status");
    EXPECT_FALSE(f.surface->visible);
    // The accept's own change schedules the next refresh: it opens for the next word.
    EXPECT_EQ(f.timers->waiting(), 2u);

    // A click picks its row.
    f.type(" ; git st");
    f.timers->advance(70ms);
    ASSERT_EQ(f.controller->shown().size(), 2u);
    f.controller->model().click(1);
    EXPECT_EQ(f.tab->prompt.line, "git status ; git stash");
}

TEST(CompletionController, StatusLine)
{
    ControllerFixture f;
    f.type("rm -rf /");
    f.timers->advance(70ms);
    ASSERT_TRUE(f.surface->visible);   // no rows, but a finding
    EXPECT_TRUE(f.controller->shown().empty());
    EXPECT_TRUE(f.controller->model().footerIsDanger.get());
    EXPECT_FALSE(f.controller->model().footer.get().empty());

    // Only a missing argument: nothing to say, and nothing to offer.
    f.type("\x15git checkout");
    f.timers->advance(70ms);
    EXPECT_EQ(f.controller->model().footer.get(), "");
    f.type("\x15git comit -m x");
    f.timers->advance(70ms);
    EXPECT_TRUE(f.surface->visible);
    EXPECT_NE(f.controller->model().footer.get().find("comit"), std::string::npos);
    EXPECT_FALSE(f.controller->model().footerIsDanger.get());
}

TEST(CompletionController, PlacesThePopupInsideTheView)
{
    struct Case {
        PopupPoint anchor;
        std::array<double, 4> frame;
    };
    // The popup is 300 x 120 in a view of 800 x 400 with rows 16 high.
    const Case cases[] = {
        {{40, 100}, {40, 104, 300, 120}},     // below the cursor's row
        {{40, 390}, {40, 250, 300, 120}},     // no room below: above the row
        {{700, 100}, {496, 104, 300, 120}},   // near the right edge: ends 4 inside
        {{0, 100}, {4, 104, 300, 120}},
        {{40, 100}, {4, 4, 300, 120}},        // a view too small for it either way
    };
    bool small = false;
    for (const auto& c : cases) {
        ControllerFixture f;
        f.surface->anchor = c.anchor;
        if (&c == &cases[4]) {
            f.surface->view = {200, 110};
            small = true;
        }
        f.type("git st");
        f.timers->advance(70ms);
        ASSERT_TRUE(f.surface->placed);
        EXPECT_EQ(*f.surface->placed, c.frame) << c.anchor.x << "," << c.anchor.y;
    }
    EXPECT_TRUE(small);
}

TEST(CompletionController, HidingOnEscapeFocusAndStateDropsThePendingRefresh)
{
    ControllerFixture f;
    f.type("git st");
    f.timers->advance(70ms);
    ASSERT_TRUE(f.surface->visible);
    f.type("a");             // a refresh is now due in 70 ms
    EXPECT_TRUE(f.key(Key::escape));
    f.timers->advance(700ms);
    EXPECT_FALSE(f.surface->visible);   // the dropped refresh does not reopen it

    f.type("\x15git st");
    f.timers->advance(70ms);
    ASSERT_TRUE(f.surface->visible);
    f.type("a");
    f.tab->view().focusChanged(false);
    f.timers->advance(700ms);
    EXPECT_FALSE(f.surface->visible);

    // Gaining the focus does nothing; a state change closes it.
    f.type("\x15git st");
    f.timers->advance(70ms);
    ASSERT_TRUE(f.surface->visible);
    f.tab->view().focusChanged(true);
    EXPECT_TRUE(f.surface->visible);
    for (const auto& callback : f.tab->stateChanged)
        callback();
    EXPECT_FALSE(f.surface->visible);
}

TEST(CompletionController, ExplicitRequestAndBlankLines)
{
    ControllerFixture f;
    f.snippets->add(std::make_shared<complete::Snippet>(u"deploy", u"make deploy"));
    f.type("   ");
    f.timers->advance(70ms);
    EXPECT_FALSE(f.surface->visible);
    EXPECT_TRUE(f.key(Key::space, true));   // Control+Space
    EXPECT_TRUE(f.surface->visible);
    EXPECT_EQ(f.rows(), std::vector<std::string>{"make deploy"});
    // The next refresh is not explicit again.
    f.type(" ");
    f.timers->advance(70ms);
    EXPECT_FALSE(f.surface->visible);
    // An empty line: Control+Space hides.
    f.type("\x15");
    EXPECT_TRUE(f.key(Key::space, true));
    EXPECT_FALSE(f.surface->visible);
}

TEST(CompletionController, Snippets)
{
    ControllerFixture f;
    f.snippets->add(std::make_shared<complete::Snippet>(u"logs", u"journalctl -u {{unit}} -f"));
    f.snippets->add(std::make_shared<complete::Snippet>(u"lsbig", u"ls -S | head"));
    f.type("ls");
    f.timers->advance(70ms);
    ASSERT_EQ(f.rows(), (std::vector<std::string>{"ls -S | head"}));

    // Without blanks it replaces the whole line.
    EXPECT_TRUE(f.key(Key::tab));
    EXPECT_EQ(f.tab->prompt.line, "ls -S | head");
    EXPECT_TRUE(f.written().ends_with(DELs(2) + "ls -S | head"));

    // Cancelling the blanks leaves the line and closes the popup.
    f.type("\x15lo");
    f.timers->advance(70ms);
    ASSERT_EQ(f.rows(), (std::vector<std::string>{"journalctl -u {{unit}} -f"}));
    f.answerSnippetWithBody = false;
    const std::string before = f.written();
    EXPECT_TRUE(f.key(Key::tab));
    EXPECT_EQ(f.snippetAsks.back(), (std::pair<std::string, std::string>{"logs", "journalctl -u {{unit}} -f"}));
    EXPECT_EQ(f.written(), before);
    EXPECT_EQ(f.tab->prompt.line, "lo");
    EXPECT_FALSE(f.surface->visible);

    // Filled in, it goes on the prompt.
    f.snippetAnswer = "journalctl -u nginx -f";
    f.type("g");
    f.timers->advance(70ms);
    ASSERT_FALSE(f.rows().empty());
    EXPECT_TRUE(f.key(Key::tab));
    EXPECT_EQ(f.tab->prompt.line, "journalctl -u nginx -f");
}

// Accepted text ends the line only where a line break says so, as a typed snippet would.
TEST(CompletionController, AcceptedLineBreaksAndControls)
{
    AlertsInstalled installed;
    ControllerFixture f;
    f.snippets->add(std::make_shared<complete::Snippet>(u"twolines", u"cd /tmp\nls\x03 -la"));
    auto acceptIt = [&] {
        f.type("\x15tw");
        f.timers->advance(70ms);
        return f.key(Key::tab);
    };

    // No bracketed paste: the person is asked, and says no.
    installed.alerts->button = 1;
    const std::string before = f.written();
    ASSERT_TRUE(acceptIt());
    ASSERT_EQ(installed.alerts->shown.size(), 1u);
    EXPECT_EQ(installed.alerts->shown[0].messageText, "Type several lines?");
    EXPECT_EQ(f.written(), before + "\x15tw");

    // Yes: typed as it stands, the control character gone; the tracker no longer knows the line.
    installed.alerts->button = 0;
    ASSERT_TRUE(acceptIt());
    EXPECT_TRUE(f.written().ends_with(DELs(2) + "cd /tmp\nls -la")) << f.written();
    EXPECT_FALSE(f.tab->prompt.reliable);

    // The program asked for bracketed paste: one paste, no question.
    std::thread([s = f.session] { s->output("\x1b[?2004h"); }).join();
    ASSERT_TRUE(waitFor([&] { return f.tab->emulator->bracketedPaste(); }));
    ASSERT_TRUE(acceptIt());
    EXPECT_TRUE(f.written().ends_with(DELs(2) + "\x1b[200~cd /tmp\nls -la\x1b[201~"));
    EXPECT_EQ(installed.alerts->shown.size(), 2u);
}

TEST(CompletionController, CommandsRunGoToTheSharedHistory)
{
    ControllerFixture f("ssh");
    const auto id = f.tab->clientId->description();
    f.session->echo = true;   // the screen must show the line for it to count as run
    f.type("git status");
    ASSERT_TRUE(waitFor([&] { return f.tab->view().cursorRowText().find("git status") != std::string::npos; }));
    f.type("\r");
    const auto matches = f.history->rank(u"git", complete::fromUtf8(id), 5);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].command, u"git status");
    EXPECT_TRUE(matches[0].usedOnCurrentHost);
    // Its controller offers it on the next line, beside the specifications.
    f.type("git");
    f.timers->advance(70ms);
    EXPECT_EQ(f.rows(), std::vector<std::string>{"git status"});
}


TEST(SnippetPrompt, AsksForTheBlanksOnly)
{
    qtApp();
    AlertsInstalled installed;
    EXPECT_EQ(SnippetPrompt::ask("plain", "ls -la"), std::optional<std::string>("ls -la"));
    EXPECT_TRUE(installed.alerts->shown.empty());   // nothing to fill in: no dialog

    installed.alerts->texts = {"ssh", "50"};
    EXPECT_EQ(SnippetPrompt::ask("logs", "journalctl -u {{unit:nginx}} -n {{lines}}"),
              std::optional<std::string>("journalctl -u ssh -n 50"));
    ASSERT_EQ(installed.alerts->shown.size(), 1u);
    const Alert& alert = installed.alerts->shown[0];
    EXPECT_EQ(alert.messageText, "logs");
    EXPECT_EQ(alert.informativeText,
              "Fill in the blanks. The command is put on the prompt; nothing runs until you press Return.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Insert", "Cancel"}));
    ASSERT_EQ(alert.fields.size(), 2u);
    EXPECT_EQ(alert.fields[0].label, "unit");
    EXPECT_EQ(alert.fields[0].initial, "nginx");
    EXPECT_EQ(alert.fields[1].initial, "");

    installed.alerts->button = 1;
    EXPECT_EQ(SnippetPrompt::ask("", "echo {{word}}"), std::nullopt);
    EXPECT_EQ(installed.alerts->shown.back().messageText, "Fill in the snippet");
}
