// The git side of the accounts service: git's global credential helper per https host, and
// one repository's commit author. Every run is "/usr/bin/env git …" with the service's extra
// environment, in a process group of its own, stopped as a whole after 20 seconds.

#include "OstrelAppCore/Accounts/AccountsService.h"

#include "OstrelPlatform/Process.h"
#include "OstrelPlatform/Text.h"

#include <filesystem>

namespace ostrel::core {

namespace {

// Kept of each output stream; past it git runs on and the rest is dropped.
constexpr size_t MaxGitOutput = 1 << 20;

std::string helperSetting(const std::string& host)
{
    return "credential.https://" + host + ".helper";
}

std::string pathSetting(const std::string& host)
{
    return "credential.https://" + host + ".useHttpPath";
}

} // namespace

AccountsService::GitResult AccountsService::runGit(const std::vector<std::string>& arguments,
                                                   const std::map<std::string, std::string>& environment)
{
    platform::ProcessSpec spec{"/usr/bin/env", {"git"}};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.environment = platform::Process::environmentWith(platform::Environment(environment.begin(), environment.end()));
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    options.maxOutput = MaxGitOutput;
    options.pastLimit = platform::ProcessOptions::PastLimit::Drain;
    platform::ProcessResult result;
    try {
        result = platform::Process::run(spec, options);
    } catch (const platform::ProcessStartError&) {
        return {false, gitMissing};
    } catch (const TimeoutError&) {
        return {false, gitMissing};
    }
    if (result.status.code == 127)
        return {false, gitMissing};
    const std::string output = platform::Text::trimWhitespaceAndNewlines(
        platform::Text::repairUtf8(result.output) + platform::Text::repairUtf8(result.errors));
    return {result.status.succeeded(), output};
}

AccountsService::GitResult AccountsService::git(const std::vector<std::string>& arguments) const
{
    return runGit(arguments, gitEnvironment);
}

std::string AccountsService::helperCommand() const
{
    if (m_executablePath.find('\'') != std::string::npos)
        throw HelperPathProblem();
    return "!'" + m_executablePath + "' --git-credential";
}

std::vector<std::string> AccountsService::gitInstallCommands(const std::string& host) const
{
    const std::string helper = helperCommand();
    return {"git config --global " + helperSetting(host) + " \"\"",
            "git config --global --add " + helperSetting(host) + " \"" + helper + "\"",
            "git config --global " + pathSetting(host) + " true"};
}

std::optional<std::string> AccountsService::installGit(const std::string& host) const
{
    std::string helper;
    try {
        helper = helperCommand();
    } catch (const HelperPathProblem& problem) {
        return problem.what();
    }
    git({"config", "--global", "--unset-all", helperSetting(host)});
    const std::vector<std::vector<std::string>> steps = {
        {"config", "--global", helperSetting(host), ""},
        {"config", "--global", "--add", helperSetting(host), helper},
        {"config", "--global", pathSetting(host), "true"},
    };
    for (const auto& step : steps) {
        const auto result = git(step);
        if (!result.ok)
            return result.output;
    }
    return std::nullopt;
}

void AccountsService::removeGit(const std::string& host) const
{
    git({"config", "--global", "--unset-all", helperSetting(host)});
    git({"config", "--global", "--unset-all", pathSetting(host)});
}

std::set<std::string> AccountsService::installedGitHosts(const std::vector<std::string>& hosts) const
{
    std::set<std::string> installed;
    for (const auto& host : hosts) {
        const auto result = git({"config", "--global", "--get-all", helperSetting(host)});
        if (result.ok && result.output.find("--git-credential") != std::string::npos)
            installed.insert(host);
    }
    return installed;
}

AccountsService::GitResult AccountsService::useInRepository(const data::AccountRow& account,
                                                            const std::string& folder) const
{
    if (account.email.empty() && account.gitName.empty())
        return {false, "This account has no commit name or email. Edit it to add them first."};
    auto inRepo = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-C", folder});
        return git(arguments);
    };
    if (!inRepo({"rev-parse", "--is-inside-work-tree"}).ok)
        return {false, "That folder isn't a git repository."};
    if (!account.gitName.empty() && !inRepo({"config", "user.name", account.gitName}).ok)
        return {false, "Git wouldn't set the name."};
    if (!account.email.empty() && !inRepo({"config", "user.email", account.email}).ok)
        return {false, "Git wouldn't set the email."};
    const auto remote = inRepo({"remote", "get-url", "origin"});
    std::string name = std::filesystem::path(folder).filename().string();
    if (name.empty())
        name = std::filesystem::path(folder).parent_path().filename().string();
    std::string message = "Commits in " + name + " are now made as " + account.gitName + " <" + account.email + ">.";
    if (account.publicKey && !account.publicKey->empty())
        message += " For SSH, set the remote to git@" + aliasOf(account) + ":owner/repo.git.";
    if (platform::Text::asciiLowercased(remote.output).rfind("http", 0) == 0)
        message += " The remote uses HTTPS, which uses the token.";
    return {true, message};
}

} // namespace ostrel::core
