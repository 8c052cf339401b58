// The audit page's state rules over a real vault in the test's own home: paging and its reset,
// the note, the saved pick, the last form and its sign-out, saved filters through the name
// prompt, the export through the real atomic writer, and the chain check over a vault whose
// stored log the test edits.

#include "Ostrel/Audit/AuditPageModel.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Audit/AuditSavedFilters.h"
#include "OstrelAppCore/tests/WorkspaceFixture.h"
#include "OstrelPlatform/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ostrel::app::test {

namespace {

namespace fs = std::filesystem;
using core::AuditForm;
using core::AuditGroupBy;
using core::testing::VaultHome;

// Answers the name prompt with the next text, or cancels when none is left.
class Names : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        asked.push_back(alert.messageText);
        AlertAnswer answer;
        if (!texts.empty()) {
            answer.button = 0;
            answer.texts = {texts.front()};
            texts.erase(texts.begin());
        }
        return answer;
    }
    std::vector<std::string> texts;
    std::vector<std::string> asked;
};

// The save panel: the path to give, or a cancel; keeps each request.
class SavePanel : public FilePanels::Presenter {
public:
    std::optional<fs::path> open(const FilePanels::OpenRequest&) override { return std::nullopt; }
    std::optional<fs::path> save(const FilePanels::SaveRequest& request) override
    {
        requests.push_back(request);
        return answer;
    }
    std::optional<fs::path> answer;
    std::vector<FilePanels::SaveRequest> requests;
};

class AuditPageState : public testing::Test {
protected:
    AuditPageState()
    {
        AuditPageModel::forgetLastForm();
        Prompts::setPresenter(names);
        FilePanels::setPresenter(panel);
    }
    ~AuditPageState() override
    {
        AuditPageModel::forgetLastForm();
        Prompts::setPresenter(nullptr);
        FilePanels::setPresenter(nullptr);
    }

    AuditPageSource source(std::optional<data::Timestamp> at = std::nullopt)
    {
        AuditPageSource out;
        out.workspace = [this] { return std::shared_ptr<core::Workspace>(home->ws.get(), [](core::Workspace*) {}); };
        out.me = [this] { return std::optional(home->profile.userId); };
        out.refresh = [this] { ++refreshed; };
        if (at)
            out.now = [at] { return *at; };
        out.zone = [] { return platform::TimeZone::utc(); };
        return out;
    }
    void seed(int count, const std::string& event = "mcp.run")
    {
        for (int i = 0; i < count; ++i)
            home->ws->audit("ai", event, std::string("web"), data::JSONValue::obj({{"command", data::JSONValue("ls " + std::to_string(i))}}));
    }
    static size_t rows(const std::vector<AuditListItem>& items)
    {
        return static_cast<size_t>(std::count_if(items.begin(), items.end(), [](const auto& item) { return item.kind == AuditListItem::Kind::Row; }));
    }
    static std::optional<std::string> more(const std::vector<AuditListItem>& items)
    {
        if (items.empty() || items.back().kind != AuditListItem::Kind::More)
            return std::nullopt;
        return items.back().text;
    }

    std::unique_ptr<VaultHome> home = std::make_unique<VaultHome>();
    std::shared_ptr<Names> names = std::make_shared<Names>();
    std::shared_ptr<SavePanel> panel = std::make_shared<SavePanel>();
    int refreshed = 0;
};

} // namespace

