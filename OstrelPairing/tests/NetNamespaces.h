#pragma once
// Two network namespaces joined by a veth pair, made for one test and removed with it: the
// addresses exist only inside them, so nothing sent there reaches the machine's own networks.
// Each side has a private IPv4 address, a unique-local IPv6 address, a fixed link-local
// address and a default route over its veth. Names carry the process id and a counter, so
// suites running at once never meet; namespaces left by a process that died are removed.
// Needs root; unavailable() says why not.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::pairing::testing {

class NetNamespaces {
public:
    struct Side {
        std::string name;        // the namespace
        std::string interface;   // its end of the veth pair
        std::string ipv4;        // 10.77.0.1 or .2
        std::string ula;         // fd77::1 or ::2
        std::string linkLocal;   // fe80::1 or ::2
    };

    // Why namespaces cannot be made here, or nothing when they can.
    static std::optional<std::string> unavailable();

    NetNamespaces();
    ~NetNamespaces();
    NetNamespaces(const NetNamespaces&) = delete;
    NetNamespaces& operator=(const NetNamespaces&) = delete;

    const Side& a() const { return m_a; }
    const Side& b() const { return m_b; }
    // argv that runs `command` inside a side.
    std::vector<std::string> inside(const Side& side, std::vector<std::string> command) const;
    // Writes a file that `ip netns exec` puts over /etc/<file> inside the side (hosts,
    // gai.conf).
    void etcFile(const Side& side, const std::string& file, const std::string& text) const;

private:
    Side m_a, m_b;
};

} // namespace ostrel::pairing::testing
