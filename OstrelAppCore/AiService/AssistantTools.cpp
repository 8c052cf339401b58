// The eleven tools of the in-app assistant: what each offers the model, reads or does, returns,
// writes into its audit entry and refuses. Entered only through AssistantToolbox::run, which
// has checked the switches. Workspace, tabs and questions are reached on the main thread;
// remote files are read on the calling worker and always closed.

#include "OstrelAppCore/AiService/AssistantToolbox.h"

#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAppCore/AiService/MainThread.h"
#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelAppCore/Control/ControlAudit.h"
#include "OstrelAppCore/Control/ControlArgs.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAppCore/Control/ControlCommand.h"
#include "OstrelAppCore/Control/ControlText.h"
#include "OstrelAppCore/Team/TeamNames.h"
#include "OstrelAI/Redactor.h"
#include "OstrelAI/SecretPaths.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <algorithm>
#include <charconv>

namespace ostrel::core {

namespace {

using Detail = std::vector<std::pair<std::string, data::JSONValue>>;
using platform::Text::trimWhitespaceAndNewlines;

constexpr size_t ListingCut = 12000;
const std::string Declined = "The person did not allow this.";

std::optional<std::string> str(const ai::JSONObject& args, std::string_view key)
{
    return ControlArgs::trimmedText(args, key);
}

int64_t integer(const ai::JSONObject& args, std::string_view key)
{
    return ControlArgs::number(args, key);
}

std::string plural(int64_t count, const std::string& noun, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? noun : many);
}

data::JSONValue stringList(const std::vector<std::string>& names)
{
    data::JSONValue::Array out;
    for (const auto& name : names)
        out.emplace_back(name);
    return data::JSONValue(std::move(out));
}

int64_t pieces(const std::string& text)
{
    return text.empty() ? 0 : static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The sizes of the file tools' summaries: 512 B, 1.5 KB, 12 KB.
std::string sizeText(int64_t bytes)
{
    if (bytes <= 1023)
        return std::to_string(bytes) + " B";
    const double kilobytes = static_cast<double>(bytes) / 1024;
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, kilobytes, std::chars_format::fixed, 1);
    std::string text(buffer, result.ptr);
    if (text.ends_with(".0"))
        text.resize(text.size() - 2);
    return text + " KB";
}

// The characters that make a command read differently from the one run: those of every shown
// name (platform::Text::isHidden) but the tab.
bool hasHiddenCharacters(std::string_view text)
{
    for (const char32_t c : platform::Unicode::scalars(text))
        if (c != '\t' && platform::Text::isHidden(c))
            return true;
    return false;
}

} // namespace

