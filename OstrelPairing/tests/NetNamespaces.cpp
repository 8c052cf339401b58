#include "NetNamespaces.h"

#include "testsupport/Command.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace ostrel::pairing::testing {

namespace {

constexpr const char* Ip = "/usr/sbin/ip";
constexpr const char* Prefix = "ostpair-";

void run(const std::string& command)
{
    const auto result = testsupport::runCommand(command + " 2>&1");
    if (result.exitCode != 0)
        throw std::runtime_error("namespace set-up failed: " + command + ": " + result.output);
}

void remove(const std::string& name)
{
    testsupport::runCommand(std::string(Ip) + " netns delete " + testsupport::shellQuote(name) + " 2>/dev/null");
    std::error_code ignored;
    std::filesystem::remove_all("/etc/netns/" + name, ignored);
}

// Namespaces of ours whose process is gone: ostpair-<pid>-<n>.
void removeStale()
{
    const auto listed = testsupport::runCommand(std::string(Ip) + " netns list 2>/dev/null");
    size_t at = 0;
    while ((at = listed.output.find(Prefix, at)) != std::string::npos) {
        const size_t end = listed.output.find_first_of(" \n", at);
        const std::string name = listed.output.substr(at, end - at);
        at = end;
        const size_t dash = name.find('-', std::string(Prefix).size());
        const std::string pid = name.substr(std::string(Prefix).size(), dash - std::string(Prefix).size());
        if (!pid.empty() && ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH)
            remove(name);
    }
}

} // namespace

std::optional<std::string> NetNamespaces::unavailable()
{
    if (::geteuid() != 0)
        return "network namespaces need root; this test runs only as root";
    if (!std::filesystem::exists(Ip))
        return "iproute2's ip is not installed";
    return std::nullopt;
}

NetNamespaces::NetNamespaces()
{
    static std::atomic<int> counter{0};
    removeStale();
    const std::string base = Prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    m_a = {base + "a", "veth0", "10.77.0.1", "fd77::1", "fe80::1"};
    m_b = {base + "b", "veth0", "10.77.0.2", "fd77::2", "fe80::2"};
    const std::string ip = Ip;
    try {
        for (const Side* side : {&m_a, &m_b})
            run(ip + " netns add " + side->name);
        run(ip + " link add " + m_a.interface + " netns " + m_a.name + " type veth peer name " + m_b.interface
            + " netns " + m_b.name);
        for (const Side* side : {&m_a, &m_b}) {
            const std::string in = ip + " -n " + side->name + " ";
            // No address the kernel makes itself: the link-local ones below are fixed, and
            // nodad makes every address usable at once.
            run(in + "link set " + side->interface + " addrgenmode none");
            run(in + "addr add " + side->ipv4 + "/24 dev " + side->interface);
            run(in + "addr add " + side->ula + "/64 dev " + side->interface + " nodad");
            run(in + "addr add " + side->linkLocal + "/64 dev " + side->interface + " nodad");
            run(in + "link set lo up");
            run(in + "link set " + side->interface + " up");
            run(in + "route add default dev " + side->interface);
        }
    } catch (...) {
        remove(m_a.name);
        remove(m_b.name);
        throw;
    }
}

NetNamespaces::~NetNamespaces()
{
    remove(m_a.name);
    remove(m_b.name);
}

std::vector<std::string> NetNamespaces::inside(const Side& side, std::vector<std::string> command) const
{
    std::vector<std::string> argv{Ip, "netns", "exec", side.name};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

void NetNamespaces::etcFile(const Side& side, const std::string& file, const std::string& text) const
{
    const std::filesystem::path folder = "/etc/netns/" + side.name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / file) << text;
}

} // namespace ostrel::pairing::testing
