#pragma once
// What the SFTP copy roads (the batch and the read and write streams) share: the length of a
// turn on the connection's queue, how they end a copy on a silent server, what they make files
// with. Internal to the module.

#include "OstrelSessions/Sftp/SftpPipeline.h"
#include "OstrelPlatform/CancelToken.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel::sessions::SftpTurns {

using namespace std::chrono_literals;

// How long one turn on the connection's queue lasts before its other channels get theirs.
inline constexpr auto Slice = 25ms;
namespace detail {
// How long the end of a cancelled or failed copy waits for a server that says nothing: short
// enough that a cancel on a stopped server ends within 2 s, closing and the temporary's removal
// included. Read only through graceEnd() and graceLeft().
inline constexpr auto CleanupGrace = 1000ms;
} // namespace detail

// When the end of a copy stops waiting for a silent server. A cancelled copy has one deadline,
// counted from the cancel itself, which every step of its end shares: steps that each began a
// grace of their own when they first saw the cancel would, one after another on a busy machine,
// add up past the promise. A copy that failed without a cancel counts from now.
inline platform::Deadline graceEnd(const platform::CancelToken& cancel)
{
    return cancel.cancelledAt().value_or(platform::Clock::now()) + detail::CleanupGrace;
}

// The grace of an end that no cancel began: a sweep of what an earlier cancel left.
inline platform::Deadline graceEnd()
{
    return graceEnd(platform::CancelToken{});
}

// What is left of that grace, for a wait given as a length.
inline platform::Clock::duration graceLeft(const platform::CancelToken& cancel)
{
    return std::max(graceEnd(cancel) - platform::Clock::now(), platform::Clock::duration::zero());
}
// How long a cancelled or failed copy's temporary file may take to go through the client's own
// channel once the copy's channel went silent: the server may only be busy there (a flush to a
// slow disk holds every later answer of that channel), and on one that stopped the cancel still
// ends within 2 s.
inline constexpr auto SilentRemovalGrace = 500ms;
inline constexpr uint32_t NewFileMode = 0644;
// Below this much free room a refused write is taken for a full disk.
inline constexpr uint64_t NearlyFull = uint64_t{1} << 20;

// Whether a statvfs answer says the folder's disk has less than NearlyFull left for us; an
// answer that is not a statvfs reply, or is cut short, says nothing.
inline bool saysNearlyFull(SftpPipeline::Answer& answer)
{
    if (answer.type != SftpWire::ExtendedReply)
        return false;
    answer.fields.u64();    // block size
    const uint64_t fragment = answer.fields.u64();
    answer.fields.u64();    // blocks
    answer.fields.u64();    // free blocks
    const uint64_t available = answer.fields.u64();
    return answer.fields.ok() && available * std::max<uint64_t>(fragment, 1) < NearlyFull;
}

// The folder a remote path is in: "." for a bare name, "/" for one at the root.
inline std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace ostrel::sessions::SftpTurns
