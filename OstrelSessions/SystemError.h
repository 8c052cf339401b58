#pragma once
// The system's own text for an errno value, as strerror gives it (thread-safe). Session and
// socket errors pass it on unchanged, because callers compare it.

#include <cstring>
#include <string>

namespace ostrel::sessions {

inline std::string systemErrorText(int error)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace ostrel::sessions
