#include "OstrelAI/Cli/SubscriptionCli.h"

#include "OstrelAI/Providers/ProviderCatalog.h"

#include <sys/stat.h>

namespace ostrel::ai {

namespace fs = std::filesystem;

namespace {

constexpr auto CheckLimit = std::chrono::seconds(30);
constexpr size_t OutputLimit = 64u << 20;

platform::ProcessResult runProgram(const platform::ProcessSpec& spec, std::optional<std::string> input,
                                   platform::Clock::duration limit, const std::string& displayName,
                                   const CancelToken& cancel)
{
    platform::ProcessOptions options;
    options.input = std::move(input);
    options.timeout = limit;
    options.maxOutput = OutputLimit;
    try {
        auto result = platform::Process::run(spec, options, cancel);
        if (result.outputCut)
            throw AiError(displayName + " printed more than Ostrel reads, so it was stopped.", AiErrorKind::Unavailable);
        return result;
    } catch (const platform::ProcessStartError&) {
        throw AiError(displayName + " CLI isn't installed on this computer.", AiErrorKind::Config);
    } catch (const TimeoutError&) {
        throw AiError(displayName + " took too long to answer, so it was stopped.", AiErrorKind::Unavailable);
    }
}

std::string failureText(const platform::ProcessResult& result)
{
    const std::string& text = result.errors.empty() ? result.output : result.errors;
    std::string cut = text.substr(0, 300);
    while (!cut.empty() && (cut.back() == '\n' || cut.back() == '\r' || cut.back() == ' '))
        cut.pop_back();
    return cut;
}

} // namespace

SubscriptionCli::SubscriptionCli(CliPrograms programs, SubscriptionCliOptions options)
    : m_programs(std::move(programs)), m_options(std::move(options))
{
}

SubscriptionCli::~SubscriptionCli()
{
    m_closing.cancel();
    std::map<std::string, std::thread> installs;
    {
        std::lock_guard lock(m_mutex);
        installs.swap(m_installs);
        m_logins.clear();
    }
    for (auto& [name, thread] : installs)
        thread.join();
}

const CliCommands& SubscriptionCli::commands(const std::string& kind) const
{
    const ProviderDescriptor* row = ProviderCatalog::find(kind);
    const CliCommands* found = row && row->subscription && row->cli ? CliCommands::find(*row->cli) : nullptr;
    if (!found)
        throw AiError("That model isn't one that runs through a plan program.", AiErrorKind::Config);
    return *found;
}

fs::path SubscriptionCli::program(const CliCommands& row) const
{
    const auto found = m_programs.installed(row.program, m_options.searchPath);
    if (!found)
        throw AiError(row.displayName + " CLI isn't installed on this computer.", AiErrorKind::Config);
    return *found;
}

platform::ProcessSpec SubscriptionCli::spec(const fs::path& program, std::vector<std::string> arguments) const
{
    platform::ProcessSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    // A folder of its own, so a run never picks up the project files of wherever Ostrel started.
    const fs::path work = fs::path(m_options.dataDir) / "cli-work";
    std::error_code ignored;
    fs::create_directories(work, ignored);
    ::chmod(work.c_str(), 0700);
    if (fs::is_directory(work, ignored))
        spec.workingDirectory = work;
    return spec;
}

CliAnswer SubscriptionCli::run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                               std::optional<double> timeout, const CancelToken& cancel)
{
    return run(entry, messages, timeout, true, cancel);
}