const std::vector<AssistantToolbox::Spec>& AssistantToolbox::specs()
{
    static const std::vector<Spec> table = [] {
        std::vector<ControlTools::Parameter> filters;
        for (const auto& row : ControlAudit::filters())
            if (row.name != "limit")
                filters.push_back(row);
        using P = ControlTools::Parameter;
        const P client{"client", "string", "A saved client's id or exact name.", true};
        return std::vector<Spec>{
            {"search_audit", "Searched the audit log", AssistantToolGroup::Audit, true,
             "Searches Ostrel's audit log (connections, commands AI tools ran, file changes, credential use), newest first, up "
             "to 200 entries. All filters are optional and combine. Use it for questions like what ran on a host last night, "
             "or what AI tools did today.",
             filters},
            {"summarise_activity", "Summarised activity", AssistantToolGroup::Audit, true,
             "Counts the audit log, after the same optional filters as search_audit: how many entries, by the person, by AI "
             "tools and by the assistant, denied or failed, and per client, tool, day and event. Use it first when the log is "
             "large, then search_audit for details.",
             filters},
            {"read_screen", "Read the screen", AssistantToolGroup::Screen, true,
             "Returns the last lines shown in the active terminal tab, or in the tab of the client named. Only works for "
             "clients whose settings let AI see the session's output.",
             {{"lines", "integer", "How many lines, up to 200. Default 60.", false},
              {"client", "string", "Check this client's tab is the active one (optional).", false}}},
            {"list_clients", "Listed clients", AssistantToolGroup::Lists, true,
             "Lists the hosts saved in Ostrel (id, name, protocol, address, folder, whether a login is saved). Secrets are "
             "never included.",
             {{"query", "string", "Only clients whose name, host or folder contains this text.", false}}},
            {"list_snippets", "Listed snippets", AssistantToolGroup::Lists, true,
             "Lists the saved command snippets (id, name, description, body).", {}},
            {"list_accounts", "Listed accounts", AssistantToolGroup::Lists, true,
             "Lists the saved accounts and logins: label, service, user and the names of the environment variables a session "
             "with that login gets. Values are never included.",
             {}},
            {"search_history", "Searched command history", AssistantToolGroup::Lists, true,
             "Searches the commands the person ran in Ostrel, newest first.",
             {{"query", "string", "Text the command contains. Leave out for the latest commands.", false},
              {"limit", "integer", "How many, up to 200. Default 50.", false}}},
            {"list_files", "Listed files", AssistantToolGroup::Files, true,
             "Lists a folder on a saved SSH client that is open in a tab and allows AI to see its output.",
             {client, {"path", "string", "The folder. Default: the home folder.", false}}},
            {"read_file", "Read a file", AssistantToolGroup::Files, true,
             "Returns the start of a small text file (up to 12 KB) from a saved SSH client that is open in a tab and allows "
             "AI to see its output.",
             {client, {"path", "string", "The file's full path.", true}}},
            {"propose_command", "Offered a command", AssistantToolGroup::Propose, false,
             "Shows one command to the person in the assistant panel with a button that puts it on the active terminal "
             "tab's prompt. Nothing is typed until the person clicks it, and it never runs by itself. Only while that tab "
             "is at an empty shell prompt. Give one line.",
             {{"command", "string", "The command line.", true}}},
            {"save_snippet", "Offered a snippet", AssistantToolGroup::Propose, false,
             "Offers to keep a command as a saved snippet. The person is asked first and can refuse.",
             {{"name", "string", "A short name.", true},
              {"body", "string", "The command text.", true},
              {"description", "string", "What it is for.", false}}},
        };
    }();
    return table;
}

std::shared_ptr<AssistantTeam> AssistantToolbox::managedTeam() const
{
    auto found = team ? team() : nullptr;
    return found && found->isManaged() ? found : nullptr;
}

AssistantToolbox::Outcome AssistantToolbox::perform(const Spec& spec, const ai::JSONObject& args, const CancelToken& cancel)
{
    const std::string& name = spec.name;
    if (name == "search_audit")
        return searchAudit(args);
    if (name == "summarise_activity")
        return summarise(args);
    if (name == "read_screen")
        return readScreen(args);
    if (name == "list_clients" || name == "list_snippets" || name == "list_accounts")
        return listing(spec, args);
    if (name == "search_history")
        return searchHistory(args);
    if (name == "list_files")
        return listFiles(args, cancel);
    if (name == "read_file")
        return readFile(args, cancel);
    if (name == "propose_command")
        return proposeCommand(args);
    if (name == "save_snippet")
        return saveSnippet(args);
    throw ControlError("Ostrel's assistant has no tool called " + name + ".");
}

namespace {

const std::string AuditTitle = "Let the assistant read your audit log?";

} // namespace

AssistantToolbox::Outcome AssistantToolbox::searchAudit(const ai::JSONObject& args)
{
    return onMainThread([&] {
        // A bad argument is refused before the person is asked anything.
        AuditQuery query = ControlAudit::parse(m_host->workspace(), args);
        if (!allow("audit", AuditTitle,
                   "It asked to search the audit log of what was done in Ostrel: connections, commands, files and logins. "
                   "Entries can hold command lines and paths. What you type into sessions is never logged."))
            throw ControlError(Declined);
        const auto result = ControlAudit::search(std::move(query), args, m_host->workspace().auditEntries(), now(), zone());
        return Outcome{result.text, "Searched the audit log: " + plural(result.matched, "entry", "entries"),
                       Detail{{"matches", data::JSONValue(result.matched)},
                              {"filters", stringList(ControlAudit::usedFilters(args))}}};
    });
}

