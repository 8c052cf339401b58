#include "OstrelAppCore/Guide/NativeFraming.h"

#include <cerrno>
#include <system_error>

#include <poll.h>
#include <unistd.h>

namespace ostrel::core {

FdSource::FdSource(int fd, const platform::CancelToken& stop) : m_fd(fd), m_wait(stop) {}

std::vector<uint8_t> FdSource::readBytes(size_t count)
{
    std::vector<uint8_t> buffer(count);
    size_t filled = 0;
    while (filled < count) {
        try {
            if (m_wait.wait(m_fd, POLLIN, platform::Deadline::max()) != platform::WaitEnd::Ready)
                break;
        } catch (const std::system_error&) {
            break;   // the descriptor cannot be polled: no more will come
        }
        const ssize_t got = ::read(m_fd, buffer.data() + filled, count - filled);
        if (got > 0)
            filled += size_t(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    buffer.resize(filled);
    return buffer;
}

namespace NativeFraming {

Frame read(FrameSource& source, uint32_t limit)
{
    const std::vector<uint8_t> header = source.readBytes(4);
    if (header.empty())
        return Frame{std::nullopt, Failure::Closed};
    if (header.size() < 4)
        return Frame{std::nullopt, Failure::Truncated};
    const uint32_t length = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16
        | uint32_t(header[3]) << 24;
    if (length == 0)
        return Frame{std::nullopt, Failure::Empty};
    if (length > limit)
        return Frame{std::nullopt, Failure::TooLarge};
    std::vector<uint8_t> body = source.readBytes(length);
    if (body.size() < length)
        return Frame{std::nullopt, Failure::Truncated};
    return Frame{std::move(body), Failure::None};
}

std::vector<uint8_t> pack(const ai::JSONObject& message)
{
    const std::string text = message.json().text();
    if (text.size() > maxOutgoing)
        throw TooLarge();
    const size_t length = text.size();
    std::vector<uint8_t> frame;
    frame.reserve(4 + length);
    frame.push_back(uint8_t(length & 0xFF));
    frame.push_back(uint8_t((length >> 8) & 0xFF));
    frame.push_back(uint8_t((length >> 16) & 0xFF));
    frame.push_back(0);
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

bool write(int fd, const ai::JSONObject& message)
{
    std::vector<uint8_t> frame;
    try {
        frame = pack(message);
    } catch (const TooLarge&) {
        return false;
    }
    size_t written = 0;
    while (written < frame.size()) {
        const ssize_t sent = ::write(fd, frame.data() + written, frame.size() - written);
        if (sent > 0)
            written += size_t(sent);
        else if (sent == 0)
            return false;
        else if (errno != EINTR && errno != EAGAIN)
            return false;
    }
    return true;
}

} // namespace NativeFraming

} // namespace ostrel::core
