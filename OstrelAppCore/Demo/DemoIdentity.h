#pragma once
// The "--demo" switch and the made-up identity a demonstration shows in place of this
// computer's own details (its name, serial ports, networks, fonts and home folder).
//
// The demo home folder is "home" in the demo run's own folder, which goes with the run. Without
// one it is "/tmp/demo", and only when that folder is ours: /tmp is shared, so a folder another
// user made there (or a link planted under that name) is never written into; otherwise the
// tree goes to a folder under the private temporary folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

namespace DemoIdentity {
    inline constexpr const char* demoSwitch = "--demo";
    inline constexpr const char* preferredHome = "/tmp/demo";
    // The file that marks a demo home folder as made by this program.
    inline constexpr const char* marker = ".ostrel-demo";

    // Whether any argument (the program path included) is exactly "--demo".
    bool isDemo(const std::vector<std::string>& arguments);
    // The same for this process's command line, read afresh on each call.
    bool isDemo();
    // "Demo Laptop" in a demo, else nothing.
    std::optional<std::string> deviceName();
    const std::vector<std::string>& serialPorts();
    const std::string& scannerScope();
    const std::vector<std::string>& fonts();
    // The demo home folder with its tree, built on the first call of a demo run and kept for
    // the process; nothing outside a demo. Any thread.
    const std::optional<std::string>& home();

    // The arguments this process was started with, from the kernel's record of them.
    std::vector<std::string> processArguments();
    // Builds the demo tree in `preferred` when that folder is ours or can be made ours, else in
    // `fallback()`'s folder, and returns the folder chosen; nothing when neither can be had.
    // Failures to make a folder or file of the tree are skipped.
    std::optional<std::filesystem::path> buildHome(const std::filesystem::path& preferred,
                                    const std::function<std::filesystem::path()>& fallback);
} // namespace DemoIdentity

} // namespace ostrel::core
