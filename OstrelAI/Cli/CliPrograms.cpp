#include "OstrelAI/Cli/CliPrograms.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Http/URLSessionTransport.h"

#include "OstrelPlatform/Process.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/VerifiedDownload.h"

#include <sys/stat.h>
#include <sys/utsname.h>

namespace ostrel::ai {

namespace fs = std::filesystem;

namespace {

constexpr size_t MessageLimit = 300;

std::string cut(std::string text)
{
    if (text.size() > MessageLimit)
        text.resize(MessageLimit);
    return text;
}

bool runnable(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111);
}

} // namespace

std::optional<CliInstallJob> CliInstallJobs::current(const std::string& program) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_jobs.find(program);
    return found == m_jobs.end() ? std::nullopt : std::optional(found->second);
}

bool CliInstallJobs::start(const std::string& program, int64_t total)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_jobs.find(program);
    if (found != m_jobs.end() && found->second.state != "failed")
        return false;
    m_jobs[program] = CliInstallJob{"downloading", 0, total, std::nullopt};
    return true;
}

void CliInstallJobs::update(const std::string& program, const std::string& state, int64_t got)
{
    std::lock_guard lock(m_mutex);
    auto& job = m_jobs[program];
    job.state = state;
    job.got = got;
}

void CliInstallJobs::fail(const std::string& program, const std::string& message)
{
    std::lock_guard lock(m_mutex);
    m_jobs[program] = CliInstallJob{"failed", 0, 0, cut(message)};
}

void CliInstallJobs::finish(const std::string& program)
{
    std::lock_guard lock(m_mutex);
    m_jobs.erase(program);
}

CliPrograms::CliPrograms(std::string dataDir, std::optional<std::vector<CliPin>> pins, AiTransportPtr transport)
    : m_folder(fs::path(std::move(dataDir)) / "cli-programs"),
      m_pins(pins ? std::move(*pins) : builtInPins()),
      m_transport(transport ? std::move(transport) : std::make_shared<URLSessionTransport>())
{
}

const std::vector<CliPin>& CliPrograms::builtInPins()
{
    static const std::vector<CliPin> none;
    return none;
}

std::string CliPrograms::platform()
{
    utsname name {};
    if (::uname(&name) != 0)
        return {};
    const std::string machine = name.machine;
    if (machine == "x86_64")
        return "linux-x64";
    if (machine == "aarch64" || machine == "arm64")
        return "linux-arm64";
    return {};
}

std::optional<CliPin> CliPrograms::pin(const std::string& program) const
{
    for (const auto& pin : m_pins) {
        if (pin.program == program)
            return pin;
    }
    return std::nullopt;
}

std::optional<CliBuild> CliPrograms::build(const std::string& program) const
{
    const auto found = pin(program);
    if (!found)
        return std::nullopt;
    const auto build = found->builds.find(platform());
    return build == found->builds.end() ? std::nullopt : std::optional(build->second);
}

std::optional<fs::path> CliPrograms::installed(const std::string& program, bool searchPath) const
{
    const fs::path own = m_folder / program / program;
    if (runnable(own))
        return own;
    if (!searchPath)
        return std::nullopt;
    return platform::Process::find(program, platform::Process::searchPath());
}

void CliPrograms::install(const std::string& program, const std::string& displayName, CliInstallJobs& jobs,
                          const CancelToken& cancel)
{
    if (begin(program, displayName, jobs))
        download(program, displayName, jobs, cancel);
}

bool CliPrograms::begin(const std::string& program, const std::string& displayName, CliInstallJobs& jobs) const
{
    const auto chosen = build(program);
    if (!chosen) {
        const std::string sentence = pin(program)
            ? displayName + " CLI isn't made for this kind of computer."
            : displayName + " CLI can't be installed from Ostrel: there is no checked copy to compare a download "
                            "with. Install it yourself, then try again.";
        throw AiError(sentence, AiErrorKind::Config);
    }
    return jobs.start(program, chosen->size);
}

void CliPrograms::download(const std::string& program, const std::string& displayName, CliInstallJobs& jobs,
                           const CancelToken& cancel)
{
    const std::string name = "the " + displayName + " CLI";
    const auto chosen = build(program);
    if (!chosen) {      // begin found one; the pins do not change
        jobs.fail(program, "The install didn't finish.");
        return;
    }
    std::error_code ignored;
    fs::create_directories(m_folder, ignored);
    fs::permissions(m_folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
    // Everything happens in a fresh folder that is moved into place only once it holds a checked
    // program; any failure removes it.
    const fs::path staging = m_folder / (".install-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(8)));
    try {
        fs::create_directory(staging);
        fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
        const fs::path archive = staging / "download.tar.gz";
        platform::VerifiedDownload download({chosen->url, chosen->size, chosen->sha256}, archive, name);
        AiResponse response = m_transport->send(AiRequest{"GET", chosen->url, {}, std::nullopt}, cancel);
        if (response.status != 200)
            throw AiError("The download of " + name + " failed (HTTP " + std::to_string(response.status) + ").",
                          AiErrorKind::Config);
        while (auto chunk = response.body.next(cancel)) {
            download.append(*chunk);
            jobs.update(program, "downloading", download.received());
        }
        jobs.update(program, "checking", download.received());
        download.finish();
        jobs.update(program, "unpacking", download.received());
        const fs::path unpacked = staging / program;
        fs::create_directory(unpacked);
        platform::Archive::extractOne(archive, chosen->executable, unpacked / program, name);
        fs::remove(archive);
        // Swap the new folder in; an older copy is removed only after.
        const fs::path target = m_folder / program;
        const fs::path old = m_folder / (".old-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(8)));
        if (fs::exists(target))
            fs::rename(target, old);
        fs::rename(unpacked, target);
        fs::remove_all(old, ignored);
        fs::remove_all(staging, ignored);
        jobs.finish(program);
    } catch (const CancelledError&) {
        fs::remove_all(staging, ignored);
        jobs.fail(program, "The install was stopped.");
        throw;
    } catch (const std::exception& error) {
        fs::remove_all(staging, ignored);
        const std::string sentence = dynamic_cast<const AiError*>(&error) || dynamic_cast<const platform::DownloadCheckError*>(&error)
            ? std::string(error.what())
            : "The download of " + name + " failed: " + error.what();
        jobs.fail(program, sentence);
        throw AiError(cut(sentence), AiErrorKind::Config);
    }
}

} // namespace ostrel::ai
