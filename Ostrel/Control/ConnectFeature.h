#pragma once
// Makes the connect center after each sign-in, the root state's connect service: the home folder the AI
// tools are looked for in, this executable for their entries, the app-wide settings for the
// offer's and the always-use question's flags. Once the sign-in has finished entering, it asks
// the one-time always-use question when a vault is open. Main thread.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class AppState;

namespace ConnectFeature {
    // A folder that stands in for the home folder, so a demo can show the offer.
    inline constexpr const char* demoVariable = "OSTREL_DEMO_AI_OFFER";

    // The variable's folder (a leading "~" is the home folder) when set; else none in the demo
    // (`arguments` hold "--demo"); else the person's home folder. Read afresh on each call.
    std::optional<std::string> home(const std::vector<std::string>& arguments);
    void install(AppState& app);
} // namespace ConnectFeature

} // namespace ostrel::app
