#pragma once
// Ranges of a file moved on a client's own SFTP channel (SftpPipeline), as a copy over several
// connections moves its pieces: the remote file is opened once, and reads or writes of the
// largest size the server takes stay in flight up to a window, running on from one range into
// the next it takes, so the channel never idles between them; a read's data goes from the
// channel's buffer straight to its offset in the local file. What the files are (the
// temporaries that replace the targets) and their removal on failure stay the caller's.
//
// Runs on the caller's thread; the channel's work is done on the connection's queue in short
// slices, so the connection's other channels keep going meanwhile.

#include "OstrelSessions/Sftp/ByteStreams.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::sessions {

class SftpClient;

namespace SftpRange {
    struct Range {
        int64_t start = 0;
        int64_t length = 0;
    };
    // The next range to move, or none when every one is taken; called on the connection's queue.
    using Take = std::function<std::optional<Range>()>;
    // Each count of bytes as it lands; on the caller's thread.
    using Moved = std::function<void(int64_t count)>;

    // Moves ranges until `take` gives none. False when the client has no channel of its own,
    // before any range was taken: the caller moves them the plain way. Throws RemoteFileError
    // on a failure (a remote file shorter than a range is one) and CancelledError on a cancel.
    bool download(SftpClient& client, const std::string& remotePath, const Take& take, ReplacingFileSink& into,
                  const Moved& moved, const CancelToken& cancel);
    // From `fd` (the local file, read at the ranges' offsets) into the existing `remotePath`.
    bool upload(SftpClient& client, int fd, const std::string& localPath, const Take& take,
                const std::string& remotePath, const Moved& moved, const CancelToken& cancel);
} // namespace SftpRange

} // namespace ostrel::sessions
