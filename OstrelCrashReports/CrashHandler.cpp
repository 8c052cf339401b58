#include "OstrelCrashReports/CrashHandler.h"

#include "OstrelPlatform/Files.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <charconv>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace ostrel::crashreports::CrashHandler {

namespace {

constexpr int Signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int MaxImages = 512;
constexpr int MaxFrames = 64;
// What is read back at the next start: the handler writes at most MaxFrames lines of an offset
// and a path, far below this; anything larger, or not a regular file, is not one of its reports
// and goes unread. A folder of many is read a few at a time, newest first, the rest later.
constexpr size_t MaxReportBytes = 512 * 1024;
constexpr size_t MaxReportsAStart = 16;

struct Image {
    uintptr_t start;
    uintptr_t end;
    char path[PATH_MAX];
};

// Everything the handler reads is laid out before a crash: it may not allocate or lock.
struct HandlerState {
    char folder[PATH_MAX] = {};
    Image images[MaxImages];
    int imageCount = 0;
    struct sigaction previous[NSIG];
    bool installed = false;
};
HandlerState g_state;
volatile sig_atomic_t g_handling = 0;
alignas(16) char g_alternateStack[64 * 1024];
std::mutex g_installLock;   // guards install and uninstall; never taken in the handler

int collectImage(dl_phdr_info* info, size_t, void*)
{
    if (g_state.imageCount >= MaxImages)
        return 1;
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        low = std::min<uintptr_t>(low, info->dlpi_addr + header.p_vaddr);
        high = std::max<uintptr_t>(high, info->dlpi_addr + header.p_vaddr + header.p_memsz);
    }
    if (low >= high)
        return 0;
    auto& image = g_state.images[g_state.imageCount++];
    image.start = info->dlpi_addr;
    image.end = high;
    const char* name = info->dlpi_name;
    if (!name || !*name) {
        const ssize_t n = ::readlink("/proc/self/exe", image.path, sizeof image.path - 1);
        image.path[n > 0 ? n : 0] = '\0';
    } else {
        std::strncpy(image.path, name, sizeof image.path - 1);
    }
    return 0;
}