AssistantToolbox::Outcome AssistantToolbox::summarise(const ai::JSONObject& args)
{
    return onMainThread([&] {
        Workspace& workspace = m_host->workspace();
        AuditQuery query = ControlAudit::parse(workspace, args);
        if (!allow("audit", AuditTitle,
                   "It asked to summarise the audit log of what was done in Ostrel: counts per client, tool and day. Entries "
                   "can hold command lines and paths. What you type into sessions is never logged."))
            throw ControlError(Declined);
        const auto entries = workspace.auditEntries();
        const platform::TimeZone here = zone();
        const AuditView view = AuditFilter(std::move(query), now(), here).view(entries);
        if (view.error)
            throw ControlError(*view.error);
        const auto& matches = view.matches;
        const auto matched = static_cast<int64_t>(matches.size());
        const std::string text = std::to_string(matched) + " of " + std::to_string(entries.size()) + " entries match.\n" +
                                 AuditFilter::summaryText(AuditFilter::summarise(matches, here), here);
        return Outcome{text, "Summarised activity: " + plural(matched, "entry", "entries"),
                       Detail{{"matches", data::JSONValue(matched)}, {"filters", stringList(ControlAudit::usedFilters(args))}}};
    });
}

AssistantToolbox::Outcome AssistantToolbox::readScreen(const ai::JSONObject& args)
{
    return onMainThread([&] {
        const auto tab = m_host->activeTab();
        if (!tab)
            throw ControlError("No terminal tab is active.");
        const auto client = tab->client();
        const std::string label = client ? client->name : tab->name();
        if (const auto asked = str(args, "client"); asked && !platform::Text::equalsCaseInsensitive(*asked, label)) {
            const bool byId = client && platform::Text::asciiLowercased(*asked) == client->id.description();
            if (!byId)
                throw ControlError("The active tab is " + label + ", not " + *asked + ". The person can switch tabs.");
        }
        if (!client)
            throw ControlError(label + " doesn't let AI see its output: it is a shell tab with no saved client.");
        if (!client->aiAllowed)
            throw ControlError(label + " doesn't let AI see its output. The person can allow it in the client's settings.");
        if (!tab->isConnected())
            throw ControlError(label + " is not connected.");
        const auto team = managedTeam();
        if (team && !team->screenAllowed())
            throw ControlError("Your organisation doesn't allow terminal output to be sent to AI tools.");
        const int64_t asked = integer(args, "lines");
        const int64_t lines = asked >= 1 ? std::min(asked, maxScreenLines) : 60;
        // The client's saved secrets never reach a model, even when the screen shows them.
        std::string text = tab->recentText(lines);
        if (!text.empty())
            text = ai::Redactor::redact(text, AssistantSupport::savedSecrets(m_host->workspace(), *client));
        if (team && !team->logContext(TeamNames::inAppAssistant, team->lastProvider(), static_cast<int64_t>(text.size())))
            throw ControlError("Your organisation requires terminal output sent to AI to be logged, and that couldn't be done "
                               "right now, so nothing was sent.");
        const int64_t count = pieces(text);
        if (text.empty())
            text = "(the screen is empty)";
        return Outcome{text, "Read the screen of " + label + ": " + plural(count, "line", "lines"),
                       Detail{{"client", data::JSONValue(label)}, {"protocol", data::JSONValue(client->protocol)},
                              {"lines", data::JSONValue(count)}}};
    });
}

AssistantToolbox::Outcome AssistantToolbox::listing(const Spec& spec, const ai::JSONObject& args)
{
    return onMainThread([&] {
        Workspace& workspace = m_host->workspace();
        std::string text;
        std::string noun;
        if (spec.name == "list_clients") {
            text = ControlListing::clients(workspace, str(args, "query"));
            noun = "client";
        } else if (spec.name == "list_snippets") {
            text = ControlListing::snippets(workspace);
            noun = "snippet";
        } else {
            text = ControlListing::accounts(workspace);
            noun = "account";
        }
        const auto parsed = ai::JSON::parse(text);
        const auto count = static_cast<int64_t>(parsed && parsed->isArray() ? parsed->items().size() : 0);
        return Outcome{text, "Listed " + plural(count, noun, noun + "s"), Detail{{"count", data::JSONValue(count)}}};
    });
}

