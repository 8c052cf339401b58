// The MCP server as its clients see it: the official SDK client over the test server's tools,
// and a line-by-line client over pipes for what the SDK never sends.
#include "OstrelAI/Mcp/McpLog.h"
#include "OstrelAI/Mcp/McpServer.h"

#include "OstrelPlatform/Process.h"
#include "testsupport/Fifo.h"
#include "testsupport/McpSdkClient.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace ostrel;
using ostrel::ai::JSON;
using ostrel::platform::Clock;

namespace {

const std::filesystem::path Server = OSTREL_MCP_TEST_SERVER;

JSON parsed(const std::string& line)
{
    auto value = JSON::parse(line);
    EXPECT_TRUE(value.has_value()) << line;
    return value.value_or(JSON());
}

// Writes lines to the server and reads its reply lines, each within a deadline.
class LineClient {
public:
    explicit LineClient(std::vector<std::pair<std::string, std::string>> environment = {})
        : m_child([&] {
              platform::ProcessSpec spec{Server, {}};
              spec.environment = platform::Process::environmentWith(environment);
              return spec;
          }())
    {
    }

    void send(std::string_view bytes) { ASSERT_TRUE(m_child.writeInput(bytes, Clock::now() + std::chrono::seconds(10))); }

    // The next line of output, or none when the output ended first.
    std::optional<JSON> next()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (const size_t end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return parsed(line);
            }
            auto chunk = m_child.read(deadline);
            if (!chunk)
                return std::nullopt;
            if (chunk->stream == platform::ChildProcess::Stream::Output)
                m_buffer += chunk->bytes;
        }
    }

    std::optional<platform::ExitStatus> closeAndWait()
    {
        m_child.closeInput();
        return m_child.wait(Clock::now() + std::chrono::seconds(10));
    }

private:
    platform::ChildProcess m_child;
    std::string m_buffer;
};

std::string call(const std::string& id, const std::string& tool, const std::string& arguments)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool
        + R"(","arguments":)" + arguments + "}}\n";
}

} // namespace

TEST(McpServer, TheSdkClientListsAndCallsEveryTool)
{
    const auto drive = testsupport::McpSdkClient::drive(R"([
        {"op":"ping"},
        {"op":"list"},
        {"op":"call","name":"echo","arguments":{"text":"hi"}},
        {"op":"parallel","steps":[{"op":"call","name":"wait","arguments":{"ms":300}},
                                  {"op":"call","name":"echo","arguments":{"text":"quick"}}]},
        {"op":"call","name":"refuse"},
        {"op":"call","name":"missing"}
    ])", Server);
    ASSERT_EQ(drive.exitCode, 0);
    ASSERT_EQ(drive.lines.size(), 7u);

    const JSON handshake = parsed(drive.lines[0]);
    EXPECT_EQ(handshake["handshake"]["server"]["name"].str(), "test-server");
    EXPECT_EQ(handshake["handshake"]["instructions"].str(), "Tools for tests.");
    EXPECT_TRUE(handshake["handshake"]["capabilities"]["tools"].isObject());
    EXPECT_TRUE(parsed(drive.lines[1])["ping"].isObject());

    const JSON listed = parsed(drive.lines[2]);
    std::vector<std::string> names;
    for (const auto& tool : listed["tools"].items())
        names.push_back(tool["name"].str().value_or(""));
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "wait", "refuse", "hold"}));
    EXPECT_EQ(listed["tools"][0]["inputSchema"]["properties"]["text"]["type"].str(), "string");
    EXPECT_TRUE(listed["tools"][0]["annotations"]["readOnlyHint"].isTrue());
    EXPECT_FALSE(listed["tools"][2]["annotations"]["readOnlyHint"].isTrue());

    const JSON echoed = parsed(drive.lines[3]);
    EXPECT_EQ(echoed["result"]["content"][0]["text"].str(), R"({"text":"hi"})");
    EXPECT_FALSE(echoed["result"]["isError"].isTrue());

    const JSON both = parsed(drive.lines[4]);
    EXPECT_EQ(both["results"][0]["result"]["content"][0]["text"].str(), "waited 300");
    EXPECT_EQ(both["results"][1]["result"]["content"][0]["text"].str(), R"({"text":"quick"})");

    const JSON refused = parsed(drive.lines[5]);
    EXPECT_EQ(refused["result"]["content"][0]["text"].str(), "Error: not today");
    EXPECT_TRUE(refused["result"]["isError"].isTrue());

    EXPECT_EQ(parsed(drive.lines[6])["code"].longValue(), -32602);
}

