#pragma once
// The audit page's state and actions, apart from any toolkit: the filter form being edited,
// the more-filters panel, paging by 300, the saved-filter pick, the one-line note of the last
// action and the chain verification line; and what one redraw shows (the whole log filtered
// in memory, the status and totals, the grouped list). The last form is kept for the next
// visit, in memory only, and forgotten when the person signs out. Main thread.

#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelAppCore/Audit/AuditForm.h"
#include "OstrelData/AuditRows.h"
#include "OstrelData/Guid.h"
#include "OstrelPlatform/TimeZone.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
class Workspace;
}

namespace ostrel::app {

class AppState;

enum class AuditTone : uint8_t { Muted, Accent, Danger };

// What the page reads of the running application; each member may be left empty.
struct AuditPageSource {
    std::function<std::shared_ptr<core::Workspace>()> workspace;
    // The signed-in person's id; none without a session or when it cannot be told.
    std::function<std::optional<data::Guid>()> me;
    // Makes every view of the vault read it again (the root state's vault version).
    std::function<void()> refresh;
    std::function<data::Timestamp()> now;
    std::function<platform::TimeZone()> zone;

    static AuditPageSource of(const std::shared_ptr<AppState>& app);
};

// One redraw: the whole log, the query, its failure and the matches.
struct AuditPageView {
    std::vector<data::AuditEntry> all;
    core::AuditQuery query;
    std::optional<std::string> failure;
    std::vector<data::AuditEntry> hits;   // empty while a failure stands
    int64_t total = 0;
    size_t shown = 0;                     // the first `shown` hits are listed
    platform::TimeZone zone = platform::TimeZone::utc();
};

// One line of the result list.
struct AuditListItem {
    enum class Kind : uint8_t { Empty, Header, Row, More };
    Kind kind = Kind::Row;
    std::string text;                     // the empty text, the header, or "Show 300 more"
    data::AuditEntry entry;               // rows only
};

// The texts of one row.
struct AuditRowText {
    std::string time;
    std::string who;
    std::string event;
    bool danger = false;                  // denied or failed: the event in the danger colour
    std::string rest;
    bool operator==(const AuditRowText&) const = default;
};

using AuditChoices = std::vector<std::pair<std::string, std::optional<std::string>>>;

class AuditPageModel {
public:
    static constexpr int64_t pageSize = 300;
    static constexpr std::string_view verifyHint =
        "Verify chain always checks every entry in the log, whatever the filters hide.";

    // A new page state: the last form, its more-filters panel open when any of those is on.
    explicit AuditPageModel(AuditPageSource source);

    // The form every new page state starts from; one per process.
    static const core::AuditForm& lastForm();
    // The sign-out hook: the next person starts from an empty form.
    static void forgetLastForm();
    // Adds the sign-out hook to the root state's signed-in period.
    static void install(AppState& app);

    // Rises on every change of the page's state; the view redraws on it.
    Published<int64_t> revision{0};

    const core::AuditForm& form() const { return m_form; }
    // Every change of the form, whatever made it: remembered as the last form, back to the
    // first page, the note cleared. Setting an equal form is no change.
    void setForm(core::AuditForm form);
    void edit(const std::function<void(core::AuditForm&)>& change);

    bool showMore() const { return m_showMore; }
    int64_t pages() const { return m_pages; }
    const std::optional<std::string>& savedPick() const { return m_savedPick; }
    const std::string& note() const { return m_note; }
    bool noteIsError() const { return m_noteIsError; }
    const std::string& verifyNote() const { return m_verifyNote; }
    AuditTone verifyTone() const { return m_verifyTone; }
    const std::optional<int64_t>& brokenAt() const { return m_brokenAt; }

    // The redraw's computation, at the source's moment and zone.
    AuditPageView view() const;
    // The status sentence or the failure (in the danger colour then).
    static std::string status(const AuditPageView& view);
    // The note is shown only while no failure stands.
    bool noteShown(const AuditPageView& view) const { return !view.failure && !m_note.empty(); }
    // The totals paragraph, only with matches and no failure.
    static std::optional<std::string> totals(const AuditPageView& view);
    // The grouped list of the shown entries, headers counting the whole result.
    std::vector<AuditListItem> list(const AuditPageView& view) const;
    static AuditRowText row(const data::AuditEntry& entry, const std::optional<data::Guid>& me,
                            const platform::TimeZone& zone);
    static std::string rest(const data::AuditEntry& entry);
    std::optional<data::Guid> me() const;

    // The more-filters button.
    std::string moreLabel() const;
    std::string moreAccessibleName() const;
    std::string moreAccessibleValue() const;
    // "Only entries 8 to 12" while both bounds are set.
    std::optional<std::string> rangePill() const;

    // Pickers whose rows come from the log or the form.
    AuditChoices clientItems(const std::vector<data::AuditEntry>& all) const;
    AuditChoices toolItems(const std::vector<data::AuditEntry>& all) const;
    AuditChoices eventItems(const std::vector<data::AuditEntry>& all) const;
    AuditChoices kindItems(const std::vector<data::AuditEntry>& all) const;
    AuditChoices deviceItems(const std::vector<data::AuditEntry>& all) const;
    AuditChoices connectionItems() const;
    AuditChoices timePresetItems() const;
    AuditChoices savedItems() const;

    // Actions of the filter panel.
    void toggleMore();
    void showNextPage();
    void clearAll();
    void showAllEntries();
    void pickSaved(const std::optional<std::string>& name);
    void saveFilter();
    void deleteSaved();
    enum class ExportFormat : uint8_t { Csv, Json };
    void exportLog(ExportFormat format);
    // The whole chain of the open vault, whatever the filters show, up to its stored head.
    void verify();
    void showThatEntry();
    void refresh();

private:
    void changed();
    void setNote(std::string text, bool error);
    std::shared_ptr<core::Workspace> workspace() const;
    data::Timestamp now() const;
    platform::TimeZone zone() const;

    AuditPageSource m_source;
    core::AuditForm m_form;
    bool m_showMore = false;
    int64_t m_pages = 1;
    std::optional<std::string> m_savedPick;
    std::string m_note;
    bool m_noteIsError = false;
    std::string m_verifyNote{verifyHint};
    AuditTone m_verifyTone = AuditTone::Muted;
    std::optional<int64_t> m_brokenAt;
};

} // namespace ostrel::app
