#include "testsupport/Fifo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ostrel::testsupport {

Fifo::Fifo(std::filesystem::path path) : m_path(std::move(path))
{
    std::filesystem::create_directories(m_path.parent_path());
    if (::mkfifo(m_path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + m_path.string() + ": " + std::strerror(errno));
}

Fifo::~Fifo()
{
    release();
    ::unlink(m_path.c_str());
}

void Fifo::release() const
{
    // A writer that opens and closes at once: a reader blocked in open() returns, then reads EOF.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

bool Fifo::returnsWithin(const std::function<void()>& call, std::chrono::milliseconds limit) const
{
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread worker([call, done] {
        try {
            call();
        } catch (...) {
        }
        done->set_value();
    });
    const bool inTime = returned.wait_for(limit) == std::future_status::ready;
    // A blocked open() sees the writer; the call then goes on with an empty FIFO and ends.
    while (returned.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        release();
    worker.join();
    return inTime;
}

} // namespace ostrel::testsupport
