#include "OstrelPlatform/FdWatcher.h"

#include "OstrelPlatform/SerialQueue.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ostrel::platform {

struct FdWatcher::Registration {
    int fd;
    short events = POLLIN;
    SerialQueue* queue;
    // Touched only on the queue: called by deliveries, released by the cancel step.
    std::function<void()> onReadable;
    std::function<void()> onCancel;

    // Guarded by the poller's mutex.
    bool cancelled = false;
    bool suspended = false;
    bool inFlight = false;          // a delivery is queued or running; the fd is not polled
    bool running = false;           // onReadable is executing
    bool invalid = false;           // the fd was closed under the watcher (POLLNVAL)
    std::condition_variable idle;   // signalled when `running` turns false
};

namespace {

// The one thread that polls every watched descriptor. Never destroyed: watchers may outlive
// static destruction.
class Poller {
public:
    using Registration = FdWatcher::Registration;

    static Poller& instance()
    {
        static Poller* poller = new Poller;
        return *poller;
    }

    std::mutex mutex;               // guards m_registrations and every Registration's flags

    void add(std::shared_ptr<Registration> registration)
    {
        {
            std::lock_guard lock(mutex);
            m_registrations.push_back(std::move(registration));
        }
        wakeUp();
    }

    void wakeUp()
    {
        const uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    // Runs on the registration's queue.
    void deliver(const std::shared_ptr<Registration>& registration)
    {
        {
            std::lock_guard lock(mutex);
            if (registration->cancelled || registration->suspended) {
                registration->inFlight = false;
                return;             // a cancelled one leaves the poll set; a suspended one waits for resume()
            }
            registration->running = true;
        }
        registration->onReadable();
        {
            std::lock_guard lock(mutex);
            registration->running = false;
            registration->inFlight = false;
        }
        registration->idle.notify_all();
        wakeUp();
    }

private:
    Poller()
    {
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wakeFd < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        pthread_setname_np(pthread_self(), "ostrel.fdwatch");
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Registration>> watched;
        for (;;) {
            fds.clear();
            watched.clear();
            {
                std::lock_guard lock(mutex);
                std::erase_if(m_registrations, [](const auto& r) { return r->cancelled; });
                for (const auto& r : m_registrations) {
                    if (r->suspended || r->inFlight || r->invalid)
                        continue;
                    fds.push_back({r->fd, r->events, 0});
                    watched.push_back(r);
                }
            }
            fds.push_back({m_wakeFd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;           // EINTR; nothing else can fail with these arguments
            if (fds.back().revents) {
                uint64_t count;
                while (::read(m_wakeFd, &count, sizeof count) > 0) {
                }
            }
            std::lock_guard lock(mutex);
            for (size_t i = 0; i < watched.size(); ++i) {
                auto& r = watched[i];
                if (!fds[i].revents || r->cancelled || r->suspended)
                    continue;
                // A descriptor closed without cancelling is reported once, then left alone.
                r->invalid = (fds[i].revents & POLLNVAL) != 0;
                r->inFlight = true;
                r->queue->async([this, r] { deliver(r); });
            }
        }
    }

    int m_wakeFd = -1;
    std::vector<std::shared_ptr<Registration>> m_registrations;
};

} // namespace

FdWatcher::FdWatcher(int fd, SerialQueue& queue, std::function<void()> onReadable,
                     std::function<void()> onCancel)
    : FdWatcher(fd, queue, Event::Readable, std::move(onReadable), std::move(onCancel))
{
}

FdWatcher::FdWatcher(int fd, SerialQueue& queue, Event event, std::function<void()> onReady,
                     std::function<void()> onCancel)
    : m_registration(std::make_shared<Registration>())
{
    m_registration->fd = fd;
    m_registration->events = event == Event::Writable ? POLLOUT : POLLIN;
    m_registration->queue = &queue;
    m_registration->onReadable = std::move(onReady);
    m_registration->onCancel = std::move(onCancel);
    Poller::instance().add(m_registration);
}

FdWatcher::~FdWatcher()
{
    cancel();
}

void FdWatcher::suspend()
{
    auto& poller = Poller::instance();
    std::lock_guard lock(poller.mutex);
    m_registration->suspended = true;
}

void FdWatcher::resume()
{
    auto& poller = Poller::instance();
    {
        std::lock_guard lock(poller.mutex);
        m_registration->suspended = false;
    }
    poller.wakeUp();
}

void FdWatcher::cancel()
{
    auto& poller = Poller::instance();
    auto registration = m_registration;
    {
        std::unique_lock lock(poller.mutex);
        if (registration->cancelled)
            return;
        registration->cancelled = true;
        // On the queue itself a handler is either the caller or not running at all.
        if (!registration->queue->isCurrent())
            registration->idle.wait(lock, [&] { return !registration->running; });
    }
    poller.wakeUp();
    registration->queue->async([registration] {
        registration->onReadable = nullptr;
        auto onCancel = std::move(registration->onCancel);
        registration->onCancel = nullptr;
        if (onCancel)
            onCancel();
    });
}

bool FdWatcher::isCancelled() const
{
    std::lock_guard lock(Poller::instance().mutex);
    return m_registration->cancelled;
}

int FdWatcher::fd() const
{
    return m_registration->fd;
}

} // namespace ostrel::platform
