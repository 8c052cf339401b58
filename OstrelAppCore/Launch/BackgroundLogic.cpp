#include "OstrelAppCore/Launch/BackgroundLogic.h"

namespace ostrel::core {

namespace {

constexpr size_t ListedEntries = 8;

std::string section(const std::vector<std::string>& entries, const std::string& one, const std::string& many)
{
    std::string text = (entries.size() == 1 ? one : std::to_string(entries.size()) + many) + ":";
    for (size_t i = 0; i < entries.size() && i < ListedEntries; ++i)
        text += "\n  \u2022 " + entries[i];
    if (entries.size() > ListedEntries)
        text += "\n  \u2022 and " + std::to_string(entries.size() - ListedEntries) + " more";
    return text;
}

} // namespace

bool BackgroundLogic::shouldHideOnClose(const CloseState& state)
{
    if (!state.menuBarAvailable || state.quitting || state.sessionEnding)
        return false;
    return state.signedIn ? state.keepRunning : state.waitsWhenLocked;
}

bool BackgroundLogic::quitsAfterLastWindowClosed(bool hiddenToMenuBar)
{
    return !hiddenToMenuBar;
}

std::optional<std::string> BackgroundLogic::quitQuestion(const OpenWork& work, bool sessionEnding)
{
    if (sessionEnding)
        return std::nullopt;
    return confirmText(work, "Quitting Ostrel");
}

std::optional<std::string> BackgroundLogic::confirmText(const OpenWork& work, std::string_view action)
{
    if (!work.any())
        return std::nullopt;
    std::vector<std::string> sections;
    if (!work.aiSessions.empty())
        sections.push_back(section(work.aiSessions, "1 session opened by an AI tool", " sessions opened by AI tools"));
    if (!work.tunnels.empty())
        sections.push_back(section(work.tunnels, "1 open tunnel", " open tunnels"));
    if (!work.transfers.empty())
        sections.push_back(section(work.transfers, "1 file transfer in progress", " file transfers in progress"));
    if (!work.unsavedFiles.empty())
        sections.push_back(section(work.unsavedFiles, "1 file with unsaved changes", " files with unsaved changes"));
    std::string text = std::string(action) + " will end:\n\n";
    for (size_t i = 0; i < sections.size(); ++i)
        text += (i ? "\n\n" : "") + sections[i];
    return text + "\n\nContinue?";
}

std::string BackgroundLogic::plural(size_t count, std::string_view word)
{
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string BackgroundLogic::status(bool signedIn, const OpenWork& work)
{
    if (!signedIn)
        return "Locked: click to sign in";
    return "Signed in: " + plural(work.aiSessions.size(), "AI session") + ", " + plural(work.tunnels.size(), "tunnel");
}

std::string BackgroundLogic::tooltip(bool signedIn, const OpenWork& work)
{
    return "Ostrel\n" + status(signedIn, work);
}

std::string BackgroundLogic::aiToolsLine(bool on)
{
    return on ? "AI tools: on" : "AI tools: off";
}

} // namespace ostrel::core
