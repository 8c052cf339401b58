#include "Ostrel/Control/ConnectCenter.h"

#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Control/ClaudeAlways.h"
#include "OstrelAppCore/Settings/AppSettings.h"

namespace ostrel::app {

using core::McpConnect::State;
using core::McpConnect::Target;

ConnectCenter::ConnectCenter(std::optional<std::string> home, std::string exe, core::AppSettings& settings)
    : home(std::move(home)), exe(std::move(exe)), settings(settings)
{
}

void ConnectCenter::refresh()
{
    const auto targets = home ? core::McpConnect::targets(*home) : std::vector<Target>{};
    std::vector<Row> found;
    for (const auto& target : targets) {
        const State state = core::McpConnect::status(target, exe);
        if (state != State::NotInstalled)
            found.push_back({target, state});
    }
    rows.set(found);
    alwaysOn.set(home && core::ClaudeAlways::isOn(*home));
    std::vector<Target> offered;
    if (!settings.aiOfferDone())
        for (const auto& row : found)
            if (row.target.installed && row.state != State::Connected)
                offered.push_back(row.target);
    offer.set(offered);
}

void ConnectCenter::connect(const Target& target)
{
    try {
        core::McpConnect::add(target, exe);
        note.set("Connected to " + target.name + ". " + target.hint);
        noteIsError.set(false);
    } catch (const std::exception& error) {
        note.set(error.what());
        noteIsError.set(true);
    }
    refresh();
}

void ConnectCenter::remove(const Target& target)
{
    try {
        core::McpConnect::remove(target);
        note.set("Removed from " + target.name + ". " + target.hint);
        noteIsError.set(false);
    } catch (const std::exception& error) {
        note.set(error.what());
        noteIsError.set(true);
    }
    refresh();
}

std::string ConnectCenter::offerSentence(const std::vector<std::string>& names)
{
    std::string list;
    if (names.size() < 3) {
        for (size_t i = 0; i < names.size(); ++i)
            list += (i ? " and " : "") + names[i];
    } else {
        for (size_t i = 0; i + 1 < names.size(); ++i)
            list += (i ? ", " : "") + names[i];
        list += " and " + names.back();
    }
    const bool one = names.size() == 1;
    return list + " " + (one ? "is" : "are") + " on this computer. Let " + (one ? "it" : "them") +
           " use your saved hosts through Ostrel? You approve each host the first time, and " +
           (one ? "it never sees" : "they never see") + " a password.";
}

std::string ConnectCenter::offerText() const
{
    std::vector<std::string> names;
    for (const auto& target : offer.get())
        names.push_back(target.name);
    return offerSentence(names);
}

void ConnectCenter::acceptOffer()
{
    std::string parts;
    for (const auto& target : offer.get()) {
        std::string part;
        try {
            core::McpConnect::add(target, exe);
            part = target.name + ": " + target.hint;
        } catch (const std::exception& error) {
            part = target.name + ": " + error.what();
        }
        parts += " " + part;
    }
    settings.setAiOfferDone(true);
    offerResult.set("Connected." + parts);
    refresh();
}

void ConnectCenter::closeOffer()
{
    settings.setAiOfferDone(true);
    offerResult.set(std::nullopt);
    refresh();
}

void ConnectCenter::askAlwaysOnce(bool aiToolsAllowed)
{
    if (!home || !aiToolsAllowed || settings.claudeAlwaysAsked() || !core::ClaudeAlways::claudeCodeFound(*home) ||
        core::ClaudeAlways::isOn(*home))
        return;
    // Set first: the question comes at most once, whatever the answer.
    settings.setClaudeAlwaysAsked(true);
    const bool yes = Prompts::confirm(
        "Make Claude Code always use Ostrel?",
        "Claude Code is on this computer. Ostrel can make it run every command through Ostrel, so you see each one "
        "in a tab, approve each host the first time, and every command is in the audit log.\n\n"
        "Claude Code's own Bash tool is then switched off, so Ostrel must be open and unlocked for Claude Code to run "
        "commands. It can still read and edit files. You can change this any time in Settings, AI tools on this "
        "computer.",
        "Make it so", Destructive::No);
    if (!yes)
        return;
    setAlways(true);
    if (alwaysNoteIsError.get())
        Prompts::notice("Ostrel", alwaysNote.get());
    else
        Prompts::notice("Done", "Start a new Claude Code session for it to take effect.");
}

void ConnectCenter::setAlways(bool on)
{
    if (!home)
        return;
    try {
        std::vector<std::string> added;
        std::string text;
        if (on) {
            added = core::ClaudeAlways::turnOn(exe, *home, settings.claudeAlwaysAdded());
            text = "Claude Code now runs commands only through Ostrel. Start a new Claude Code session for it to take "
                   "effect.";
        } else {
            core::ClaudeAlways::disable(settings.claudeAlwaysAdded(), *home);
            text = "Claude Code can use its own shell again. Start a new Claude Code session for it to take effect.";
        }
        settings.setClaudeAlwaysAdded(added);
        alwaysNote.set(text);
        alwaysNoteIsError.set(false);
    } catch (const std::exception& error) {
        alwaysNote.set(error.what());
        alwaysNoteIsError.set(true);
    }
    refresh();
}

} // namespace ostrel::app
