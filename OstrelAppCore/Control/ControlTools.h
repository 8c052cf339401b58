#pragma once
// The catalogue of tools outside AI tools see when they start `ostrel --mcp`: names, activity
// labels, read-only flags, descriptions and parameters, and the JSON Schema built from them
// (shared with the in-app assistant's toolbox, so both describe arguments alike). In that mode
// every tool forwards its call over the control socket to the running application, which does
// the work and sends back one text.

#include "OstrelAI/Json/JSON.h"
#include "OstrelAI/Tools/AiTool.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace ControlTools {
    struct Parameter {
        std::string name;
        std::string type;         // a JSON Schema type word: "string", "integer", "boolean"
        std::string about;
        bool required = false;
    };

    struct Spec {
        std::string name;
        std::string label;
        bool readOnly = false;
        std::string about;
        std::vector<Parameter> args;
    };

    inline constexpr std::string_view serverName = "ostrel";
    inline constexpr std::string_view hostSwitch = "--mcp";
    extern const std::string_view instructions;

    // {"type":"object","properties":{name:{"type","description"}...},"required":[...]}; a later
    // parameter of the same name replaces the earlier one in its place.
    ai::JSONObject schema(const std::vector<Parameter>& parameters);

    // The 26 tools, in catalogue order.
    const std::vector<Spec>& specs();
    std::vector<std::string> names();
    // One forwarding tool per spec, reaching the application at `path` (none: the default).
    ai::AiToolList all(const std::optional<std::string>& path);
} // namespace ControlTools

} // namespace ostrel::core
