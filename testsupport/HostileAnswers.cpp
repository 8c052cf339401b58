#include "testsupport/HostileAnswers.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::testsupport {

namespace {

// A field of /proc/self/status in bytes ("VmHWM:     1234 kB").
uint64_t statusBytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) {
            std::istringstream values(line.substr(field.size()));
            uint64_t kib = 0;
            values >> kib;
            return kib * 1024;
        }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

} // namespace

uint64_t residentBytes()
{
    return statusBytes("VmRSS:");
}

HttpReply EndlessAnswer::reply() const
{
    HttpReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.stream = [opening = opening, piece = piece, most = most, sent = sent](ChunkWriter& out) {
        // Large chunks, so the answer arrives as fast as loopback carries it.
        std::string chunk;
        while (chunk.size() < (64u << 10))
            chunk += piece;
        if (!out.write(opening))
            return;
        sent->count += opening.size();
        while (sent->count < most && out.write(chunk))
            sent->count += chunk.size();
    };
    return reply;
}

PeakMemory::PeakMemory()
{
    // "5" resets the peak (VmHWM) to the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    m_start = statusBytes("VmHWM:");
}

uint64_t PeakMemory::riseBytes() const
{
    const uint64_t peak = statusBytes("VmHWM:");
    return peak > m_start ? peak - m_start : 0;
}

} // namespace ostrel::testsupport
