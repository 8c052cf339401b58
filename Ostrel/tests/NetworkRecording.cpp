#include "NetworkRecording.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

namespace {

std::mutex recordLock;
bool recording = false;
std::vector<std::string> lookupsSeen;
std::vector<std::string> connectsSeen;

template <typename Function>
Function* next(const char* name)
{
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

std::string describe(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(v6->sin6_port));
    }
    return {};
}

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** results)
{
    static auto* real = next<int(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
    if (node) {
        std::lock_guard lock(recordLock);
        if (recording)
            lookupsSeen.emplace_back(node);
    }
    return real(node, service, hints, results);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t size)
{
    static auto* real = next<int(int, const sockaddr*, socklen_t)>("connect");
    if (address) {
        const std::string seen = describe(address);
        std::lock_guard lock(recordLock);
        if (recording && !seen.empty())
            connectsSeen.push_back(seen);
    }
    return real(fd, address, size);
}

namespace ostrel::app::test {

NetworkRecording::NetworkRecording()
{
    std::lock_guard lock(recordLock);
    lookupsSeen.clear();
    connectsSeen.clear();
    recording = true;
}

NetworkRecording::~NetworkRecording()
{
    std::lock_guard lock(recordLock);
    recording = false;
}

std::vector<std::string> NetworkRecording::lookups() const
{
    std::lock_guard lock(recordLock);
    return lookupsSeen;
}

std::vector<std::string> NetworkRecording::connects() const
{
    std::lock_guard lock(recordLock);
    return connectsSeen;
}

} // namespace ostrel::app::test
