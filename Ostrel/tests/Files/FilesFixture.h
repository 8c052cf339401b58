#pragma once
// What the file list and editor tests share: a folder of awkward entries on this computer,
// SFTP and SCP-fallback file systems on the sshd fixture, a worker stand-in that holds the
// file system's calls until the test lets each one run, and alerts answered from a script.

#include "QtApp.h"

#include "Ostrel/Files/FileListModel.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"

#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace ostrel::app::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Answers alerts in order (an answer's button, and the texts of its fields); an alert with no
// answer left is cancelled. Keeps every alert shown.
class Script : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        if (answers.empty())
            return {};
        AlertAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void confirm() { answers.push_back({0, false, {}}); }
    void decline() { answers.push_back({1, false, {}}); }
    void type(const std::string& text) { answers.push_back({0, false, {text}}); }

    std::deque<AlertAnswer> answers;
    std::vector<Alert> shown;
};

// Holds the file system's calls of one model until the test lets them run, in any order.
class HeldWork {
public:
    void hold(FileListModel& model)
    {
        model.background = [this](std::function<void()> work) { m_waiting.push_back(std::move(work)); };
    }
    size_t waiting() const { return m_waiting.size(); }
    // Runs the call that came `index`-th among those still waiting, on a worker, as the pool would.
    void release(size_t index)
    {
        auto work = std::move(m_waiting.at(index));
        m_waiting.erase(m_waiting.begin() + long(index));
        std::thread(std::move(work)).join();
    }

private:
    std::vector<std::function<void()>> m_waiting;
};

// A folder holding what a listing must get right: a hidden file, names equal but for case,
// equal sizes, a link to a folder, a broken link, a file with the set-user-ID bit, folders.
struct AwkwardFolder {
    testsupport::TempDir dir{"ostrel-list"};
    AwkwardFolder()
    {
        fs::permissions(dir.path(), fs::perms::all);
        writeFile(dir / ".profile", "p");
        writeFile(dir / "Readme", "12345");
        writeFile(dir / "readme", "12345");
        writeFile(dir / "big.bin", std::string(4096, 'x'));
        writeFile(dir / "a.log", "a");
        writeFile(dir / "b.Log", "b");
        writeFile(dir / "tool", "#!/bin/sh\n");
        ::chmod((dir / "tool").c_str(), 04755);
        fs::create_directory(dir / "srv");
        fs::create_directory(dir / "x.log");
        fs::create_directory(dir / "Zeta");
        writeFile(dir / "Zeta" / "inner", std::string(100, 'z'));
        fs::create_symlink(dir / "srv", dir / "to-srv");
        fs::create_symlink(dir / "gone", dir / "broken");
    }
    std::string path() const { return dir.path().string(); }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
};

inline std::vector<std::string> names(const FileListModel& model)
{
    std::vector<std::string> out;
    for (const auto& entry : model.entries.get())
        out.push_back(entry.name);
    return out;
}

inline const RemoteFileEntry& entryNamed(const FileListModel& model, const std::string& name)
{
    for (const auto& entry : model.entries.get())
        if (entry.name == name)
            return entry;
    throw std::runtime_error("no entry named " + name);
}

// Runs the main queue (and Qt's events) until the model's latest listing ended.
inline bool listed(const FileListModel& model)
{
    return waitFor([&] { return !model.loading.get(); }, 30s);
}

using testsupport::connectTo;

inline testsupport::Sshd& serverWithoutSftp()
{
    static testsupport::Sshd sshd([] {
        testsupport::SshdConfig config;
        config.sftp = false;
        return config;
    }());
    return sshd;
}

class FilesTest : public testing::Test {
protected:
    FilesTest()
    {
        qtApp();
        Prompts::setPresenter(script);
    }
    ~FilesTest() override { Prompts::setPresenter(nullptr); }

    std::shared_ptr<Script> script = std::make_shared<Script>();
};

} // namespace ostrel::app::test
