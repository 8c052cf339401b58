#pragma once
// The browser's native-messaging host: this executable started by Chromium (with the calling
// extension's origin) or Firefox (with our manifest's path and the extension's id). It holds no
// guide logic: it checks each message from the extension, relays it to the running
// application's guide socket, writes the answers back as frames and, while a guide is active,
// polls for pushed messages once a second. It runs before any Qt object exists and opens no
// vault, settings, keyring or network.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

namespace NativeHost {
    inline constexpr const char* hostSwitch = "--native-host";
    inline constexpr const char* registerSwitch = "--register-guide-host";
    inline constexpr const char* unregisterSwitch = "--unregister-guide-host";

    struct Options {
        std::vector<std::string> allowed;
        std::optional<std::string> socket;   // none: the guide service's default path
        double pollEvery = 1.0;              // seconds
        double askTimeout = 10.0;            // seconds, each send and receive
    };

    // "--native-host" or a Chromium origin as the first argument, or Firefox's form: our
    // manifest's path and an extension id.
    bool isHostStart(const std::vector<std::string>& arguments);
    std::optional<std::string> origin(const std::vector<std::string>& arguments);
    // Standard input and output, SIGPIPE ignored; returns the exit status.
    int runOnConsole(const std::vector<std::string>& arguments);
    // 0: input closed or the host stopped; 1: a bad or refused message; 2: origin not allowed.
    int run(int input, int output, const std::optional<std::string>& origin, const Options& options);
} // namespace NativeHost

} // namespace ostrel::core
