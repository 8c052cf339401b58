#include "OstrelAI/Tools/AiTool.h"

#include "OstrelAI/Core/AiError.h"

#include "OstrelAI/tests/Support/RunnerSupport.h"

#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;

namespace {

const std::string CutMarker = "\n\u2026 (cut at 16000 characters)";

std::string callOne(std::shared_ptr<AiTool> tool, const std::string& name = "t")
{
    return AiTools::call({std::move(tool)}, name, std::nullopt, {});
}

std::string repeated(const std::string& unit, size_t times)
{
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

} // namespace

TEST(AiTools, CallsTheFirstToolOfTheExactName)
{
    auto first = echoTool("look", "first");
    auto second = echoTool("look", "second");
    auto other = std::make_shared<FakeTool>("Look", [](const JSONObject& args, const CancelToken&) { return JSON(args).text(); });
    const AiToolList tools = {other, first, second};
    EXPECT_EQ(AiTools::call(tools, "look", std::nullopt, {}), "first");
    EXPECT_EQ(AiTools::call(tools, "Look", std::nullopt, {}), "{}");           // no arguments: an empty object
    EXPECT_EQ(AiTools::call(tools, "Look", JSONObject{{"a", 1}}, {}), R"({"a":1})");
    EXPECT_EQ(AiTools::call(tools, "LOOK", std::nullopt, {}), "There is no tool called LOOK.");
    EXPECT_EQ(second->calls, 0);
    // The missing-tool sentence is given back as it is: no redaction, no cut.
    const std::string odd = "ghp_" + std::string(40, 'a');
    EXPECT_EQ(AiTools::call({}, odd, std::nullopt, {}), "There is no tool called " + odd + ".");
}

TEST(AiTools, RedactsThenCutsAtSixteenThousandCharacters)
{
    const std::string accented = "e\xCC\x81";     // one character of two code points
    const std::string secret = "sk-ant-api03-" + std::string(40, 'Z');
    struct Case { const char* name; std::string output; std::string result; };
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly 16,000", std::string(16000, 'a'), std::string(16000, 'a')},
        {"16,001", std::string(16001, 'a'), std::string(16000, 'a') + CutMarker},
        {"combined characters count once and are never split", repeated(accented, 16001),
         repeated(accented, 16000) + CutMarker},
        {"multi-byte characters, exactly at the limit", repeated("\xE2\x82\xAC", 16000), repeated("\xE2\x82\xAC", 16000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callOne(echoTool("t", c.output)), c.result);
    }
    // The secret is redacted before the length is measured: what was over the limit with it
    // may fit once it is replaced.
    const std::string redacted = callOne(echoTool("t", std::string(15980, 'a') + " " + secret));
    EXPECT_EQ(redacted.find("sk-ant-api03"), std::string::npos);
    EXPECT_EQ(redacted.find("cut at"), std::string::npos);
    EXPECT_LE(platform::Text::graphemeCount(redacted), 16000u);
    // A secret across the cut never leaves a prefix of it behind.
    const std::string across = callOne(echoTool("t", std::string(15980, 'a') + " " + secret + " tail"));
    EXPECT_EQ(across.find("sk-ant"), std::string::npos);
    // Megabytes of output are cut without trouble.
    EXPECT_EQ(callOne(echoTool("t", std::string(8u << 20, 'x'))), std::string(16000, 'x') + CutMarker);
}

TEST(AiTools, FailuresBecomeTextExceptCancellation)
{
    const auto failing = [](auto error) {
        return std::make_shared<FakeTool>("t", [error](const JSONObject&, const CancelToken&) -> std::string { throw error; });
    };
    EXPECT_EQ(callOne(failing(AiError("The provider is busy.", AiErrorKind::Limit))), "Error: The provider is busy.");
    EXPECT_EQ(callOne(failing(Error("No terminal tab is active."))), "Error: No terminal tab is active.");
    EXPECT_EQ(callOne(failing(Error("token ghp_" + std::string(36, 'b')))).find("ghp_"), std::string::npos);
    EXPECT_THROW(callOne(failing(CancelledError("stopped"))), CancelledError);

    // Cancelled while a tool runs that then fails in another way: still a cancellation.
    platform::CancelSource source;
    auto slow = std::make_shared<FakeTool>("t", [](const JSONObject&, const CancelToken& cancel) -> std::string {
        cancel.waitFor(std::chrono::seconds(30));
        throw Error("The connection dropped.");
    });
    std::thread canceller([&] {
        while (slow->calls == 0)
            std::this_thread::yield();
        source.cancel();
    });
    EXPECT_THROW(AiTools::call({slow}, "t", std::nullopt, source.token()), CancelledError);
    canceller.join();
}

TEST(AiTools, MagicNumberAndDefaults)
{
    const AiToolPtr& magic = AiTools::magicNumber();
    EXPECT_EQ(AiTools::call({magic}, "get_magic_number", JSONObject{{"x", true}}, {}), "42");
    EXPECT_EQ(JSON(magic->spec().parameters).text(), R"({"type":"object","properties":{},"required":[]})");
    EXPECT_EQ(magic->spec().name, "get_magic_number");
    EXPECT_EQ(magic->spec().description, "Returns the magic number.");
    EXPECT_EQ(magic->label(), "Checked the connection");
    auto plain = echoTool("plain", "");
    EXPECT_EQ(plain->label(), "plain");
    EXPECT_TRUE(plain->readOnly());
}