TEST_F(AuditPageState, PagesBy300AndStartsAgainOnEveryFormChange)
{
    seed(1000);
    home->ws->audit("session", "session.connect", std::string("web"), std::nullopt);
    AuditPageModel model(source());
    model.edit([](AuditForm& form) { form.event = "mcp.run"; });
    EXPECT_EQ(model.verifyNote(), AuditPageModel::verifyHint);
    EXPECT_EQ(model.verifyTone(), AuditTone::Muted);
    const size_t total = home->ws->auditEntries().size();
    struct Step { int presses; size_t listed; std::optional<std::string> button; };
    const Step steps[] = {{0, 300, "Show 300 more"}, {2, 900, "Show 100 more"}, {1, 1000, std::nullopt}};
    for (const auto& step : steps) {
        for (int i = 0; i < step.presses; ++i)
            model.showNextPage();
        const auto view = model.view();
        const auto items = model.list(view);
        EXPECT_EQ(rows(items), step.listed);
        EXPECT_EQ(more(items), step.button);
        EXPECT_EQ(AuditPageModel::status(view), "1000 of " + std::to_string(total) + " shown" +
                                                    (step.listed < 1000 ? " (the first " + std::to_string(step.listed) + " listed)" : "") +
                                                    " \u00b7 1 filter on.");
    }
    model.edit([](AuditForm& form) { form.search = "ls"; });
    EXPECT_EQ(model.pages(), 1);
    EXPECT_EQ(rows(model.list(model.view())), 300u);
    // Setting the same form again is no change: the pages stay.
    model.showNextPage();
    model.edit([](AuditForm& form) { form.search = "ls"; });
    EXPECT_EQ(model.pages(), 2);
}

TEST_F(AuditPageState, TheNoteTheFailureAndTheEmptyTexts)
{
    AuditPageModel empty(source());
    EXPECT_EQ(empty.list(empty.view()).front().text, "Nothing recorded yet.");
    seed(3);
    AuditPageModel model(source());
    model.edit([](AuditForm& form) { form.dateFrom = "16.11.2026"; });
    model.saveFilter();
    EXPECT_TRUE(names->asked.empty()) << "a form problem opens no prompt";
    EXPECT_EQ(model.note(), "The first date should look like 2026-11-16.");
    EXPECT_TRUE(model.noteIsError());
    auto view = model.view();
    EXPECT_EQ(AuditPageModel::status(view), "The first date should look like 2026-11-16.");
    EXPECT_FALSE(model.noteShown(view)) << "the failure stands instead of the note";
    EXPECT_TRUE(view.hits.empty());
    EXPECT_FALSE(AuditPageModel::totals(view));

    model.edit([](AuditForm& form) {
        form.dateFrom.clear();
        form.event = "nothing.like.this";
    });
    EXPECT_EQ(model.note(), "");
    view = model.view();
    const auto items = model.list(view);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().text, "Nothing matches these filters.");
    model.setForm(AuditForm());
    model.refresh();
    EXPECT_EQ(refreshed, 1);
    EXPECT_TRUE(AuditPageModel::totals(model.view())->starts_with("3 entries from "));
}

TEST_F(AuditPageState, TheLastFormOutlivesThePageButNotTheSignOut)
{
    {
        AuditPageModel first(source());
        EXPECT_FALSE(first.showMore());
        EXPECT_EQ(first.moreLabel(), "More filters");
        EXPECT_EQ(first.moreAccessibleValue(), "");
        first.edit([](AuditForm& form) {
            form.tool = "run_command";
            form.result = core::AuditResultKind::Denied;
            form.group = AuditGroupBy::Day;
        });
        EXPECT_EQ(first.moreLabel(), "More filters (2 on)");
        EXPECT_EQ(first.moreAccessibleValue(), "2 on");
        first.showNextPage();
    }
    AuditPageModel again(source());
    EXPECT_EQ(again.form().tool, "run_command");
    EXPECT_TRUE(again.showMore());
    EXPECT_EQ(again.pages(), 1);
    EXPECT_EQ(again.note(), "");
    EXPECT_FALSE(again.savedPick());

    // "Clear all" keeps the grouping and drops everything else, a sequence range included.
    again.edit([](AuditForm& form) {
        form.seqFrom = 8;
        form.seqTo = 12;
    });
    EXPECT_EQ(again.rangePill(), "Only entries 8 to 12");
    again.clearAll();
    AuditForm grouped;
    grouped.group = AuditGroupBy::Day;
    EXPECT_EQ(again.form(), grouped);
    EXPECT_FALSE(again.rangePill());
    again.edit([](AuditForm& form) { form.seqFrom = 8; });
    EXPECT_FALSE(again.rangePill()) << "one bound shows no pill";

    AuditPageModel::forgetLastForm();
    AuditPageModel next(source());
    EXPECT_EQ(next.form(), AuditForm());
    EXPECT_FALSE(next.showMore());
}