TEST(McpServer, ACallTheSdkClientAbortsIsCancelledInTheServer)
{
    testsupport::TempDir folder;
    const auto mark = folder / "mark";
    const auto drive = testsupport::McpSdkClient::drive(R"([
        {"op":"call","name":"hold","abortAfterMs":200},
        {"op":"call","name":"echo","arguments":{"after":"abort"}}
    ])", Server, {}, {{"MCP_TEST_MARK", mark.string()}});
    ASSERT_EQ(drive.exitCode, 0);
    ASSERT_EQ(drive.lines.size(), 3u);
    EXPECT_NE(parsed(drive.lines[1])["error"].str().value_or("").find("stopped by the test"), std::string::npos);
    // The server goes on serving after the withdrawn call.
    EXPECT_EQ(parsed(drive.lines[2])["result"]["content"][0]["text"].str(), R"({"after":"abort"})");
    std::ifstream marked(mark);
    std::string text;
    marked >> text;
    EXPECT_EQ(text, "cancelled");
}

// What a standard client never sends: each line and the one reply it must get.
TEST(McpServer, AnswersEveryMalformedOrOddMessageByTheRules)
{
    struct Case {
        const char* what;
        std::string line;
        std::string id;          // the reply's id as JSON text
        int64_t code;            // 0: a result
    };
    const Case cases[] = {
        {"not JSON", "{\"jsonrpc\":\"2.0\",\"id\":1,\n", "null", -32700},
        {"a batch", R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])" "\n", "null", -32600},
        {"not an object", "42\n", "null", -32600},
        {"no jsonrpc member", R"({"id":3,"method":"ping"})" "\n", "3", -32600},
        {"an unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})" "\n", "4", -32601},
        {"a text id", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})" "\n", "\"abc\"", 0},
        {"a fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})" "\n", "1.5", 0},
        {"a large id", R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})" "\n", "9007199254740993", 0},
        {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n", "null", -32600},
        {"a boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})" "\n", "null", -32600},
        {"an object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})" "\n", "null", -32600},
        {"an array id", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})" "\n", "null", -32600},
        {"a call without a name", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}})" "\n", "5", -32602},
        {"an unknown tool", call("6", "missing", "{}"), "6", -32602},
        {"arguments as a number", call("7", "echo", "7"), "7", -32602},
        {"arguments as text that is no object", call("8", "echo", R"("[1]")"), "8", -32602},
        {"arguments as text holding an object", call("9", "echo", R"("{\"text\":\"in text\"}")"), "9", 0},
        {"a line ending in CR LF", "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"ping\"}\r\n", "10", 0},
    };
    LineClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A notification before each case gets no reply: the next line read is the case's.
        client.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
        client.send(c.line);
        const auto reply = client.next();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)["id"]->text(), c.id);
        EXPECT_EQ((*reply)["jsonrpc"].str(), "2.0");
        if (c.code == 0)
            EXPECT_TRUE((*reply)["result"].isObject());
        else
            EXPECT_EQ((*reply)["error"]["code"].longValue(), c.code);
    }
    const auto status = client.closeAndWait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded());
}

