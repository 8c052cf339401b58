#include "Ostrel/Audit/AuditPageModel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Audit/AuditSavedFilters.h"
#include "OstrelAppCore/Audit/AuditText.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Files.h"
#include "OstrelVault/AuditLog.h"

#include <algorithm>
#include <map>

namespace ostrel::app {

namespace {

using core::AuditFilter;
using core::AuditForm;

AuditForm& stored()
{
    static AuditForm form;
    return form;
}

std::string count(int64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

AuditPageSource AuditPageSource::of(const std::shared_ptr<AppState>& app)
{
    const std::weak_ptr<AppState> weak = app;
    AuditPageSource source;
    source.workspace = [weak]() -> std::shared_ptr<core::Workspace> {
        const auto self = weak.lock();
        return self ? self->workspace.get() : nullptr;
    };
    source.me = [weak]() -> std::optional<data::Guid> {
        const auto self = weak.lock();
        if (!self || !self->session)
            return std::nullopt;
        try {
            return self->session->userId();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    source.refresh = [weak] {
        if (const auto self = weak.lock())
            self->vaultVersion.set(self->vaultVersion.get() + 1);
    };
    return source;
}

AuditPageModel::AuditPageModel(AuditPageSource source)
    : m_source(std::move(source)), m_form(stored()), m_showMore(stored().moreCount() > 0)
{
}

const AuditForm& AuditPageModel::lastForm()
{
    return stored();
}

void AuditPageModel::forgetLastForm()
{
    stored() = AuditForm();
}

void AuditPageModel::install(AppState& app)
{
    app.signOutHooks.push_back(forgetLastForm);
}

void AuditPageModel::changed()
{
    revision.set(revision.get() + 1);
}

void AuditPageModel::setNote(std::string text, bool error)
{
    m_note = std::move(text);
    m_noteIsError = error;
}

std::shared_ptr<core::Workspace> AuditPageModel::workspace() const
{
    return m_source.workspace ? m_source.workspace() : nullptr;
}

data::Timestamp AuditPageModel::now() const
{
    return m_source.now ? m_source.now() : data::Timestamp::now();
}

platform::TimeZone AuditPageModel::zone() const
{
    return m_source.zone ? m_source.zone() : platform::TimeZone::current();
}

std::optional<data::Guid> AuditPageModel::me() const
{
    return m_source.me ? m_source.me() : std::nullopt;
}

void AuditPageModel::setForm(AuditForm form)
{
    if (form == m_form)
        return;
    m_form = std::move(form);
    stored() = m_form;
    m_pages = 1;
    m_note.clear();
    changed();
}

void AuditPageModel::edit(const std::function<void(AuditForm&)>& change)
{
    AuditForm form = m_form;
    change(form);
    setForm(std::move(form));
}

AuditPageView AuditPageModel::view() const
{
    AuditPageView out;
    const auto open = workspace();
    if (open)
        out.all = open->auditEntries();
    out.zone = zone();
    out.query = m_form.query(core::AuditDay::today(now(), out.zone));
    const auto problem = m_form.problem();
    const core::AuditView found = AuditFilter::apply(out.all, out.query, now(), out.zone);
    out.total = found.total;
    out.failure = problem ? problem : found.error;
    if (!out.failure)
        out.hits = found.matches;
    out.shown = std::min(out.hits.size(), static_cast<size_t>(m_pages * pageSize));
    return out;
}

std::string AuditPageModel::status(const AuditPageView& view)
{
    if (view.failure)
        return *view.failure;
    return AuditForm::status(static_cast<int64_t>(view.hits.size()), view.total, static_cast<int64_t>(view.shown),
                             view.query.activeCount());
}

std::optional<std::string> AuditPageModel::totals(const AuditPageView& view)
{
    if (view.failure || view.hits.empty())
        return std::nullopt;
    return AuditFilter::summaryText(AuditFilter::summarise(view.hits, view.zone), view.zone);
}

std::vector<AuditListItem> AuditPageModel::list(const AuditPageView& view) const
{
    using Kind = AuditListItem::Kind;
    std::vector<AuditListItem> items;
    if (view.hits.empty()) {
        items.push_back({Kind::Empty, view.all.empty() ? "Nothing recorded yet." : "Nothing matches these filters.", {}});
        return items;
    }
    const core::AuditGroupBy by = m_form.group;
    std::map<std::string, int64_t> totals;
    if (by != core::AuditGroupBy::None)
        for (const auto& group : AuditFilter::group(view.hits, by, view.zone))
            totals[group.key] = static_cast<int64_t>(group.entries.size());
    const std::vector<data::AuditEntry> shown(view.hits.begin(), view.hits.begin() + static_cast<std::ptrdiff_t>(view.shown));
    for (auto& group : AuditFilter::group(shown, by, view.zone)) {
        if (by != core::AuditGroupBy::None) {
            const auto total = totals.find(group.key);
            const int64_t n = total != totals.end() ? total->second : static_cast<int64_t>(group.entries.size());
            items.push_back({Kind::Header, group.key + "  \u00b7  " + std::to_string(n), {}});
        }
        for (auto& entry : group.entries)
            items.push_back({Kind::Row, {}, std::move(entry)});
    }
    if (view.shown < view.hits.size()) {
        const auto more = std::min<size_t>(view.hits.size() - view.shown, pageSize);
        items.push_back({Kind::More, "Show " + std::to_string(more) + " more", {}});
    }
    return items;
}

std::string AuditPageModel::rest(const data::AuditEntry& entry)
{
    std::string connection = AuditFilter::connectionOf(entry);
    if (connection == "unknown")
        connection.clear();
    const std::string parts[] = {entry.target.value_or(""), core::AuditText::detail(entry.detail), connection,
                                 entry.device.value_or("")};
    std::string out;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        out += (out.empty() ? "" : "   ") + part;
    }
    return out;
}

AuditRowText AuditPageModel::row(const data::AuditEntry& entry, const std::optional<data::Guid>& me,
                                 const platform::TimeZone& zone)
{
    AuditRowText out;
    out.time = core::AuditText::time(entry.at, zone);
    const core::AuditSource source = AuditFilter::sourceOf(entry);
    if (source == core::AuditSource::AiTool)
        out.who = "AI tool";
    else if (source == core::AuditSource::Assistant)
        out.who = "Assistant";
    else if (entry.actor && me && *entry.actor == *me)
        out.who = "You";
    else
        out.who = "Someone else";
    out.event = core::AuditText::describe(entry.event);
    const core::AuditResults results = AuditFilter::resultsOf(entry);
    out.danger = results.denied || results.failed;
    out.rest = rest(entry);
    return out;
}

std::string AuditPageModel::moreLabel() const
{
    const int n = m_form.moreCount();
    return n < 1 ? std::string("More filters") : "More filters (" + std::to_string(n) + " on)";
}

std::string AuditPageModel::moreAccessibleName() const
{
    return m_showMore ? "Hide more filters" : "Show more filters";
}

std::string AuditPageModel::moreAccessibleValue() const
{
    const int n = m_form.moreCount();
    return n < 1 ? std::string() : std::to_string(n) + " on";
}

std::optional<std::string> AuditPageModel::rangePill() const
{
    if (!m_form.seqFrom || !m_form.seqTo)
        return std::nullopt;
    return "Only entries " + std::to_string(*m_form.seqFrom) + " to " + std::to_string(*m_form.seqTo);
}

AuditChoices AuditPageModel::clientItems(const std::vector<data::AuditEntry>& all) const
{
    return AuditForm::options("Any client", AuditFilter::clients(all), m_form.client);
}

AuditChoices AuditPageModel::toolItems(const std::vector<data::AuditEntry>& all) const
{
    return AuditForm::options("Any tool", AuditFilter::tools(all), m_form.tool);
}

AuditChoices AuditPageModel::eventItems(const std::vector<data::AuditEntry>& all) const
{
    return AuditForm::options("Any event", AuditFilter::events(all), m_form.event);
}

AuditChoices AuditPageModel::kindItems(const std::vector<data::AuditEntry>& all) const
{
    return AuditForm::options("Any kind", AuditFilter::kinds(all), m_form.kind);
}

AuditChoices AuditPageModel::deviceItems(const std::vector<data::AuditEntry>& all) const
{
    return AuditForm::options("Any device", AuditFilter::devices(all), m_form.device);
}

AuditChoices AuditPageModel::connectionItems() const
{
    AuditChoices items = AuditForm::connections();
    if (m_form.connection &&
        std::none_of(items.begin(), items.end(), [&](const auto& item) { return item.second == m_form.connection; }))
        items.emplace_back(*m_form.connection, m_form.connection);
    return items;
}

AuditChoices AuditPageModel::timePresetItems() const
{
    AuditChoices items = AuditForm::timePresets();
    if (m_form.timePreset() == "custom")
        items.emplace_back("Custom", std::string("custom"));
    return items;
}

AuditChoices AuditPageModel::savedItems() const
{
    const auto open = workspace();
    return AuditForm::options("Choose…", open ? core::AuditSavedFilters::names(*open) : std::vector<std::string>{},
                              std::nullopt);
}

void AuditPageModel::toggleMore()
{
    m_showMore = !m_showMore;
    changed();
}

void AuditPageModel::showNextPage()
{
    ++m_pages;
    changed();
}

void AuditPageModel::clearAll()
{
    setForm(m_form.cleared());
    m_savedPick.reset();
    changed();
}

void AuditPageModel::showAllEntries()
{
    edit([](AuditForm& form) {
        form.seqFrom.reset();
        form.seqTo.reset();
    });
}

void AuditPageModel::pickSaved(const std::optional<std::string>& name)
{
    m_savedPick = name;
    changed();
    const auto open = workspace();
    if (!name || !open)
        return;
    const auto saved = core::AuditSavedFilters::load(*open);
    const auto found = saved.find(*name);
    if (found == saved.end())
        return;
    setForm(AuditForm(found->second, m_form.group));
    if (m_form.moreCount() > 0 && !m_showMore) {
        m_showMore = true;
        changed();
    }
}

void AuditPageModel::saveFilter()
{
    const auto open = workspace();
    if (!open)
        return;
    if (const auto problem = m_form.problem()) {
        setNote(*problem, true);
        changed();
        return;
    }
    if (const auto invalid = m_form.query(core::AuditDay::today(now(), zone())).validate()) {
        setNote(*invalid, true);
        changed();
        return;
    }
    const auto name = Prompts::text("Save this filter", "Name", "Save", "");
    if (!name)
        return;
    try {
        core::AuditSavedFilters::save(*open, *name, m_form.query(core::AuditDay::today(now(), zone())));
        m_savedPick = *name;
        setNote("Saved the filter \"" + *name + "\".", false);
    } catch (const std::exception& error) {
        setNote(std::string("Couldn't save the filter: ") + error.what(), true);
    }
    changed();
}

void AuditPageModel::deleteSaved()
{
    const auto open = workspace();
    if (!m_savedPick || !open)
        return;
    const std::string name = *m_savedPick;
    try {
        core::AuditSavedFilters::remove(*open, name);
        m_savedPick.reset();
        setNote("Deleted the saved filter \"" + name + "\".", false);
    } catch (const std::exception& error) {
        setNote(std::string("Couldn't delete the filter: ") + error.what(), true);
    }
    changed();
}

void AuditPageModel::exportLog(ExportFormat format)
{
    const bool csv = format == ExportFormat::Csv;
    if (const auto problem = m_form.problem()) {
        setNote(*problem, true);
        changed();
        return;
    }
    const auto open = workspace();
    const std::vector<data::AuditEntry> entries = open ? open->auditEntries() : std::vector<data::AuditEntry>{};
    const data::Timestamp at = now();
    const platform::TimeZone here = zone();
    const core::AuditDay today = core::AuditDay::today(at, here);
    const core::AuditView found = AuditFilter::apply(entries, m_form.query(today), at, here);
    if (found.error) {
        setNote(*found.error, true);
        changed();
        return;
    }
    FilePanels::SaveRequest request;
    request.title = "Export the filtered audit log";
    request.proposedName = "ostrel-audit-" + today.text() + (csv ? ".csv" : ".json");
    request.extensions = {csv ? "csv" : "json"};
    request.startInDocuments = true;
    const auto path = FilePanels::save(request);
    if (!path)
        return;
    const std::string data = csv ? "\xEF\xBB\xBF" + AuditFilter::toCsv(found.matches, here)
                                 : AuditFilter::toJson(found.matches, here);
    try {
        // The export holds the person's command lines and paths: 0600, like the vault.
        platform::Files::writeAtomic(*path, data, 0600);
        setNote("Exported " + count(static_cast<int64_t>(found.matches.size()), "entry", "entries") + " to " +
                    path->string() + ".",
                false);
    } catch (const std::exception& error) {
        setNote(std::string("Couldn't write the file: ") + error.what(), true);
    }
    changed();
}

void AuditPageModel::verify()
{
    const auto open = workspace();
    const vault::AuditVerification result = open ? open->verifyAudit() : vault::AuditVerification{};
    m_brokenAt = result.brokenSeq ? result.brokenSeq : result.cutAfter;
    if (result.brokenSeq) {
        m_verifyTone = AuditTone::Danger;
        m_verifyNote = "Chain broken at entry " + std::to_string(*result.brokenSeq) +
                       ": something was altered or removed there. The whole log was checked, not only what is shown.";
    } else if (result.cutAfter) {
        m_verifyTone = AuditTone::Danger;
        m_verifyNote = "Chain cut after entry " + std::to_string(*result.cutAfter) +
                       ": later entries were removed from the end of the log.";
    } else {
        m_verifyTone = AuditTone::Accent;
        m_verifyNote = "Chain intact: all " + count(result.checked, "entry", "entries") +
                       " in the log verified, whatever the filters show.";
    }
    changed();
}

void AuditPageModel::showThatEntry()
{
    if (!m_brokenAt)
        return;
    const int64_t b = *m_brokenAt;
    core::AuditQuery query;
    query.seqFrom = std::max<int64_t>(b - 2, 0);
    query.seqTo = b + 2;
    query.oldest = true;
    setForm(AuditForm(query, core::AuditGroupBy::None));
    m_savedPick.reset();
    changed();
}

void AuditPageModel::refresh()
{
    m_note.clear();
    changed();
    if (m_source.refresh)
        m_source.refresh();
}

} // namespace ostrel::app
