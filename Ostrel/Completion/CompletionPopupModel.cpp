#include "Ostrel/Completion/CompletionPopupModel.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::app {

using complete::SuggestionKind;

const complete::Suggestion* CompletionPopupModel::selected() const
{
    const int64_t at = index.get();
    const auto& list = rows.get();
    return at >= 0 && at < static_cast<int64_t>(list.size()) ? &list[static_cast<size_t>(at)] : nullptr;
}

bool CompletionPopupModel::showsDetailBox() const
{
    const auto* row = selected();
    return showDetail.get() && row && !(detailDescription(*row).empty() && detailText(*row).empty());
}

void CompletionPopupModel::click(int64_t position) const
{
    if (picked && position >= 0 && position < static_cast<int64_t>(rows.get().size()))
        picked(position);
}

void CompletionPopupModel::observe(const std::function<void()>& changed)
{
    rows.observe(changed);
    index.observe(changed);
    footer.observe(changed);
    more.observe(changed);
    footerIsDanger.observe(changed);
    showDetail.observe(changed);
}

std::string CompletionPopupModel::moreLine(int64_t count, bool unfinished)
{
    constexpr const char* Unfinished = ": the folder was not read to its end";
    if (count <= 0)
        return unfinished ? std::string("and perhaps more") + Unfinished : std::string();
    const std::string digits = std::to_string(count);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    if (unfinished)
        return "and at least " + grouped + " more" + Unfinished;
    return "and " + grouped + " more: type more of the name";
}

const KindLook& kindLook(SuggestionKind kind)
{
    static const KindLook looks[] = {
        {"chevron.right", PopupTint::accent, "Command"},
        {"chevron.right", PopupTint::accent, "Subcommand"},
        {"minus", PopupTint::muted, "Option"},
        {"chevron.right", PopupTint::accent, ""},
        {"doc", PopupTint::muted, "File"},
        {"folder", PopupTint::accent, "Folder"},
        {"clock.arrow.circlepath", PopupTint::muted, "From your history"},
        {"text.badge.plus", PopupTint::accent, "Snippet"},
        {"server.rack", PopupTint::accent, "Saved host"},
        {"info.circle", PopupTint::muted, ""},
    };
    static_assert(std::size(looks) == static_cast<size_t>(SuggestionKind::hint) + 1);
    return looks[static_cast<size_t>(kind)];
}

std::string rowTitle(const complete::Suggestion& suggestion)
{
    return complete::toUtf8(suggestion.display.empty() ? suggestion.text : suggestion.display);
}

std::string detailDescription(const complete::Suggestion& suggestion)
{
    return platform::Text::trimWhitespaceAndNewlines(complete::toUtf8(suggestion.description.value_or(u"")));
}

std::string detailText(const complete::Suggestion& suggestion)
{
    return platform::Text::trimWhitespaceAndNewlines(complete::toUtf8(suggestion.detail.value_or(u"")));
}

} // namespace ostrel::app
