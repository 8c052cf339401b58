#include "OstrelAI/Tools/AiTool.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::ai {

namespace {

class MagicNumberTool : public AiTool {
public:
    std::string name() const override { return std::string(AiTools::magicNumberName); }
    std::string description() const override { return "Returns the magic number."; }
    JSONObject parameters() const override
    {
        return JSONObject{{"type", "object"}, {"properties", JSONObject()}, {"required", JSON::Array()}};
    }
    std::string invoke(const JSONObject&, const CancelToken&) override { return "42"; }
    std::string label() const override { return "Checked the connection"; }
};

} // namespace

namespace AiTools {

const AiToolPtr& magicNumber()
{
    static const AiToolPtr tool = std::make_shared<MagicNumberTool>();
    return tool;
}

std::string describe(const std::exception& error)
{
    if (const auto* ai = dynamic_cast<const AiError*>(&error))
        return ai->message();
    const std::string text = error.what();
    return text.empty() ? "Something went wrong." : text;
}

std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& failure) {
        return describe(failure);
    } catch (...) {
        return "Something went wrong.";
    }
}

std::string finished(std::string text)
{
    if (!text.empty())
        text = Redactor::redact(text);
    // The first maxOutput characters: when they are the whole text, nothing is cut. Only
    // that far is counted, however long the output.
    std::string kept = platform::Text::prefixGraphemes(text, maxOutput);
    if (kept.size() == text.size())
        return text;
    return kept + "\n\u2026 (cut at " + std::to_string(maxOutput) + " characters)";
}

std::string call(const AiToolList& tools, std::string_view name, const std::optional<JSONObject>& args,
                 const CancelToken& cancel)
{
    AiTool* tool = nullptr;
    for (const auto& candidate : tools) {
        if (candidate && candidate->name() == name) {
            tool = candidate.get();
            break;
        }
    }
    if (!tool)
        return "There is no tool called " + std::string(name) + ".";
    std::string text;
    try {
        text = tool->invoke(args.value_or(JSONObject()), cancel);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        if (cancel.isCancelled())
            throw CancelledError("The operation was cancelled.");
        text = "Error: " + describe(std::current_exception());
    }
    return finished(std::move(text));
}

} // namespace AiTools

} // namespace ostrel::ai
