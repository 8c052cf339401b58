#include "OstrelComplete/Engine/ValueSources.h"

#include "OstrelPlatform/ShellQuote.h"

#include <algorithm>
#include <set>

namespace ostrel::complete {

namespace {

// git takes no lock for these reads, so a look-up never gets in the way of the person's own
// git commands in the same repository.
std::string git(const char* rest) { return std::string("git --no-optional-locks ") + rest + " 2>/dev/null"; }

const ValueSource GitBranches{"git branches", git("for-each-ref --format='%(refname:short)' refs/heads"),
                              ValueFormat::lines, true};
const ValueSource GitBranchesAndRemotes{"git local and remote branches",
                                        git("for-each-ref --format='%(refname:short)' refs/heads refs/remotes"),
                                        ValueFormat::lines, true};
const ValueSource GitRefs{"git branches and tags",
                          git("for-each-ref --format='%(refname:short)' refs/heads refs/remotes refs/tags"),
                          ValueFormat::lines, true};
const ValueSource GitTags{"git tags", git("for-each-ref --format='%(refname:short)' refs/tags"), ValueFormat::lines,
                          true};
const ValueSource GitRemotes{"git remotes", git("remote"), ValueFormat::lines, true};
const ValueSource GitStashes{"git stashes", git("stash list --format='%gd%x09%s'"), ValueFormat::tabbed, true};
// What "git add" is for comes first: modified, deleted and untracked files, by their paths from
// the shell's folder; a path git prints quoted (control characters, quotes) is left out.
const ValueSource GitChangedFiles{
    "git changed files",
    git("-c core.quotePath=false ls-files --modified --others --exclude-standard | grep -v '^\"'"),
    ValueFormat::lines, true};

const ValueSource SystemdUnits{"systemd units",
                               "systemctl list-units --all --plain --no-legend --no-pager 2>/dev/null; "
                               "systemctl list-unit-files --plain --no-legend --no-pager 2>/dev/null",
                               ValueFormat::firstWord};
const ValueSource DockerContainers{"docker containers", "docker ps -a --format '{{.Names}}' 2>/dev/null"};
const ValueSource DockerImages{"docker images", "docker images --format '{{.Repository}}:{{.Tag}}' 2>/dev/null"};
const ValueSource DockerNetworks{"docker networks", "docker network ls --format '{{.Name}}' 2>/dev/null"};
const ValueSource DockerVolumes{"docker volumes", "docker volume ls --format '{{.Name}}' 2>/dev/null"};
const ValueSource ComposeServices{"compose services", "docker compose config --services 2>/dev/null",
                                  ValueFormat::lines, true};
const ValueSource KubeNamespaces{
    "kubernetes namespaces",
    "kubectl get namespaces -o jsonpath='{range .items[*]}{.metadata.name}{\"\\n\"}{end}' 2>/dev/null"};
const ValueSource KubeContexts{"kubernetes contexts", "kubectl config get-contexts -o name 2>/dev/null"};
const ValueSource KubePods{"kubernetes pods",
                           "kubectl get pods -o jsonpath='{range .items[*]}{.metadata.name}{\"\\n\"}{end}' 2>/dev/null"};
const ValueSource KubeDeployments{
    "kubernetes deployments",
    "kubectl get deployments -o jsonpath='{range .items[*]}deployment/{.metadata.name}{\"\\n\"}{end}' 2>/dev/null"};
const ValueSource Processes{"processes", "ps -e -o pid= -o comm= 2>/dev/null", ValueFormat::described};
const ValueSource Users{"users", "getent passwd 2>/dev/null | cut -d: -f1"};
// The makefile is read, never run: "make -p" would run what the makefile's own functions run.
// Every target of a rule line counts ("install-docs test-unit: ..."); ":=" and "::=" assign.
constexpr const char* MakeMakefiles = "GNUmakefile makefile Makefile";
const ValueSource MakeTargets{
    "make targets",
    "cat " + std::string(MakeMakefiles)
        + " 2>/dev/null | awk '/^[A-Za-z0-9_][A-Za-z0-9_.\\/ \\t-]*::?([^:=]|$)/ { sub(/[ \\t]*::?([^:=].*)?$/, \"\"); "
          "n = split($0, t, /[ \\t]+/); for (i = 1; i <= n; i++) if (t[i] != \"\") print t[i] }'",
    ValueFormat::lines, true};
const ValueSource InstalledPackages{"installed packages", "dpkg-query -W -f='${Package}\\n' 2>/dev/null"};
// Tens of thousands: only those beginning with what was typed. "{prefix}" is that text quoted.
const ValueSource PackagesByPrefix{"packages", "apt-cache pkgnames -- {prefix} 2>/dev/null"};

struct Entry {
    const char16_t* command;
    const char16_t* argument;
    const char16_t* within;   // a subcommand the argument must be under; null for any
    const ValueSource& source;
};

// The first entry that fits wins, so narrower ones come first.
const Entry Table[] = {
    {u"git", u"branch", u"checkout", GitBranchesAndRemotes},
    {u"git", u"branch", nullptr, GitBranches},
    {u"git", u"upstream", nullptr, GitBranchesAndRemotes},
    {u"git", u"commit", nullptr, GitRefs},
    {u"git", u"object", nullptr, GitRefs},
    {u"git", u"revision range", nullptr, GitRefs},
    {u"git", u"tagname", nullptr, GitTags},
    {u"git", u"remote", nullptr, GitRemotes},
    {u"git", u"name", u"remote", GitRemotes},
    {u"git", u"old", u"remote", GitRemotes},
    {u"git", u"stash", nullptr, GitStashes},
    {u"git", u"pathspec", u"add", GitChangedFiles},
    {u"systemctl", u"unit", nullptr, SystemdUnits},
    {u"journalctl", u"unit", nullptr, SystemdUnits},
    {u"docker", u"service", u"compose", ComposeServices},
    {u"docker", u"container", nullptr, DockerContainers},
    {u"docker", u"object", nullptr, DockerContainers},
    {u"docker", u"image", nullptr, DockerImages},
    {u"docker", u"network", nullptr, DockerNetworks},
    {u"docker", u"volume", nullptr, DockerVolumes},
    {u"kubectl", u"namespace", nullptr, KubeNamespaces},
    {u"kubectl", u"context", nullptr, KubeContexts},
    {u"kubectl", u"pod", nullptr, KubePods},
    {u"kubectl", u"resource", u"rollout", KubeDeployments},
    {u"kill", u"pid", nullptr, Processes},
    {u"chown", u"owner", nullptr, Users},
    {u"sudo", u"user", nullptr, Users},
    {u"make", u"target", nullptr, MakeTargets},
    {u"apt", u"package", u"remove", InstalledPackages},
    {u"apt", u"package", u"purge", InstalledPackages},
    {u"apt", u"package", nullptr, PackagesByPrefix},
};

std::string quoted(std::string_view text)
{
    return platform::ShellQuote::word(text);
}

// A path the person typed, for the shell line: quoted, with a leading "~" still the home folder.
std::string quotedPath(TextView typed)
{
    const std::string path = toUtf8(typed);
    if (path == "~")
        return "\"$HOME\"";
    if (path.starts_with("~/"))
        return "\"$HOME\"/" + quoted(path.substr(2));
    return quoted(path);
}

std::vector<Text> givenValues(const DynamicArgument& argument, std::initializer_list<const char16_t*> names)
{
    std::vector<Text> out;
    for (const auto& given : argument.given)
        if (std::any_of(names.begin(), names.end(), [&](const char16_t* name) { return given.name == name; }))
            out.push_back(given.value);
    return out;
}

// The command's own folder and file options decide where its values are read: git's "-C DIR"
// (each relative to the one before) and its repository from GIT_DIR or "--git-dir", make's
// "-C DIR" and "-f FILE".
void followFolderOptions(ValueSource& source, const DynamicArgument& argument)
{
    const Text& command = argument.commandPath.front();
    if (command == u"git") {
        std::string folders;
        for (const auto& [name, value] : argument.environment)
            if (name == u"GIT_DIR")
                folders += "--git-dir=" + quotedPath(value) + " ";
        for (const auto& given : argument.given) {
            if (given.name == u"-C")
                folders += "-C " + quotedPath(given.value) + " ";
            else if (given.name == u"--git-dir")
                folders += "--git-dir=" + quotedPath(given.value) + " ";
        }
        if (!folders.empty())
            source.command.insert(std::string_view("git ").size(), folders);
    } else if (command == u"make") {
        if (const auto files = givenValues(argument, {u"-f"}); !files.empty()) {
            std::string list;
            for (const auto& file : files)
                list += (list.empty() ? "" : " ") + quotedPath(file);
            source.command.replace(source.command.find(MakeMakefiles), std::string_view(MakeMakefiles).size(), list);
        }
        std::string folders;
        for (const auto& folder : givenValues(argument, {u"-C"}))
            folders += "cd " + quotedPath(folder) + " && ";
        source.command.insert(0, folders);
    }
}

bool holdsControl(TextView text)
{
    return std::any_of(text.begin(), text.end(), [](char16_t u) { return u < 0x20 || u == 0x7F; });
}

std::string_view firstWordOf(std::string_view line, std::string_view& rest)
{
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    const size_t end = line.find_first_of(" \t", start);
    const std::string_view word = line.substr(start, end == std::string_view::npos ? line.size() - start : end - start);
    rest = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return word;
}

} // namespace

std::optional<ValueSource> ValueSources::find(const DynamicArgument& argument)
{
    if (argument.commandPath.empty() || !argument.argumentName)
        return std::nullopt;
    const auto& path = argument.commandPath;
    for (const auto& entry : Table) {
        if (path.front() != entry.command || *argument.argumentName != entry.argument)
            continue;
        if (entry.within && std::find(path.begin() + 1, path.end(), Text(entry.within)) == path.end())
            continue;
        ValueSource source = entry.source;
        followFolderOptions(source, argument);
        if (const size_t at = source.command.find("{prefix}"); at != std::string::npos) {
            if (argument.prefix.empty())
                return std::nullopt;   // every package name would be too many to be of use
            source.command.replace(at, 8, quoted(toUtf8(argument.prefix)));
        }
        return source;
    }
    return std::nullopt;
}

std::vector<GeneratedValue> ValueSources::read(const ValueSource& source, std::string_view output)
{
    output = output.substr(0, std::min(output.size(), MaxOutput));
    std::vector<GeneratedValue> values;
    std::set<Text> seen;
    size_t start = 0;
    while (start < output.size() && values.size() < MaxValues) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::string_view name = line, description;
        switch (source.format) {
        case ValueFormat::lines: break;
        case ValueFormat::firstWord: name = firstWordOf(line, description); description = {}; break;
        case ValueFormat::described: name = firstWordOf(line, description); break;
        case ValueFormat::tabbed:
            if (const size_t tab = line.find('\t'); tab != std::string_view::npos) {
                name = line.substr(0, tab);
                description = line.substr(tab + 1);
            }
            break;
        }
        GeneratedValue value{trimmed(fromUtf8(name)), std::nullopt};
        if (const Text about = trimmed(fromUtf8(description)); !about.empty() && !holdsControl(about))
            value.description = about;
        if (value.name.empty() || holdsControl(value.name) || !seen.insert(value.name).second)
            continue;
        values.push_back(std::move(value));
    }
    return values;
}

} // namespace ostrel::complete