TEST_F(AuditPageState, SavesPicksAndDeletesFiltersInTheVault)
{
    AuditPageModel model(source());
    model.edit([](AuditForm& form) {
        form.aiOnly = true;
        form.group = AuditGroupBy::Tool;
    });
    names->texts = {"  Night AI  "};
    model.saveFilter();
    EXPECT_EQ(names->asked, std::vector<std::string>{"Save this filter"});
    EXPECT_EQ(model.note(), "Saved the filter \"Night AI\".");
    EXPECT_FALSE(model.noteIsError());
    EXPECT_EQ(model.savedPick(), "Night AI");
    EXPECT_EQ(core::AuditSavedFilters::names(*home->ws), std::vector<std::string>{"Night AI"});

    // A cancelled prompt changes nothing.
    model.saveFilter();
    EXPECT_EQ(model.note(), "Saved the filter \"Night AI\".");
    EXPECT_EQ(core::AuditSavedFilters::names(*home->ws).size(), 1u);

    core::AuditQuery byDevice;
    byDevice.device = "desk";
    byDevice.connection = "local:tcsh";
    core::AuditSavedFilters::save(*home->ws, "desk", byDevice);
    AuditPageModel picking(source());
    EXPECT_FALSE(picking.showMore());
    picking.pickSaved("desk");
    EXPECT_TRUE(picking.showMore());
    EXPECT_EQ(picking.form().device, "desk");
    EXPECT_EQ(picking.form().group, AuditGroupBy::Tool) << "a loaded filter keeps the grouping";
    EXPECT_FALSE(picking.form().aiOnly);
    EXPECT_EQ(picking.connectionItems().back(), (std::pair<std::string, std::optional<std::string>>{"local:tcsh", "local:tcsh"}));
    picking.toggleMore();
    picking.pickSaved("Night AI");
    EXPECT_FALSE(picking.showMore()) << "a filter of no panel fields leaves the panel as it was";
    picking.pickSaved("gone");
    EXPECT_EQ(picking.savedPick(), "gone");
    EXPECT_TRUE(picking.form().aiOnly) << "a name no longer stored changes only the pick";

    picking.pickSaved("desk");
    const AuditForm before = picking.form();
    picking.deleteSaved();
    EXPECT_EQ(picking.note(), "Deleted the saved filter \"desk\".");
    EXPECT_FALSE(picking.savedPick());
    EXPECT_EQ(picking.form(), before);
    EXPECT_EQ(core::AuditSavedFilters::names(*home->ws), std::vector<std::string>{"Night AI"});
    picking.deleteSaved();
    EXPECT_EQ(picking.note(), "Deleted the saved filter \"desk\".") << "nothing chosen: nothing happens";
}

