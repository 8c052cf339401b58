#include "EngineFixture.h"

#include "OstrelPlatform/Error.h"

#include <gtest/gtest.h>

namespace enginetest {

namespace {

const char* const Specs[] = {
    R"({"name": "git", "options": [{"name": "-C", "args": [{"name": "dir"}], "isPersistent": true},
                                   {"name": "--no-pager"}, {"name": "--bare"}],
      "subcommands": [
        {"name": "commit", "description": "Record changes",
         "args": [{"name": "pathspec", "isOptional": true, "isVariadic": true, "description": " paths to commit "}],
         "options": [{"name": ["-m", "--message"], "args": [{"name": "msg", "description": " The message "}],
                      "isRepeatable": true},
                     {"name": ["-a", "--all"], "exclusiveOn": ["--only"]}, {"name": "--only"},
                     {"name": "--amend", "deprecated": true}, {"name": "--cleanup", "requiresSeparator": true,
                      "args": [{"name": "mode", "suggestions": ["strip", "whitespace", "verbatim",
                                                                {"name": "scissors", "hidden": true}]}]},
                     {"name": "--signoff", "isRequired": true}, {"name": "--secret", "hidden": true}]},
        {"name": "checkout", "args": [{"name": "branch", "generator": true}]},
        {"name": "status", "subcommands": [{"name": "short"}]},
        {"name": "stash", "deprecated": true},
        {"name": "internal", "hidden": true}]})",
    R"({"name": "gitk"})",
    R"({"name": "Gimp"})",
    R"({"name": "cd", "args": [{"name": "folder", "generator": true}]})",
    R"({"name": "python3", "args": [{"name": "script", "generator": true}]})",
    R"({"name": "ls", "options": [{"name": "-a"}], "args": [{"name": "file", "isVariadic": true, "isOptional": true}]})",
    R"({"name": "mode", "args": [{"name": "level", "suggestions": [{"name": ["fast", "f"], "description": "Quick"},
                                                                   {"name": "Faster", "insertValue": "faster{cursor}"},
                                                                   {"name": "slow", "displayName": "Slow mode"}]}],
      "additionalSuggestions": ["auto", {"name": "off", "hidden": true}]})",
    R"({"name": "sudo", "options": [{"name": "-u", "args": [{"name": "user"}]}],
      "args": [{"name": "command", "isCommand": true}],
      "parserDirectives": {"optionsMustPrecedeArguments": true}})",
    R"({"name": "ssh", "options": [{"name": "-p", "args": [{"name": "port"}]}, {"name": "-v"},
                                   {"name": "-J", "args": [{"name": "destination"}]}],
      "args": [{"name": "destination"}, {"name": "command", "isOptional": true, "isVariadic": true}],
      "parserDirectives": {"optionsMustPrecedeArguments": true}})",
    R"({"name": "scp", "options": [{"name": "-P", "args": [{"name": "port"}]}, {"name": "-r"}],
      "args": [{"name": "source", "isVariadic": true}, {"name": "target"}]})",
    R"({"name": "sftp", "options": [{"name": "-P", "args": [{"name": "port"}]}], "args": [{"name": "destination"}]})",
    R"({"name": "rsync", "options": [{"name": ["-a", "--archive"]}, {"name": ["-r", "--recursive"]}, {"name": "-v"},
                                     {"name": "-z"}, {"name": ["-n", "--dry-run"]}, {"name": "--delete"},
                                     {"name": "--delete-after"}, {"name": "--remove-source-files"},
                                     {"name": ["-e", "--rsh"], "args": [{"name": "command"}]}],
      "args": [{"name": "source", "isVariadic": true}, {"name": "destination"}]})",
};

bool contains(const std::vector<Text>& list, const Text& path)
{
    return std::find(list.begin(), list.end(), path) != list.end();
}

} // namespace

std::shared_ptr<InMemorySpecProvider> specs()
{
    auto provider = std::make_shared<InMemorySpecProvider>();
    for (const char* json : Specs)
        provider->addJson(json);
    return provider;
}

void FolderHost::release()
{
    {
        std::lock_guard lock(m_lock);
        m_released = true;
    }
    m_changed.notify_all();
}

std::vector<DirectoryEntry> FolderHost::list(const std::filesystem::path& base, const Text& path,
                                             const CancelToken& cancel)
{
    ++listings;
    if (contains(failing, path))
        throw std::runtime_error("the listing failed");
    if (contains(blocking, path)) {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, cancel.stopToken(), [&] { return m_released; });
        if (!m_released)
            throw ostrel::CancelledError("cancelled");
    }
    std::vector<DirectoryEntry> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base / toUtf8(path), error))
        out.push_back({fromUtf8(entry.path().filename().string()), entry.is_directory()});
    if (beforeReturn)
        beforeReturn(path);
    return out;
}

DirectoryListing FolderHost::listDirectory(const ListingQuery& query, const CancelToken& cancel)
{
    {
        std::lock_guard lock(m_lock);
        asked.emplace_back(query.path, query.foldersOnly);
    }
    return list(root, query.path, cancel);
}

std::vector<SavedHost> FolderHost::findSavedHosts(const Text& prefix)
{
    if (failSearch)
        throw std::runtime_error("no vault");
    std::vector<SavedHost> out;
    for (const auto& h : saved) {
        bool hit = startsIgnoringCase(h.host, prefix) || startsIgnoringCase(h.name, prefix);
        for (const auto& alias : h.aliases)
            hit = hit || startsIgnoringCase(alias, prefix);
        if (hit)
            out.push_back(h);
    }
    return out;
}

DirectoryListing FolderHost::listRemoteDirectory(const Text& hostId, const ListingQuery& query, const CancelToken& cancel)
{
    const Text& path = query.path;
    {
        std::lock_guard lock(m_lock);
        askedRemote.emplace_back(hostId, path);
    }
    const auto found = remoteRoots.find(hostId);
    if (found == remoteRoots.end())
        throw std::runtime_error("unknown host");
    return list(found->second, path, cancel);
}

CompletionContext at(const std::string& line, int64_t cursor)
{
    CompletionContext context;
    context.line = fromUtf8(line);
    context.cursor = cursor;
    return context;
}

std::vector<std::string> texts(const std::vector<Suggestion>& suggestions)
{
    std::vector<std::string> out;
    for (const auto& s : suggestions)
        out.push_back(toUtf8(s.text));
    return out;
}

std::vector<std::string> displays(const std::vector<Suggestion>& suggestions)
{
    std::vector<std::string> out;
    for (const auto& s : suggestions)
        out.push_back(toUtf8(s.display));
    return out;
}

bool has(const std::vector<Suggestion>& suggestions, const std::string& text)
{
    const Text wanted = fromUtf8(text);
    return std::any_of(suggestions.begin(), suggestions.end(), [&](const Suggestion& s) {
        return s.kind == SuggestionKind::hint ? s.display == wanted : s.text == wanted;
    });
}

const Suggestion& find(const std::vector<Suggestion>& suggestions, const std::string& text)
{
    const Text wanted = fromUtf8(text);
    for (const auto& s : suggestions)
        if (s.kind == SuggestionKind::hint ? s.display == wanted : s.text == wanted)
            return s;
    ADD_FAILURE() << "no suggestion " << text;
    static const Suggestion none;
    return none;
}

CompletionResult completeAndResolve(const CompletionEngine& engine, const CompletionContext& context)
{
    return engine.resolve(engine.complete(context), CancelToken());
}

} // namespace enginetest
