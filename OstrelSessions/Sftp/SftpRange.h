#pragma once
// One range of a file moved on a client's own SFTP channel (SftpPipeline), as a copy over
// several connections moves its pieces: reads or writes of the largest size the server takes
// stay in flight up to a window, and a read's data goes from the channel's buffer straight to
// its offset in the local file. The range's remote file is opened, moved and closed; what the
// files are (the temporaries that replace the targets) and their removal on failure stay the
// caller's.
//
// Runs on the caller's thread; the channel's work is done on the connection's queue in short
// slices, so the connection's other channels keep going meanwhile.

#include "OstrelSessions/Sftp/ByteStreams.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::sessions {

class SftpClient;

namespace SftpRange {
    // Each count of bytes as it lands; on the caller's thread.
    using Moved = std::function<void(int64_t count)>;

    // False when the client has no channel of its own, before anything moved: the caller moves
    // the range the plain way. Throws RemoteFileError on a failure (a remote file shorter than
    // the range is one) and CancelledError on a cancel.
    bool download(SftpClient& client, const std::string& remotePath, int64_t start, int64_t length,
                  ReplacingFileSink& into, const Moved& moved, const CancelToken& cancel);
    // From `fd` (the local file, read at the range's offsets) into the existing `remotePath`.
    bool upload(SftpClient& client, int fd, const std::string& localPath, int64_t start, int64_t length,
                const std::string& remotePath, const Moved& moved, const CancelToken& cancel);
} // namespace SftpRange

} // namespace ostrel::sessions
