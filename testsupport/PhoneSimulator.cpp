#include "testsupport/PhoneSimulator.h"
#include "OstrelSourceDir.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ostrel::testsupport {

namespace {

const std::string SourceDir = OSTREL_SOURCE_DIR;

bool reaped(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        // A child's end gives no descriptor to wait on here; look again shortly.
        ::poll(nullptr, 0, 10);
    }
    return false;
}

} // namespace

PhoneSimulator::PhoneSimulator(const std::string& url, const std::string& publishableKey, const std::string& email,
                               const std::string& password, std::chrono::milliseconds limit)
{
    int input[2], outputPipe[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("PhoneSimulator: no pipes");
    const std::string log = (m_folder.path() / "stderr.log").string();
    std::vector<std::string> args = {"/usr/bin/python3", "-u", SourceDir + "/testsupport/phone/simulator.py",
                                     "--url", url, "--key", publishableKey, "--email", email,
                                     "--password", password};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(outputPipe[1]);
    if (failed != 0) {
        ::close(input[1]);
        ::close(outputPipe[0]);
        throw std::runtime_error("PhoneSimulator: cannot start /usr/bin/python3");
    }
    m_pid = pid;
    m_stdin = input[1];
    m_stdout = outputPipe[0];
    const std::string first = readLine(std::chrono::steady_clock::now() + limit);
    if (first.find("\"ready\"") == std::string::npos) {
        const std::string why = "PhoneSimulator did not start:\n" + output();
        shutdown();
        throw std::runtime_error(why);
    }
}

PhoneSimulator::~PhoneSimulator()
{
    shutdown();
}

void PhoneSimulator::shutdown()
{
    if (m_pid <= 0)
        return;
    const char quit[] = "{\"cmd\":\"quit\"}\n";
    [[maybe_unused]] const ssize_t written = ::write(m_stdin, quit, sizeof quit - 1);
    ::close(m_stdin);
    if (!reaped(m_pid, std::chrono::seconds(5))) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_stdout);
    m_pid = -1;
}

std::string PhoneSimulator::readLine(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        pollfd watch{m_stdout, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char chunk[4096];
        const ssize_t got = ::read(m_stdout, chunk, sizeof chunk);
        if (got <= 0)
            return {};
        m_buffer.append(chunk, static_cast<size_t>(got));
        m_printed.append(chunk, static_cast<size_t>(got));
    }
}

std::string PhoneSimulator::command(const std::string& json, std::chrono::milliseconds limit)
{
    const std::string line = json + "\n";
    if (::write(m_stdin, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("PhoneSimulator: cannot write the command\n" + output());
    const std::string answer = readLine(std::chrono::steady_clock::now() + limit);
    if (answer.empty())
        throw std::runtime_error("PhoneSimulator: no answer to " + json + "\n" + output());
    return answer;
}

std::string PhoneSimulator::output() const
{
    std::ostringstream out;
    out << "--- printed\n" << m_printed << "\n--- stderr\n";
    std::ifstream log(m_folder.path() / "stderr.log");
    if (log)
        out << log.rdbuf();
    return out.str();
}

} // namespace ostrel::testsupport
