#include "OstrelPairing/TcpClient.h"

#include "OstrelPairing/SocketTools.h"
#include "OstrelPairing/TransferError.h"
#include "OstrelPlatform/PollWait.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::pairing::TcpClient {

namespace {

std::vector<Candidate> lookUp(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || !results)
        throw TransferException(TransferError::notFound);
    std::vector<Candidate> found;
    for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
        const auto address = SocketTools::addressOf(entry->ai_addr);
        if (!address)
            continue;
        const Candidate candidate{*address, SocketTools::scopeOf(entry->ai_addr)};
        if (std::none_of(found.begin(), found.end(), [&](const Candidate& c) {
                return c.address == candidate.address && c.scope == candidate.scope;
            }))
            found.push_back(candidate);
    }
    ::freeaddrinfo(results);
    if (found.empty())
        throw TransferException(TransferError::notFound);
    return found;
}

// One attempt: a connected stream, or nothing when this address does not answer in time.
std::shared_ptr<SocketStream> tryConnect(const Candidate& candidate, int port, double timeout,
                                         const platform::CancelToken& cancel)
{
    const int fd = ::socket(candidate.address.isIPv4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nullptr;
    const int started = SocketTools::withSockaddr(
        candidate.address, port, [&](const sockaddr* address, socklen_t length) { return ::connect(fd, address, length); },
        candidate.scope);
    if (started != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(timeout, 0.0)));
    platform::WaitEnd end;
    try {
        end = platform::waitReady(fd, POLLOUT, deadline, cancel);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (end == platform::WaitEnd::Ready) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return std::make_shared<SocketStream>(fd);
    }
    ::close(fd);
    if (end == platform::WaitEnd::Cancelled)
        throw CancelledError("The operation was cancelled.");
    return nullptr;
}

} // namespace

std::vector<Candidate> resolve(const std::string& host, const platform::CancelToken& cancel)
{
    cancel.throwIfCancelled();
    // A lookup cannot be interrupted; a cancel ends the caller's wait at once, and the lookup's
    // late answer is dropped with the box it fills.
    struct Box {
        std::mutex mutex;   // guards the fields below
        std::condition_variable_any answered;
        bool done = false;
        std::optional<std::vector<Candidate>> found;
        std::exception_ptr failure;
    };
    auto box = std::make_shared<Box>();
    SocketTools::queue().post([box, host] {
        std::optional<std::vector<Candidate>> found;
        std::exception_ptr failure;
        try {
            found = lookUp(host);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(box->mutex);
            box->found = std::move(found);
            box->failure = failure;
            box->done = true;
        }
        box->answered.notify_all();
    });
    std::unique_lock lock(box->mutex);
    if (!box->answered.wait(lock, cancel.stopToken(), [&] { return box->done; }))
        cancel.throwIfCancelled();
    if (box->failure)
        std::rethrow_exception(box->failure);
    return std::move(*box->found);
}

std::vector<Candidate> usable(std::vector<Candidate> candidates, bool allowLoopback)
{
    std::erase_if(candidates, [&](const Candidate& c) { return !PrivateNetwork::isAllowed(c.address, allowLoopback); });
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const Candidate& c) { return c.address.unmapped().isIPv4(); });
    return candidates;
}

Connected connect(std::string_view host, int port, bool allowLoopback, double timeout, const platform::CancelToken& cancel)
{
    const std::string name(platform::Text::trimSpacesAndTabs(host));
    std::vector<Candidate> candidates;
    if (const auto literal = IPAddr::parse(name))
        candidates.push_back({*literal, 0});
    else
        candidates = resolve(name, cancel);
    candidates = usable(std::move(candidates), allowLoopback);
    if (candidates.empty())
        throw TransferException(TransferError::notPrivateAddress);
    for (const Candidate& candidate : candidates) {
        cancel.throwIfCancelled();
        if (auto stream = tryConnect(candidate, port, timeout, cancel))
            return {std::move(stream), candidate.address};
    }
    throw TransferException(TransferError::unreachable);
}

} // namespace ostrel::pairing::TcpClient
