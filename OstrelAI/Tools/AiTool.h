#pragma once
// The one contract of a tool a model may call: the in-app assistant's tools, the tools outside AI
// programs reach over MCP, and the built-in test tool. AiTools::call is the only way a tool's
// result reaches a model: a missing or failing tool becomes text, the result is redacted and cut
// to 16,000 user-perceived characters, and only cancellation fails.

#include "OstrelAI/Chat/ChatModel.h"
#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/CancelToken.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

using platform::CancelToken;

class AiTool {
public:
    virtual ~AiTool() = default;

    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // A JSON-schema object describing the arguments.
    virtual JSONObject parameters() const = 0;
    // Runs the tool once with the model's arguments; may block. A tool that touches the user
    // interface makes its own hop to the main thread. Cancellation is CancelledError.
    virtual std::string invoke(const JSONObject& args, const CancelToken& cancel) = 0;
    // What the tool did, in the past tense, for the person.
    virtual std::string label() const { return name(); }
    virtual bool readOnly() const { return true; }

    ToolSpec spec() const { return ToolSpec{name(), description(), parameters()}; }
};

using AiToolPtr = std::shared_ptr<AiTool>;
using AiToolList = std::vector<AiToolPtr>;

namespace AiTools {
    inline constexpr size_t maxOutput = 16000;
    inline constexpr std::string_view magicNumberName = "get_magic_number";

    // The shared test tool: "get_magic_number" answers "42".
    const AiToolPtr& magicNumber();

    // Runs the first tool of that exact name and gives the text for the model. Throws only
    // CancelledError: when the tool was cancelled, or `cancel` was while it ran.
    std::string call(const AiToolList& tools, std::string_view name, const std::optional<JSONObject>& args,
                     const CancelToken& cancel);
    // One sentence for any error: an AiError's message, else the error's own description.
    std::string describe(std::exception_ptr error);
    std::string describe(const std::exception& error);

    // The text as it may reach a model: redacted, then cut to maxOutput characters with the
    // cut marker. Counts characters only as far as the cut needs.
    std::string finished(std::string text);
} // namespace AiTools

} // namespace ostrel::ai