// Async-signal-safe text building: a fixed buffer and hand-made numbers.
class Line {
public:
    void text(const char* s)
    {
        while (*s && m_length < sizeof m_buffer)
            m_buffer[m_length++] = *s++;
    }
    void hex(uint64_t value)
    {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value);
        text("0x");
        while (n > 0 && m_length < sizeof m_buffer)
            m_buffer[m_length++] = digits[--n];
    }
    void decimal(uint64_t value)
    {
        char digits[21];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        while (n > 0 && m_length < sizeof m_buffer)
            m_buffer[m_length++] = digits[--n];
    }
    void writeTo(int fd)
    {
        size_t done = 0;
        while (done < m_length) {
            const ssize_t n = ::write(fd, m_buffer + done, m_length - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        m_length = 0;
    }
    const char* terminated()
    {
        m_buffer[m_length < sizeof m_buffer ? m_length : sizeof m_buffer - 1] = '\0';
        return m_buffer;
    }

private:
    char m_buffer[PATH_MAX + 64];
    size_t m_length = 0;
};

void onSignal(int signal, siginfo_t* info, void*)
{
    if (!g_handling) {
        g_handling = 1;
        void* frames[MaxFrames];
        const int count = ::backtrace(frames, MaxFrames);
        Line name, final;
        name.text(g_state.folder);
        name.text("/crash-");
        name.decimal(static_cast<uint64_t>(::getpid()));
        final = name;
        name.text(".tmp");
        final.text(".report");
        const int fd = ::open(name.terminated(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            Line line;
            line.text("signal ");
            line.decimal(static_cast<uint64_t>(signal));
            line.text("\naddress ");
            line.hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
            line.text("\n");
            line.writeTo(fd);
            // The first two frames are this handler and the signal trampoline.
            for (int i = 2; i < count; ++i) {
                const auto address = reinterpret_cast<uintptr_t>(frames[i]);
                const Image* image = nullptr;
                for (int k = 0; k < g_state.imageCount && !image; ++k) {
                    if (address >= g_state.images[k].start && address < g_state.images[k].end)
                        image = &g_state.images[k];
                }
                line.text("frame ");
                line.hex(image ? address - image->start : address);
                line.text(" ");
                line.text(image ? image->path : "");
                line.text("\n");
                line.writeTo(fd);
            }
            ::fsync(fd);
            ::close(fd);
            ::rename(name.terminated(), final.terminated());
        }
    }
    // Hand the signal to whoever had it before (or the default action, which ends the process).
    ::sigaction(signal, &g_state.previous[signal], nullptr);
    ::raise(signal);
}

std::optional<uint64_t> parseNumber(std::string_view text)
{
    uint64_t value = 0;
    int base = 10;
    if (text.substr(0, 2) == "0x") {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

void install(const std::filesystem::path& folder)
{
    std::lock_guard lock(g_installLock);
    std::strncpy(g_state.folder, folder.c_str(), sizeof g_state.folder - 1);
    g_state.imageCount = 0;
    dl_iterate_phdr(collectImage, nullptr);
    // backtrace() loads its unwinder on first use, which must not happen inside the handler.
    void* warm[2];
    ::backtrace(warm, 2);

    stack_t alternate{};
    alternate.ss_sp = g_alternateStack;
    alternate.ss_size = sizeof g_alternateStack;
    ::sigaltstack(&alternate, nullptr);

    if (!g_state.installed) {
        struct sigaction action {};
        action.sa_sigaction = onSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int signal : Signals)
            ::sigaction(signal, &action, &g_state.previous[signal]);
        g_state.installed = true;
    }
}

void uninstall()
{
    std::lock_guard lock(g_installLock);
    if (!g_state.installed)
        return;
    for (int signal : Signals)
        ::sigaction(signal, &g_state.previous[signal], nullptr);
    g_state.installed = false;
}

std::vector<PendingCrash> readPending(const std::filesystem::path& folder)
{
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".report")
            continue;
        std::error_code ignored;
        found.emplace_back(entry.last_write_time(ignored), entry.path());
    }
    std::sort(found.begin(), found.end(), std::greater<>());
    std::vector<PendingCrash> crashes;
    for (const auto& [when, path] : found) {
        if (crashes.size() == MaxReportsAStart)
            break;
        std::optional<std::string> text;
        try {
            text = platform::Files::readOutsideText(path, MaxReportBytes);
        } catch (const platform::OutsideFileError& refused) {
            if (refused.problem() != platform::OutsideProblem::Unreadable) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);   // not one of the handler's
            }
            continue;
        } catch (const std::exception&) {
            continue;
        }
        if (!text)
            continue;
        PendingCrash crash;
        crash.file = path;
        std::string_view rest(*text);
        while (!rest.empty()) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            const size_t space = line.find(' ');
            if (space == std::string_view::npos)
                continue;
            const auto word = line.substr(0, space);
            auto value = line.substr(space + 1);
            if (word == "signal") {
                crash.signal = static_cast<int>(parseNumber(value).value_or(0));
            } else if (word == "address") {
                crash.faultAddress = parseNumber(value).value_or(0);
            } else if (word == "frame" && crash.frames.size() < size_t(MaxFrames)) {
                const size_t gap = value.find(' ');
                PendingCrash::Frame frame;
                frame.offset = parseNumber(value.substr(0, gap)).value_or(0);
                if (gap != std::string_view::npos)
                    frame.image = std::string(value.substr(gap + 1));
                crash.frames.push_back(std::move(frame));
            }
        }
        crashes.push_back(std::move(crash));
    }
    return crashes;
}

std::string signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal " + std::to_string(signal);
    }
}

} // namespace ostrel::crashreports::CrashHandler