TEST_F(AuditPageState, ExportsEveryMatchThroughTheAtomicWriter)
{
    seed(400);
    home->ws->audit("session", "session.connect", std::string("=cmd"), std::nullopt);
    const data::Timestamp march5 = data::Timestamp::fromCivil(2026, 3, 5, 12, 0, 0, 0);
    AuditPageModel model(source(march5));
    model.edit([](AuditForm& form) { form.event = "mcp.run"; });
    testsupport::TempDir out("ostrel-audit-export");

    using Format = AuditPageModel::ExportFormat;
    struct Case { Format format; std::string name; bool bom; };
    for (const Case& c : {Case{Format::Csv, "ostrel-audit-2026-03-05.csv", true}, Case{Format::Json, "ostrel-audit-2026-03-05.json", false}}) {
        SCOPED_TRACE(c.name);
        panel->answer = out / c.name;
        model.exportLog(c.format);
        ASSERT_FALSE(panel->requests.empty());
        const auto& request = panel->requests.back();
        EXPECT_EQ(request.title, "Export the filtered audit log");
        EXPECT_EQ(request.proposedName, c.name);
        EXPECT_EQ(request.extensions, std::vector<std::string>{c.format == Format::Csv ? "csv" : "json"});
        EXPECT_TRUE(request.startInDocuments);
        const auto written = platform::Files::readText(out / c.name);
        ASSERT_TRUE(written);
        const core::AuditView view = core::AuditFilter::apply(home->ws->auditEntries(), model.form().query(core::AuditDay::today(march5, platform::TimeZone::utc())), march5, platform::TimeZone::utc());
        ASSERT_EQ(view.matches.size(), 400u) << "every match, not the listed page";
        const std::string body = c.format == Format::Csv ? core::AuditFilter::toCsv(view.matches, platform::TimeZone::utc())
                                       : core::AuditFilter::toJson(view.matches, platform::TimeZone::utc());
        EXPECT_EQ(*written, (c.bom ? "\xEF\xBB\xBF" : "") + body);
        EXPECT_EQ(platform::Files::modeOf(out / c.name), mode_t(0600));
        EXPECT_EQ(model.note(), "Exported 400 entries to " + (out / c.name).string() + ".");
        EXPECT_FALSE(model.noteIsError());
    }

    // A cancelled panel writes nothing and changes nothing.
    panel->answer.reset();
    model.exportLog(AuditPageModel::ExportFormat::Csv);
    EXPECT_EQ(model.note(), "Exported 400 entries to " + (out / "ostrel-audit-2026-03-05.json").string() + ".");

    // A form problem opens no panel.
    const size_t asked = panel->requests.size();
    panel->answer = out / "never.csv";
    model.edit([](AuditForm& form) { form.timeTo = "6 pm"; });
    model.exportLog(AuditPageModel::ExportFormat::Csv);
    EXPECT_EQ(panel->requests.size(), asked);
    EXPECT_FALSE(fs::exists(out / "never.csv"));
    EXPECT_EQ(model.note(), "The second time should look like 06:00.");
    EXPECT_TRUE(model.noteIsError());

    // A write that fails says so, and leaves nothing behind.
    model.edit([](AuditForm& form) { form.timeTo.clear(); });
    panel->answer = out / "missing" / "x.csv";
    model.exportLog(AuditPageModel::ExportFormat::Csv);
    EXPECT_TRUE(model.note().starts_with("Couldn't write the file: ")) << model.note();
    EXPECT_TRUE(model.noteIsError());
    EXPECT_FALSE(fs::exists(out / "missing"));
}

TEST_F(AuditPageState, VerifiesTheWholeChainAndShowsTheBreak)
{
    {
        AuditPageModel model(source());
        model.verify();
        const size_t n = home->ws->auditEntries().size();
        EXPECT_EQ(model.verifyNote(), "Chain intact: all " + std::to_string(n) + (n == 1 ? " entry" : " entries") +
                                          " in the log verified, whatever the filters show.");
        EXPECT_EQ(model.verifyTone(), AuditTone::Accent);
    }
    seed(20);
    home->session->vault()->flush();
    const int64_t broken = home->ws->auditEntries()[9].seq;

    // Another opening of the file edits one stored field; then the person's vault is opened again.
    {
        auto store = vault::VaultStore::open(home->path, core::testing::UserKey);
        ASSERT_TRUE(store);
        store->data()->audit[9].target = "edited";
        store->save();
    }
    home->ws.reset();
    home->session = std::make_unique<core::AppSession>(home->db->config(), home->db, home->folder.path(),
                                                       core::testing::StoreKey, core::AppSession::openVaultFile);
    home->session->signInLocally(home->profile, std::nullopt, "owner", core::testing::UserKey);
    home->ws = std::make_unique<core::Workspace>(*home->session, "test-computer");
    ASSERT_EQ(home->ws->auditEntries()[9].target, "edited");

    AuditPageModel model(source());
    model.edit([](AuditForm& form) { form.event = "nothing"; });   // the filters never narrow the check
    model.verify();
    EXPECT_EQ(model.brokenAt(), broken);
    EXPECT_EQ(model.verifyTone(), AuditTone::Danger);
    EXPECT_EQ(model.verifyNote(), "Chain broken at entry " + std::to_string(broken) +
                                      ": something was altered or removed there. The whole log was checked, not only what "
                                      "is shown.");
    model.showThatEntry();
    EXPECT_EQ(model.form().seqFrom, broken - 2);
    EXPECT_EQ(model.form().seqTo, broken + 2);
    EXPECT_TRUE(model.form().oldest);
    EXPECT_EQ(model.form().group, AuditGroupBy::None);
    EXPECT_FALSE(model.savedPick());
    EXPECT_EQ(model.brokenAt(), broken) << "the line and its button stay";
    const auto view = model.view();
    ASSERT_EQ(view.hits.size(), 5u);
    EXPECT_EQ(view.hits.front().seq, broken - 2);
    EXPECT_EQ(view.hits.back().seq, broken + 2);

    // Near the start the range stops at 0.
    const auto data = home->session->vault()->data();
    data->audit.front().target = "changed";
    AuditPageModel early(source());
    early.verify();
    ASSERT_EQ(early.brokenAt(), data->audit.front().seq);
    early.showThatEntry();
    EXPECT_EQ(early.form().seqFrom, std::max<int64_t>(data->audit.front().seq - 2, 0));
}

