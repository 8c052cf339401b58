#pragma once
// The fields of SshConnection that only its own sources see. Internal to OstrelSessions.

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelSessions/Keys/SshKeyLoader.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/FdWatcher.h"
#include "OstrelPlatform/PollWait.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::sessions {

struct SshConnection::State {
    // Guards phase and lossHandlers; never held while calling out. connectCancel is
    // thread-safe on its own: it is the "cancelled" flag of the connect attempt.
    mutable std::mutex lock;
    Phase phase = Phase::Idle;
    std::optional<HostKeyInfo> acceptedHostKey;   // also guarded by lock
    platform::CancelSource connectCancel;
    std::map<LossHandlerId, LossHandler> lossHandlers;
    LossHandlerId nextHandlerId = 1;

    // The private keys of the options, unlocked once by connect() before the queue sees
    // them, in the order of the options' list.
    std::vector<SshKeyLoader::Loaded> keys;

    // On queue only.
    // What this layer read of the peer before the library took over (its identification
    // line and whatever came with it), handed to the library's first reads.
    Bytes greeting;
    size_t greetingServed = 0;
    // The first bytes the library received, kept while connecting to explain a failed key
    // exchange (capped at receivedCap).
    Bytes received;
    static constexpr size_t receivedCap = 64 * 1024;
    // While connecting, the library's socket reads and writes end as "would block" once the
    // step's deadline has passed or the attempt is cancelled, so a peer that keeps sending
    // cannot keep a library call busy past either.
    bool guardIo = false;
    Deadline ioDeadline = Deadline::max();
    // While connecting: readable once the attempt is cancelled, so a socket wait wakes for it.
    std::optional<platform::CancelWake> connectWake;
    std::unique_ptr<platform::FdWatcher> readSource;
    bool readSuspended = false;
    // Once connected, what the library sent that the socket could not take yet, oldest first
    // from backlogStart (see transportSend()); `writable` runs while any of it waits. A failed
    // send ends them all: sendError holds its errno, and the library gets it from then on.
    bool holdSends = false;
    Bytes backlog;
    size_t backlogStart = 0;
    int sendError = 0;
    bool backlogOverflowed = false;     // the server stopped reading while more than the limit waited
    // For the keep-alive's look at a server that takes nothing: bytes the socket has taken
    // from the backlog, all told, and what the previous keep-alive saw.
    uint64_t backlogTaken = 0;
    uint64_t takenAtKeepAlive = 0;
    bool waitedAtKeepAlive = false;
    int stalledIntervals = 0;
    std::unique_ptr<platform::FdWatcher> writable;
    bool watchingWritable = false;
    platform::ScheduledTask keepAlive;
    bool retryArmed = false;
    std::vector<std::shared_ptr<SshChannelConsumer>> consumers;
    std::deque<PendingOpen> pendingOpens;
    std::vector<Ssh2Channel*> channels;
    KeyboardInteractiveAnswerer keyboardHandler;
    // The jump-host connection this one tunnels through, from the start of the jump leg until
    // this one is closed or lost.
    std::shared_ptr<SshConnection> jump;
    Deadline keyboardDeadline = Deadline::max();
};

// Frees a channel that is not adopted, repeating while the library would block, within
// 2 seconds; failures are ignored.
void freeLooseChannel(SshConnection& connection, Ssh2Channel* channel);

// A server may send extended data of any type on any channel, and the library keeps what no
// one reads queued for its channel, where it hides the channel's end of file and holds its
// window shut. A forwarded stream has no standard error, so all of it is dropped as it comes
// (its window given back); a shell or a command reads standard error and then drops the other
// types with dropOtherExtendedData(), on the queue, only once it has read standard error to the
// end, or that would go too.
void ignoreExtendedData(Ssh2Channel* channel);
void dropOtherExtendedData(Ssh2Channel* channel);

} // namespace ostrel::sessions
