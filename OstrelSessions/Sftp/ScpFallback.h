#pragma once
// A reduced file system for servers that refuse SFTP but run commands: folders are listed by
// running `ls -la` and parsing its text, whole files are copied over SCP channels.

#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Ssh/ExecResult.h"
#include "OstrelSessions/Sftp/LsParser.h"
#include "OstrelSessions/Sftp/RemoteFile.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/ShellQuote.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::sessions {

// Moves whole file contents; the sink or source is used but never closed.
class ScpTransporting {
public:
    virtual ~ScpTransporting() = default;
    virtual void download(const std::string& remotePath, ByteSink& sink, const ProgressCallback& progress,
                          const CancelToken& cancel) = 0;
    // Exactly `length` bytes; the server is told the size before the first byte.
    virtual void upload(ByteSource& source, int64_t length, const std::string& remotePath,
                        const ProgressCallback& progress, const CancelToken& cancel) = 0;
};

class ScpFallback {
public:
    // Runs one command on the server with a time limit in seconds; callable from any thread.
    using Exec =
        std::function<ExecResult(const platform::ShellLine& command, double timeoutSeconds, const CancelToken& cancel)>;
    // The quoting rules of the login shell that reads those commands.
    using Rules = std::function<platform::ShellRules(const CancelToken& cancel)>;

    static constexpr double listTimeout = 30;

    // Listing only: every transfer fails with the listing-only message.
    // `host` names the server in messages.
    ScpFallback(Exec exec, Rules rules, std::shared_ptr<ScpTransporting> transport = nullptr,
                std::string host = "the server")
        : m_exec(std::move(exec)), m_rules(std::move(rules)), m_transport(std::move(transport)),
          m_host(std::move(host))
    {
    }

    // Nothing when the login shell could read the path otherwise.
    static std::optional<platform::ShellLine> buildListCommand(const std::string& path, platform::ShellRules rules,
                                                               LsParser::Names names = LsParser::Names::Escaped);
    // A command of sh's syntax for this server's login shell, or the refusal naming `path`.
    static platform::ShellLine command(platform::ShellRules rules, const platform::ShellCode& code,
                                       std::initializer_list<std::string_view> paths, const std::string& path);

    // At most MaxListEntries entries; a longer listing, or one cut at the command's output
    // limit, fails rather than showing part of the folder as all of it.
    std::vector<RemoteFileEntry> list(const std::string& path, const CancelToken& cancel = {}) const;
    void download(const std::string& remotePath, ByteSink& sink, const ProgressCallback& progress = {},
                  const CancelToken& cancel = {}) const;
    void upload(ByteSource& source, int64_t length, const std::string& remotePath,
                const ProgressCallback& progress = {}, const CancelToken& cancel = {}) const;
    void downloadToFile(const std::string& remotePath, const std::string& localPath,
                        const ProgressCallback& progress = {}, const CancelToken& cancel = {}) const;
    void uploadFile(const std::string& localPath, const std::string& remotePath,
                    const ProgressCallback& progress = {}, const CancelToken& cancel = {}) const;

private:
    // How long after a cancel an upload still waits for its temporary file's removal.
    static constexpr auto CancelCleanup = std::chrono::seconds(1);

    ScpTransporting& transport() const;
    static void refuseUnannounceable(const std::string& remotePath);
    bool removeAfterCancel(const platform::ShellLine& command, platform::Clock::time_point cancelledAt) const;

    Exec m_exec;
    Rules m_rules;
    std::shared_ptr<ScpTransporting> m_transport;
    std::string m_host;
    // How this server's `ls` lists names: escaped until it refuses to, then as printed; and
    // whether it was seen to list them escaped (so a failed listing is not asked again plainly).
    mutable std::atomic<uint8_t> m_names{uint8_t(LsParser::Names::Escaped)};
    mutable std::atomic<bool> m_escapesKnown{false};
};

} // namespace ostrel::sessions
