#include "OstrelPlatform/ForkedRun.h"

#include "OstrelPlatform/Error.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <stop_token>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

[[noreturn]] void childMain(int out, pid_t parent, const std::function<Bytes()>& work)
{
    // Killed with the thread that waits for it, so a parent that dies leaves nothing running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(3);
    Bytes answer;
    try {
        answer = work();
    } catch (...) {
        ::_exit(2);
    }
    const uint64_t size = answer.size();
    uint8_t header[8];
    std::memcpy(header, &size, sizeof header);
    const bool sent = writeAll(out, header, sizeof header) && writeAll(out, answer.data(), answer.size());
    OPENSSL_cleanse(answer.data(), answer.size());
    ::_exit(sent ? 0 : 4);
}

} // namespace

Bytes runForked(const std::function<Bytes()>& work, const CancelToken& cancel, const std::string& cancelledSentence)
{
    cancel.throwIfCancelled();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Error(std::string("A process couldn't be started (") + std::strerror(errno) + ").");
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw Error(std::string("A process couldn't be started (") + std::strerror(error) + ").");
    }
    if (child == 0) {
        ::close(fds[0]);
        childMain(fds[1], parent, work);
    }
    ::close(fds[1]);
    Bytes received;
    {
        // The child is reaped only after this goes, so the number it kills is still the child's.
        std::stop_callback killer(cancel.stopToken(), [child] { ::kill(child, SIGKILL); });
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            received.insert(received.end(), buffer, buffer + got);
        }
        OPENSSL_cleanse(buffer, sizeof buffer);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    uint64_t size = 0;
    if (received.size() >= sizeof size)
        std::memcpy(&size, received.data(), sizeof size);
    const bool whole = WIFEXITED(status) && WEXITSTATUS(status) == 0 && received.size() >= sizeof size
        && received.size() - sizeof size == size;
    if (cancel.isCancelled() || !whole) {
        OPENSSL_cleanse(received.data(), received.size());
        if (cancel.isCancelled())
            throw CancelledError(cancelledSentence);
        throw Error("The work couldn't be finished: its process ended without an answer.");
    }
    Bytes out(received.begin() + sizeof size, received.end());
    OPENSSL_cleanse(received.data(), received.size());
    return out;
}

} // namespace ostrel::platform
