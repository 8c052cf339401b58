#pragma once
// One saved host as it travels between installations: where to connect and how, never a
// secret. The host list file and the QR text are made of these.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::transfer {

struct HostEntry {
    std::string name;
    std::string protocol = "ssh";
    std::optional<std::string> host;
    std::optional<int64_t> port;
    std::optional<std::string> username;
    std::optional<std::string> color;
    std::optional<std::string> folder;   // a folder name, not an id
    std::optional<std::string> auth;
    std::optional<int64_t> keepalive;
    std::optional<std::string> proxyType;
    std::optional<std::string> proxyHost;
    std::optional<int64_t> proxyPort;
    std::optional<std::string> proxyUser;
    std::optional<std::string> serialPort;
    std::optional<int64_t> baud;

    // The keys of the fifteen fields, in field order.
    static constexpr std::array<std::string_view, 15> fieldNames = {
        "Name", "Protocol", "Host", "Port", "Username", "Color", "Folder", "Auth",
        "Keepalive", "ProxyType", "ProxyHost", "ProxyPort", "ProxyUser", "SerialPort", "Baud"};

    // Field by field; texts compare under canonical equivalence.
    friend bool operator==(const HostEntry& a, const HostEntry& b);
};

} // namespace ostrel::transfer
