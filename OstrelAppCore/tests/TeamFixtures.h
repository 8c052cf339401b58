#pragma once
// Doubles for the team tests: a TeamApi whose answers each test scripts and which records
// every call, a clock the test moves, and a local store with a fixed key in the test's own
// folder.

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelSourceDir.h"
#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelSecurity/LocalStore.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::core::testing {

// Every operation calls its hook when one is set, else succeeds (JSON null for the two
// operations with an answer). `calls` names each call with its arguments, in order.
class ScriptedTeamApi : public TeamApi {
public:
    std::function<data::JSONValue(const data::Guid&, const std::optional<std::string>&)> onPolicyGet;
    std::function<void()> onClaim;
    std::function<void(const std::vector<TeamEventRow>&)> onUploadEvents;
    std::function<void(const TeamRecordingStart&)> onStartRecording;
    std::function<void(const data::Guid&, const data::Guid&, int64_t, ByteView)> onUploadChunk;
    std::function<void(const data::Guid&, int64_t, int64_t)> onAddChunkRow;
    std::function<void(const data::Guid&, const std::string&)> onCloseRecording;
    std::function<void(const data::Guid&, const std::string&)> onRegisterPollToken;
    std::function<data::JSONValue(const data::Guid&, const std::string&)> onDevicePoll;
    std::function<void(const data::Guid&, const std::string&, const data::Guid&, const std::string&,
                       const std::string&)>
        onDeviceAck;

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    size_t count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& call : calls())
            if (call.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }

    data::JSONValue policyGet(const data::Guid& org, const std::optional<std::string>& etag) override
    {
        note("policyGet " + org.description() + " " + etag.value_or("-"));
        return onPolicyGet ? onPolicyGet(org, etag) : data::JSONValue();
    }
    void claimSsoMembership() override
    {
        note("claim");
        if (onClaim)
            onClaim();
    }
    void uploadEvents(const std::vector<TeamEventRow>& rows) override
    {
        std::string ids;
        for (const auto& row : rows)
            ids += " " + row.id.description();
        note("uploadEvents" + ids);
        if (onUploadEvents)
            onUploadEvents(rows);
    }
    void startRecording(const TeamRecordingStart& start) override
    {
        note("startRecording " + start.id.description());
        if (onStartRecording)
            onStartRecording(start);
    }
    void uploadChunk(const data::Guid& org, const data::Guid& recording, int64_t index, ByteView cipher) override
    {
        note("uploadChunk " + recording.description() + " " + std::to_string(index));
        if (onUploadChunk)
            onUploadChunk(org, recording, index, cipher);
    }
    void addChunkRow(const data::Guid& recording, int64_t index, int64_t size) override
    {
        note("addChunkRow " + recording.description() + " " + std::to_string(index) + " " + std::to_string(size));
        if (onAddChunkRow)
            onAddChunkRow(recording, index, size);
    }
    void closeRecording(const data::Guid& recording, const std::string& status) override
    {
        note("closeRecording " + recording.description() + " " + status);
        if (onCloseRecording)
            onCloseRecording(recording, status);
    }
    void registerPollToken(const data::Guid& device, const std::string& token) override
    {
        note("registerPollToken " + device.description());
        if (onRegisterPollToken)
            onRegisterPollToken(device, token);
    }
    data::JSONValue devicePoll(const data::Guid& device, const std::string& token) override
    {
        note("devicePoll " + device.description());
        return onDevicePoll ? onDevicePoll(device, token) : data::JSONValue();
    }
    void deviceAck(const data::Guid& device, const std::string& token, const data::Guid& command,
                   const std::string& result, const std::string& detail) override
    {
        note("deviceAck " + command.description() + " " + result + " " + detail);
        if (onDeviceAck)
            onDeviceAck(device, token, command, result, detail);
    }

private:
    void note(std::string call)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// The failures a backend call can end in, as the client reports them.
inline data::SupabaseError offlineError()
{
    return data::SupabaseError("The server could not be reached.", 0, "network");
}
inline data::SupabaseError refusal(const std::string& message, int status = 400)
{
    return data::SupabaseError(message, status);
}

// A clock that stays where the test puts it.
class ManualClock {
public:
    explicit ManualClock(double secondsSince1970 = 1'700'000'000.0) : m_seconds(secondsSince1970) {}
    TeamDate now() const { return dateFromSeconds(m_seconds.load()); }
    void set(double seconds) { m_seconds = seconds; }
    void advance(double seconds) { m_seconds = m_seconds.load() + seconds; }
    TeamClock clock() const
    {
        return [this] { return now(); };
    }

private:
    std::atomic<double> m_seconds;
};

// A local store in a folder of its own, sealed with a fixed key (no keyring needed).
struct TeamHome {
    testsupport::TempDir folder{"ostrel-team"};
    security::LocalStore store{folder.path(), Bytes(32, 0x42)};
};

// The independent implementation of the team formats (tests/Team/team_crypto.py under
// Debian's python3 with python3-cryptography). Texts travel in files of its own folder.
class PythonCrypto {
public:
    // A file holding `content`; its path, for an argument.
    std::string file(const std::string& content)
    {
        const auto path = m_folder.path() / ("arg-" + std::to_string(m_next++));
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string file(ByteView content) { return file(ostrel::toString(content)); }
    // Runs one command of the script and gives its output; a failure fails the test.
    std::string run(const std::string& command, const std::vector<std::string>& args)
    {
        std::string line = "/usr/bin/python3 " + testsupport::shellQuote(script()) + " " + command;
        for (const auto& arg : args)
            line += " " + testsupport::shellQuote(arg);
        const auto result = testsupport::runCommand(line);
        EXPECT_EQ(result.exitCode, 0) << line;
        return result.output;
    }
    static std::string script() { return std::string(OSTREL_SOURCE_DIR) + "/OstrelAppCore/tests/Team/team_crypto.py"; }

private:
    testsupport::TempDir m_folder{"ostrel-pycrypto"};
    int m_next = 0;
};

} // namespace ostrel::core::testing
