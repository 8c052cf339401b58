#pragma once
// The catalogue of tools outside AI tools see when they start `ostrel --mcp`: names, activity
// labels, read-only flags, descriptions and parameters, and the JSON Schema built from them
// (shared with the in-app assistant's toolbox, so both describe arguments alike). In that mode
// every tool forwards its call over the control socket to the running application, which does
// the work and sends back one text.

#include "OstrelAI/Json/JSON.h"
#include "OstrelAI/Tools/AiTool.h"

#include <cstdint>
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
        std::optional<int64_t> minimum;     // integers only
        std::optional<int64_t> maximum;
        std::vector<std::string> allowed;   // strings only: its "enum"
    };

    struct Spec {
        std::string name;
        std::string label;
        bool readOnly = false;
        std::string about;
        std::vector<Parameter> args;
        // Its arguments are read by rules of its own (the audit search takes digits in text,
        // cuts fractions and caps its limit), so the schema check looks only at their types.
        bool readsOwnArguments = false;
    };

    inline constexpr std::string_view serverName = "ostrel";
    inline constexpr std::string_view hostSwitch = "--mcp";
    extern const std::string_view instructions;

    // {"type":"object","properties":{name:{"type","description"}...},"required":[...]}; a later
    // parameter of the same name replaces the earlier one in its place.
    ai::JSONObject schema(const std::vector<Parameter>& parameters);

    // The sentence naming the first argument that doesn't fit the tool's schema (its type, a
    // required member, its range or its allowed values); none when all fit. Members the schema
    // doesn't name are left alone.
    std::optional<std::string> invalid(const Spec& spec, const ai::JSONObject& args);
    // The same for a list of parameters: `readsOwnArguments` as the Spec's flag. The in-app
    // assistant's tools are checked by it too, so a wrong type is refused by name on every wire.
    std::optional<std::string> invalid(const std::vector<Parameter>& parameters, bool readsOwnArguments,
                                       const ai::JSONObject& args);

    // The 26 tools, in catalogue order.
    const std::vector<Spec>& specs();
    const Spec* find(std::string_view name);
    // The tool's own handler writes its audit entry (mcp.run, mcp.files, …); every other
    // call that reads or changes anything gets the router's "mcp.tool" entry.
    bool writesOwnEntry(std::string_view tool);
    // What a tool does, as an organisation's refusal names it ("change saved clients").
    std::string_view activity(std::string_view tool);
    std::vector<std::string> names();
    // One forwarding tool per spec, reaching the application at `path` (none: the default).
    ai::AiToolList all(const std::optional<std::string>& path);
} // namespace ControlTools

} // namespace ostrel::core
