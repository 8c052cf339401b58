// What an MCP client sends on the server's standard input: any bytes, arriving in pieces of
// any size, get only whole JSON lines back, and the server ends when the input does.

#include "FuzzSupport.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelAI/Mcp/McpServer.h"

#include <mutex>

using namespace ostrel::ai;

namespace {

class Echo final : public AiTool {
public:
    std::string name() const override { return "echo"; }
    std::string description() const override { return "Gives its arguments back."; }
    JSONObject parameters() const override
    {
        const JSON text(JSONObject{{"type", JSON("string")}});
        return JSONObject{{"type", JSON("object")}, {"properties", JSON(JSONObject{{"text", text}})}};
    }
    std::string invoke(const JSONObject& args, const CancelToken&) override { return JSON(args).text(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the size of the pieces the input arrives in.
    const size_t piece = size_t(data[0]) + 1;
    const std::string_view input = ostrel::fuzz::text(data + 1, size - 1);
    size_t at = 0;
    std::mutex written;
    McpStreams streams;
    streams.read = [&]() -> std::optional<std::string> {
        if (at >= input.size())
            return std::nullopt;
        const std::string next(input.substr(at, piece));
        at += next.size();
        return next;
    };
    streams.write = [&](std::string_view line) {
        std::lock_guard lock(written);
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
            __builtin_trap();
        if (!JSON::parse(line.substr(0, line.size() - 1)))
            __builtin_trap();
    };
    static const AiToolList tools{std::make_shared<Echo>()};
    static const McpServerOptions options{"fuzz", "1", "", std::nullopt};
    McpStdioServer::serve(tools, options, streams);
    return 0;
}