CliAnswer SubscriptionCli::run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                               std::optional<double> timeout, bool tools, const CancelToken& cancel)
{
    const CliCommands& row = commands(entry.kind);
    const fs::path path = program(row);
    const CliRunRequest request{entry.model, tools, tools ? m_options.mcp : std::nullopt};
    const double seconds = timeout.value_or(m_options.runTimeout);
    const auto limit = std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 1));
    // The prompt travels on standard input: a command line is readable by every local user.
    const auto result = runProgram(spec(path, row.runArguments(request)), cliPrompt(messages), limit, row.displayName, cancel);
    if (!result.status.succeeded()) {
        const std::string why = failureText(result);
        // A program that reports its failure in its own output format says more there.
        try {
            row.answer(result.output);
        } catch (const CliUnreadable&) {
        }
        if (cliSaysSignedOut(why))
            throw AiError(row.displayName + " isn't signed in. Sign in on the Models page, then try again.", AiErrorKind::Auth);
        if (result.status.signal)
            throw AiError(row.displayName + " stopped unexpectedly.", AiErrorKind::Unavailable);
        throw AiError(why.empty() ? row.displayName + " failed." : row.displayName + " failed: " + why, AiErrorKind::Unavailable);
    }
    return row.answer(result.output);
}

CliStatus SubscriptionCli::status(const std::string& kind, const CancelToken& cancel)
{
    const CliCommands& row = commands(kind);
    CliStatus status;
    const auto build = m_programs.build(row.program);
    status.available = build.has_value();
    status.downloadSize = build ? build->size : 0;
    const auto path = m_programs.installed(row.program, m_options.searchPath);
    if (!path) {
        status.detail = m_programs.pin(row.program) && !build ? row.displayName + " CLI isn't made for this kind of computer."
                                                              : row.displayName + " CLI isn't installed on this computer.";
        return status;
    }
    status.installed = true;
    const auto result = runProgram(spec(*path, row.status), std::nullopt, CheckLimit, row.displayName, cancel);
    const auto signedIn = row.signedIn(result.output);
    if (!signedIn) {
        if (!result.status.succeeded())
            throw AiError(row.displayName + " couldn't check its sign-in: " + failureText(result), AiErrorKind::Unavailable);
        throw AiError(row.displayName + " gave a status Ostrel couldn't read.", AiErrorKind::Unavailable);
    }
    status.signedIn = *signedIn;
    // The detail names more than the flags do; the status output gives no account to name.
    status.detail = *signedIn ? "" : "Not signed in";
    return status;
}

std::optional<CliInstallJob> SubscriptionCli::installView(const std::string& kind) const
{
    return m_jobs.current(commands(kind).program);
}

void SubscriptionCli::startInstall(const std::string& kind)
{
    const CliCommands& row = commands(kind);
    std::lock_guard lock(m_mutex);
    // The job is there before the thread runs, so the page never takes a download that has not
    // shown yet for one that ended, and a second Install while one runs does nothing. Without a
    // pinned build this refuses at once and nothing is downloaded.
    if (!m_programs.begin(row.program, row.displayName, m_jobs))
        return;
    auto& slot = m_installs[row.program];
    if (slot.joinable())
        slot.join();        // an earlier install, already ended
    slot = std::thread([this, &row, cancel = m_closing.token()] {
        try {
            m_programs.download(row.program, row.displayName, m_jobs, cancel);
        } catch (const std::exception&) {
            // The job holds the failure for the page.
        }
    });
}

std::shared_ptr<CliLogin> SubscriptionCli::startLogin(const std::string& kind)
{
    const CliCommands& row = commands(kind);
    std::lock_guard lock(m_mutex);
    if (auto running = m_logins[row.program]; running && !running->hasEnded())
        return running;
    auto login = std::make_shared<CliLogin>(spec(program(row), row.login), row.displayName);
    m_logins[row.program] = login;
    return login;
}

void SubscriptionCli::logout(const std::string& kind, const CancelToken& cancel)
{
    const CliCommands& row = commands(kind);
    const auto result = runProgram(spec(program(row), row.logout), std::nullopt, CheckLimit, row.displayName, cancel);
    if (!result.status.succeeded())
        throw AiError(row.displayName + " couldn't sign out: " + failureText(result), AiErrorKind::Unavailable);
}

} // namespace ostrel::ai
