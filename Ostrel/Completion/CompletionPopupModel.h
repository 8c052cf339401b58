#pragma once
// The state of one tab's completion popup: its rows, the selected row, the status line under
// them and whether the selected row's detail box is drawn. The controller writes it; the popup
// view draws it and reports clicks through `picked`. The look of each kind (icon, tint, label)
// is data here, so the view and its tests read one table. Main thread only.

#include "Ostrel/UI/Published.h"

#include "OstrelComplete/Model/CompletionModel.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class CompletionPopupModel {
public:
    Published<std::vector<complete::Suggestion>> rows;
    Published<int64_t> index{0};
    Published<std::string> footer;
    // Under the rows when a folder holds more matching paths than are shown; empty otherwise.
    Published<std::string> more;
    Published<bool> footerIsDanger{false};
    Published<bool> showDetail{true};
    // A row was clicked, with its position.
    std::function<void(int64_t)> picked;

    // The highlighted row, when `index` is a position in `rows`.
    const complete::Suggestion* selected() const;
    // The detail box is drawn: detail on, a row selected, and its description or detail not blank.
    bool showsDetailBox() const;
    // A click on row `position`: nothing without `picked` or outside the rows.
    void click(int64_t position) const;
    // Calls `changed` after a change of any published field.
    void observe(const std::function<void()>& changed);

    // "and 1,412 more: type more of the name"; empty for none. Of a folder not read to its end:
    // "and at least 1,412 more: the folder was not read to its end", or with none counted "and
    // perhaps more: the folder was not read to its end".
    static std::string moreLine(int64_t count, bool unfinished = false);

    static constexpr const char* KeyHint = "Tab accept   \u2191\u2193 move   Esc close";
};

enum class PopupTint : uint8_t { accent, muted };

struct KindLook {
    const char* symbol;
    PopupTint tint;
    const char* label;   // shown in the detail box; empty for arguments and hints
};

const KindLook& kindLook(complete::SuggestionKind kind);

// The title of a row and of its detail box: the display, or the text when that is empty.
std::string rowTitle(const complete::Suggestion& suggestion);
// The description and the detail, trimmed of white space and line breaks.
std::string detailDescription(const complete::Suggestion& suggestion);
std::string detailText(const complete::Suggestion& suggestion);

} // namespace ostrel::app
