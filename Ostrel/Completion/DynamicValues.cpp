#include "Ostrel/Completion/DynamicValues.h"

#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Process.h"
#include "OstrelPlatform/ShellQuote.h"
#include "OstrelPlatform/TaskPool.h"

namespace ostrel::app {

DynamicValues::DynamicValues(Runner runner) : m_runner(std::move(runner)) {}

const std::vector<complete::GeneratedValue>* DynamicValues::values(const complete::ValueSource& source,
                                                                   const Shell& shell, std::function<void()> arrived)
{
    if ((!shell.remote && !shell.local) || (source.needsFolder && !shell.folder))
        return nullptr;   // nowhere to run it, or it would run in some other folder
    const std::string key = source.command + '\n' + shell.folder.value_or("");
    if (const auto known = m_known.find(key); known != m_known.end())
        return &known->second;
    if (!m_running.insert(key).second)
        return nullptr;
    platform::TaskPool::shared().post([weak = weak_from_this(), runner = m_runner, shell, source, key,
                                       generation = m_generation, arrived = std::move(arrived)] {
        std::optional<std::string> output;
        try {
            output = runner(shell, source);
        } catch (...) {
        }
        auto values = output ? complete::ValueSources::read(source, *output) : std::vector<complete::GeneratedValue>();
        platform::MainQueue::post([weak, key, generation, arrived, values = std::move(values), answered = output.has_value()] {
            auto self = weak.lock();
            if (!self || generation != self->m_generation)
                return;   // a later prompt: this answer belongs to a line that is gone
            self->m_running.erase(key);
            // A failed or late run counts as no values for this prompt: it is not run again on
            // every keystroke.
            self->m_known[key] = values;
            if (answered && arrived)
                arrived();
        });
    });
    return nullptr;
}

void DynamicValues::clear()
{
    ++m_generation;
    m_known.clear();
    m_running.clear();
}

std::optional<std::string> DynamicValues::run(const Shell& shell, const complete::ValueSource& source)
{
    if (shell.remote) {
        // The spec's own command, its words quoted for sh where they were put in; the login
        // shell hands it to sh when it reads sh's lines otherwise.
        platform::ShellLine line = platform::ShellLine::verbatim(source.command);
        if (shell.folder) {
            const auto into = platform::ShellQuote::line(platform::ShellRules::posix, "cd {~} 2>/dev/null && ", {*shell.folder});
            line = *into + line;
        }
        const auto run = platform::ShellQuote::forSh(platform::ShellQuote::rulesOf(shell.remote->loginShell().value_or("")), line);
        if (!run)
            return std::nullopt;
        const auto result = shell.remote->run(*run, RemoteLimit);
        if (result.timedOut)
            return std::nullopt;
        return result.stdOut.substr(0, complete::ValueSources::MaxOutput);
    }
    platform::ProcessSpec spec{"/bin/sh", {"-c", source.command}};
    spec.argumentZero = "/bin/sh";
    if (shell.folder)
        spec.workingDirectory = *shell.folder;
    platform::ProcessOptions options;
    options.timeout = LocalLimit;
    options.maxOutput = complete::ValueSources::MaxOutput;
    options.pastLimit = platform::ProcessOptions::PastLimit::Drain;
    try {
        return platform::Process::run(spec, options).output;
    } catch (const platform::ProcessStartError&) {
    } catch (const TimeoutError&) {
    }
    return std::nullopt;
}

} // namespace ostrel::app