AssistantToolbox::Outcome AssistantToolbox::searchHistory(const ai::JSONObject& args)
{
    return onMainThread([&] {
        if (!allow("history", "Let the assistant read your command history?",
                   "It asked to search the commands you ran in Ostrel. Commands can contain things you typed on a command line."))
            throw ControlError(Declined);
        const int64_t asked = integer(args, "limit");
        const std::string text = ControlListing::history(m_host->workspace(), str(args, "query"), asked >= 1 ? asked : 50);
        const int64_t count = text.starts_with("No ") || text.starts_with("The command history") ? 0 : pieces(text);
        return Outcome{text, "Searched command history: " + plural(count, "command", "commands"),
                       Detail{{"matches", data::JSONValue(count)}}};
    });
}

data::ClientRow AssistantToolbox::sshClient(const ai::JSONObject& args)
{
    return onMainThread([&] {
        const data::ClientRow client = ControlListing::client(m_host->workspace(), str(args, "client"));
        if (client.protocol != "ssh" || client.settings().auth == "openssh")
            throw ControlError(client.name + " is not an SSH client Ostrel signs in to itself, so its files can't be read here.");
        if (!client.aiAllowed)
            throw ControlError(client.name + " doesn't let AI see its session. The person can allow it in the client's settings.");
        if (!m_host->isOpen(client))
            throw ControlError(client.name + " is not open in a tab. The person has to connect to it first.");
        return client;
    });
}

AssistantToolbox::Outcome AssistantToolbox::listFiles(const ai::JSONObject& args, const CancelToken& cancel)
{
    const data::ClientRow client = sshClient(args);
    const std::shared_ptr<RemoteFs> files = m_host->openFiles(client, cancel);
    const std::string folder = str(args, "path").value_or(files->home());
    std::vector<RemoteFileEntry> entries;
    try {
        entries = files->list(folder);
    } catch (...) {
        files->close();
        throw;
    }
    files->close();
    const std::string text = ControlText::head(ControlListing::files(entries, folder), ListingCut);
    return Outcome{text, "Listed " + folder + " on " + client.name + ": " + plural(static_cast<int64_t>(entries.size()), "item", "items"),
                   Detail{{"client", data::JSONValue(client.name)}, {"protocol", data::JSONValue("ssh")},
                          {"path", data::JSONValue(folder)}}};
}

AssistantToolbox::Outcome AssistantToolbox::readFile(const ai::JSONObject& args, const CancelToken& cancel)
{
    const data::ClientRow client = sshClient(args);
    const auto path = str(args, "path");
    if (!path)
        throw ControlError("path is missing.");
    // A file known to hold secrets is not read at all, nor one a link leads into such a place:
    // the one rule every path an AI names meets, here with the host's home folder.
    const auto refuse = [&](const std::string& judged, const std::string& home) {
        using ai::SecretPaths::Verdict;
        if (const auto judgement = ai::SecretPaths::judge(judged, ai::SecretPaths::Use::Read, {home, {}});
            judgement.verdict == Verdict::Secret)
            throw ControlError(*path + " is not read: " + judgement.reason + ".");
    };
    refuse(*path, {});
    const std::shared_ptr<RemoteFs> files = m_host->openFiles(client, cancel);
    std::shared_ptr<ByteSource> source;
    Bytes kept;
    try {
        refuse(*path, files->home());
        if (const auto real = files->realPath(*path); real && *real != *path)
            refuse(*real, files->home());
        source = files->openRead(*path, cancel);
        // Never more than one byte past the limit is asked for, so a cut can be seen.
        while (kept.size() <= maxFileBytes) {
            cancel.throwIfCancelled();
            const auto chunk = source->read(maxFileBytes + 1 - kept.size());
            if (!chunk || chunk->empty())
                break;
            kept.insert(kept.end(), chunk->begin(), chunk->end());
        }
    } catch (...) {
        if (source)
            source->close();
        files->close();
        throw;
    }
    source->close();
    files->close();
    const bool cut = kept.size() > maxFileBytes;
    if (cut)
        kept.resize(maxFileBytes);
    if (std::find(kept.begin(), kept.end(), uint8_t{0}) != kept.end())
        throw ControlError(*path + " is not a text file.");
    std::string text = platform::Text::repairUtf8(ostrel::toString(kept));
    if (cut)
        text += "\n\u2026 (cut: only the first 12 KB is shown)";
    if (!text.empty())
        text = onMainThread([&] { return ai::Redactor::redact(text, AssistantSupport::savedSecrets(m_host->workspace(), client)); });
    if (text.empty())
        text = "(the file is empty)";
    const auto bytes = static_cast<int64_t>(kept.size());
    return Outcome{text, "Read " + *path + " on " + client.name + ": " + sizeText(bytes),
                   Detail{{"client", data::JSONValue(client.name)}, {"protocol", data::JSONValue("ssh")},
                          {"path", data::JSONValue(*path)}, {"bytes", data::JSONValue(bytes)}}};
}

