#include "OstrelPlatform/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string_view>

namespace ostrel::platform::CallStack {

std::string demangle(const char* name)
{
    if (!name)
        return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::vector<std::string> symbols(int skip)
{
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    std::vector<std::string> lines;
    for (int i = 1 + skip; i < count; ++i) {
        const auto address = reinterpret_cast<uintptr_t>(frames[i]);
        Dl_info info{};
        std::string image = "???";
        std::string symbol;
        uintptr_t offset = 0;
        if (::dladdr(frames[i], &info) != 0) {
            if (info.dli_fname && *info.dli_fname) {
                std::string_view path(info.dli_fname);
                image = std::string(path.substr(path.find_last_of('/') + 1));
            }
            if (info.dli_sname) {
                symbol = demangle(info.dli_sname);
                offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
            } else {
                symbol = fmt::format("0x{:x}", address - reinterpret_cast<uintptr_t>(info.dli_fbase));
            }
        }
        if (symbol.empty())
            symbol = "???";
        lines.push_back(fmt::format("{:<4}{:<35} 0x{:016x} {} + {}", i - 1 - skip, image, address,
                                    symbol, offset));
    }
    return lines;
}

} // namespace ostrel::platform::CallStack