TEST(McpServer, SkipsAnOverlongLineAndServesTheNext)
{
    LineClient client;
    // A valid request padded past the limit, sent in pieces well under it: only a limit on the
    // whole gathered line refuses it, and it must not be served.
    std::string padded = R"({"jsonrpc":"2.0","id":7,"method":"ping")";
    padded += std::string(ai::McpStdioServer::LineLimit, ' ') + "}\n";
    for (size_t at = 0; at < padded.size(); at += 4096)
        client.send(std::string_view(padded).substr(at, 4096));
    client.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    const auto tooLong = client.next();
    ASSERT_TRUE(tooLong.has_value());
    EXPECT_EQ((*tooLong)["error"]["code"].longValue(), -32700);
    EXPECT_EQ((*tooLong)["error"]["message"].str(), "The message is too long.");
    EXPECT_TRUE((*tooLong)["id"].isNull());
    const auto ping = client.next();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ((*ping)["id"].longValue(), 1);
}

TEST(McpServer, RepliesInTheOrderCallsFinishAndCancelsWhatRunsAtTheEnd)
{
    testsupport::TempDir folder;
    const auto mark = folder / "mark";
    const auto log = folder / "mcp.log";
    LineClient client({{"MCP_TEST_MARK", mark.string()}, {"OSTREL_MCP_LOG", log.string()}});
    client.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{"name":"pipes"}}})" "\n");
    const auto hello = client.next();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)["result"]["protocolVersion"].str(), "2025-03-26");
    EXPECT_EQ((*hello)["result"]["serverInfo"]["name"].str(), "test-server");

    // The wait ends only when the test writes its FIFO, after the echo's reply was read: the
    // order is decided by the calls, not by how fast a loaded machine runs them.
    const auto release = folder / "release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    client.send(call("2", "wait", R"({"until":")" + release.string() + R"("})"));
    client.send(call("3", "echo", R"({"secret":"s3cr3t-value"})"));
    client.send(call("4", "hold", "{}"));
    const auto first = client.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["id"].longValue(), 3);
    std::ofstream(release) << "go\n";
    const auto second = client.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["id"].longValue(), 2);
    EXPECT_EQ((*second)["result"]["content"][0]["text"].str(), "waited for go");

    // The end of input cancels the held call, which gets no reply, and the server ends.
    const auto status = client.closeAndWait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->succeeded());
    EXPECT_FALSE(client.next().has_value());
    std::ifstream marked(mark);
    std::string text;
    marked >> text;
    EXPECT_EQ(text, "cancelled");

    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream logged(log);
    const std::string all((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(R"(out "tools/call" id=2 tool="wait" ok)"), std::string::npos) << all;
    EXPECT_NE(all.find(R"(tool="hold" cancelled)"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos);       // never arguments or results
    EXPECT_EQ(all.find("waited"), std::string::npos);
}

TEST(McpServer, AnUnknownProtocolVersionGetsTheLatest)
{
    LineClient client;
    client.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})" "\n");
    const auto hello = client.next();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)["result"]["protocolVersion"].str(), std::string(ai::McpStdioServer::LatestVersion));
}

// The log's path comes from the environment: a FIFO there (nobody reading it) neither holds
// the server at its start nor takes a line; a file does.
TEST(McpLog, APathThatIsNoRegularFileHoldsNothingAndTakesNothing)
{
    testsupport::TempDir folder;
    const testsupport::Fifo fifo(folder / "log.fifo");
    EXPECT_TRUE(fifo.returnsWithin([&] {
        ai::McpLog log(fifo.path().string());
        log.write(ai::McpLog::In, "ping", "1", "", "request", std::nullopt);
    }));
    ai::McpLog file((folder / "mcp.log").string());
    file.write(ai::McpLog::In, "ping", "1", "", "request", std::nullopt);
    std::ifstream logged(folder / "mcp.log");
    const std::string all((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(R"(in "ping" id=1)"), std::string::npos) << all;
}
