#include "testsupport/SilentCallers.h"

#include <charconv>

namespace ostrel::testsupport {

namespace {

// Prints "held N made M" each time either changes.
constexpr const char* Script = R"(
import select, socket, sys, time
path, count, first = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "first"
held, made, said = [], 0, None
while True:
    while len(held) < count:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            if first:
                s.send(b"{")
        except OSError:
            s.close()
            time.sleep(0.01)
            break
        held.append(s)
        made += 1
    if said != (len(held), made):
        said = (len(held), made)
        print("held", len(held), "made", made, flush=True)
    ready, _, _ = select.select(held, [], [], 0.05)
    for s in ready:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            held.remove(s)
            s.close()
)";

// The last "held N made M" of the log.
std::pair<size_t, size_t> lastLine(const std::string& log)
{
    const size_t at = log.rfind("held ");
    if (at == std::string::npos)
        return {0, 0};
    size_t held = 0, made = 0;
    const char* begin = log.data() + at + 5;
    const char* end = log.data() + log.size();
    auto parsed = std::from_chars(begin, end, held);
    const std::string_view rest(parsed.ptr, static_cast<size_t>(end - parsed.ptr));
    if (rest.starts_with(" made "))
        std::from_chars(parsed.ptr + 6, end, made);
    return {held, made};
}

} // namespace

SilentCallers::SilentCallers(const std::string& path, size_t count, Send send)
    : m_count(count),
      m_child({"/usr/bin/python3", "-c", Script, path, std::to_string(count), send == Send::FirstByte ? "first" : "none"})
{
}

bool SilentCallers::holdingAll(std::chrono::milliseconds limit) const
{
    return m_child
        .waitForLog([this](const std::string& log) { return lastLine(log).first == m_count; }, limit)
        .has_value();
}

size_t SilentCallers::made() const
{
    return lastLine(m_child.lines()).second;
}

} // namespace ostrel::testsupport
