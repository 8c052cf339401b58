#pragma once
// How a shell an AI tool asked for on this computer is fenced (sessions::ShellFence): who is
// told its namespace before it starts (on the connecting thread), and what stays reachable
// inside at its own path.

#include "OstrelPlatform/Sandbox.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace ostrel::app {

struct AiFence {
    std::function<void(uint64_t userNamespace)> noted;
    std::vector<platform::Sandbox::Opening> openings;
};

} // namespace ostrel::app