// Entries cut from the end left a log that read as intact.
TEST_F(AuditPageState, TellsEntriesCutFromTheEnd)
{
    seed(5);
    const auto data = home->session->vault()->data();
    ASSERT_GE(data->audit.size(), 3u);
    data->audit.resize(data->audit.size() - 2);
    const int64_t last = data->audit.back().seq;
    AuditPageModel model(source());
    model.verify();
    EXPECT_EQ(model.verifyTone(), AuditTone::Danger);
    EXPECT_EQ(model.verifyNote(),
              "Chain cut after entry " + std::to_string(last) + ": later entries were removed from the end of the log.");
    EXPECT_EQ(model.brokenAt(), last);
}

TEST(AuditPageRows, WhoRestAndColour)
{
    const data::Guid me = data::Guid::random();
    const data::Guid other = data::Guid::random();
    const auto entry = [](std::string event, std::optional<data::Guid> actor, std::optional<data::JSONValue> detail = std::nullopt) {
        data::AuditEntry out;
        out.seq = 1;
        out.at = data::Timestamp::fromCivil(2026, 11, 16, 9, 5, 7, 0);
        out.kind = "session";
        out.event = std::move(event);
        out.actor = actor;
        out.detail = std::move(detail);
        return out;
    };
    struct Case { data::AuditEntry entry; std::optional<data::Guid> me; std::string who; bool danger; };
    const Case cases[] = {
        {entry("session.connect", me), me, "You", false},
        {entry("session.connect", other), me, "Someone else", false},
        {entry("session.connect", std::nullopt), me, "Someone else", false},
        {entry("session.connect", me), std::nullopt, "Someone else", false},
        {entry("mcp.run", me), me, "AI tool", false},
        {entry("assistant.tool", me), me, "Assistant", false},
        {entry("mcp.deny", me), me, "AI tool", true},
        {entry("mcp.run", me, data::JSONValue::obj({{"exit", data::JSONValue(2)}})), me, "AI tool", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.event + " " + c.who);
        const AuditRowText row = AuditPageModel::row(c.entry, c.me, platform::TimeZone::utc());
        EXPECT_EQ(row.who, c.who);
        EXPECT_EQ(row.danger, c.danger);
        EXPECT_EQ(row.time, "2026-11-16 09:05:07");
    }
    EXPECT_EQ(AuditPageModel::row(entry("session.connect", me), me, platform::TimeZone::utc()).event, "Connected");

    data::AuditEntry full = entry("session.connect", me, data::JSONValue::obj({{"protocol", data::JSONValue("ssh")}}));
    full.target = "web";
    full.device = "desk";
    EXPECT_EQ(AuditPageModel::rest(full), "web   protocol: ssh   ssh   desk");
    EXPECT_EQ(AuditPageModel::rest(entry("session.connect", me)), "") << "an unknown connection and nothing else";
}

TEST_F(AuditPageState, GroupHeadersCountTheWholeResult)
{
    seed(500);
    AuditPageModel model(source());
    model.edit([](AuditForm& form) {
        form.event = "mcp.run";
        form.group = AuditGroupBy::Day;
    });
    const auto items = model.list(model.view());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front().kind, AuditListItem::Kind::Header);
    EXPECT_EQ(items.front().text, core::AuditDay::today(data::Timestamp::now(), platform::TimeZone::utc()).text() + "  \u00b7  500");
    EXPECT_EQ(rows(items), 300u);
}

} // namespace ostrel::app::test
