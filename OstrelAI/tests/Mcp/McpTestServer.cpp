// An MCP server over test tools, for the tests that drive the server as its clients do:
//   echo         gives its arguments back as JSON text
//   wait         answers "waited" after "ms" milliseconds (cancellable), or, given "until" (a
//                FIFO's path), once a line arrives on that FIFO: the test decides when it ends
//   refuse       answers "Error: not today" (a tool's own refusal)
//   hold         waits until it is cancelled, then writes "cancelled" to $MCP_TEST_MARK
#include "OstrelAI/Mcp/McpServer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace ostrel::ai;

namespace {

JSONObject schema(JSONObject properties)
{
    return JSONObject{{"type", "object"}, {"properties", JSON(std::move(properties))}, {"required", JSON::Array()}};
}

class Tool : public AiTool {
public:
    using Run = std::string (*)(const JSONObject&, const CancelToken&);
    Tool(std::string name, bool readOnly, JSONObject properties, Run run)
        : m_name(std::move(name)), m_readOnly(readOnly), m_properties(std::move(properties)), m_run(run)
    {
    }
    std::string name() const override { return m_name; }
    std::string description() const override { return "Test tool " + m_name + "."; }
    JSONObject parameters() const override { return schema(m_properties); }
    bool readOnly() const override { return m_readOnly; }
    std::string invoke(const JSONObject& args, const CancelToken& cancel) override { return m_run(args, cancel); }

private:
    std::string m_name;
    bool m_readOnly;
    JSONObject m_properties;
    Run m_run;
};

} // namespace

int main()
{
    const JSON number{{"type", "integer"}};
    AiToolList tools{
        std::make_shared<Tool>("echo", true, JSONObject{{"text", JSON{{"type", "string"}}}},
                               [](const JSONObject& args, const CancelToken&) { return JSON(args).text(); }),
        std::make_shared<Tool>("wait", true, JSONObject{{"ms", number}, {"until", JSON{{"type", "string"}}}},
                               [](const JSONObject& args, const CancelToken& cancel) -> std::string {
                                   if (const auto until = args["until"].str()) {
                                       std::ifstream fifo(*until);
                                       std::string word;
                                       std::getline(fifo, word);
                                       return "waited for " + word;
                                   }
                                   cancel.waitFor(std::chrono::milliseconds(args["ms"].longValue()));
                                   cancel.throwIfCancelled();
                                   return "waited " + std::to_string(args["ms"].longValue());
                               }),
        std::make_shared<Tool>("refuse", false, JSONObject{},
                               [](const JSONObject&, const CancelToken&) -> std::string { return "Error: not today"; }),
        std::make_shared<Tool>("hold", false, JSONObject{},
                               [](const JSONObject&, const CancelToken& cancel) -> std::string {
                                   cancel.waitFor(std::chrono::hours(1));
                                   if (const char* mark = std::getenv("MCP_TEST_MARK"))
                                       std::ofstream(mark) << "cancelled";
                                   cancel.throwIfCancelled();
                                   return "never";
                               }),
    };
    McpServerOptions options{"test-server", "0.1", "Tools for tests.", std::nullopt};
    if (const char* log = std::getenv("OSTREL_MCP_LOG"))
        options.logPath = log;
    McpStdioServer::runOnConsole(tools, options);
    return 0;
}
