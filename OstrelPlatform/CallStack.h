#pragma once
// The calling thread's call stack as text, one line per frame, innermost first, in the form
// "<number>  <image>  0x<address> <symbol> + <offset>" with demangled C++ names. Symbols of the
// executable itself need it linked with exported symbols (ENABLE_EXPORTS); a frame without
// one shows its image offset in the symbol's place.

#include <string>
#include <vector>

namespace ostrel::platform {

namespace CallStack {
    // `skip` frames above the caller are left out (the caller's own frame is the first line).
    std::vector<std::string> symbols(int skip = 0);
    // The demangled form of a C++ symbol or type name; the name itself when it is not mangled.
    std::string demangle(const char* name);
} // namespace CallStack

} // namespace ostrel::platform
