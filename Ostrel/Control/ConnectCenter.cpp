#include "Ostrel/Control/ConnectCenter.h"

#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Control/ClaudeAlways.h"
#include "OstrelAppCore/Settings/AppSettings.h"
#include "OstrelPlatform/MainQueue.h"

namespace ostrel::app {

using core::McpConnect::State;
using core::McpConnect::Target;

ConnectCenter::ConnectCenter(std::optional<std::string> home, std::string exe, core::AppSettings& settings)
    : home(std::move(home)), exe(std::move(exe)), settings(settings)
{
}

void ConnectCenter::start(Work work, After after)
{
    ++m_working;
    m_queue.async([weak = weak_from_this(), home = home, exe = exe, work = std::move(work), after = std::move(after)] {
        Found found;
        if (work)
            work(found);
        if (home) {
            for (const auto& target : core::McpConnect::targets(*home)) {
                const State state = core::McpConnect::status(target, exe);
                if (state != State::NotInstalled)
                    found.rows.push_back({target, state});
            }
            found.alwaysOn = core::ClaudeAlways::isOn(*home);
            found.claudeCode = core::ClaudeAlways::claudeCodeFound(*home);
        }
        platform::MainQueue::post([weak, found = std::move(found), after] {
            const auto self = weak.lock();
            if (!self)
                return;
            self->show(found);
            if (after)
                after(*self, found);
            --self->m_working;
        });
    });
}

void ConnectCenter::show(const Found& found)
{
    if (found.alwaysAdded)
        settings.setClaudeAlwaysAdded(*found.alwaysAdded);
    if (found.note) {
        note.set(found.note->first);
        noteIsError.set(found.note->second);
    }
    if (found.alwaysNote) {
        alwaysNote.set(found.alwaysNote->first);
        alwaysNoteIsError.set(found.alwaysNote->second);
    }
    rows.set(found.rows);
    alwaysOn.set(found.alwaysOn);
    if (found.offerResult)
        offerResult.set(found.offerResult);
    std::vector<Target> offered;
    if (!settings.aiOfferDone())
        for (const auto& row : found.rows)
            if (row.target.installed && row.state != State::Connected)
                offered.push_back(row.target);
    offer.set(offered);
    version.set(version.get() + 1);
}

void ConnectCenter::refresh()
{
    start({});
}

void ConnectCenter::connect(const Target& target)
{
    start([target, exe = exe](Found& found) {
        try {
            core::McpConnect::add(target, exe);
            found.note = {"Connected to " + target.name + ". " + target.hint, false};
        } catch (const std::exception& error) {
            found.note = {error.what(), true};
        }
    });
}

void ConnectCenter::remove(const Target& target)
{
    start([target](Found& found) {
        try {
            core::McpConnect::remove(target);
            found.note = {"Removed from " + target.name + ". " + target.hint, false};
        } catch (const std::exception& error) {
            found.note = {error.what(), true};
        }
    });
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
    // Answered at once, so a second press while the first works adds nothing.
    if (settings.aiOfferDone())
        return;
    settings.setAiOfferDone(true);
    // Each tool's own sentence: "Connected." is said only of a tool that was.
    start([targets = offer.get(), exe = exe](Found& found) {
        std::string result;
        for (const auto& target : targets) {
            std::string part;
            try {
                core::McpConnect::add(target, exe);
                part = "Connected " + target.name + "." + (target.hint.empty() ? "" : " " + target.hint);
            } catch (const std::exception& error) {
                part = target.name + " wasn't connected: " + error.what();
            }
            result += (result.empty() ? "" : " ") + part;
        }
        found.offerResult = result;
    });
}

void ConnectCenter::closeOffer()
{
    settings.setAiOfferDone(true);
    offerResult.set(std::nullopt);
    refresh();
}

void ConnectCenter::askAlwaysOnce(bool aiToolsAllowed)
{
    if (!home || !aiToolsAllowed || settings.claudeAlwaysAsked())
        return;
    start({}, [](ConnectCenter& self, const Found& found) {
        if (!found.claudeCode || found.alwaysOn || self.settings.claudeAlwaysAsked())
            return;
        // Set first: the question comes at most once, whatever the answer.
        self.settings.setClaudeAlwaysAsked(true);
        const bool yes = Prompts::confirm(
            "Make Claude Code always use Ostrel?",
            "Claude Code is on this computer. Ostrel can make it run every command through Ostrel, so you see each "
            "one in a tab, approve each host the first time, and every command is in the audit log.\n\n"
            "Claude Code's own Bash tool is then switched off, so Ostrel must be open and unlocked for Claude Code to "
            "run commands. It can still read and edit files. You can change this any time in Settings, AI tools on "
            "this computer.",
            "Make it so", Destructive::No);
        if (!yes)
            return;
        self.setAlways(true, [](ConnectCenter& center, const Found&) {
            if (center.alwaysNoteIsError.get())
                Prompts::notice("Ostrel", center.alwaysNote.get());
            else
                Prompts::notice("Done", "Start a new Claude Code session for it to take effect.");
        });
    });
}

void ConnectCenter::setAlways(bool on)
{
    setAlways(on, {});
}

void ConnectCenter::setAlways(bool on, After after)
{
    if (!home)
        return;
    start(
        [on, home = *home, exe = exe, added = settings.claudeAlwaysAdded()](Found& found) {
            try {
                if (on) {
                    found.alwaysAdded = core::ClaudeAlways::turnOn(exe, home, added);
                    found.alwaysNote = {"Claude Code now runs commands only through Ostrel. Start a new Claude Code "
                                        "session for it to take effect.",
                                        false};
                } else {
                    core::ClaudeAlways::disable(added, home);
                    found.alwaysAdded = std::vector<std::string>{};
                    found.alwaysNote = {"Claude Code can use its own shell again. Start a new Claude Code session for "
                                        "it to take effect.",
                                        false};
                }
            } catch (const std::exception& error) {
                found.alwaysNote = {error.what(), true};
            }
        },
        std::move(after));
}

} // namespace ostrel::app