AssistantToolbox::Outcome AssistantToolbox::proposeCommand(const ai::JSONObject& args)
{
    return onMainThread([&] {
        const auto tab = m_host->activeTab();
        if (!tab)
            throw ControlError("No terminal tab is active, so there is no prompt to put it on.");
        const auto client = tab->client();
        const std::string label = client ? client->name : tab->name();
        if (!tab->isConnected())
            throw ControlError(label + " is not connected.");
        const std::string* given = args["command"].stringPointer();
        const std::string command = trimWhitespaceAndNewlines(given ? *given : std::string());
        ControlCommand::check(command);
        if (hasHiddenCharacters(command))
            throw ControlError("The command can't contain control or invisible characters.");
        // Never offered for a tab where the person's click would type into a program, or onto
        // a line they are typing.
        if (const auto refused = promptRefusal(tab->promptState(), label))
            throw ControlError(*refused);
        if (!proposed)
            throw ControlError("The assistant panel is closed, so there is nowhere to show the command.");
        if (const auto team = managedTeam()) {
            TeamGate::Request request{std::string(TeamNames::inAppAssistant), team->lastProvider(), team->lastModel(),
                                      "assistant", command, true};
            team->authorizeCommand(request, [this](const std::string& title, const std::string& text) {
                return onMainThread([&] {
                    try {
                        return confirm(title, text, "Allow");
                    } catch (const ControlError&) {
                        return false;   // the rest refused: the gate declines it
                    }
                });
            });
        }
        proposed(command, tab, label);
        const std::string shown = platform::Text::graphemeCount(command) > 60
                                      ? platform::Text::prefixGraphemes(command, 60) + "\u2026"
                                      : command;
        return Outcome{"Shown to the person with \"Put on prompt\" for " + label +
                           ". Nothing was typed or run: the person decides whether to put it on the prompt.",
                       "Offered a command: " + shown,
                       Detail{{"client", data::JSONValue(label)},
                              {"protocol", data::JSONValue(client ? client->protocol : std::string("local"))},
                              {"command", data::JSONValue(platform::Text::prefixGraphemes(command, 300))}}};
    });
}

AssistantToolbox::Outcome AssistantToolbox::saveSnippet(const ai::JSONObject& args)
{
    return onMainThread([&] {
        const auto name = str(args, "name");
        const auto body = str(args, "body");
        if (!name || !body)
            throw ControlError("A snippet needs a name and a body.");
        if (!confirm("Save the snippet \"" + *name + "\"?",
                             "Ostrel's assistant suggests keeping this command as a snippet.\n\n" + *body, "Save"))
            throw ControlError(Declined);
        m_host->workspace().saveSnippet(std::nullopt, *name, *body, str(args, "description").value_or(""));
        return Outcome{"Saved the snippet " + *name + ".", "Saved the snippet " + *name, Detail{{"name", data::JSONValue(*name)}}};
    });
}

} // namespace ostrel::core
