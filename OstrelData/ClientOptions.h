#pragma once
// The typed form of a saved client's `options` object: sign-in, keep-alive, proxy, jump host,
// start-up command, local-shell and serial settings, shell integration, background
// connections, saved tunnels and sudo elevation. Every field has a stored default, which is
// also what reading gives for a missing or ill-typed member. Option keys it does not know are
// kept in `unknown` and written back after its own, so an edit loses nothing.

#include "OstrelData/JSONValue.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::data {

// One saved port forward of a client.
struct TunnelSpec {
    std::string kind = "local";   // "local", "remote" or "dynamic" (a SOCKS proxy, no target)
    std::string bindHost = "127.0.0.1";
    int64_t bindPort = 0;
    std::optional<std::string> targetHost;
    int64_t targetPort = 0;
    bool autoStart = false;

    static TunnelSpec fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const TunnelSpec& a, const TunnelSpec& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("kind", rows.kind...);
        visit("bind_host", rows.bindHost...);
        visit("bind_port", rows.bindPort...);
        visit("target_host", rows.targetHost...);
        visit("target_port", rows.targetPort...);
        visit("auto_start", rows.autoStart...);
    }
};

// ClientOptions{} has every default; ClientOptions{.auth = "key"} is the creator from auth.
struct ClientOptions {
    std::string auth = "password";   // "password", "key", "agent", "ask" or "openssh"
    int64_t keepalive = 30;          // seconds; 0 turns keep-alive off
    std::string proxyType = "none";  // "socks5", "socks4" or "http"; anything else is direct
    std::optional<std::string> proxyHost;
    int64_t proxyPort = 1080;
    std::optional<std::string> proxyUser;
    std::optional<Guid> jumpClientId;
    std::optional<std::string> startupCommand;
    std::optional<std::string> envKey;
    std::optional<std::string> localProfile;
    std::optional<std::string> localExe;
    std::optional<std::string> localArgs;
    std::optional<std::string> serialPort;
    int64_t baud = 9600;
    int64_t dataBits = 8;
    std::string parity = "none";        // "none", "odd", "even", "mark" or "space"
    std::string stopBits = "1";         // "1", "1.5" or "2"
    std::string flowControl = "none";   // "none", "xonXoff", "rtsCts" or "dsrDtr"
    bool shellIntegration = true;
    bool backgroundConnections = true;
    std::vector<TunnelSpec> tunnels;
    std::string elevation = "off";   // "off", "on" or "timed" (between the two times below)
    std::optional<Timestamp> elevationStart;
    std::optional<Timestamp> elevationEnd;
    // Members under any other key, in the order first met.
    JSONObject unknown;

    // The 24 keys read into the fields above.
    static constexpr std::array<std::string_view, 24> known = {
        "auth", "keepalive", "proxy_type", "proxy_host", "proxy_port", "proxy_user", "jump_client_id",
        "startup_command", "env_key", "local_profile", "local_exe", "local_args", "serial_port", "baud",
        "data_bits", "parity", "stop_bits", "flow_control", "shell_integration", "background_connections",
        "tunnels", "elevation", "elevation_start", "elevation_end"};
    static bool isKnown(std::string_view key);

    // Throws "Expected a JSON object." only for a non-object; a tunnel that is not an object
    // is skipped.
    static ClientOptions fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const ClientOptions& a, const ClientOptions& b);

    // The known fields, in the order they are written.
    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("auth", rows.auth...);
        visit("keepalive", rows.keepalive...);
        visit("proxy_type", rows.proxyType...);
        visit("proxy_host", rows.proxyHost...);
        visit("proxy_port", rows.proxyPort...);
        visit("proxy_user", rows.proxyUser...);
        visit("jump_client_id", rows.jumpClientId...);
        visit("startup_command", rows.startupCommand...);
        visit("env_key", rows.envKey...);
        visit("local_profile", rows.localProfile...);
        visit("local_exe", rows.localExe...);
        visit("local_args", rows.localArgs...);
        visit("serial_port", rows.serialPort...);
        visit("baud", rows.baud...);
        visit("data_bits", rows.dataBits...);
        visit("parity", rows.parity...);
        visit("stop_bits", rows.stopBits...);
        visit("flow_control", rows.flowControl...);
        visit("shell_integration", rows.shellIntegration...);
        visit("background_connections", rows.backgroundConnections...);
        visit("tunnels", rows.tunnels...);
        visit("elevation", rows.elevation...);
        visit("elevation_start", rows.elevationStart...);
        visit("elevation_end", rows.elevationEnd...);
    }
};

} // namespace ostrel::data
