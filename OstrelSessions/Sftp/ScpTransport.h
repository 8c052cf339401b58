#pragma once
// SCP copies on channels of one SshConnection: each transfer owns one channel, opened,
// used and released on the connection's queue.

#include "OstrelSessions/Sftp/ScpFallback.h"

#include <memory>

namespace ostrel::sessions {

class SshConnection;

class ScpTransport final : public ScpTransporting {
public:
    explicit ScpTransport(std::shared_ptr<SshConnection> connection) : m_connection(std::move(connection)) {}

    void download(const std::string& remotePath, ByteSink& sink, const ProgressCallback& progress,
                  const CancelToken& cancel) override;
    void upload(ByteSource& source, int64_t length, const std::string& remotePath, const ProgressCallback& progress,
                const CancelToken& cancel) override;

private:
    std::shared_ptr<SshConnection> m_connection;
};

} // namespace ostrel::sessions
